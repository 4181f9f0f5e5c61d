// The shell's render sequence on a real window and renderer (Xvfb, lavapipe, validation
// on): what a frame with no draw list leaves alone, and that a draw naming a material past
// the table is skipped while the others are drawn. The capture of each frame is the oracle.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

#include "client/render/frame.hpp"
#include "client/render/scene.hpp"
#include "lib/linux/renderer.hpp"
#include "lib/linux/window.hpp"
#include "linux_client/app.hpp"
#include "support/validation_layer_leaks.hpp"
#include "support/xvfb.hpp"

namespace {

namespace renderer = lib::linux::renderer;
using linux_client::AppState;

std::vector<std::uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Two quads in clip space, wound clockwise on screen: the left and the right half.
std::vector<lib::vertex::Vertex> twoQuads() {
    std::vector<lib::vertex::Vertex> out;
    for (const float x0 : {-0.9f, 0.1f}) {
        const float x1 = x0 + 0.8f, y0 = -0.5f, y1 = 0.5f, z = 0.5f;
        const lib::vertex::Vertex quad[6] = {{{x0, y0, z}, {0, 0}}, {{x0, y1, z}, {0, 1}},
                                             {{x1, y1, z}, {1, 1}}, {{x0, y0, z}, {0, 0}},
                                             {{x1, y1, z}, {1, 1}}, {{x1, y0, z}, {1, 0}}};
        out.insert(out.end(), std::begin(quad), std::end(quad));
    }
    return out;
}

// The colour capture of `frame`, waited for (bounded); empty when none came.
std::vector<std::uint8_t> capture(AppState& state, std::uint32_t frame) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (const auto shot = renderer::readColorScreenshot(&state.renderer, frame)) {
            const std::uint8_t* bytes = shot->pixels;
            return {bytes, bytes + shot->byte_size};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

std::array<std::uint8_t, 4> pixel(const std::vector<std::uint8_t>& image, int x, int y) {
    const std::size_t at = 4 * (static_cast<std::size_t>(y) * 1280 + static_cast<std::size_t>(x));
    return {image[at], image[at + 1], image[at + 2], image[at + 3]};
}

AppState state;

class AppRender : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(lib::linux::window::create(state.window, "render test", 1280, 720));
        state.last_surface_size = state.window.size;
        const std::vector<lib::vertex::Vertex> vertices = twoQuads();
        const std::string dir = GAME_BINARY_DIR;
        const std::vector<std::uint8_t> vertex_code = readBytes(dir + "/mesh_vertex.spv");
        const std::vector<std::uint8_t> pixel_code = readBytes(dir + "/mesh_pixel.spv");
        auto made = renderer::initialize(state.window, vertices, vertex_code, pixel_code,
                                         {client::render::raster::FrontFace::clockwise, true});
        ASSERT_TRUE(made);
        state.renderer = *made;
    }
    static void TearDownTestSuite() {
        renderer::shutdown(&state.renderer);
        lib::linux::window::destroy(state.window);
    }

    std::array<lib::color::Color, 32> colors{};
    std::array<std::uint32_t, 32> textures{};
    client::render::scene::MaterialTable materials{colors, textures, 1};
    client::render::frame::FrameDrawList draws{};
};

TEST_F(AppRender, NoDrawListDrawsNothingAndKeepsTheLastList) {
    state.frame_count = 100;
    state.last_frame_draws = &draws;
    const client::runtime::FrameOutput empty{nullptr, nullptr, std::nullopt, false};
    const lib::Result<bool> shown = linux_client::render(state, empty);
    ASSERT_TRUE(shown);
    EXPECT_FALSE(*shown) << "nothing was presented";
    EXPECT_EQ(state.last_frame_draws, &draws);
    // Nothing was captured for this frame: no frame was begun.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(renderer::readColorScreenshot(&state.renderer, 100).has_value());
    EXPECT_EQ(test_support::validationOutput(), "");
}

TEST_F(AppRender, DrawPastTheMaterialTableIsSkippedTheOthersDrawn) {
    const std::array<float, 16> identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    colors[0] = {1.0f, 0.0f, 0.0f, 1.0f};

    // An empty list still clears, captures and presents: the clear colour for reference.
    state.frame_count = 1;
    const client::runtime::FrameOutput clear{&draws, &materials, std::nullopt, false};
    const lib::Result<bool> cleared_shown = linux_client::render(state, clear);
    ASSERT_TRUE(cleared_shown);
    EXPECT_TRUE(*cleared_shown) << "an empty list is still presented";
    const std::vector<std::uint8_t> cleared = capture(state, 1);
    ASSERT_FALSE(cleared.empty());

    // Draw 0 (the left quad) names material 1 of a table of 1: skipped. Draw 1 (the right
    // quad) is drawn in red.
    draws.count = 2;
    draws.first_vertex = {0, 6};
    draws.vertex_count = {6, 6};
    draws.material_index = {1, 0};
    draws.model_view_projection[0] = identity;
    draws.model_view_projection[1] = identity;
    state.frame_count = 2;
    const client::runtime::FrameOutput output{&draws, &materials, std::nullopt, false};
    const lib::Result<bool> shown = linux_client::render(state, output);
    ASSERT_TRUE(shown);
    EXPECT_TRUE(*shown);
    EXPECT_EQ(state.last_frame_draws, &draws);
    const std::vector<std::uint8_t> image = capture(state, 2);
    ASSERT_FALSE(image.empty());
    EXPECT_EQ(pixel(image, 320, 360), pixel(cleared, 320, 360)); // skipped: still clear
    const std::array<std::uint8_t, 4> red{0, 0, 255, 255};       // B, G, R, A
    EXPECT_EQ(pixel(image, 960, 360), red);
    EXPECT_EQ(pixel(image, 960, 100), pixel(cleared, 960, 100)); // outside both quads
    EXPECT_EQ(test_support::validationOutput(), "");
}

TEST_F(AppRender, ResizeHappensOncePerSizeChange) {
    const lib::size2d::Size2D before = state.last_surface_size;
    linux_client::resizeGraphicsIfNeeded(state);
    EXPECT_EQ(state.last_surface_size.x, before.x);
    EXPECT_EQ(state.last_surface_size.y, before.y);
    state.window.size = {640, 480};
    linux_client::resizeGraphicsIfNeeded(state);
    EXPECT_EQ(state.last_surface_size.x, 640u);
    EXPECT_EQ(state.last_surface_size.y, 480u);
    state.window.size = before;
    linux_client::resizeGraphicsIfNeeded(state);
    EXPECT_EQ(state.last_surface_size.x, before.x);
    EXPECT_EQ(test_support::validationOutput(), "");
}

} // namespace

int main(int argc, char** argv) {
    test_support::runUnderXvfb(argc, argv);
    test_support::keepValidationLayerLoaded();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
