// The renderer on a real driver: lavapipe under its own Xvfb, with the validation layer
// and synchronisation validation on; any message the layer writes fails the test. Pixels
// are checked against a reference raster computed in Python from the same vertices and
// matrices, and against the window's own contents read back with xwd.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/linux/renderer_internal.hpp"
#include "lib/linux/window.hpp"
#include "support/log_capture.hpp"
#include "support/validation_layer_leaks.hpp"
#include "support/xvfb.hpp"

namespace renderer = lib::linux::renderer;
namespace window = lib::linux::window;
using client::render::raster::FrontFace;
using client::render::raster::RasterContext;
using lib::Error;
using lib::vertex::Vertex;
using test_support::takeLogLines;

namespace {

constexpr std::uint32_t width = 256;
constexpr std::uint32_t height = 192;
// The colour of every pixel no draw touches, in B, G, R, A order as the capture stores it.
const std::array<std::uint8_t, 4> clear_bgra{184, 140, 115, 255};

using Matrix = std::array<float, 16>;

Matrix identity() {
    return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
}

// Column-major: elements 12 to 14 are the fourth column, which carries the translation.
Matrix translation(float x, float y, float z) {
    Matrix m = identity();
    m[12] = x;
    m[13] = y;
    m[14] = z;
    return m;
}

// A perspective projection in Vulkan's depth range [0, 1], column-major.
Matrix perspective(float near, float far) {
    // With 1.5 on both axes, m[11] = -1 makes w = -z, and m[10], m[14] send z = -near to depth 0
    // and z = -far to 1. For near 0.5, far 10, z = -10 gives (10 x 10 / -9.5 + 5 / -9.5) / 10 = 1.
    Matrix m{};
    m[0] = 1.5f;
    m[5] = 1.5f;
    m[10] = far / (near - far);
    m[11] = -1.0f;
    m[14] = near * far / (near - far);
    return m;
}

std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A range of the brought-up mesh drawn with one matrix and colour; texture_index defaults to 0.
struct Draw {
    std::uint32_t first_vertex;
    std::uint32_t vertex_count;
    Matrix mvp;
    lib::color::Color color;
    std::uint32_t texture_index = 0;
};

class RendererTest : public ::testing::Test {
protected:
    // Drains log lines and validation output left by earlier tests, so TearDown's empty-output
    // check covers only this test.
    void SetUp() override {
        takeLogLines();
        test_support::validationOutput();
        vertex_code = readFile(std::string(GAME_BINARY_DIR) + "/mesh_vertex.spv");
        pixel_code = readFile(std::string(GAME_BINARY_DIR) + "/mesh_pixel.spv");
        ASSERT_FALSE(vertex_code.empty());
        const auto created = window::create(win, "renderer test", width, height);
        ASSERT_TRUE(created) << lib::errorName(created.error()) << " "
                             << ::testing::PrintToString(takeLogLines());
    }

    // The renderer is shut down before the window it draws into is destroyed; tests that already
    // shut down reset context to skip this.
    void TearDown() override {
        if (context) {
            renderer::shutdown(&*context);
        }
        window::destroy(win);
        EXPECT_EQ(test_support::validationOutput(), "") << "validation messages";
    }

    // Keeps the mesh and raster settings because sceneJson reads vertex positions and the winding
    // from them; a scene that changes the mesh by hand must update vertices too.
    void bringUp(std::vector<Vertex> scene, RasterContext raster = {FrontFace::clockwise, true}) {
        vertices = std::move(scene);
        auto made = renderer::initialize(win, vertices, vertex_code, pixel_code, raster);
        ASSERT_TRUE(made) << lib::errorName(made.error());
        context = *made;
        raster_context = raster;
    }

    // One frame in the shell's order; false when it was skipped.
    bool drawFrame(std::uint64_t frame, const std::vector<Draw>& draws) {
        // A draw's index in the list is its uniform slot, so at most 32 draws per frame are
        // recorded: slot 32 is dropped, as a later test shows.
        renderer::RenderContext* c = &*context;
        auto begun = renderer::beginFrame(c);
        if (!begun) {
            EXPECT_EQ(begun.error(), Error::FrameSkipped);
            return false;
        }
        EXPECT_TRUE(renderer::beginOffscreenPass(c));
        for (std::uint32_t i = 0; i < draws.size(); ++i) {
            const Draw& d = draws[i];
            EXPECT_TRUE(renderer::drawVertexRange(c, d.first_vertex, d.vertex_count, d.mvp,
                                                  d.color, d.texture_index, i));
        }
        renderer::endOffscreenPass(c);
        renderer::captureScreenshot(c, frame);
        renderer::blitToSwapChain(c);
        auto presented = renderer::presentFrame(c);
        if (!presented) {
            EXPECT_EQ(presented.error(), Error::FrameSkipped);
            return false;
        }
        return true;
    }

    // Polls (bounded) until the frame's capture is ready.
    std::optional<renderer::ScreenshotBuffer> waitColor(std::uint64_t frame) {
        // About five seconds at most: 5000 polls with a 1 ms sleep between them.
        for (int i = 0; i < 5000; ++i) {
            if (auto shot = renderer::readColorScreenshot(&*context, frame)) return shot;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return std::nullopt;
    }

    std::array<std::uint8_t, 4> colorAt(const renderer::ScreenshotBuffer& shot, std::uint32_t x,
                                        std::uint32_t y) {
        std::array<std::uint8_t, 4> p;
        // The colour capture is row-major at 4 bytes per pixel with a stride of width pixels.
        std::memcpy(p.data(), shot.pixels + (y * shot.width + x) * 4, 4);
        return p;
    }

    float depthAt(const renderer::ScreenshotBuffer& shot, std::uint32_t x, std::uint32_t y) {
        float d;
        // The depth capture uses the same 4-byte stride, each pixel a float.
        std::memcpy(&d, shot.pixels + (y * shot.width + x) * 4, 4);
        return d;
    }

    // step and margin are passed through to the reference script unchanged. Positions are copied
    // per draw from the stored mesh, so the script sees the same vertices the renderer does;
    // texture_index is not sent.
    nlohmann::json sceneJson(const std::vector<Draw>& draws, std::uint32_t w, std::uint32_t h) {
        nlohmann::json scene;
        scene["width"] = w;
        scene["height"] = h;
        scene["front_face"] = raster_context.front_face == FrontFace::clockwise
                                  ? "clockwise"
                                  : "counter_clockwise";
        scene["cull_back_faces"] = raster_context.cull_back_faces;
        scene["step"] = 5;
        scene["margin"] = 1.5;
        scene["draws"] = nlohmann::json::array();
        for (const Draw& d : draws) {
            nlohmann::json draw;
            for (std::uint32_t i = 0; i < d.vertex_count; ++i) {
                const Vertex& v = vertices[d.first_vertex + i];
                draw["positions"].push_back({v.position[0], v.position[1], v.position[2]});
            }
            draw["mvp"] = d.mvp;
            draw["color"] = {d.color.r, d.color.g, d.color.b, d.color.a};
            scene["draws"].push_back(draw);
        }
        return scene;
    }

    // The Python reference's samples for each frame's draws, in one run.
    std::vector<nlohmann::json> referenceSamples(const std::vector<std::vector<Draw>>& frames,
                                                 std::uint32_t w = width,
                                                 std::uint32_t h = height) {
        // All scenes go in one batch so the script runs once, and each entry of its "results"
        // holds one scene's samples, in scene order.
        nlohmann::json batch;
        for (const auto& draws : frames) batch["scenes"].push_back(sceneJson(draws, w, h));
        char dir_template[] = "/tmp/renderer_ref_XXXXXX";
        const std::string dir = mkdtemp(dir_template);
        std::ofstream(dir + "/scene.json") << batch.dump();
        const std::string command = "timeout 120 /usr/bin/python3 " +
                                    std::string(GAME_SOURCE_DIR) + "/tools/oracles/reference_raster.py " +
                                    dir + "/scene.json " + dir + "/out.json";
        // timeout ends the script after 120 seconds, making system return nonzero.
        EXPECT_EQ(std::system(command.c_str()), 0);
        const nlohmann::json out = nlohmann::json::parse(std::ifstream(dir + "/out.json"));
        // The temporary directory is removed whether or not the script succeeded.
        std::system(("rm -rf " + dir).c_str());
        std::vector<nlohmann::json> results;
        for (const auto& r : out["results"]) results.push_back(r["samples"]);
        return results;
    }

    // Compares the frame's colour and depth captures with the reference samples.
    void expectCaptureMatches(std::uint64_t frame, const nlohmann::json& samples,
                              std::uint32_t w = width, std::uint32_t h = height) {
        const auto color = waitColor(frame);
        ASSERT_TRUE(color) << "frame " << frame;
        const auto depth = renderer::readDepthScreenshot(&*context, frame);
        ASSERT_TRUE(depth);
        ASSERT_EQ(color->width, w);
        ASSERT_EQ(color->height, h);
        // At least 101 samples, so a near-empty sample list cannot pass by having nothing to
        // compare.
        ASSERT_GT(samples.size(), 100u);
        int mismatches = 0;
        for (const auto& s : samples) {
            const std::uint32_t x = s["x"], y = s["y"];
            const auto got = colorAt(*color, x, y);
            for (int c = 0; c < 4; ++c) {
                const int want = s["bgra"][c];
                // Each channel may differ by 1; every mismatch is counted but only while the count
                // stays below 10 is one reported, so the log holds at most nine.
                if (std::abs(int(got[c]) - want) > 1 && ++mismatches < 10) {
                    ADD_FAILURE() << "frame " << frame << " colour at " << x << "," << y
                                  << " channel " << c << " got " << int(got[c]) << " want "
                                  << want;
                }
            }
            const float want_depth = s["depth"];
            // Depth must agree within 1e-4.
            if (std::fabs(depthAt(*depth, x, y) - want_depth) > 1e-4f && ++mismatches < 10) {
                ADD_FAILURE() << "frame " << frame << " depth at " << x << "," << y << " got "
                              << depthAt(*depth, x, y) << " want " << want_depth;
            }
        }
        EXPECT_EQ(mismatches, 0) << "frame " << frame;
    }

    void expectMatchesReference(std::uint64_t frame, const std::vector<Draw>& draws,
                                std::uint32_t w = width, std::uint32_t h = height) {
        // A batch of one scene gives one result, taken with at().
        expectCaptureMatches(frame, referenceSamples({draws}, w, h).at(0), w, h);
    }

    window::WindowContext win{};
    std::optional<renderer::RenderContext> context;
    std::vector<Vertex> vertices;
    std::vector<std::uint8_t> vertex_code;
    std::vector<std::uint8_t> pixel_code;
    RasterContext raster_context{};
};

// Texture coordinate (0.5, 0.5) for every vertex.
Vertex v(float x, float y, float z) {
    return Vertex{{x, y, z}, {0.5f, 0.5f}};
}

// Clockwise on screen (y up in clip space; the flipped viewport keeps it that way).
std::vector<Vertex> clockwiseTriangle(float cx, float cy, float r, float z) {
    // Bottom left, top, bottom right: for centre (0, 0) and r = 0.5, (-0.5, -0.5), (0, 0.5), (0.5,
    // -0.5).
    return {v(cx - r, cy - r, z), v(cx, cy + r, z), v(cx + r, cy - r, z)};
}

std::vector<Vertex> counterClockwiseTriangle(float cx, float cy, float r, float z) {
    // The same corners with the last two swapped, which reverses the winding.
    return {v(cx - r, cy - r, z), v(cx + r, cy - r, z), v(cx, cy + r, z)};
}

std::vector<Vertex> concat(std::initializer_list<std::vector<Vertex>> parts) {
    std::vector<Vertex> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Bring-up must log the device and screenshot lines and end with the initialized line; 44 is the
// B8G8R8A8_UNORM code from the format rules.
TEST_F(RendererTest, BringUpLinesAndASecondShutdownDoesNothing) {
    bringUp(clockwiseTriangle(0, 0, 0.5f, 0.5f));
    const auto lines = takeLogLines();
    EXPECT_TRUE(contains(lines, "vulkan device loaded"));
    EXPECT_TRUE(contains(lines, "screenshot buffers allocated"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "vulkan renderer initialized");
    EXPECT_FALSE(contains(lines, "vk validation layer missing"));
    EXPECT_NE(context->debug_messenger, VK_NULL_HANDLE);
    EXPECT_EQ(context->swapchain_extent.width, width);
    EXPECT_EQ(context->swapchain_extent.height, height);
    EXPECT_EQ(context->swapchain_format, 44u);
    EXPECT_EQ(context->vertex_count, 3u);
    EXPECT_LE(context->swapchain_image_count, renderer::max_swapchain_images);

    // Shut down in the middle of a frame, with the pass open.
    ASSERT_TRUE(renderer::beginFrame(&*context));
    ASSERT_TRUE(renderer::beginOffscreenPass(&*context));
    renderer::shutdown(&*context);
    EXPECT_FALSE(context->initialized);
    EXPECT_FALSE(context->available);
    EXPECT_EQ(context->instance, VK_NULL_HANDLE);
    EXPECT_EQ(context->device, VK_NULL_HANDLE);
    EXPECT_TRUE(takeLogLines().empty());
    renderer::shutdown(&*context); // the second call does nothing
    EXPECT_TRUE(takeLogLines().empty());
    // Entry points of a shut-down renderer skip or do nothing.
    EXPECT_TRUE(renderer::drawVertexRange(&*context, 0, 3, identity(), {1, 1, 1, 1}, 0, 0));
    renderer::endOffscreenPass(&*context);
    renderer::captureScreenshot(&*context, 1);
    renderer::blitToSwapChain(&*context);
    EXPECT_TRUE(renderer::resize(&*context, {300, 200}));
    // resize still stores the new surface size.
    EXPECT_EQ(context->surface_size.x, 300u);
    EXPECT_EQ(renderer::beginFrame(&*context).error(), Error::FrameSkipped);
    EXPECT_EQ(renderer::presentFrame(&*context).error(), Error::FrameSkipped);
    EXPECT_TRUE(renderer::uploadMesh(&*context, vertices));
    EXPECT_FALSE(renderer::readColorScreenshot(&*context, 0));
    // Dropping the context stops TearDown from shutting it down a third time.
    context.reset();
}

// The call is left to the layer to report; when it still returns a buffer that buffer is destroyed
// so no object is left behind.
TEST_F(RendererTest, ValidationMessagesReachStandardErrorAsTextAndNewline) {
    bringUp(clockwiseTriangle(0, 0, 0.5f, 0.5f));
    // A deliberate misuse: a buffer of size 0.
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = 0;
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer buffer = VK_NULL_HANDLE;
    const VkResult result = vkCreateBuffer(context->device, &info, nullptr, &buffer);
    if (result == VK_SUCCESS) vkDestroyBuffer(context->device, buffer, nullptr);
    const std::string written = test_support::validationOutput();
    EXPECT_NE(written.find("VUID-VkBufferCreateInfo-size-00912"), std::string::npos) << written;
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.back(), '\n');
    // The message begins with the layer's own text, as the callback writes it unchanged.
    EXPECT_EQ(written.rfind("Validation Error: ", 0), 0u) << "no prefix of our own";
}

// The window's contents through xwd: the pixel at (x, y) as B, G, R, A (A from the
// renderer's opaque output).
std::optional<std::array<std::uint8_t, 3>> windowPixelBgr(std::uint32_t window_id,
                                                          std::uint32_t x, std::uint32_t y) {
    // The temporary file only reserves a name; xwd writes the dump there and the file is unlinked
    // on every path.
    char path[] = "/tmp/renderer_xwd_XXXXXX";
    const int fd = mkstemp(path);
    close(fd);
    const std::string command = "timeout 20 xwd -silent -id " + std::to_string(window_id) +
                                " -out " + path;
    if (std::system(command.c_str()) != 0) {
        unlink(path);
        return std::nullopt;
    }
    const std::vector<std::uint8_t> data = readFile(path);
    unlink(path);
    const auto be32 = [&](std::size_t i) {
        return std::uint32_t(data[i]) << 24 | std::uint32_t(data[i + 1]) << 16 |
               std::uint32_t(data[i + 2]) << 8 | data[i + 3];
    };
    // The XWD header fields read below are 32-bit big-endian words at fixed offsets, all inside
    // the first 100 bytes.
    if (data.size() < 100) return std::nullopt;
    const std::uint32_t header_size = be32(0);
    const std::uint32_t byte_order = be32(28);
    const std::uint32_t bits_per_pixel = be32(44);
    const std::uint32_t bytes_per_line = be32(48);
    const std::uint32_t red_mask = be32(56), green_mask = be32(60), blue_mask = be32(64);
    const std::uint32_t ncolors = be32(76);
    // Only 32-bit pixels are read, as the x * 4 below requires.
    if (bits_per_pixel != 32) return std::nullopt;
    // Pixel data follows the header and one 12-byte colour map entry per colour; within it, row y
    // starts y * bytes_per_line in and pixel x is 4 bytes per step.
    const std::size_t at = header_size + ncolors * 12 + y * bytes_per_line + x * 4;
    if (at + 4 > data.size()) return std::nullopt;
    std::uint32_t pixel = 0;
    for (int i = 0; i < 4; ++i) {
        const std::uint32_t byte = data[at + i];
        // byte_order 0 stores the least significant byte first; otherwise the first byte is the
        // most significant.
        pixel |= byte_order == 0 ? byte << (8 * i) : byte << (8 * (3 - i));
    }
    const auto channel = [&](std::uint32_t mask) {
        // Each channel is masked and shifted down by its mask's trailing zeros: mask 0x00FF0000
        // shifts by 16.
        return static_cast<std::uint8_t>((pixel & mask) >> __builtin_ctz(mask));
    };
    return std::array<std::uint8_t, 3>{channel(blue_mask), channel(green_mask), channel(red_mask)};
}

// An empty draw list still clears: every colour pixel must equal clear_bgra and the depth capture
// must hold 1.0.
TEST_F(RendererTest, EmptyDrawListGivesTheClearColourInCaptureAndWindow) {
    bringUp(clockwiseTriangle(0, 0, 0.5f, 0.5f));
    ASSERT_TRUE(drawFrame(1, {}));
    const auto color = waitColor(1);
    ASSERT_TRUE(color);
    EXPECT_EQ(color->byte_size, width * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            ASSERT_EQ(colorAt(*color, x, y), clear_bgra) << x << "," << y;
        }
    }
    const auto depth = renderer::readDepthScreenshot(&*context, 1);
    ASSERT_TRUE(depth);
    EXPECT_EQ(depth->byte_size, width * height);
    EXPECT_EQ(depthAt(*depth, 0, 0), 1.0f);
    EXPECT_EQ(depthAt(*depth, width - 1, height - 1), 1.0f);
    // A frame that was never drawn has no capture.
    EXPECT_FALSE(renderer::readColorScreenshot(&*context, 2));

    // The presented image reaches the window (the presentation engine may lag a frame).
    std::optional<std::array<std::uint8_t, 3>> seen;
    // Up to 20 looks at the window; after each miss another empty frame (2 to 21) is drawn, since
    // presentation may lag.
    for (int attempt = 0; attempt < 20; ++attempt) {
        seen = windowPixelBgr(window::windowId(win), width / 2, height / 2);
        if (seen && (*seen)[0] == clear_bgra[0] && (*seen)[1] == clear_bgra[1] &&
            (*seen)[2] == clear_bgra[2]) {
            break;
        }
        ASSERT_TRUE(drawFrame(2 + attempt, {}));
    }
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen)[0], clear_bgra[0]);
    EXPECT_EQ((*seen)[1], clear_bgra[1]);
    EXPECT_EQ((*seen)[2], clear_bgra[2]);
}

// The third draw asks for texture 15, the last one allowed, and the last draw has alpha 0.5; the
// reference raster is given the same colours, matrices and winding.
TEST_F(RendererTest, FixedSceneMatchesTheReferenceRaster) {
    // Overlapping triangles at different depths, one behind another drawn first, one
    // back-facing (culled), and one through a perspective projection.
    bringUp(concat({
        clockwiseTriangle(-0.3f, 0.0f, 0.6f, 0.5f),
        clockwiseTriangle(0.1f, 0.1f, 0.5f, 0.3f),
        clockwiseTriangle(0.2f, -0.2f, 0.5f, 0.7f),
        counterClockwiseTriangle(0.6f, 0.6f, 0.3f, 0.1f),
        clockwiseTriangle(0.0f, 0.0f, 0.4f, 0.0f),
    }));
    Matrix projected = perspective(0.5f, 10.0f);
    // Place the last triangle 3 units in front of the eye, to the lower left.
    Matrix moved = translation(-0.8f, -0.6f, -3.0f);
    // mvp = projected x moved in column-major order: element (r, c) is the sum over k of
    // projected[k][r-row] times moved[c][k], stored at c * 4 + r. The moved triangle sits at z =
    // -3, so w = 3 after projection.
    Matrix mvp{};
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) {
            float sum = 0;
            for (int k = 0; k < 4; ++k) sum += projected[k * 4 + r] * moved[c * 4 + k];
            mvp[c * 4 + r] = sum;
        }
    const std::vector<Draw> draws = {
        {0, 3, identity(), {1.0f, 0.0f, 0.0f, 1.0f}},
        {3, 3, identity(), {0.0f, 1.0f, 0.0f, 1.0f}},
        {6, 3, identity(), {0.2f, 0.3f, 0.9f, 1.0f}, 15},
        {9, 3, identity(), {1.0f, 1.0f, 0.0f, 1.0f}},
        {12, 3, mvp, {0.5f, 0.25f, 0.75f, 0.5f}},
    };
    ASSERT_TRUE(drawFrame(7, draws));
    expectMatchesReference(7, draws);
}

TEST_F(RendererTest, WindingAndCullingFollowTheRasterSettings) {
    const RasterContext settings[] = {
        {FrontFace::clockwise, true},
        {FrontFace::clockwise, false},
        {FrontFace::counter_clockwise, true},
        {FrontFace::counter_clockwise, false},
    };
    // Each setting gets its own bring-up, and the loop's end shuts down and resets the context so
    // the next bringUp starts on a clean window.
    for (const RasterContext raster : settings) {
        SCOPED_TRACE(::testing::Message() << int(raster.front_face) << " " << raster.cull_back_faces);
        bringUp(concat({clockwiseTriangle(-0.5f, 0.0f, 0.4f, 0.5f),
                        counterClockwiseTriangle(0.5f, 0.0f, 0.4f, 0.5f)}),
                raster);
        const std::vector<Draw> draws = {
            {0, 3, identity(), {1.0f, 0.0f, 0.0f, 1.0f}},
            {3, 3, identity(), {0.0f, 0.0f, 1.0f, 1.0f}},
        };
        ASSERT_TRUE(drawFrame(1, draws));
        expectMatchesReference(1, draws);
        // The culled side shows the clear colour at its centre; the kept side its colour.
        const auto shot = waitColor(1);
        const auto left = colorAt(*shot, width / 4, height / 2);
        const auto right = colorAt(*shot, 3 * width / 4, height / 2);
        // The left triangle is clockwise, so only culling with counter-clockwise front faces
        // removes it; the right one mirrors that.
        const bool left_drawn = !raster.cull_back_faces || raster.front_face == FrontFace::clockwise;
        const bool right_drawn =
            !raster.cull_back_faces || raster.front_face == FrontFace::counter_clockwise;
        EXPECT_EQ(left == clear_bgra, !left_drawn);
        EXPECT_EQ(right == clear_bgra, !right_drawn);
        renderer::shutdown(&*context);
        context.reset();
    }
}

TEST_F(RendererTest, EveryCaptureOfAHundredChangingFramesMatchesItsOwnFrame) {
    bringUp(concat({clockwiseTriangle(0.0f, 0.0f, 0.5f, 0.5f),
                    clockwiseTriangle(0.0f, 0.0f, 0.3f, 0.4f)}));
    // t steps through 0, 0.05, ... 0.95 and repeats every 20 frames. For frame 10, t = 0.5: the
    // first triangle sits at x 0 in colour (0.5, 0, 0.5, 1), the second at y 0 in (0.5, 0.25, 1,
    // 1).
    const auto drawsOf = [](std::uint64_t f) {
        const float t = static_cast<float>(f % 20) / 20.0f;
        return std::vector<Draw>{
            {0, 3, translation(-0.3f + 0.6f * t, 0.0f, 0.0f),
             {float(f % 7) / 6.0f, float(f % 5) / 4.0f, 0.5f, 1.0f}},
            {3, 3, translation(0.0f, 0.4f - 0.8f * t, 0.0f),
             {float(f % 3) / 2.0f, 0.25f, float(f % 11) / 10.0f, 1.0f}},
        };
    };
    // Frames go out in bursts with no wait between them, so several are in flight at once;
    // then every capture of the burst is checked before the next burst reuses their slots.
    constexpr std::uint64_t frames = 100;
    // Bursts cover frames 1-6, 7-12 and so on; the last one, 97-100, is cut short by the min
    // below.
    constexpr std::uint64_t burst = 6;
    std::vector<std::vector<Draw>> all;
    for (std::uint64_t f = 1; f <= frames; ++f) all.push_back(drawsOf(f));
    // All 100 references come from one script run.
    const std::vector<nlohmann::json> expected = referenceSamples(all);
    ASSERT_EQ(expected.size(), frames);
    for (std::uint64_t first = 1; first <= frames; first += burst) {
        const std::uint64_t last = std::min(frames, first + burst - 1);
        for (std::uint64_t f = first; f <= last; ++f) {
            ASSERT_TRUE(drawFrame(f, all[f - 1]));
        }
        for (std::uint64_t f = first; f <= last; ++f) {
            expectCaptureMatches(f, expected[f - 1]);
        }
        // Stops after the first burst with a failure rather than reporting every later frame.
        if (HasFailure()) return;
    }
}

TEST_F(RendererTest, EachFrameSlotWritesItsOwnUniformRegion) {
    // Frames in flight must not share constants: draw 0 of the frame in frame slot k lands
    // at k x 8192, and a later frame in another slot leaves it alone. (The software driver
    // reads constants during submission, so a shared slot would not show in the pixels.)
    bringUp(clockwiseTriangle(0.0f, 0.0f, 0.5f, 0.5f));
    renderer::RenderContext* c = &*context;
    // One frame slot per swapchain image; two or more are needed for a later frame to use another
    // slot.
    const std::uint32_t slots = c->swapchain_image_count;
    ASSERT_GE(slots, 2u);
    const auto* uniforms = static_cast<const std::uint8_t*>(c->uniform_buffer_mapped);
    for (std::uint32_t k = 0; k < slots; ++k) {
        // The frame slot starts at 0 after bring-up and advances by one per drawn frame.
        ASSERT_EQ(c->current_frame, k);
        ASSERT_TRUE(drawFrame(k + 1, {{0, 3, identity(), {float(k), 0.5f, 0.25f, 1.0f}}}));
    }
    for (std::uint32_t k = 0; k < slots; ++k) {
        float colour[4];
        // Each frame slot's region is 8192 bytes, and the colour follows the 64-byte matrix in the
        // packed constants.
        std::memcpy(colour, uniforms + k * 8192 + 64, 16);
        EXPECT_EQ(colour[0], float(k)) << "frame slot " << k;
    }
}

TEST_F(RendererTest, DrawsThatCannotBeRecordedAreDroppedAndUploadsReplaceTheMesh) {
    bringUp(clockwiseTriangle(0.0f, 0.0f, 0.5f, 0.5f));
    takeLogLines();
    renderer::RenderContext* c = &*context;
    const auto* uniforms = static_cast<const std::uint8_t*>(c->uniform_buffer_mapped);
    // A copy of the whole uniform buffer, to prove that none of the dropped draws below writes to
    // it.
    const std::vector<std::uint8_t> before(uniforms, uniforms + renderer::uniform_buffer_byte_size);
    // Outside a pass nothing is recorded or written.
    EXPECT_TRUE(renderer::drawVertexRange(c, 0, 3, identity(), {1, 1, 1, 1}, 0, 0));
    ASSERT_TRUE(renderer::beginFrame(c));
    ASSERT_TRUE(renderer::beginOffscreenPass(c));
    // Dropped draws that still return success: no vertices, uniform slot 32 (past the last, 31),
    // and texture 16 (past the last, 15).
    EXPECT_TRUE(renderer::drawVertexRange(c, 0, 0, identity(), {1, 0, 0, 1}, 0, 0));
    EXPECT_TRUE(renderer::drawVertexRange(c, 0, 3, identity(), {1, 0, 0, 1}, 0, 32));
    EXPECT_TRUE(renderer::drawVertexRange(c, 0, 3, identity(), {1, 0, 0, 1}, 16, 0));
    // What a failed mesh upload leaves: a buffer holding no counted vertices.
    c->vertex_count = 0;
    EXPECT_TRUE(renderer::drawVertexRange(c, 0, 3, identity(), {1, 0, 0, 1}, 0, 0));
    c->vertex_count = 3;
    // None of the dropped draws wrote a constant.
    EXPECT_EQ(std::memcmp(before.data(), uniforms, before.size()), 0);
    // Slot 31 with texture 15 draws: its constants land at the frame slot's last uniform slot.
    const std::uint32_t frame_slot = c->current_frame;
    // Green at the centre of the capture below shows this draw was recorded, not dropped.
    EXPECT_TRUE(renderer::drawVertexRange(c, 0, 3, identity(), {0, 1, 0, 1}, 15, 31));
    float colour[4];
    std::memcpy(colour, uniforms + renderer::uniformSlotOffset(frame_slot, 31) + 64, 16);
    EXPECT_EQ(colour[1], 1.0f);
    renderer::endOffscreenPass(c);
    renderer::endOffscreenPass(c); // a second end does nothing
    renderer::captureScreenshot(c, 3);
    renderer::blitToSwapChain(c);
    ASSERT_TRUE(renderer::presentFrame(c));
    // After a present no frame is started, so a second present and a new pass are both skipped.
    EXPECT_EQ(renderer::presentFrame(c).error(), Error::FrameSkipped); // no frame started
    EXPECT_EQ(renderer::beginOffscreenPass(c).error(), Error::FrameSkipped);
    // Without a started frame the blit and the capture record nothing (the command buffer
    // is pending: recording into it would be reported).
    renderer::blitToSwapChain(c);
    renderer::captureScreenshot(c, 99);
    EXPECT_EQ(test_support::validationOutput(), "");
    const auto shot = waitColor(3);
    ASSERT_TRUE(shot);
    // Opaque green in B, G, R, A order.
    EXPECT_EQ(colorAt(*shot, width / 2, height / 2), (std::array<std::uint8_t, 4>{0, 255, 0, 255}));

    // An empty upload is refused and the vertex count stays at 3.
    EXPECT_EQ(renderer::uploadMesh(c, {}).error(), Error::InvalidMesh);
    EXPECT_EQ(c->vertex_count, 3u);
    vertices = concat({clockwiseTriangle(-0.5f, 0.0f, 0.3f, 0.5f),
                       clockwiseTriangle(0.5f, 0.0f, 0.3f, 0.5f)});
    ASSERT_TRUE(renderer::uploadMesh(c, vertices));
    EXPECT_EQ(c->vertex_count, 6u);
    EXPECT_TRUE(takeLogLines().empty());
    // Draws only the second triangle of the new mesh, vertices 3 to 5.
    const std::vector<Draw> draws = {{3, 3, identity(), {0.0f, 0.0f, 1.0f, 1.0f}}};
    ASSERT_TRUE(drawFrame(4, draws));
    expectMatchesReference(4, draws);
}

TEST_F(RendererTest, ResizeRebuildsAtTheNewSizeAndAZeroSideRebuildsNothing) {
    bringUp(clockwiseTriangle(0.0f, 0.0f, 0.5f, 0.5f));
    const std::vector<Draw> draws = {{0, 3, identity(), {1.0f, 0.5f, 0.0f, 1.0f}}};
    ASSERT_TRUE(drawFrame(1, draws));
    ASSERT_TRUE(waitColor(1));
    takeLogLines();

    const VkSwapchainKHR before = context->swapchain;
    // A zero side keeps the swapchain and the screenshot state as they are and only records the
    // size.
    EXPECT_TRUE(renderer::resize(&*context, {0, 600}));
    EXPECT_EQ(context->swapchain, before);
    EXPECT_EQ(context->surface_size.x, 0u);
    EXPECT_TRUE(context->screenshot.active);
    EXPECT_TRUE(renderer::readColorScreenshot(&*context, 1)); // nothing was forgotten
    EXPECT_TRUE(takeLogLines().empty());

    const std::uint32_t new_width = 200, new_height = 150;
    const std::string command = "timeout 20 xdotool windowsize --sync " +
                                std::to_string(window::windowId(win)) + " " +
                                std::to_string(new_width) + " " + std::to_string(new_height);
    // --sync makes xdotool wait until the window has the new size, so the rebuild below sees it.
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_TRUE(renderer::resize(&*context, {new_width, new_height}));
    // The rebuild logs nothing but the screenshot line.
    EXPECT_EQ(takeLogLines(), std::vector<std::string>{"screenshot buffers allocated"});
    EXPECT_EQ(context->swapchain_extent.width, new_width);
    EXPECT_EQ(context->swapchain_extent.height, new_height);
    EXPECT_FALSE(renderer::readColorScreenshot(&*context, 1)); // the rebuild forgot it
    std::uint64_t frame = 2;
    while (!drawFrame(frame, draws) && frame < 10) ++frame;
    expectMatchesReference(frame, draws, new_width, new_height);
}

// Resizing the window without calling resize must still lead to a rebuild at the new size from
// within drawFrame.
TEST_F(RendererTest, AWindowResizedBehindTheRenderersBackIsRebuiltOnTheFramePath) {
    bringUp(clockwiseTriangle(0.0f, 0.0f, 0.5f, 0.5f));
    const std::vector<Draw> draws = {{0, 3, identity(), {0.25f, 0.5f, 1.0f, 1.0f}}};
    ASSERT_TRUE(drawFrame(1, draws));
    takeLogLines();
    const std::uint32_t new_width = 180, new_height = 120;
    const std::string command = "timeout 20 xdotool windowsize --sync " +
                                std::to_string(window::windowId(win)) + " " +
                                std::to_string(new_width) + " " + std::to_string(new_height);
    ASSERT_EQ(std::system(command.c_str()), 0);
    // No resize call: the acquire or the present finds the swapchain out of date, the frame
    // is skipped without advancing the frame slot, and the swapchain is rebuilt.
    std::uint64_t frame = 2;
    // Updated before each try, so after the loop it is the slot held before the skipped frame.
    std::uint32_t slot_before = context->current_frame;
    bool skipped = false;
    for (; frame < 12 && !skipped; ++frame) {
        slot_before = context->current_frame;
        skipped = !drawFrame(frame, draws);
    }
    ASSERT_TRUE(skipped) << "the driver never reported the swapchain out of date";
    EXPECT_EQ(context->current_frame, slot_before);
    const auto lines = takeLogLines();
    ASSERT_FALSE(lines.empty());
    // The first line is whichever out-of-date report came first, from acquire or present; the last
    // is the rebuild's screenshot line.
    const bool out_of_date_line =
        lines.front() == "vk acquire OUT_OF_DATE -1000001004" ||
        lines.front() == "vk present OUT_OF_DATE -1000001004" ||
        lines.front() == "vk present SUBOPTIMAL 1000001003";
    EXPECT_TRUE(out_of_date_line) << lines.front();
    EXPECT_EQ(lines.back(), "screenshot buffers allocated");
    EXPECT_EQ(context->swapchain_extent.width, new_width);
    EXPECT_EQ(context->swapchain_extent.height, new_height);
    // frame already points past the skipped one.
    ASSERT_TRUE(drawFrame(frame, draws));
    expectMatchesReference(frame, draws, new_width, new_height);
}

TEST_F(RendererTest, AMissingSwapchainSkipsTheFrameAndIsRebuiltNextTime) {
    bringUp(clockwiseTriangle(0.0f, 0.0f, 0.5f, 0.5f));
    // What a failed rebuild leaves behind: the renderer available, no swapchain.
    ASSERT_TRUE(renderer::waitForDeviceIdle(&*context));
    renderer::destroyScreenshotResources(&*context);
    renderer::destroySwapchainResources(&*context);
    EXPECT_EQ(renderer::beginFrame(&*context).error(), Error::FrameSkipped);
    // The skipped beginFrame has already rebuilt the swapchain, so the next frame draws normally.
    EXPECT_NE(context->swapchain, VK_NULL_HANDLE);
    const std::vector<Draw> draws = {{0, 3, identity(), {0.0f, 1.0f, 1.0f, 1.0f}}};
    ASSERT_TRUE(drawFrame(5, draws));
    expectMatchesReference(5, draws);
}

TEST_F(RendererTest, ShaderBytesOffAWordBoundaryStillBuildThePipeline) {
    // The shell's arena gives no alignment promise: place both programs at odd addresses.
    std::vector<std::uint8_t> vertex_storage(vertex_code.size() + 1);
    // Offsets 1 and 3 give both programs start addresses that are not multiples of 4.
    std::vector<std::uint8_t> pixel_storage(pixel_code.size() + 3);
    std::memcpy(vertex_storage.data() + 1, vertex_code.data(), vertex_code.size());
    std::memcpy(pixel_storage.data() + 3, pixel_code.data(), pixel_code.size());
    vertices = clockwiseTriangle(0.0f, 0.0f, 0.5f, 0.5f);
    raster_context = {FrontFace::clockwise, true};
    auto made = renderer::initialize(
        win, vertices, std::span(vertex_storage.data() + 1, vertex_code.size()),
        std::span(pixel_storage.data() + 3, pixel_code.size()), raster_context);
    ASSERT_TRUE(made) << lib::errorName(made.error());
    context = *made;
    const std::vector<Draw> draws = {{0, 3, identity(), {1.0f, 0.0f, 1.0f, 1.0f}}};
    ASSERT_TRUE(drawFrame(1, draws));
    expectMatchesReference(1, draws);
}

TEST_F(RendererTest, FailedBringUpReleasesEverythingItMade) {
    // A program whose length is not a whole number of words fails at the shader step, after
    // the device, pool, sync objects, render pass and descriptors exist; the validation layer
    // reports any object left behind when the device and instance are destroyed.
    const auto lines_before = takeLogLines();
    // One byte short of the pixel program.
    std::vector<std::uint8_t> ragged(pixel_code.begin(), pixel_code.end() - 1);
    vertices = clockwiseTriangle(0.0f, 0.0f, 0.5f, 0.5f);
    auto made = renderer::initialize(win, vertices, vertex_code, ragged,
                                     {FrontFace::clockwise, true});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), Error::InvalidShader);
    const auto lines = takeLogLines();
    // The device line shows the failure came after the device was made, so TearDown's validation
    // check covers what that attempt released.
    EXPECT_TRUE(contains(lines, "vulkan device loaded"));
    EXPECT_FALSE(contains(lines, "vulkan renderer initialized"));
    // An empty scene is refused before anything is made.
    auto empty = renderer::initialize(win, {}, vertex_code, pixel_code,
                                      {FrontFace::clockwise, true});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), Error::InvalidMesh);
    // The refused empty scene logs nothing.
    EXPECT_TRUE(takeLogLines().empty());
    // The window is still usable by a later bring-up.
    bringUp(vertices);
    ASSERT_TRUE(drawFrame(1, {}));
}

} // namespace

int main(int argc, char** argv) {
    test_support::runUnderXvfb(argc, argv);
    // Done before any test brings up a renderer.
    test_support::keepValidationLayerLoaded();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
