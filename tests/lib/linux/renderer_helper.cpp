// Brings the renderer up on a fresh window and shuts it down again, printing every log
// line and the outcome, so that tests can run bring-up under an environment of their
// choosing (a missing layer or driver, a display of another depth). Usage:
//   renderer_helper SHADER_DIR
//     bring-up and shutdown only;
//   renderer_helper SHADER_DIR shot WIDTH HEIGHT OUT_FILE
//     draws one triangle until a colour capture is readable, writes the capture's bytes to
//     OUT_FILE and prints "format F", "shot WxH BYTES";
//   renderer_helper SHADER_DIR frames WIDTH HEIGHT SECONDS
//     draws frames for SECONDS, following the window's size as the shell does, and prints
//     "frames drawn=N skipped=M";
//   renderer_helper SHADER_DIR resized WIDTH HEIGHT SECONDS
//     draws frames as "frames" does until a few have been drawn at a size other than
//     WIDTHxHEIGHT, so that a test resizing the window sees drawing resume however slow the
//     machine; after SECONDS without that it gives up ("result: no frames after resize").
// With a mode, validation messages are written to standard output among the report, where
// the test sees them. Every log line is printed as "line: ..." and the outcome as "result: ...";
// while frames are drawn the lines come as they are logged, each after the frame that logged
// it was counted, so a test may act on one while the helper runs.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "../../support/log_capture.hpp"
#include "../../support/validation_layer_leaks.hpp"
#include "client/runtime_frame.hpp"
#include "lib/linux/renderer.hpp"
#include "lib/linux/window.hpp"

namespace {

namespace renderer = lib::linux::renderer;
namespace window = lib::linux::window;

std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void printLines() {
    for (const std::string& line : test_support::takeLogLines()) {
        std::printf("line: %s\n", line.c_str());
    }
}

constexpr std::array<float, 16> identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// One frame in the shell's order: true when drawn, false when skipped; other errors stop.
bool drawFrame(renderer::RenderContext* context, std::uint64_t frame, bool& failed) {
    if (auto begun = renderer::beginFrame(context); !begun) {
        failed = begun.error() != lib::Error::FrameSkipped;
        return false;
    }
    if (!renderer::beginOffscreenPass(context) ||
        !renderer::drawVertexRange(context, 0, 3, identity, {1.0f, 0.5f, 0.0f, 1.0f}, 0, 0)) {
        failed = true;
        return false;
    }
    renderer::endOffscreenPass(context);
    renderer::captureScreenshot(context, frame);
    renderer::blitToSwapChain(context);
    if (auto presented = renderer::presentFrame(context); !presented) {
        failed = presented.error() != lib::Error::FrameSkipped;
        return false;
    }
    return true;
}

int shot(renderer::RenderContext* context, const std::string& out_path) {
    std::printf("format %u\n", context->swapchain_format);
    bool failed = false;
    for (std::uint64_t frame = 1; frame < 50 && !failed; ++frame) {
        if (!drawFrame(context, frame, failed)) {
            continue;
        }
        for (int attempt = 0; attempt < 5000; ++attempt) {
            if (const auto capture = renderer::readColorScreenshot(context, frame)) {
                std::ofstream(out_path, std::ios::binary)
                    .write(reinterpret_cast<const char*>(capture->pixels), capture->byte_size);
                std::printf("shot %ux%u %u\n", capture->width, capture->height,
                            capture->byte_size);
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::printf("result: capture never ready\n");
        return 1;
    }
    std::printf("result: no frame drawn\n");
    return 1;
}

// Frames drawn at a size other than the first before "resized" mode ends.
constexpr std::uint64_t frames_after_resize = 3;

int frames(renderer::RenderContext* context, window::WindowContext& win, double seconds,
           bool until_resized) {
    client::runtime::Input input{};
    const lib::size2d::Size2D first_size = win.size;
    lib::size2d::Size2D last_size = win.size;
    std::uint64_t drawn = 0, skipped = 0, drawn_resized = 0;
    bool failed = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (std::uint64_t frame = 1; std::chrono::steady_clock::now() < end && !failed &&
                                  !(until_resized && drawn_resized >= frames_after_resize);
         ++frame) {
        window::pumpEvents(win, input);
        if (win.size.x != last_size.x || win.size.y != last_size.y) {
            last_size = win.size;
            if (!renderer::resize(context, last_size)) {
                std::printf("resize failed\n");
            }
        }
        if (drawFrame(context, frame, failed)) {
            ++drawn;
            if (last_size.x != first_size.x || last_size.y != first_size.y) {
                ++drawn_resized;
            }
        } else {
            ++skipped;
        }
        printLines();
    }
    std::printf("frames drawn=%llu skipped=%llu\n", static_cast<unsigned long long>(drawn),
                static_cast<unsigned long long>(skipped));
    if (failed) {
        std::printf("result: frame failed\n");
        return 1;
    }
    if (until_resized && drawn_resized < frames_after_resize) {
        std::printf("result: no frames after resize\n");
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 6) {
        return 64;
    }
    if (argc == 6) {
        dup2(1, 2);
        setvbuf(stdout, nullptr, _IOLBF, 0);
    }
    test_support::keepValidationLayerLoaded();
    const std::string dir = argv[1];
    const std::vector<std::uint8_t> vertex_code = readFile(dir + "/mesh_vertex.spv");
    const std::vector<std::uint8_t> pixel_code = readFile(dir + "/mesh_pixel.spv");
    const std::vector<lib::vertex::Vertex> vertices = {
        {{-0.5f, -0.5f, 0.5f}, {0, 0}}, {{0.0f, 0.5f, 0.5f}, {0, 0}}, {{0.5f, -0.5f, 0.5f}, {0, 0}}};
    const std::uint32_t width = argc == 6 ? static_cast<std::uint32_t>(std::stoul(argv[3])) : 160;
    const std::uint32_t height = argc == 6 ? static_cast<std::uint32_t>(std::stoul(argv[4])) : 120;
    static lib::linux::window::WindowContext window{};
    if (!lib::linux::window::create(window, "renderer helper", width, height)) {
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
    static lib::linux::renderer::RenderContext context = *made;
    int status = 0;
    if (argc == 6) {
        const std::string mode = argv[2];
        status = mode == "shot" ? shot(&context, argv[5])
                                : frames(&context, window, std::stod(argv[5]), mode == "resized");
    }
    lib::linux::renderer::shutdown(&context);
    lib::linux::window::destroy(window);
    printLines();
    if (status == 0) {
        std::printf("result: ok\n");
    }
    return status;
}
