// The choice of accelerated paths from cpuid answers, on made-up machines.
#include "lib/crypto/cpu_features.hpp"

#include <gtest/gtest.h>

namespace {

namespace cpu = lib::crypto::cpu_features;

// Bit positions in the cpuid leaf-1 feature word, which the cases pass as the second answer.
// vector_base is the SSSE3 and SSE4.1 pair that both the SHA-256 and the AES-GCM expectations
// below need.
constexpr std::uint32_t ssse3 = 1u << 9, sse41 = 1u << 19, pclmul = 1u << 1, aes = 1u << 25;
// Leaf-7 bits, passed as the third answer. adx reuses position 19 from sse41 without clashing
// because the two sit in different words.
constexpr std::uint32_t bmi2 = 1u << 8, adx = 1u << 19, sha = 1u << 29;
constexpr std::uint32_t vector_base = ssse3 | sse41;

TEST(CpuFeatures, DecodesEachExtensionOnItsOwn) {
    struct Case {
        const char* name;
        cpu::CpuidAnswers answers;
        bool sha256, aes_gcm, mulx_adx, bmi2;
    };
    // Each row drops one bit from the full set. As the rows read, SHA-256 needs sha, SSSE3 and
    // SSE4.1; AES-GCM needs aes, pclmul, SSSE3 and SSE4.1; and mulx_adx needs both BMI2 and ADX,
    // so dropping BMI2 clears two flags.
    const Case cases[] = {
        {"nothing", {7, 0, 0}, false, false, false, false},
        {"all", {7, vector_base | pclmul | aes, sha | bmi2 | adx}, true, true, true, true},
        {"no SHA", {7, vector_base | pclmul | aes, bmi2 | adx}, false, true, true, true},
        {"no AES", {7, vector_base | pclmul, sha | bmi2 | adx}, true, false, true, true},
        {"no PCLMUL", {7, vector_base | aes, sha | bmi2 | adx}, true, false, true, true},
        {"no SSE4.1", {7, ssse3 | pclmul | aes, sha | bmi2 | adx}, false, false, true, true},
        {"no SSSE3", {7, sse41 | pclmul | aes, sha | bmi2 | adx}, false, false, true, true},
        {"no ADX", {7, vector_base | pclmul | aes, sha | bmi2}, true, true, false, true},
        {"no BMI2", {7, vector_base | pclmul | aes, sha | adx}, true, true, false, false},
        // Leaf 7 beyond the highest leaf: its answer is not to be trusted.
        {"leaf 7 missing", {6, vector_base | pclmul | aes, sha | bmi2 | adx}, false, true, false, false},
    };
    for (const Case& c : cases) {
        const cpu::Features found = cpu::decode(c.answers);
        EXPECT_EQ(found.sha256, c.sha256) << c.name;
        EXPECT_EQ(found.aes_gcm, c.aes_gcm) << c.name;
        EXPECT_EQ(found.mulx_adx, c.mulx_adx) << c.name;
        EXPECT_EQ(found.bmi2, c.bmi2) << c.name;
    }
}

TEST(CpuFeatures, ForcingPortableHidesEveryExtensionUntilLifted) {
    const cpu::Features detected = cpu::current();
    cpu::forcePortable(true);
    const cpu::Features forced = cpu::current();
    // Lifted before any check, so whatever the checks report, later tests in the program see the
    // detected features again.
    cpu::forcePortable(false);
    EXPECT_FALSE(forced.sha256 || forced.aes_gcm || forced.mulx_adx || forced.bmi2);
    const cpu::Features lifted = cpu::current();
    EXPECT_EQ(lifted.sha256, detected.sha256);
    EXPECT_EQ(lifted.aes_gcm, detected.aes_gcm);
    EXPECT_EQ(lifted.mulx_adx, detected.mulx_adx);
    EXPECT_EQ(lifted.bmi2, detected.bmi2);
}

} // namespace
