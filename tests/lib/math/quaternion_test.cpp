// Vectors, quaternions and matrices. Exact expectations are float32 bit patterns from
// tools/oracles/float32_math_model.py (every operation rounded to single precision).
#include "lib/math/quaternion.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "lib/math/constants.hpp"
#include "lib/math/matrix4.hpp"
#include "lib/math/vector3.hpp"

namespace {

using namespace lib::math;
using quaternion::Quaternion;
using vector3::Vector3;

// Comparing raw bits catches one-ulp differences and the sign of zero, which near or float
// comparisons would hide.
std::uint32_t toBits(float value) { return std::bit_cast<std::uint32_t>(value); }

void expectBits(Vector3 v, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    EXPECT_EQ(toBits(v.x), x);
    EXPECT_EQ(toBits(v.y), y);
    EXPECT_EQ(toBits(v.z), z);
}

void expectBits(Quaternion q, std::uint32_t x, std::uint32_t y, std::uint32_t z,
                std::uint32_t w) {
    EXPECT_EQ(toBits(q.x), x);
    EXPECT_EQ(toBits(q.y), y);
    EXPECT_EQ(toBits(q.z), z);
    EXPECT_EQ(toBits(q.w), w);
}

// Used where the expectation involves the platform's sin and cos, whose last bits may vary.
void expectNear(Vector3 actual, Vector3 expected, float tolerance) {
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
    EXPECT_NEAR(actual.z, expected.z, tolerance);
}

// A sample rotation that is not quite unit length, and a second factor.
const Quaternion qa{0.1f, -0.7f, 0.3f, 0.64f};
const Quaternion qb{-0.5f, 0.2f, 0.9f, -0.1f};
const Vector3 va{3.0f, -4.0f, 12.5f};

TEST(Vector3, Normalize) {
    // va has length sqrt(9 + 16 + 156.25) = sqrt(181.25), about 13.46, so x is about 0.223.
    expectBits(vector3::normalize(va), 0x3E642EB4u, 0xBE981F23u, 0x3F6DB0A7u);
    // Zero and signed-zero vectors must give the same bits as each other.
    expectBits(vector3::normalize({0.0f, 0.0f, 0.0f}), 0u, 0u, 0x3F800000u);
    expectBits(vector3::normalize({-0.0f, 0.0f, -0.0f}), 0u, 0u, 0x3F800000u);
    // Components so small that their squares vanish also take the fallback.
    expectBits(vector3::normalize({1e-30f, 0.0f, 0.0f}), 0u, 0u, 0x3F800000u);
    // A NaN is not treated as zero length, so all three outputs come back NaN instead of the
    // fallback.
    const Vector3 poisoned =
        vector3::normalize({std::numeric_limits<float>::quiet_NaN(), 1.0f, 0.0f});
    EXPECT_TRUE(std::isnan(poisoned.x) && std::isnan(poisoned.y) && std::isnan(poisoned.z));
}

TEST(Quaternion, NormalizeAndMultiply) {
    // qa's squared length is 0.01 + 0.49 + 0.09 + 0.4096 = 0.9996, so normalizing moves each
    // component only slightly.
    expectBits(quaternion::normalize(qa), 0x3DCCD74Au, 0xBF333C60u, 0x3E99A178u, 0x3F23DF6Eu);
    // The zero quaternion gives the same bits that identity() is checked against below.
    expectBits(quaternion::normalize({0.0f, 0.0f, 0.0f, 0.0f}), 0u, 0u, 0u, 0x3F800000u);
    const Quaternion poisoned =
        quaternion::normalize({0.0f, std::numeric_limits<float>::quiet_NaN(), 0.0f, 1.0f});
    EXPECT_TRUE(std::isnan(poisoned.w));

    expectBits(quaternion::multiply(qa, qb), 0xBF828F5Cu, 0xBD2C0830u, 0x3E5D2F18u, 0xBE1374BDu);
    expectBits(quaternion::identity(), 0u, 0u, 0u, 0x3F800000u);
    // Identity on the left must return qb bit for bit, with no rounding introduced.
    const Quaternion same = quaternion::multiply(quaternion::identity(), qb);
    expectBits(same, toBits(qb.x), toBits(qb.y), toBits(qb.z), toBits(qb.w));
}

TEST(Quaternion, RotateVector) {
    // The rotation is normalized first, so a non-unit quaternion does not scale.
    expectBits(quaternion::rotateVector(qa, va), 0xC10D6B75u, 0xC1151F3Fu, 0x40810B2Cu);
    // A quarter turn of yaw turns forward into right, and right into backward.
    const Quaternion quarter = quaternion::fromYaw(constants::HALF_PI);
    expectNear(quaternion::rotateVector(quarter, {0.0f, 0.0f, 1.0f}), {1.0f, 0.0f, 0.0f}, 1e-6f);
    expectNear(quaternion::rotateVector(quarter, {1.0f, 0.0f, 0.0f}), {0.0f, 0.0f, -1.0f}, 1e-6f);
    // Positive pitch about +X carries +Z toward -Y.
    const Quaternion pitched = quaternion::fromAxisAngle({2.0f, 0.0f, 0.0f}, 0.5f);
    const Vector3 down = quaternion::rotateVector(pitched, {0.0f, 0.0f, 1.0f});
    // sin 0.5 is about 0.479 and cos 0.5 about 0.878.
    EXPECT_NEAR(down.y, -std::sin(0.5), 1e-6);
    EXPECT_NEAR(down.z, std::cos(0.5), 1e-6);
    // The pitch read back gets a looser tolerance than the rotated vector.
    EXPECT_NEAR(quaternion::pitchRadians(pitched), 0.5f, 2e-4f);
}

TEST(Quaternion, AxisAngleAndYaw) {
    // The axis is normalized, the angle halved; sin and cos are the platform's.
    const Quaternion q = quaternion::fromAxisAngle({0.0f, 0.0f, -3.0f}, 1.0f);
    expectBits(q, 0u, 0u, toBits(-std::sin(0.5f)), toBits(std::cos(0.5f)));
    expectBits(quaternion::fromYaw(0.0f), 0u, 0u, 0u, 0x3F800000u);
    const Quaternion yawed = quaternion::fromYaw(0.8f);
    // Yaw turns about Y: an angle of 0.8 puts sin 0.4 in y and cos 0.4 in w.
    expectBits(yawed, 0u, toBits(std::sin(0.4f)), 0u, toBits(std::cos(0.4f)));

    expectBits(quaternion::planarForward(quaternion::identity()), 0u, 0u, 0x3F800000u);
    // The z bits expect a negative zero, which only the bit comparison can tell from a positive
    // one.
    expectBits(quaternion::planarRight(quaternion::identity()), 0x3F800000u, 0u, 0x80000000u);
    // The planar directions ignore pitch and roll.
    const Quaternion look = quaternion::fromYawPitch(0.8f, -0.6f);
    expectNear(quaternion::planarForward(look), {std::sin(0.8f), 0.0f, std::cos(0.8f)}, 3e-4f);
    expectNear(quaternion::planarRight(look), {std::cos(0.8f), 0.0f, -std::sin(0.8f)}, 3e-4f);
    // The bits are fixed for the non-unit qa as well.
    EXPECT_EQ(toBits(quaternion::yawRadians(qa)), 0xBFC91F88u);
    EXPECT_EQ(toBits(quaternion::pitchRadians(qa)), 0x3F148EF6u);
}

TEST(Quaternion, YawAndPitchRoundTrip) {
    for (int i = 0; i < 64; ++i) {
        // i + 1 makes the yaws run from -PI + TAU/64 up to PI. The pitches stay inside +-1.5,
        // short of +-PI/2.
        const float yaw = -constants::PI + constants::TAU * static_cast<float>(i + 1) / 64.0f;
        for (float pitch : {-1.5f, -1.0f, -0.25f, 0.0f, 0.1f, 0.7f, 1.3f, 1.5f}) {
            const Quaternion q = quaternion::fromYawPitch(yaw, pitch);
            // At the +-PI seam either end is the same yaw.
            EXPECT_NEAR(std::remainder(quaternion::yawRadians(q) - yaw, 2.0 * M_PI), 0.0, 3e-4)
                << yaw << " " << pitch;
            EXPECT_NEAR(quaternion::pitchRadians(q), pitch, 3e-4f) << yaw << " " << pitch;
            // A unit rotation whose forward axis points where yaw and pitch say.
            const Vector3 forward = quaternion::rotateVector(q, {0.0f, 0.0f, 1.0f});
            // The rotated +Z axis is (cos p sin y, -sin p, cos p cos y).
            expectNear(forward,
                       {std::cos(pitch) * std::sin(yaw), -std::sin(pitch),
                        std::cos(pitch) * std::cos(yaw)},
                       1e-5f);
        }
    }
}

TEST(Matrix4, ExactValues) {
    const Quaternion n = quaternion::normalize(qa);
    // The layout is column-major, the rotation filling the upper-left 3x3 and the last entry
    // holding 1.
    const std::uint32_t rotation[16] = {
        0xBE2450B0u, 0x3E79F4BCu, 0x3F74D57Bu, 0u, 0xBF06329Bu, 0x3F4CC78Eu,
        0xBE959057u, 0u, 0xBF561A03u, 0xBF0C581Au, 0xB9D1C000u, 0u,
        0u,          0u,          0u,          0x3F800000u,
    };
    const matrix4::Matrix4 m = matrix4::fromRotation(n);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(toBits(m[i]), rotation[i]) << i;
    }

    matrix4::Matrix4 a = matrix4::fromRotationTranslation(n, 1.5f, -2.25f, 7.0f);
    matrix4::Matrix4 b{};
    for (int i = 0; i < 16; ++i) {
        // Computed in double and then rounded, so b[0] is -3.3f and b[15] is 4.2f.
        b[i] = static_cast<float>(0.5 * i - 3.3);
    }
    const std::uint32_t product[16] = {
        0x3F9C460Cu, 0x4010FFB0u, 0xC16EFED4u, 0xBFE66666u, 0x3F96E542u, 0xBF9F13FAu,
        0x3EC7F1C4u, 0x3E4CCCCDu, 0x3F918478u, 0xC09809D6u, 0x417B7DF2u, 0x400CCCCDu,
        0x3F8C23ACu, 0xC1042756u, 0x41F85E29u, 0x40866666u,
    };
    const matrix4::Matrix4 ab = matrix4::multiply(a, b);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(toBits(ab[i]), product[i]) << i;
    }
}

TEST(Matrix4, IdentityTranslationAndProductOrder) {
    matrix4::Matrix4 expected = matrix4::identity();
    EXPECT_EQ(expected, (matrix4::Matrix4{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
    expected[12] = 1.0f;
    expected[13] = 2.0f;
    expected[14] = 3.0f;
    // Translation lands in elements 12 to 14, as in column-major layout.
    const matrix4::Matrix4 moved =
        matrix4::fromRotationTranslation(quaternion::identity(), 1.0f, 2.0f, 3.0f);
    EXPECT_EQ(moved, expected);
    // Multiplying by identity on either side must leave the matrix exactly equal.
    EXPECT_EQ(matrix4::multiply(matrix4::identity(), moved), moved);
    EXPECT_EQ(matrix4::multiply(moved, matrix4::identity()), moved);

    // translate · rotate turns the point first, then moves it: (0,0,1) yawed a quarter
    // turn is (1,0,0), then moved by (1,2,3).
    const matrix4::Matrix4 turn = matrix4::fromRotation(quaternion::fromYaw(constants::HALF_PI));
    // multiply(moved, turn) applies turn to a point first and moved second.
    const matrix4::Matrix4 both = matrix4::multiply(moved, turn);
    const float point[4] = {0.0f, 0.0f, 1.0f, 1.0f};
    float out[4] = {};
    for (int row = 0; row < 4; ++row) {
        for (int k = 0; k < 4; ++k) {
            // Element (row, k) is at k * 4 + row, the column-major product of the matrix and the
            // point.
            out[row] += both[k * 4 + row] * point[k];
        }
    }
    EXPECT_NEAR(out[0], 2.0f, 1e-6f);
    EXPECT_NEAR(out[1], 2.0f, 1e-6f);
    EXPECT_NEAR(out[2], 3.0f, 1e-6f);
    // The bottom row stays (0,0,0,1), so w is exactly 1.
    EXPECT_EQ(out[3], 1.0f);
}

TEST(Matrix4, RotationMatrixAgreesWithRotateVector) {
    // The fixed seed makes the 500 samples the same on every run.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> component(-1.0f, 1.0f);
    for (int i = 0; i < 500; ++i) {
        const Quaternion q = quaternion::normalize(
            {component(random), component(random), component(random), component(random)});
        const Vector3 v{component(random) * 10.0f, component(random) * 10.0f,
                        component(random) * 10.0f};
        const matrix4::Matrix4 m = matrix4::fromRotation(q);
        // Applies the upper-left 3x3 of the column-major matrix to v.
        const Vector3 by_matrix{m[0] * v.x + m[4] * v.y + m[8] * v.z,
                                m[1] * v.x + m[5] * v.y + m[9] * v.z,
                                m[2] * v.x + m[6] * v.y + m[10] * v.z};
        // The tolerance covers vectors of length up to 10 * sqrt(3), about 17.3.
        expectNear(by_matrix, quaternion::rotateVector(q, v), 2e-5f);
        // Composition: the matrix of a·b is the product of their matrices.
        const Quaternion r = quaternion::normalize(
            {component(random), component(random), component(random), component(random)});
        // The matrix of the product q·r must equal the matrix of q times the matrix of r, in that
        // order.
        const matrix4::Matrix4 composed = matrix4::fromRotation(quaternion::multiply(q, r));
        const matrix4::Matrix4 product =
            matrix4::multiply(matrix4::fromRotation(q), matrix4::fromRotation(r));
        for (int k = 0; k < 16; ++k) {
            EXPECT_NEAR(composed[k], product[k], 2e-6f) << k;
        }
    }
}

} // namespace
