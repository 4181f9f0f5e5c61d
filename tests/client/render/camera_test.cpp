// Camera and frame draw list: the worked values, the degenerate views, and a table of camera
// poses checked against tools/oracles/camera_model.py, a double-precision model written from the
// matrices' definitions.
#include "client/render/camera.hpp"
#include "client/render/frame.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "client/runtime_harness.hpp"
#include "lib/math/matrix4.hpp"
#include "lib/math/quaternion.hpp"

namespace {

using client::render::camera::Camera;
using client::render::coordinate::CoordinateContext;
using lib::math::matrix4::Matrix4;
using lib::math::quaternion::Quaternion;
using lib::math::vector3::Vector3;
namespace camera = client::render::camera;

// These are the application's settings: near 0.1, far 200, a 60-degree field of view and no y
// flip, in the field order the pose test also uses.
constexpr CoordinateContext application{0.1f, 200.0f, 60.0f, false};

// Matrices are column-major, so elements 12 to 14 hold the translation column.
Matrix4 translation(float x, float y, float z) {
    Matrix4 m = lib::math::matrix4::identity();
    m[12] = x;
    m[13] = y;
    m[14] = z;
    return m;
}

TEST(Camera, ViewAtSpawnWithIdentityOrientationLooksAlongZ) {
    // Identity orientation at the spawn point must give exactly +z as forward, with no rounding.
    const Camera c{{32.0f, 1.65f, 32.0f}, {0.0f, 0.0f, 0.0f, 1.0f}};
    const Vector3 d = camera::forward(c);
    EXPECT_EQ(d.x, 0.0f);
    EXPECT_EQ(d.y, 0.0f);
    EXPECT_EQ(d.z, 1.0f);
    // Looking one unit along +z from the eye gives a view that only subtracts the eye position.
    const Matrix4 view = camera::viewMatrix(c.position, {32.0f, 1.65f, 33.0f}, camera::up);
    // Rows (1, 0, 0, -32), (0, 1, 0, -1.65), (0, 0, 1, -32), (0, 0, 0, 1), column-major.
    const Matrix4 expected{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -32.0f, -1.65f, -32.0f, 1};
    EXPECT_EQ(view, expected);
}

TEST(Camera, DegenerateViewsAreTheIdentity) {
    // When the target is straight above or below the eye, or equal to it, the view direction is
    // parallel to up or zero, and viewMatrix must return the identity.
    const Vector3 eye{3.0f, 4.0f, 5.0f};
    const struct {
        const char* what;
        Vector3 target;
    } cases[] = {
        {"looking straight up", {3.0f, 5.0f, 5.0f}},
        {"looking straight down", {3.0f, 3.0f, 5.0f}},
        {"target at the eye", eye},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(camera::viewMatrix(eye, c.target, camera::up), lib::math::matrix4::identity()) << c.what;
    }
}

TEST(Camera, PerspectiveWorkedValues) {
    // The field of view is 60 degrees in radians. p[5] = 1 / tan(30°) = 1.7320508, and p[0] = p[5]
    // / (16 / 9) = 0.9742786.
    const Matrix4 p = camera::perspective(60.0f * 0.017453292f, 16.0f / 9.0f, 0.1f, 200.0f);
    EXPECT_NEAR(p[0], 0.9742786f, 2e-7f);
    EXPECT_NEAR(p[5], 1.7320508f, 2e-7f);
    // p[10] = far / (far - near) = 200 / 199.9 = 1.0005003, and p[14] = -near * far / (far - near)
    // = -20 / 199.9 = -0.10005002.
    EXPECT_NEAR(p[10], 1.0005003f, 2e-7f);
    EXPECT_NEAR(p[14], -0.10005002f, 2e-8f);
    // p[11] = 1 copies view z into clip w and p[15] = 0, so dividing by w gives the perspective
    // divide.
    EXPECT_EQ(p[11], 1.0f);
    EXPECT_EQ(p[15], 0.0f);
    for (int i : {1, 2, 3, 4, 6, 7, 8, 9, 12, 13}) {
        EXPECT_EQ(p[i], 0.0f) << "element " << i;
    }
    // A point at view depth near lands on depth 0, one at far on depth 1.
    EXPECT_NEAR((p[10] * 0.1f + p[14]) / 0.1f, 0.0f, 1e-6f);
    EXPECT_NEAR((p[10] * 200.0f + p[14]) / 200.0f, 1.0f, 1e-6f);
}

TEST(Camera, FlippedProjectionDiffersOnlyInTheSignOfRowOne) {
    // The y flip must negate exactly row 1, which in column-major storage is every element whose
    // index is 1 mod 4, and leave all others bit-identical.
    const Camera c{{5.0f, 2.0f, -7.0f}, lib::math::quaternion::fromYawPitch(0.7f, -0.3f)};
    CoordinateContext flipped = application;
    flipped.flip_projection_y = true;
    const Matrix4 plain = camera::makeViewProjection(c, application, 1.5f);
    const Matrix4 flip = camera::makeViewProjection(c, flipped, 1.5f);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(flip[i], i % 4 == 1 ? -plain[i] : plain[i]) << "element " << i;
    }
}

// A pose sent to the model holds the camera, its projection settings and the model matrix of one
// drawn instance.
struct PoseCase {
    Vector3 position;
    Quaternion orientation;
    float fov_degrees;
    float aspect;
    float near_plane;
    float far_plane;
    bool flip_y;
    Matrix4 model;
};

std::vector<PoseCase> poseCases() {
    using lib::math::quaternion::fromYawPitch;
    Matrix4 turned = lib::math::matrix4::fromRotationTranslation(fromYawPitch(1.1f, 0.2f), 70.0f, 0.5f, -12.0f);
    return {
        {{32.0f, 1.65f, 32.0f}, fromYawPitch(3.1415927f, 0.0f), 60.0f, 16.0f / 9.0f, 0.1f, 200.0f, false, lib::math::matrix4::identity()},
        {{32.0f, 1.65f, 32.0f}, {0.0f, 0.0f, 0.0f, 1.0f}, 60.0f, 1280.0f / 720.0f, 0.1f, 200.0f, false, translation(1.0f, 2.0f, 3.0f)},
        {{-100.0f, 20.0f, 450.0f}, fromYawPitch(-2.0f, 1.2f), 60.0f, 1.0f, 0.1f, 200.0f, false, turned},
        {{0.0f, 0.0f, 0.0f}, fromYawPitch(0.25f, -1.45f), 90.0f, 0.5f, 1.0f, 50.0f, true, turned},
        {{10.0f, 1.65f, -64.0f}, fromYawPitch(1.5707964f, 0.5f), 30.0f, 2.0f, 0.5f, 1000.0f, false, translation(-5.0f, 0.0f, 9.0f)},
        // Not normalised: the rotation normalises it first.
        {{3.0f, 4.0f, 5.0f}, {0.2f, 0.4f, -0.1f, 2.0f}, 75.0f, 1.25f, 0.1f, 200.0f, true, translation(0.0f, -1.0f, 0.0f)},
        {{1000.0f, -3.0f, 1000.0f}, {0.0f, 1.0f, 0.0f, 0.0f}, 60.0f, 16.0f / 9.0f, 0.1f, 200.0f, false, lib::math::matrix4::identity()},
    };
}

std::string number(float value) {
    // %.9g prints enough digits to read back the same float32, so the model receives the exact
    // inputs.
    char text[48];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    return text;
}

std::string list(const float* values, int count) {
    std::string out = "[";
    for (int i = 0; i < count; ++i) {
        out += (i ? "," : "") + number(values[i]);
    }
    return out + "]";
}

std::vector<nlohmann::json> runModel(const std::vector<PoseCase>& cases) {
    // The process id in the file name keeps test processes that run at once from sharing one input
    // file.
    const std::string input_path = std::string(GAME_BINARY_DIR) + "/camera-model-input-" + std::to_string(::getpid());
    {
        std::ofstream input(input_path);
        for (const PoseCase& c : cases) {
            const float position[3] = {c.position.x, c.position.y, c.position.z};
            const float orientation[4] = {c.orientation.x, c.orientation.y, c.orientation.z, c.orientation.w};
            input << "{\"position\":" << list(position, 3) << ",\"orientation\":" << list(orientation, 4)
                  << ",\"fov_degrees\":" << number(c.fov_degrees) << ",\"aspect\":" << number(c.aspect)
                  << ",\"near\":" << number(c.near_plane) << ",\"far\":" << number(c.far_plane)
                  << ",\"flip_y\":" << (c.flip_y ? "true" : "false") << ",\"model\":" << list(c.model.data(), 16)
                  << "}\n";
        }
    }
    // The script reads one JSON object per line on standard input and prints one JSON line per
    // pose.
    const test_support::ChildRun run = test_support::execChild(
        "/bin/sh", {"sh", "-c",
                    "/usr/bin/python3 '" + std::string(GAME_SOURCE_DIR) + "/tools/oracles/camera_model.py' < '" + input_path + "'"});
    // The input file is removed right after the run, whatever the outcome.
    std::remove(input_path.c_str());
    EXPECT_EQ(run.exit_code, 0) << run.output;
    std::vector<nlohmann::json> results;
    for (const std::string& line : test_support::splitLines(run.output)) {
        results.push_back(nlohmann::json::parse(line));
    }
    return results;
}

// The view is built from a target of eye + forward rounded to float32, so the direction it
// sees is off by about one float32 step of the eye's coordinates: every element's tolerance
// grows with the eye's distance from the origin, and the translation column's once more.
void expectClose(const Matrix4& actual, const nlohmann::json& expected, Vector3 eye, const char* what) {
    // rotation_scale is the largest magnitude among the first 12 expected elements, at least 1, so
    // projections with entries above 1 get proportionally wider tolerances.
    double rotation_scale = 1.0;
    for (int i = 0; i < 12; ++i) {
        rotation_scale = std::max(rotation_scale, std::fabs(expected[i].get<double>()));
    }
    const double distance = std::max({1.0, std::fabs(double{eye.x}), std::fabs(double{eye.y}), std::fabs(double{eye.z})});
    // For the eye (-100, 20, 450), distance is 450 and direction_error = 4e-6 + 1.5e-7 * 450 =
    // 7.15e-5. Elements 12 to 15 then allow 7.15e-5 * 900, about 0.064, times rotation_scale.
    const double direction_error = 4e-6 + 1.5e-7 * distance;
    for (int i = 0; i < 16; ++i) {
        const double tolerance = direction_error * rotation_scale * (i < 12 ? 1.0 : 2.0 * distance);
        EXPECT_NEAR(actual[i], expected[i].get<double>(), tolerance) << what << " element " << i;
    }
}

TEST(Camera, PosesMatchTheDoublePrecisionModel) {
    const std::vector<PoseCase> cases = poseCases();
    const std::vector<nlohmann::json> model = runModel(cases);
    // Results are matched to poses by position, so one missing line would misalign every later
    // comparison.
    ASSERT_EQ(model.size(), cases.size());
    for (std::size_t n = 0; n < cases.size(); ++n) {
        SCOPED_TRACE("pose " + std::to_string(n));
        const PoseCase& c = cases[n];
        const Camera cam{c.position, c.orientation};
        const CoordinateContext settings{c.near_plane, c.far_plane, c.fov_degrees, c.flip_y};
        const Vector3 d = camera::forward(cam);
        EXPECT_NEAR(d.x, model[n]["forward"][0].get<double>(), 1e-6);
        EXPECT_NEAR(d.y, model[n]["forward"][1].get<double>(), 1e-6);
        EXPECT_NEAR(d.z, model[n]["forward"][2].get<double>(), 1e-6);
        // The model must have produced a view for every pose.
        ASSERT_FALSE(model[n]["view"].is_null());
        // The target is eye plus forward rounded to float32, the same rounding the tolerance in
        // expectClose allows for.
        const Vector3 target{c.position.x + d.x, c.position.y + d.y, c.position.z + d.z};
        expectClose(camera::viewMatrix(c.position, target, camera::up), model[n]["view"], c.position, "view");
        const Matrix4 view_projection = camera::makeViewProjection(cam, settings, c.aspect);
        expectClose(view_projection, model[n]["view_projection"], c.position, "view-projection");

        // The draw list applies the instance's model matrix first.
        runtime_harness::RuntimeFixture fixture;
        auto& scene = fixture.context.scene;
        const lib::vertex::Vertex vertices[3]{};
        const client::render::scene::DrawCall draw{{0, 3}, 0};
        const auto object = client::render::scene::makeSceneObject(fixture.memory.persistent, vertices, {&draw, 1});
        ASSERT_TRUE(object.has_value());
        ASSERT_TRUE(client::render::scene::appendObjectPrototype(scene, fixture.memory.persistent, *object));
        ASSERT_TRUE(client::render::scene::addInstance(scene, 0, c.model));
        client::render::frame::FrameDrawList& list = fixture.context.frame_draw_list;
        client::render::frame::prepareFrameDraws(scene, view_projection, list);
        // One instance with one draw call yields exactly one draw. Its matrix must match the
        // model's view-projection times model product.
        ASSERT_EQ(list.count, 1u);
        expectClose(list.model_view_projection[0], model[n]["model_view_projection"], c.position,
                    "model-view-projection");
    }
}

TEST(FrameDrawList, OneDrawPerSubmitInSubmitOrder) {
    runtime_harness::RuntimeFixture fixture;
    auto& scene = fixture.context.scene;
    auto& arena = fixture.memory.persistent;
    client::render::frame::FrameDrawList& list = fixture.context.frame_draw_list;
    const Camera cam{{32.0f, 1.65f, 32.0f}, lib::math::quaternion::fromYawPitch(3.1415927f, 0.0f)};
    const Matrix4 view_projection = camera::makeViewProjection(cam, application, 16.0f / 9.0f);

    // A stale count has to be reset, so an empty scene yields zero draws, not seven.
    list.count = 7; // left from an earlier frame
    client::render::frame::prepareFrameDraws(scene, view_projection, list);
    EXPECT_EQ(list.count, 0u);

    const lib::vertex::Vertex vertices[12]{};
    // These are two draw calls of six vertices each, at offsets 0 and 6, with materials 1 and 2.
    const client::render::scene::DrawCall draws[2]{{{0, 6}, 1}, {{6, 6}, 2}};
    const auto object = client::render::scene::makeSceneObject(arena, vertices, draws);
    ASSERT_TRUE(object.has_value());
    ASSERT_TRUE(client::render::scene::appendObjectPrototype(scene, arena, *object));
    const Matrix4 moved = translation(4.0f, 0.0f, -2.0f);
    ASSERT_TRUE(client::render::scene::addInstance(scene, 0, lib::math::matrix4::identity()));
    ASSERT_TRUE(client::render::scene::addInstance(scene, 0, moved));
    client::render::scene::rebuildSubmits(scene);
    client::render::frame::prepareFrameDraws(scene, view_projection, list);

    // Two instances times two draw calls give four draws, ordered by instance and then by draw
    // call, so offsets repeat as 0, 6 and materials as 1, 2.
    ASSERT_EQ(list.count, 4u);
    const std::uint32_t first[4] = {0, 6, 0, 6};
    const std::uint32_t material[4] = {1, 2, 1, 2};
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(list.first_vertex[i], first[i]) << i;
        EXPECT_EQ(list.vertex_count[i], 6u) << i;
        EXPECT_EQ(list.material_index[i], material[i]) << i;
    }
    // The identity model matrix gives exactly the view-projection.
    EXPECT_EQ(list.model_view_projection[0], view_projection);
    EXPECT_EQ(list.model_view_projection[1], view_projection);
    // The moved instance's matrix is view_projection times the model matrix, so the model
    // transform applies to vertices first.
    EXPECT_EQ(list.model_view_projection[2], lib::math::matrix4::multiply(view_projection, moved));
    EXPECT_EQ(list.model_view_projection[3], lib::math::matrix4::multiply(view_projection, moved));
}

} // namespace
