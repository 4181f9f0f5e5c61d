// The renderer on X screens it does not choose: 16-, 24- and 30-bit Xvfb screens (whose
// surfaces offer R5G6B5, B8G8R8A8 and A2R10G10B10), a window resized over and over by another
// X client while frames are drawn, and a window wider than the device can make images. Each
// run is a helper process on its own Xvfb with the validation layer on; any line the layer
// writes fails the test.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <vulkan/vulkan.h>

#include "support/exec_child.hpp"
#include "support/xvfb.hpp"

namespace {

using test_support::Xvfb;

const std::string helper_path = std::string(GAME_TEST_HELPER_DIR) + "/renderer_helper";
constexpr int helper_timeout_ms = 180000;

struct HelperRun {
    std::vector<std::string> lines;  // the helper's own report
    std::vector<std::string> others; // anything else: the validation layer speaking
    int exit_code = -1;
};

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

// `while_running`, when given, reads the helper's output as it comes (see runInChild).
HelperRun runHelper(const Xvfb& server, const std::vector<std::string>& arguments,
                    const test_support::ParentSide& while_running = {}) {
    std::vector<std::string> environment = server.environment();
    environment.push_back(std::string("VK_ICD_FILENAMES=") + test_support::lavapipe_icd);
    environment.push_back(
        "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT");
    std::vector<std::string> argv = {helper_path, GAME_BINARY_DIR};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const test_support::ChildRun run =
        test_support::execChild(helper_path, argv, environment, helper_timeout_ms, while_running);
    EXPECT_FALSE(run.timed_out);
    HelperRun out;
    out.exit_code = run.exit_code;
    for (const std::string& line : test_support::splitLines(run.output)) {
        const bool own = startsWith(line, "line: ") || startsWith(line, "result: ") ||
                         startsWith(line, "format ") || startsWith(line, "shot ") ||
                         startsWith(line, "frames ");
        (own ? out.lines : out.others).push_back(line);
    }
    // A silent layer counts only when the layer was there to speak.
    EXPECT_EQ(std::count(out.lines.begin(), out.lines.end(), "line: vk validation layer missing"),
              0);
    return out;
}

std::string valueAfter(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const std::string& line : lines) {
        if (startsWith(line, prefix)) return line.substr(prefix.size());
    }
    return "";
}

// The helper's window id, once it is mapped (bounded).
std::string findWindow(const Xvfb& server) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::string found = server.run({"/usr/bin/xdotool", "search", "--name", "renderer helper"});
        found = found.substr(0, found.find('\n'));
        if (!found.empty()) return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
}

using Bgra = std::array<int, 4>;

bool near(const Bgra& got, const Bgra& want, int tolerance) {
    for (int c = 0; c < 4; ++c) {
        if (std::abs(got[c] - want[c]) > tolerance) return false;
    }
    return true;
}

// The capture is the picture in B8G8R8A8 whatever the screen's depth: the clear colour
// (0.45, 0.55, 0.72) around a (1, 0.5, 0) triangle, every byte of the reply a pixel of it.
TEST(RendererDisplay, ColourCapturesAreTheSamePictureOnScreensOfEachDepth) {
    struct Case {
        int depth;
        VkFormat format;
        int tolerance; // 8-bit steps a channel may be off after the surface's quantisation
    };
    const Case cases[] = {
        {16, VK_FORMAT_R5G6B5_UNORM_PACK16, 5},
        {24, VK_FORMAT_B8G8R8A8_UNORM, 1},
        {30, VK_FORMAT_A2R10G10B10_UNORM_PACK32, 1},
    };
    const Bgra clear{184, 140, 115, 255};
    const Bgra triangle{0, 128, 255, 255};
    constexpr int width = 160, height = 120;
    for (const Case& c : cases) {
        SCOPED_TRACE("depth " + std::to_string(c.depth));
        Xvfb server({}, "1280x720x" + std::to_string(c.depth));
        ASSERT_TRUE(server.running());
        const std::string out_path = server.directory() + "/shot.bin";
        const HelperRun run = runHelper(
            server, {"shot", std::to_string(width), std::to_string(height), out_path});
        EXPECT_EQ(run.others, std::vector<std::string>{}) << "validation messages";
        ASSERT_EQ(run.exit_code, 0) << ::testing::PrintToString(run.lines);
        EXPECT_EQ(valueAfter(run.lines, "format "), std::to_string(c.format));
        EXPECT_EQ(valueAfter(run.lines, "shot "), "160x120 76800");
        std::ifstream in(out_path, std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        std::remove(out_path.c_str());
        ASSERT_EQ(bytes.size(), std::size_t{width} * height * 4);
        const auto at = [&](int x, int y) {
            const std::size_t i = (std::size_t(y) * width + x) * 4;
            return Bgra{bytes[i], bytes[i + 1], bytes[i + 2], bytes[i + 3]};
        };
        EXPECT_TRUE(near(at(0, 0), clear, c.tolerance));
        EXPECT_TRUE(near(at(width - 1, height - 1), clear, c.tolerance));
        EXPECT_TRUE(near(at(width / 2, height / 2), triangle, c.tolerance));
        int strangers = 0, triangle_pixels = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const Bgra p = at(x, y);
                if (near(p, triangle, c.tolerance)) {
                    ++triangle_pixels;
                } else if (!near(p, clear, c.tolerance) && ++strangers < 5) {
                    ADD_FAILURE() << "pixel " << x << "," << y << " is " << p[0] << " " << p[1]
                                  << " " << p[2] << " " << p[3];
                }
            }
        }
        EXPECT_EQ(strangers, 0);
        // Half of a quarter of the image, give or take the edges.
        EXPECT_NEAR(triangle_pixels, width * height / 8, width * height / 50);
    }
}

// Another client resizes the window again and again while frames are drawn: every
// swapchain must match the surface as it is when made, and the renderer draws on.
TEST(RendererDisplay, AResizeStormFromAnotherClientLeavesTheLayerSilent) {
    Xvfb server({}, "1280x720x24");
    ASSERT_TRUE(server.running());
    std::atomic<int> resizes{0};
    // Several clients at once, so that resizes land between the renderer's own requests.
    std::vector<std::thread> storm;
    for (int client = 0; client < 4; ++client) {
        storm.emplace_back([&, client] {
            const std::string id = findWindow(server);
            if (id.empty()) return;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            for (int i = 0; std::chrono::steady_clock::now() < end && i < 2000; ++i) {
                server.run({"/usr/bin/xdotool", "windowsize", id,
                            std::to_string(120 + (i * 37 + client * 50) % 400),
                            std::to_string(90 + (i * 23 + client * 30) % 300)});
                ++resizes;
            }
        });
    }
    const HelperRun run = runHelper(server, {"frames", "256", "192", "7"});
    for (std::thread& client : storm) client.join();
    EXPECT_GT(resizes.load(), 20);
    EXPECT_EQ(run.others, std::vector<std::string>{}) << "validation messages";
    EXPECT_EQ(run.exit_code, 0) << ::testing::PrintToString(run.lines);
    EXPECT_EQ(valueAfter(run.lines, "result: "), "ok");
    const std::string frames = valueAfter(run.lines, "frames drawn=");
    ASSERT_FALSE(frames.empty());
    EXPECT_GT(std::stoi(frames), 0);
}

// A window wider than the device's largest image: no swapchain and skipped frames, said once,
// until the window shrinks; then frames are drawn again.
TEST(RendererDisplay, AWindowWiderThanTheDeviceCanDrawSkipsFramesUntilItShrinks) {
    Xvfb server({}, "1280x720x24");
    ASSERT_TRUE(server.running());
    const std::string too_large_line = "line: vk surface too large 20000x64 limit ";
    bool shrunk = false;
    // The shrink waits for the helper to say the window is too large (said after the frame it
    // skipped is counted), however long bring-up takes; the helper then draws until frames
    // come at the new size.
    const HelperRun run = runHelper(
        server, {"resized", "20000", "64", "120"},
        [&](int output_fd, pid_t, std::string& output) {
            const auto said = [&](const std::string& text) {
                const std::size_t at = text.find(too_large_line);
                return at != std::string::npos && text.find('\n', at) != std::string::npos;
            };
            test_support::readUntil(output_fd, output,
                                    test_support::monotonicMilliseconds() + helper_timeout_ms,
                                    said);
            if (!said(output)) return;
            const std::string id = findWindow(server);
            if (id.empty()) return;
            server.run({"/usr/bin/xdotool", "windowsize", id, "320", "200"}, 60000);
            shrunk = true;
        });
    EXPECT_TRUE(shrunk) << ::testing::PrintToString(run.lines);
    EXPECT_EQ(run.others, std::vector<std::string>{}) << "validation messages";
    EXPECT_EQ(run.exit_code, 0) << ::testing::PrintToString(run.lines);
    const auto too_large = std::count_if(run.lines.begin(), run.lines.end(), [](const auto& l) {
        return startsWith(l, "line: vk surface too large 20000x64 limit ");
    });
    EXPECT_EQ(too_large, 1) << ::testing::PrintToString(run.lines);
    EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), "line: vulkan renderer initialized"),
              run.lines.end());
    EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), "line: screenshot buffers allocated"),
              run.lines.end());
    const std::string frames = valueAfter(run.lines, "frames drawn=");
    ASSERT_FALSE(frames.empty());
    EXPECT_GT(std::stoi(frames), 0);
    EXPECT_NE(frames.find("skipped="), std::string::npos);
    EXPECT_NE(frames.substr(frames.find("skipped=")), "skipped=0");
}

} // namespace
