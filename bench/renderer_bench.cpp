// Time per frame of the renderer at 1280x720 on lavapipe under Xvfb, drawing a fixed scene
// with the blit and both captures every frame, against vkcube on the same driver and
// display in the same run. Validation is off for both.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../tests/support/xvfb.hpp"
#include "lib/linux/renderer_internal.hpp"
#include "lib/linux/window.hpp"

namespace renderer = lib::linux::renderer;

namespace {

constexpr std::uint32_t width = 1280;
constexpr std::uint32_t height = 720;

std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void BM_RendererFrame(benchmark::State& state) {
    static lib::linux::window::WindowContext window{};
    if (!lib::linux::window::create(window, "renderer bench", width, height)) {
        state.SkipWithError("no window");
        return;
    }
    const std::string dir = GAME_BENCH_BINARY_DIR;
    const auto vertex_code = readFile(dir + "/mesh_vertex.spv");
    const auto pixel_code = readFile(dir + "/mesh_pixel.spv");
    // A fixed scene: a 6 x 4 grid of quads (two triangles each) at varying depths, covering
    // about 18% of the window (argument 1, near vkcube's cube) or 72% (argument 2).
    const float scale = state.range(0) == 1 ? 0.5f : 1.0f;
    std::vector<lib::vertex::Vertex> vertices;
    for (int row = 0; row < 4; ++row) {
        for (int column = 0; column < 6; ++column) {
            const float x0 = -0.95f + column * 0.32f, y0 = -0.9f + row * 0.45f;
            const float x1 = x0 + 0.3f * scale, y1 = y0 + 0.4f * scale, z = 0.2f + 0.02f * (row * 6 + column);
            const lib::vertex::Vertex quad[6] = {
                {{x0, y0, z}, {0, 0}}, {{x0, y1, z}, {0, 1}}, {{x1, y1, z}, {1, 1}},
                {{x0, y0, z}, {0, 0}}, {{x1, y1, z}, {1, 1}}, {{x1, y0, z}, {1, 0}}};
            vertices.insert(vertices.end(), std::begin(quad), std::end(quad));
        }
    }
    auto made = renderer::initialize(window, vertices, vertex_code, pixel_code,
                                     {client::render::raster::FrontFace::clockwise, true});
    if (!made) {
        state.SkipWithError("renderer bring-up failed");
        lib::linux::window::destroy(window);
        return;
    }
    static renderer::RenderContext context;
    context = *made;
    const std::array<float, 16> identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    std::uint64_t frame = 0;
    double begin_seconds = 0, present_seconds = 0;
    for (auto _ : state) {
        ++frame;
        const auto t0 = std::chrono::steady_clock::now();
        if (!renderer::beginFrame(&context)) continue;
        const auto t1 = std::chrono::steady_clock::now();
        begin_seconds += std::chrono::duration<double>(t1 - t0).count();
        (void)renderer::beginOffscreenPass(&context);
        for (std::uint32_t i = 0; i < 24; ++i) {
            (void)renderer::drawVertexRange(&context, i * 6, 6, identity,
                                            {0.1f * (i % 10), 0.5f, 1.0f - 0.04f * i, 1.0f}, 0, i);
        }
        renderer::endOffscreenPass(&context);
        renderer::captureScreenshot(&context, frame);
        renderer::blitToSwapChain(&context);
        const auto t2 = std::chrono::steady_clock::now();
        (void)renderer::presentFrame(&context);
        present_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t2).count();
    }
    state.counters["begin_ms"] = 1000 * begin_seconds / frame;
    state.counters["present_ms"] = 1000 * present_seconds / frame;
    (void)renderer::waitForDeviceIdle(&context);
    renderer::shutdown(&context);
    lib::linux::window::destroy(window);
}
BENCHMARK(BM_RendererFrame)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(5.0);

// vkcube's time per frame: the difference between a long and a short run, so that its
// start-up and shut-down cancel out.
double vkcubeSeconds(int frames) {
    const std::string command = "timeout 300 vkcube --c " + std::to_string(frames) +
                                " --width " + std::to_string(width) + " --height " +
                                std::to_string(height) + " >/dev/null 2>&1";
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const auto end = std::chrono::steady_clock::now();
    if (status != 0) return -1.0;
    return std::chrono::duration<double>(end - start).count();
}

void BM_VkcubeFrame(benchmark::State& state) {
    constexpr int short_run = 60, long_run = 460;
    for (auto _ : state) {
        const double a = vkcubeSeconds(short_run);
        const double b = vkcubeSeconds(long_run);
        if (a < 0 || b < 0) {
            state.SkipWithError("vkcube failed");
            return;
        }
        state.SetIterationTime((b - a) / (long_run - short_run));
    }
}
BENCHMARK(BM_VkcubeFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    test_support::runUnderXvfb(argc, argv, false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
