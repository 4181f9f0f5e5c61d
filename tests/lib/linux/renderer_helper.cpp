// Brings the renderer up on a fresh window and shuts it down again, printing every log
// line and the outcome, so that tests can run bring-up under an environment of their
// choosing (a missing layer or driver). Usage: renderer_helper SHADER_DIR
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../support/log_capture.hpp"
#include "../../support/validation_layer_leaks.hpp"
#include "lib/linux/renderer.hpp"
#include "lib/linux/window.hpp"

namespace {

std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void printLines() {
    for (const std::string& line : test_support::takeLogLines()) {
        std::printf("line: %s\n", line.c_str());
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        return 64;
    }
    test_support::keepValidationLayerLoaded();
    const std::string dir = argv[1];
    const std::vector<std::uint8_t> vertex_code = readFile(dir + "/mesh_vertex.spv");
    const std::vector<std::uint8_t> pixel_code = readFile(dir + "/mesh_pixel.spv");
    const std::vector<lib::vertex::Vertex> vertices = {
        {{-0.5f, -0.5f, 0.5f}, {0, 0}}, {{0.0f, 0.5f, 0.5f}, {0, 0}}, {{0.5f, -0.5f, 0.5f}, {0, 0}}};
    static lib::linux::window::WindowContext window{};
    if (!lib::linux::window::create(window, "renderer helper", 160, 120)) {
        printLines();
        std::printf("result: no window\n");
        return 3;
    }
    auto made = lib::linux::renderer::initialize(
        window, vertices, vertex_code, pixel_code,
        {client::render::raster::FrontFace::clockwise, true});
    if (!made) {
        printLines();
        std::printf("result: %s\n", std::string(lib::errorName(made.error())).c_str());
        lib::linux::window::destroy(window);
        return 0;
    }
    lib::linux::renderer::RenderContext context = *made;
    lib::linux::renderer::shutdown(&context);
    lib::linux::window::destroy(window);
    printLines();
    std::printf("result: ok\n");
    return 0;
}
