// cpuid is slow (and traps to the hypervisor in a virtual machine), so its answer is kept.
#include "lib/crypto/cpu_features.hpp"

#include <atomic>
#include <cpuid.h>

namespace lib::crypto::cpu_features {

namespace {

// Each mask is matched against a cpuid word kept in CpuidAnswers. has() below needs every bit of a
// combined mask to be set, so the leaf 1 masks are joined with | wherever a feature needs several
// of them.
constexpr std::uint32_t leaf1_ssse3 = 1u << 9;
constexpr std::uint32_t leaf1_sse41 = 1u << 19;
constexpr std::uint32_t leaf1_pclmul = 1u << 1;
constexpr std::uint32_t leaf1_aes = 1u << 25;
constexpr std::uint32_t leaf7_bmi2 = 1u << 8;
constexpr std::uint32_t leaf7_adx = 1u << 19;
constexpr std::uint32_t leaf7_sha = 1u << 29;

// Bit 0 marks the word as filled in; bits 1 to 4 are the four features.
std::atomic<std::uint32_t> detected{0};
// current() checks this flag before the cached word. Forcing portable therefore works even after
// detection has run, and the cached word stays valid for when the flag is cleared.
std::atomic<bool> forced_portable{false};

// Returns true only when all bits of `bits` are set. For example, ssse3 | sse41 on a word that
// holds only SSSE3 gives false.
bool has(std::uint32_t word, std::uint32_t bits) { return (word & bits) == bits; }

// Leaf 7 is queried only when leaf 0 reports it exists. Otherwise leaf7_ebx keeps the zero from
// value-initialisation, and every leaf 7 feature reads as absent.
CpuidAnswers askCpu() {
    CpuidAnswers answers{};
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid(0, eax, ebx, ecx, edx);
    answers.max_leaf = eax;
    __cpuid(1, eax, ebx, ecx, edx);
    answers.leaf1_ecx = ecx;
    if (answers.max_leaf >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        answers.leaf7_ebx = ebx;
    }
    return answers;
}

} // namespace

Features decode(const CpuidAnswers& answers) {
    const bool vector_base = has(answers.leaf1_ecx, leaf1_ssse3 | leaf1_sse41);
    const std::uint32_t leaf7 = answers.max_leaf >= 7 ? answers.leaf7_ebx : 0;
    return {
        .sha256 = vector_base && has(leaf7, leaf7_sha),
        .aes_gcm = vector_base && has(answers.leaf1_ecx, leaf1_aes | leaf1_pclmul),
        .mulx_adx = has(leaf7, leaf7_bmi2 | leaf7_adx),
        .bmi2 = has(leaf7, leaf7_bmi2),
    };
}

Features current() {
    if (forced_portable.load(std::memory_order_relaxed)) {
        return {};
    }
    std::uint32_t word = detected.load(std::memory_order_relaxed);
    // Zero means not yet detected. Bit 0 is set in every stored word, so a machine with no
    // features stores 1 and cpuid is not asked again.
    if (word == 0) {
        // Two threads racing here store the same word.
        const Features found = decode(askCpu());
        word = 1u | (found.sha256 ? 2u : 0u) | (found.aes_gcm ? 4u : 0u) | (found.mulx_adx ? 8u : 0u) |
               (found.bmi2 ? 16u : 0u);
        detected.store(word, std::memory_order_relaxed);
    }
    return {.sha256 = (word & 2u) != 0,
            .aes_gcm = (word & 4u) != 0,
            .mulx_adx = (word & 8u) != 0,
            .bmi2 = (word & 16u) != 0};
}

void forcePortable(bool portable) { forced_portable.store(portable, std::memory_order_relaxed); }

} // namespace lib::crypto::cpu_features
