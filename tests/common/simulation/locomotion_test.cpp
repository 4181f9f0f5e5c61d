// The movement step against a float32 model written from the stepping rules, walking
// directions by yaw and keys, mouse look and its pitch limit, and pose overrides.
#include "common/simulation/locomotion.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/math/trigonometry.hpp"
#include "support/exec_child.hpp"

namespace {

using namespace common::simulation::locomotion;
namespace quaternion = lib::math::quaternion;

constexpr float pi = 3.14159274f;

PlayerKinematics standingAt(float yaw, float pitch = 0.0f) {
    PlayerKinematics k{};
    k.position_x = 10.0f;
    k.position_y = avatar_eye_height;
    k.position_z = -20.0f;
    k.look_yaw = yaw;
    k.look_pitch = pitch;
    syncOrientation(k);
    return k;
}

nlohmann::json modelTraces(const std::vector<std::string>& arguments = {}) {
    const std::string script = std::string(GAME_SOURCE_DIR) + "/tools/oracles/locomotion_model.py";
    std::vector<std::string> command = {"python3", script};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const test_support::ChildRun run = test_support::execChild("/usr/bin/python3", command);
    if (run.exit_code != 0) {
        throw std::runtime_error("locomotion model failed");
    }
    return nlohmann::json::parse(run.output);
}

// A pose with one field present.
PoseFields only(std::optional<float> PoseFields::*field, float value) {
    PoseFields fields;
    fields.*field = value;
    return fields;
}

std::uint32_t bits(float value) {
    return std::bit_cast<std::uint32_t>(value);
}

TEST(ApplyMovement, JumpTracedAgainstTheFloat32Model) {
    // Forward held at yaw 0 throughout; jump on the first step only, or held all along (it
    // takes off again only once landed).
    for (const nlohmann::json& trace : modelTraces()) {
        const float dt = std::bit_cast<float>(trace["dt"].get<std::uint32_t>());
        const bool hold_jump = trace["hold_jump"];
        SCOPED_TRACE(testing::Message() << "dt " << dt << (hold_jump ? " jump held" : ""));
        PlayerKinematics k{};
        k.position_y = avatar_eye_height;
        syncOrientation(k);
        std::size_t n = 0;
        for (const nlohmann::json& expected : trace["steps"]) {
            ++n;
            applyMovement(k, {true, false, false, false, hold_jump || n == 1}, dt);
            ASSERT_EQ(bits(k.position_y), expected["y"]) << "step " << n;
            ASSERT_EQ(bits(k.velocity_y), expected["v"]) << "step " << n;
            ASSERT_EQ(bits(k.position_z), expected["z"]) << "step " << n;
            ASSERT_EQ(bits(k.position_x), expected["x"]) << "step " << n;
        }
    }
}

TEST(ApplyMovement, WalkTracedAgainstTheFloat32Model) {
    // Oblique, unnormalised orientations: the step is (f.x m_z + r.x m_x) * step in that
    // order, with the direction from the orientation's yaw, bit for bit.
    for (const nlohmann::json& walk : modelTraces({"walk"})) {
        const float dt = std::bit_cast<float>(walk["dt"].get<std::uint32_t>());
        const nlohmann::json& q = walk["orientation"];
        const nlohmann::json& keys = walk["keys"];
        SCOPED_TRACE(walk.dump().substr(0, 120));
        const auto component = [&q](std::size_t i) { return std::bit_cast<float>(q[i].get<std::uint32_t>()); };
        PlayerKinematics k{};
        k.position_y = avatar_eye_height;
        k.orientation = {component(0), component(1), component(2), component(3)};
        const MovementInput input{keys[0], keys[1], keys[2], keys[3], false};
        std::size_t n = 0;
        for (const nlohmann::json& expected : walk["steps"]) {
            ++n;
            applyMovement(k, input, dt);
            ASSERT_EQ(bits(k.position_x), expected["x"]) << "step " << n;
            ASSERT_EQ(bits(k.position_z), expected["z"]) << "step " << n;
            ASSERT_EQ(k.position_y, avatar_eye_height) << "step " << n;
        }
    }
}

TEST(ApplyMovement, JumpAtSixtyHertz) {
    PlayerKinematics k = standingAt(0.0f);
    applyMovement(k, {false, false, false, false, true}, 1.0f / 60.0f);
    EXPECT_FLOAT_EQ(k.velocity_y, 7.6f);
    EXPECT_NEAR(k.position_y, 1.7767f, 1e-4f);
    // Airborne (rising, then above the floor): jump does nothing.
    const float rising = k.velocity_y;
    applyMovement(k, {false, false, false, false, true}, 1.0f / 60.0f);
    EXPECT_EQ(k.velocity_y, rising - 24.0f / 60.0f);
    PlayerKinematics falling = standingAt(0.0f);
    falling.position_y = 3.0f;
    applyMovement(falling, {false, false, false, false, true}, 1.0f / 60.0f);
    EXPECT_LT(falling.velocity_y, 0.0f);
    // At (or below) the floor but still moving up, as after a pose that put the eye low:
    // not grounded, so jump does nothing either.
    PlayerKinematics lifting = standingAt(0.0f);
    lifting.position_y = 1.0f;
    lifting.velocity_y = 1.0f;
    EXPECT_FALSE(isGrounded(lifting));
    applyMovement(lifting, {false, false, false, false, true}, 0.25f);
    // 1 - 24 * 0.25 < 0, cleared by the floor; a take-off would have left 8 - 6 = 2.
    EXPECT_EQ(lifting.velocity_y, 0.0f);
    EXPECT_EQ(lifting.position_y, 1.65f);
}

TEST(ApplyMovement, StandingStaysOnTheFloor) {
    PlayerKinematics k = standingAt(1.0f);
    for (int i = 0; i < 5; ++i) {
        applyMovement(k, {}, 1.0f / 60.0f);
        EXPECT_EQ(k.position_y, 1.65f);
        EXPECT_EQ(k.velocity_y, 0.0f);
        EXPECT_TRUE(isGrounded(k));
    }
    EXPECT_EQ(k.position_x, 10.0f);
    EXPECT_EQ(k.position_z, -20.0f);
}

TEST(ApplyMovement, DisplacementByKeysYawAndStep) {
    struct Case {
        const char* name;
        MovementInput input;
        float yaw;
        float pitch;
        float dt;
        float dx;
        float dz;
        float tolerance; // the own arctangent behind the yaw is good to about 1.4e-4 rad
    };
    const float d = 3.0f / std::sqrt(2.0f);
    const Case cases[] = {
        {"forward at yaw 0", {true, false, false, false, false}, 0.0f, 0.0f, 0.5f, 0.0f, 3.0f, 0.0f},
        {"forward at a quarter turn", {true, false, false, false, false}, pi / 2, 0.0f, 0.5f, 3.0f, 0.0f, 1e-5f},
        {"back at yaw 0", {false, true, false, false, false}, 0.0f, 0.0f, 0.5f, 0.0f, -3.0f, 0.0f},
        {"right at yaw 0", {false, false, false, true, false}, 0.0f, 0.0f, 0.5f, 3.0f, 0.0f, 0.0f},
        {"left at yaw 0", {false, false, true, false, false}, 0.0f, 0.0f, 0.5f, -3.0f, 0.0f, 0.0f},
        {"forward and back cancel", {true, true, false, false, false}, 0.7f, 0.0f, 0.5f, 0.0f, 0.0f, 0.0f},
        {"all four cancel", {true, true, true, true, false}, 0.7f, 0.0f, 0.5f, 0.0f, 0.0f, 0.0f},
        {"diagonal as fast as straight", {true, false, false, true, false}, 0.0f, 0.0f, 0.5f, d, d, 1e-6f},
        {"forward at a half turn", {true, false, false, false, false}, pi, 0.0f, 0.1f, 0.0f, -0.6f, 1e-5f},
        {"right at a quarter turn", {false, false, false, true, false}, pi / 2, 0.0f, 0.5f, 0.0f, -3.0f, 1e-5f},
        {"forward at 30 degrees", {true, false, false, false, false}, pi / 6, 0.0f, 1.0f, 3.0f, 6.0f * std::cos(pi / 6), 1e-3f},
        {"pitch neither slows nor tilts", {true, false, false, false, false}, 0.0f, 1.4f, 0.5f, 0.0f, 3.0f, 1e-5f},
        {"zero step", {true, false, false, true, false}, 0.3f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlayerKinematics k = standingAt(c.yaw, c.pitch);
        applyMovement(k, c.input, c.dt);
        EXPECT_NEAR(k.position_x - 10.0f, c.dx, c.tolerance);
        EXPECT_NEAR(k.position_z + 20.0f, c.dz, c.tolerance);
        EXPECT_EQ(k.position_y, 1.65f);
    }
}

TEST(ApplyMovement, DirectionFollowsTheOrientationNotTheStoredYaw) {
    PlayerKinematics k = standingAt(0.0f);
    k.look_yaw = pi / 2; // not synced: the orientation still faces +Z
    applyMovement(k, {true, false, false, false, false}, 0.5f);
    EXPECT_EQ(k.position_x, 10.0f);
    EXPECT_EQ(k.position_z, -17.0f);
}

TEST(ApplyLook, YawWrapsPitchClamps) {
    PlayerKinematics k = standingAt(0.0f);
    applyLook(k, 100, 0);
    EXPECT_FLOAT_EQ(k.look_yaw, 0.22f);
    // Pitch carried to 2.0 stops at the limit, both ways.
    applyLook(k, 0, 910);
    EXPECT_EQ(k.look_pitch, 1.45f);
    applyLook(k, 0, -5000);
    EXPECT_EQ(k.look_pitch, -1.45f);
    // Past +pi the yaw comes round from -pi.
    PlayerKinematics turned = standingAt(3.1f);
    applyLook(turned, 100, 0);
    EXPECT_NEAR(turned.look_yaw, 3.1f + 0.22f - 2.0f * pi, 1e-5f);
    // The orientation follows the angles.
    const quaternion::Quaternion expected = quaternion::fromYawPitch(turned.look_yaw, turned.look_pitch);
    EXPECT_EQ(turned.orientation.y, expected.y);
    EXPECT_EQ(turned.orientation.w, expected.w);
}

TEST(SetLookFromQuaternion, PitchNotClampedPositionUntouched) {
    PlayerKinematics k = standingAt(0.0f);
    k.velocity_y = 2.5f;
    // Unnormalised on purpose: the look is taken from the normalised rotation.
    quaternion::Quaternion q = quaternion::fromYawPitch(0.5f, 1.5f);
    q = {q.x * 3.0f, q.y * 3.0f, q.z * 3.0f, q.w * 3.0f};
    setLookFromQuaternion(k, q);
    EXPECT_NEAR(k.look_pitch, 1.5f, 2e-3f);
    EXPECT_GT(k.look_pitch, 1.45f);
    EXPECT_NEAR(k.look_yaw, 0.5f, 2e-3f);
    EXPECT_EQ(k.position_x, 10.0f);
    EXPECT_EQ(k.velocity_y, 2.5f);
    const quaternion::Quaternion synced = quaternion::fromYawPitch(k.look_yaw, k.look_pitch);
    EXPECT_EQ(k.orientation.x, synced.x);
}

TEST(ApplyPose, OnlyThePresentFields) {
    PlayerKinematics k = standingAt(0.3f, 0.2f);
    k.velocity_y = -1.0f;
    const quaternion::Quaternion before = k.orientation;

    applyPose(k, only(&PoseFields::position_x, 5.0f));
    EXPECT_EQ(k.position_x, 5.0f);
    EXPECT_EQ(k.position_z, -20.0f);
    EXPECT_EQ(k.look_yaw, 0.3f);
    EXPECT_EQ(bits(k.orientation.x), bits(before.x));
    EXPECT_EQ(bits(k.orientation.w), bits(before.w));

    // No floor clamp in a pose; the next step lifts the eye back.
    applyPose(k, only(&PoseFields::position_y, 0.5f));
    EXPECT_EQ(k.position_y, 0.5f);
    applyMovement(k, {}, 1.0f / 60.0f);
    EXPECT_EQ(k.position_y, 1.65f);

    k.velocity_y = -1.0f;
    applyPose(k, only(&PoseFields::look_yaw, 7.0f));
    EXPECT_EQ(k.look_yaw, lib::math::trigonometry::wrapRadians(7.0f));
    EXPECT_EQ(k.look_pitch, 0.2f);
    EXPECT_EQ(k.orientation.y, quaternion::fromYawPitch(k.look_yaw, 0.2f).y);

    applyPose(k, only(&PoseFields::look_pitch, 3.0f));
    EXPECT_EQ(k.look_pitch, 1.45f);
    applyPose(k, only(&PoseFields::look_pitch, -1.46f));
    EXPECT_EQ(k.look_pitch, -1.45f);
    EXPECT_EQ(k.orientation.x, quaternion::fromYawPitch(k.look_yaw, -1.45f).x);
    EXPECT_EQ(k.velocity_y, -1.0f);
}

TEST(MovementInputFromActionMask, KeyBits) {
    const MovementInput all = movementInputFromActionMask(0x002F);
    EXPECT_TRUE(all.move_forward && all.move_back && all.move_left && all.move_right && all.jump);
    const MovementInput none = movementInputFromActionMask(0xFFD0);
    EXPECT_FALSE(none.move_forward || none.move_back || none.move_left || none.move_right || none.jump);
    const MovementInput left_jump = movementInputFromActionMask(0x0024);
    EXPECT_TRUE(left_jump.move_left && left_jump.jump);
    EXPECT_FALSE(left_jump.move_forward || left_jump.move_back || left_jump.move_right);
    // Each bit alone sets exactly its own field.
    struct Case {
        std::uint16_t bit;
        bool MovementInput::*field;
    };
    const Case cases[] = {
        {0x0001, &MovementInput::move_forward}, {0x0002, &MovementInput::move_back},
        {0x0004, &MovementInput::move_left},    {0x0008, &MovementInput::move_right},
        {0x0020, &MovementInput::jump},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bit);
        const MovementInput input = movementInputFromActionMask(c.bit);
        for (const Case& other : cases) {
            EXPECT_EQ(input.*(other.field), other.bit == c.bit);
        }
    }
}

} // namespace
