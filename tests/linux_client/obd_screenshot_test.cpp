// Screenshots through the debug port from a real window and renderer (Xvfb, lavapipe,
// validation on): the header and the byte counts, colour and grey pixels, a frame that
// captured nothing, and whether the last frame's capture is ready when the next frame's
// query comes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "lib/linux/renderer.hpp"
#include "lib/linux/window.hpp"
#include "lib/obd.hpp"
#include "linux_client/app_state.hpp"
#include "linux_client/obd_commands.hpp"
#include "support/log_capture.hpp"
#include "support/obd_client.hpp"
#include "support/validation_layer_leaks.hpp"
#include "support/xvfb.hpp"

namespace {

namespace renderer = lib::linux::renderer;
using linux_client::AppState;

constexpr std::uint32_t width = 160;
constexpr std::uint32_t height = 120;

std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

constexpr std::array<float, 16> identity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

class ObdScreenshot : public ::testing::Test {
protected:
    void SetUp() override {
        test_support::validationOutput();
        state = std::make_unique<AppState>();
        const auto vertex_code = readFile(std::string(GAME_BINARY_DIR) + "/mesh_vertex.spv");
        const auto pixel_code = readFile(std::string(GAME_BINARY_DIR) + "/mesh_pixel.spv");
        ASSERT_FALSE(vertex_code.empty());
        ASSERT_TRUE(lib::linux::window::create(state->window, "obd screenshot", width, height));
        // A triangle round the centre at depth 0.5, both windings drawn.
        const std::vector<lib::vertex::Vertex> triangle = {
            {{-0.5f, -0.5f, 0.5f}, {0, 0}}, {{0.5f, -0.5f, 0.5f}, {0, 0}}, {{0.0f, 0.5f, 0.5f}, {0, 0}}};
        auto made = renderer::initialize(state->window, triangle, vertex_code, pixel_code,
                                         {client::render::raster::FrontFace::clockwise, false});
        ASSERT_TRUE(made) << lib::errorName(made.error());
        state->renderer = *made;
        auto created = lib::obd::create(0, state.get(), linux_client::commands,
                                        linux_client::subscriptions);
        ASSERT_TRUE(created);
        state->obd_port = *created;
        client = std::make_unique<test_support::ObdClient>(
            test_support::obdListenPort(state->obd_port));
        ASSERT_TRUE(test_support::acceptClient(state->obd_port, *client));
    }

    void TearDown() override {
        client.reset();
        lib::obd::destroy(&state->obd_port);
        if (state->renderer.initialized) {
            renderer::shutdown(&state->renderer);
        }
        lib::linux::window::destroy(state->window);
        EXPECT_EQ(test_support::validationOutput(), "") << "validation messages";
    }

    // The main loop's counting and render steps for one frame; false when skipped.
    bool drawFrame(bool draw) {
        ++state->frame_count;
        renderer::RenderContext* r = &state->renderer;
        if (!renderer::beginFrame(r)) {
            return false;
        }
        EXPECT_TRUE(renderer::beginOffscreenPass(r));
        if (draw) {
            EXPECT_TRUE(renderer::drawVertexRange(r, 0, 3, identity, {1.0f, 0.0f, 0.0f, 1.0f}, 0, 0));
        }
        renderer::endOffscreenPass(r);
        renderer::captureScreenshot(r, state->frame_count);
        renderer::blitToSwapChain(r);
        return static_cast<bool>(renderer::presentFrame(r));
    }

    void drawUntilPresented() {
        for (int attempt = 0; attempt < 10; ++attempt) {
            if (drawFrame(true)) {
                return;
            }
        }
        FAIL() << "no frame presented";
    }

    // The next frame's debug-port step: one command, and its answer read by a thread while
    // the frame writes it, since a capture is larger than the socket buffers. The read
    // ends at `expected_size` bytes, or when nothing comes for a second.
    std::string query(const std::string& command, std::size_t expected_size) {
        timeval limit{1, 0};
        setsockopt(client->fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        client->send(command);
        EXPECT_TRUE(test_support::waitReadable(static_cast<int>(state->obd_port.client_fd)));
        std::vector<std::uint8_t> received;
        std::thread reader = test_support::receiveAll(client->fd(), expected_size, received);
        lib::obd::update(&state->obd_port);
        reader.join();
        return std::string(received.begin(), received.end());
    }

    std::unique_ptr<AppState> state;
    std::unique_ptr<test_support::ObdClient> client;
};

TEST_F(ObdScreenshot, ColourHeaderThenTheCapturedPixels) {
    drawUntilPresented();
    const std::string frame = std::to_string(state->frame_count);
    const std::size_t bytes = 4 * width * height;
    const std::string header = "frame=" + frame + " color=160x120 " + std::to_string(bytes) + "\n";
    const std::string reply = query("query renderer screenshot color", header.size() + bytes);
    ASSERT_EQ(reply.size(), header.size() + bytes);
    EXPECT_EQ(reply.substr(0, header.size()), header);
    // Red in the swapchain's B8G8R8A8 order at the centre; the clear colour in a corner.
    const auto pixel = [&](std::uint32_t x, std::uint32_t y) {
        return reply.substr(header.size() + 4 * (y * width + x), 4);
    };
    EXPECT_EQ(pixel(width / 2, height / 2), std::string("\x00\x00\xff\xff", 4));
    EXPECT_NE(pixel(0, 0), pixel(width / 2, height / 2));
}

TEST_F(ObdScreenshot, DepthGoesOutAsOneGreyBytePerPixel) {
    drawUntilPresented();
    const std::string frame = std::to_string(state->frame_count);
    const std::size_t bytes = width * height;
    const std::string header = "frame=" + frame + " depth=160x120 " + std::to_string(bytes) + "\n";
    const std::string reply = query("query renderer screenshot depth", header.size() + bytes);
    ASSERT_EQ(reply.size(), header.size() + bytes);
    EXPECT_EQ(reply.substr(0, header.size()), header);
    const auto grey = [&](std::uint32_t x, std::uint32_t y) {
        return static_cast<std::uint8_t>(reply[header.size() + y * width + x]);
    };
    EXPECT_EQ(grey(width / 2, height / 2), 255); // the triangle, nearest
    EXPECT_EQ(grey(0, 0), 0);                    // cleared depth, farthest
}

// A capture is turned into the reply's bytes in place: asking again for the same frame must
// give the same picture, not a conversion of the converted bytes.
TEST_F(ObdScreenshot, ASecondQueryOfTheSameFrameGivesTheSamePicture) {
    struct Case {
        const char* kind;
        std::size_t bytes;
    };
    const Case cases[] = {{"color", 4 * width * height}, {"depth", width * height}};
    drawUntilPresented();
    const std::string frame = std::to_string(state->frame_count);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::string header = "frame=" + frame + " " + c.kind + "=160x120 " +
                                   std::to_string(c.bytes) + "\n";
        const std::string command = std::string("query renderer screenshot ") + c.kind;
        const std::string first = query(command, header.size() + c.bytes);
        ASSERT_EQ(first.size(), header.size() + c.bytes);
        EXPECT_EQ(first.substr(0, header.size()), header);
        for (int again = 0; again < 2; ++again) {
            EXPECT_EQ(query(command, header.size() + c.bytes), first) << "query " << again + 2;
        }
    }
}

// A swapchain format whose captures cannot be handed out as B8G8R8A8: colour queries say so,
// depth queries are still answered.
TEST_F(ObdScreenshot, AColourFormatThatCannotBeConvertedIsRefused) {
    drawUntilPresented();
    const std::uint32_t format = state->renderer.swapchain_format;
    state->renderer.swapchain_format = VK_FORMAT_R16G16B16A16_SFLOAT;
    EXPECT_EQ(query("query renderer screenshot color", 64),
              "error unsupported screenshot format\n");
    const std::string header =
        "frame=" + std::to_string(state->frame_count) + " depth=160x120 19200\n";
    const std::string depth = query("query renderer screenshot depth", header.size() + 19200);
    EXPECT_EQ(depth.substr(0, header.size()), header);
    state->renderer.swapchain_format = format;
}

TEST_F(ObdScreenshot, AFrameThatCapturedNothingHasNoScreenshot) {
    drawUntilPresented();
    ++state->frame_count; // counted, but nothing was drawn or captured for it
    EXPECT_EQ(query("query renderer screenshot color", 64), "error no screenshot available\n");
}

// The query comes straight after the last frame's presentation and looks at its capture
// without waiting. On the software driver presentation waits for the frame's rendering,
// so the capture is finished by then, at every frame.
TEST_F(ObdScreenshot, TheLastFrameIsAnsweredRightAfterItsPresentation) {
    constexpr int frames = 20;
    int ready_at_once = 0;
    int answered = 0;
    for (int i = 0; i < frames; ++i) {
        drawUntilPresented();
        ready_at_once += renderer::readColorScreenshot(&state->renderer, state->frame_count) ? 1 : 0;
        const std::string header = "frame=" + std::to_string(state->frame_count) +
                                   " color=160x120 76800\n";
        const std::string reply = query("query renderer screenshot color", header.size() + 76800);
        answered += reply.size() == header.size() + 76800 && reply.rfind(header, 0) == 0 ? 1 : 0;
    }
    std::printf("capture ready at once after presentation: %d of %d frames\n", ready_at_once,
                frames);
    EXPECT_EQ(answered, frames);
}

} // namespace

int main(int argc, char** argv) {
    test_support::runUnderXvfb(argc, argv);
    test_support::keepValidationLayerLoaded();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
