// Scalars, constants and the own arctangent, arcsine and angle wrapping. Exact
// expectations are float32 bit patterns from tools/oracles/float32_math_model.py, a model
// written from the formulas that rounds every operation to single precision.
#include "lib/math/trigonometry.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "lib/math/constants.hpp"
#include "lib/math/scalar.hpp"

namespace {

using namespace lib::math;

float fromBits(std::uint32_t bits) { return std::bit_cast<float>(bits); }
std::uint32_t toBits(float value) { return std::bit_cast<std::uint32_t>(value); }

TEST(Constants, HaveTheirExactBitPatterns) {
    EXPECT_EQ(toBits(constants::PI), 0x40490FDBu);
    EXPECT_EQ(toBits(constants::HALF_PI), 0x3FC90FDBu);
    EXPECT_EQ(toBits(constants::TAU), 0x40C90FDBu);
}

TEST(Scalar, HelpersAndTheirFallbacks) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        float (*function)(float);
        float input;
        std::uint32_t expected_bits;
    };
    const Case cases[] = {
        {"abs negative", scalar::abs, -2.5f, 0x40200000u},
        {"abs negative zero", scalar::abs, -0.0f, 0x00000000u},
        {"abs -inf", scalar::abs, -std::numeric_limits<float>::infinity(), 0x7F800000u},
        {"sqrt 4", scalar::sqrt, 4.0f, 0x40000000u},
        {"sqrt 2", scalar::sqrt, 2.0f, 0x3FB504F3u},
        {"sqrt 0", scalar::sqrt, 0.0f, 0x00000000u},
        {"sqrt negative", scalar::sqrt, -1.0f, 0x00000000u},
        {"sqrt -inf", scalar::sqrt, -std::numeric_limits<float>::infinity(), 0x00000000u},
        {"inv 4", scalar::inv, 4.0f, 0x3E800000u},
        {"inv -0.5", scalar::inv, -0.5f, 0xC0000000u},
        {"inv 0", scalar::inv, 0.0f, 0x00000000u},
        {"inv -0", scalar::inv, -0.0f, 0x00000000u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toBits(c.function(c.input)), c.expected_bits) << c.name;
    }
    EXPECT_TRUE(std::isnan(scalar::sqrt(nan)));
    EXPECT_EQ(toBits(scalar::abs(fromBits(0xFFC00001u))), 0x7FC00001u);
}

TEST(Trigonometry, PlatformFunctionsAgreeWithTheCLibrary) {
    for (float angle : {-10.0f, -1.0f, 0.0f, 0.5f, 1.25f, 3.0f, 100.0f}) {
        EXPECT_EQ(toBits(trigonometry::sin(angle)), toBits(std::sin(angle))) << angle;
        EXPECT_EQ(toBits(trigonometry::cos(angle)), toBits(std::cos(angle))) << angle;
        EXPECT_EQ(toBits(trigonometry::tan(angle)), toBits(std::tan(angle))) << angle;
    }
}

TEST(Trigonometry, AtanUnitExactValues) {
    const std::uint32_t cases[][2] = {
        {0x00000000u, 0x00000000u}, {0x3DCCCCCDu, 0x3DCC203Cu}, {0x3E800000u, 0x3E7AE373u},
        {0x3F000000u, 0x3EED6BF8u}, {0x3F400000u, 0x3F24C2E6u}, {0x3F800000u, 0x3F4918F8u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toBits(trigonometry::atanUnit(fromBits(c[0]))), c[1]) << fromBits(c[0]);
    }
    // The documented 0.7855372 is this value rounded to seven places.
    EXPECT_NEAR(trigonometry::atanUnit(1.0f), 0.7855372, 1e-7);
}

TEST(Trigonometry, Atan2ExactValues) {
    // y, x, result
    const std::uint32_t cases[][3] = {
        {0x3F800000u, 0x00000000u, 0x3FC90FDBu}, // (1, 0): HALF_PI
        {0xBF800000u, 0x00000000u, 0xBFC90FDBu}, // (-1, 0): -HALF_PI
        {0x00000000u, 0x00000000u, 0x00000000u}, // (0, 0)
        {0x80000000u, 0x80000000u, 0x00000000u}, // (-0, -0)
        {0x00000000u, 0xBF800000u, 0x40490FDBu}, // (0, -1): PI
        {0x80000000u, 0xBF800000u, 0x40490FDBu}, // (-0, -1): PI as well
        {0x00000000u, 0x3F800000u, 0x00000000u}, // (0, 1)
        {0x3F800000u, 0x3F800000u, 0x3F4918F8u}, // (1, 1)
        {0x3F000000u, 0x40000000u, 0x3E7AE373u}, // (0.5, 2)
        {0x40000000u, 0x3F000000u, 0x3FA9B36Du}, // (2, 0.5)
        {0xC0400000u, 0x3F800000u, 0xBF9FDF12u}, // (-3, 1)
        {0x3F800000u, 0xC0400000u, 0x40347776u}, // (1, -3)
        {0xBE800000u, 0xBF400000u, 0xC0347776u}, // (-0.25, -0.75)
        {0x40A00000u, 0xBDCCCCCDu, 0x3FCB9F20u}, // (5, -0.1)
        {0xBA83126Fu, 0x40E00000u, 0xB915CBAEu}, // (-0.001, 7)
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toBits(trigonometry::atan2(fromBits(c[0]), fromBits(c[1]))), c[2])
            << "y=" << fromBits(c[0]) << " x=" << fromBits(c[1]);
    }
}

TEST(Trigonometry, AsinExactValues) {
    const std::uint32_t cases[][2] = {
        {0x3F800000u, 0x3FC90FDBu}, // 1
        {0x40000000u, 0x3FC90FDBu}, // 2, clamped
        {0xC0400000u, 0xBFC90FDBu}, // -3, clamped
        {0x00000000u, 0x00000000u}, // 0
        {0x3F000000u, 0x3F060EE1u}, // 0.5
        {0xBF000000u, 0xBF060EE1u}, // -0.5
        {0x3F7FF972u, 0x3FC74065u}, // 0.9999
        {0xBE99999Au, 0xBE9C06C1u}, // -0.3
        {0x3F7FFFFFu, 0x3FC9048Bu}, // just below 1: t > 0 still
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toBits(trigonometry::asin(fromBits(c[0]))), c[1]) << fromBits(c[0]);
    }
}

// The approximation is good to about 1.4e-4 radians; compare with the C library in
// double precision over every direction and a spread of radii.
TEST(Trigonometry, Atan2AndAsinStayWithinTheirToleranceOfTheCLibrary) {
    constexpr double tolerance = 1.5e-4;
    double worst = 0.0;
    for (int i = 0; i < 7200; ++i) {
        const double angle = -M_PI + (2.0 * M_PI) * (i + 0.5) / 7200.0;
        for (double radius : {1e-6, 0.01, 1.0, 37.0, 1e6}) {
            const float y = static_cast<float>(radius * std::sin(angle));
            const float x = static_cast<float>(radius * std::cos(angle));
            const double error = std::abs(trigonometry::atan2(y, x) -
                                          std::atan2(static_cast<double>(y), static_cast<double>(x)));
            worst = std::max(worst, error);
            ASSERT_LE(error, tolerance) << "y=" << y << " x=" << x;
        }
    }
    for (int i = 0; i <= 20000; ++i) {
        const float x = static_cast<float>(-1.0 + 2.0 * i / 20000.0);
        const double error = std::abs(trigonometry::asin(x) - std::asin(static_cast<double>(x)));
        worst = std::max(worst, error);
        ASSERT_LE(error, tolerance) << "x=" << x;
    }
    // A sweep that found no error at all would mean we compared the library with itself.
    EXPECT_GT(worst, 1e-5);
}

// The plain loop: subtract a turn while above PI, then add one while at or below -PI.
float wrapByLoop(float a) {
    while (a > constants::PI) {
        a -= constants::TAU;
    }
    while (a <= -constants::PI) {
        a += constants::TAU;
    }
    return a;
}

TEST(Trigonometry, WrapRadiansExactValues) {
    const std::uint32_t cases[][2] = {
        {0x40490FDBu, 0x40490FDBu}, // PI stays PI
        {0xC0490FDBu, 0x40490FDBu}, // -PI becomes PI
        {0x4116CBE4u, 0x40490FDAu}, // 3 PI: one step below PI
        {0x40800000u, 0xC0121FB6u}, // 4
        {0xC0800000u, 0x40121FB6u}, // -4
        {0x42C80000u, 0xBF07EDF0u}, // 100
        {0xC2C80000u, 0x3F07EDF0u}, // -100
        {0xC0C90FDBu, 0x00000000u}, // -TAU gives +0
        {0x40C90FDBu, 0x00000000u}, // TAU
        {0x447A2000u, 0x3FBC7E78u}, // 1000.5
        {0xC7543140u, 0x4039E0FCu}, // -54321.25
        {0x00000000u, 0x00000000u},
        {0x80000000u, 0x80000000u}, // -0 is inside the range and stays as it is
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toBits(trigonometry::wrapRadians(fromBits(c[0]))), c[1]) << fromBits(c[0]);
    }
}

// Large angles are not stepped one turn at a time, but must land on the same float
// the plain loop reaches: binade edges, where the rounding of a step changes, and a
// random spread of magnitudes.
TEST(Trigonometry, WrapRadiansMatchesThePlainLoopWhereverThatLoopEnds) {
    std::vector<float> angles;
    for (int exponent = 1; exponent <= 22; ++exponent) {
        const float edge = std::ldexp(1.0f, exponent);
        float below = edge;
        float above = edge;
        for (int k = 0; k < 40; ++k) {
            angles.push_back(below);
            angles.push_back(above);
            below = std::nextafter(below, 0.0f);
            above = std::nextafter(above, 1e30f);
        }
        angles.push_back(edge + constants::TAU);
        angles.push_back(edge + 2.0f * constants::TAU);
        angles.push_back(edge + 3.0f * constants::TAU);
    }
    std::mt19937 random(12345);
    std::uniform_real_distribution<float> magnitude(0.0f, 20.0f);
    for (int i = 0; i < 400; ++i) {
        angles.push_back(std::exp2(magnitude(random)) * (i % 2 == 0 ? 1.0f : -1.0f));
    }
    // A few of the largest angles the loop still finishes (tens of millions of steps).
    // 2^27 itself still steps down: its first step rounds in the binade below.
    for (float a : {1.0e8f, 1.2e8f, 6.7e7f, 3.3554432e7f, 9.0e6f, 1.34217728e8f}) {
        angles.push_back(a);
    }
    for (float angle : angles) {
        for (float a : {angle, -angle}) {
            ASSERT_EQ(toBits(trigonometry::wrapRadians(a)), toBits(wrapByLoop(a)))
                << std::hexfloat << a;
        }
    }
}

TEST(Trigonometry, WrapRadiansReturnsPromptlyForAnyAngle) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (float a : {inf, -inf}) {
        EXPECT_EQ(toBits(trigonometry::wrapRadians(a)), 0u) << a;
    }
    // The plain loop ends at once for a NaN and hands it back untouched.
    for (float a : {nan, -nan}) {
        EXPECT_EQ(toBits(trigonometry::wrapRadians(a)), toBits(wrapByLoop(a))) << a;
        EXPECT_EQ(toBits(trigonometry::wrapRadians(a)), toBits(a)) << a;
    }
    for (float a : {1e30f, -1e30f, std::numeric_limits<float>::max(),
                    -std::numeric_limits<float>::max(), 1.5e8f, 1.5e9f, -3.0e12f}) {
        const float wrapped = trigonometry::wrapRadians(a);
        EXPECT_GT(wrapped, -constants::PI) << a;
        EXPECT_LE(wrapped, constants::PI) << a;
        // Whole turns were taken off: the remainder of the float angle by TAU.
        const float remainder = std::fmod(a, constants::TAU);
        EXPECT_EQ(toBits(wrapped), toBits(wrapByLoop(remainder))) << a;
    }
}

} // namespace
