// The choice of accelerated paths from cpuid answers, on made-up machines.
#include "lib/crypto/cpu_features.hpp"

#include <gtest/gtest.h>

namespace {

namespace cpu = lib::crypto::cpu_features;

constexpr std::uint32_t ssse3 = 1u << 9, sse41 = 1u << 19, pclmul = 1u << 1, aes = 1u << 25;
constexpr std::uint32_t sha = 1u << 29;
// Leaf 7 bits beside SHA that must not be taken for it (BMI2, ADX).
constexpr std::uint32_t other_leaf7 = (1u << 8) | (1u << 19);
constexpr std::uint32_t vector_base = ssse3 | sse41;

TEST(CpuFeatures, DecodesEachExtensionOnItsOwn) {
    struct Case {
        const char* name;
        cpu::CpuidAnswers answers;
        bool sha256, aes_gcm;
    };
    const Case cases[] = {
        {"nothing", {7, 0, 0}, false, false},
        {"all", {7, vector_base | pclmul | aes, sha | other_leaf7}, true, true},
        {"no SHA", {7, vector_base | pclmul | aes, other_leaf7}, false, true},
        {"no AES", {7, vector_base | pclmul, sha | other_leaf7}, true, false},
        {"no PCLMUL", {7, vector_base | aes, sha | other_leaf7}, true, false},
        {"no SSE4.1", {7, ssse3 | pclmul | aes, sha | other_leaf7}, false, false},
        {"no SSSE3", {7, sse41 | pclmul | aes, sha | other_leaf7}, false, false},
        // Leaf 7 beyond the highest leaf: its answer is not to be trusted.
        {"leaf 7 missing", {6, vector_base | pclmul | aes, sha | other_leaf7}, false, true},
    };
    for (const Case& c : cases) {
        const cpu::Features found = cpu::decode(c.answers);
        EXPECT_EQ(found.sha256, c.sha256) << c.name;
        EXPECT_EQ(found.aes_gcm, c.aes_gcm) << c.name;
    }
}

TEST(CpuFeatures, ForcingPortableHidesEveryExtensionUntilLifted) {
    const cpu::Features detected = cpu::current();
    cpu::forcePortable(true);
    const cpu::Features forced = cpu::current();
    cpu::forcePortable(false);
    EXPECT_FALSE(forced.sha256 || forced.aes_gcm);
    const cpu::Features lifted = cpu::current();
    EXPECT_EQ(lifted.sha256, detected.sha256);
    EXPECT_EQ(lifted.aes_gcm, detected.aes_gcm);
}

} // namespace
