// The plain SHA-2 step loop, generic in word size, step count, constants and the two Sigma
// functions of the working variables a and e; SHA-256's portable path runs on it (SHA-512 has
// its own rounds, with the schedule in vector registers).
#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace lib::crypto::sha2_steps {

// Runs every step over the message schedule `w` and adds the working variables back into
// `state`, modulo the word size.
template <typename Word, std::size_t Steps, typename SigmaA, typename SigmaE>
inline void run(std::span<Word, 8> state, const Word (&w)[Steps], const std::array<Word, Steps>& k,
                SigmaA sigma_a, SigmaE sigma_e) {
    Word a = state[0], b = state[1], c = state[2], d = state[3];
    Word e = state[4], f = state[5], g = state[6], h = state[7];
    // Unrolled so the eight-way rotation of the working variables becomes renaming.
#pragma GCC unroll 16
    for (std::size_t t = 0; t < Steps; ++t) {
        const Word choose = (e & f) ^ (~e & g);
        const Word t1 = h + sigma_e(e) + choose + k[t] + w[t];
        const Word majority = (a & b) ^ (a & c) ^ (b & c);
        const Word t2 = sigma_a(a) + majority;
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

} // namespace lib::crypto::sha2_steps
