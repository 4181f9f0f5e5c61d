// Included by a crypto test program to run all its tests twice: first on the accelerated
// paths this CPU offers, then forced onto the portable code (unless --gtest_repeat says
// otherwise), so both stay correct against the same vectors.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>

#include "lib/crypto/cpu_features.hpp"

namespace test_paths {

// Whether the running iteration is the portable one.
inline bool portable_iteration = false;

// Runs `f` forced onto the portable code, then puts the iteration's path back.
template <typename F> auto onPortablePath(F f) {
    lib::crypto::cpu_features::forcePortable(true);
    auto result = f();
    lib::crypto::cpu_features::forcePortable(portable_iteration);
    return result;
}

class PathSwitch : public testing::EmptyTestEventListener {
    // The repeat count is read after this call and after the command line and the
    // environment have set the flag; 1 is its default.
    void OnTestProgramStart(const testing::UnitTest&) override {
        if (GTEST_FLAG_GET(repeat) == 1) {
            GTEST_FLAG_SET(repeat, 2);
        }
    }
    void OnTestIterationStart(const testing::UnitTest&, int iteration) override {
        const bool portable = iteration % 2 == 1;
        portable_iteration = portable;
        lib::crypto::cpu_features::forcePortable(portable);
        std::printf("[ crypto path: %s ]\n", portable ? "portable" : "accelerated where the CPU allows");
    }
};

inline const bool installed = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new PathSwitch);
    return true;
}();

} // namespace test_paths
