// Which of the x86-64 instruction extensions the crypto code can use on this machine: read
// once from cpuid, and forced off by tests so that the portable code stays exercised.
#pragma once

#include <cstdint>

namespace lib::crypto::cpu_features {

// The cpuid words the decision rests on.
struct CpuidAnswers {
    std::uint32_t max_leaf;   // leaf 0, eax
    std::uint32_t leaf1_ecx;  // leaf 1, ecx: SSSE3, SSE4.1, PCLMULQDQ, AES
    std::uint32_t leaf7_ebx;  // leaf 7 subleaf 0, ebx: BMI2, ADX, SHA
};

struct Features {
    bool sha256;       // SHA extensions with SSSE3 and SSE4.1
    bool aes_gcm;      // AES-NI with PCLMULQDQ, SSSE3 and SSE4.1
    bool mulx_adx;     // BMI2 and ADX (RSA and field products)
    bool bmi2;         // BMI2 alone (SHA-512 rotations by rorx)
};

// Pure decoding of cpuid answers, so the decision can be tested on made-up machines.
Features decode(const CpuidAnswers& answers);

// The features of this machine (cpuid runs on the first call), or none while forced portable.
Features current();

// Makes `current` report no extension until called again with false; for tests.
void forcePortable(bool portable);

} // namespace lib::crypto::cpu_features
