// X25519 shared secrets and public keys per second, ours beside OpenSSL's libcrypto.
#include "lib/crypto/x25519.hpp"

#include <array>
#include <cstdlib>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "ratio_reporter.hpp"

namespace {

namespace x25519 = lib::crypto::x25519;

using Key = std::array<std::uint8_t, 32>;

const Key secret = {0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1,
                    0x72, 0x51, 0xb2, 0x66, 0x45, 0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0,
                    0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
const Key peer = {0xde, 0x9e, 0xdb, 0x7d, 0x7b, 0x7d, 0xc1, 0xb4, 0xd3, 0x5b, 0x61,
                  0xc2, 0xec, 0xe4, 0x35, 0x37, 0x3f, 0x83, 0x43, 0xc8, 0x5b, 0x78,
                  0x67, 0x4d, 0xad, 0xfc, 0x7e, 0x14, 0x6f, 0x88, 0x2b, 0x4f};

void stopUnless(bool ok) {
    if (!ok) {
        std::abort();
    }
}

void ourSharedSecret(benchmark::State& state) {
    Key out{};
    for (auto _ : state) {
        x25519::computeSharedSecret(out, secret, peer);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void ourPublicKey(benchmark::State& state) {
    Key out{};
    for (auto _ : state) {
        x25519::derivePublicKey(out, secret);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void opensslSharedSecret(benchmark::State& state) {
    EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), 32);
    EVP_PKEY* other = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), 32);
    stopUnless(own != nullptr && other != nullptr);
    // The context is made once, outside the timed loop, as OpenSSL's own speed test does: the
    // loop times the derivation alone.
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(own, nullptr);
    stopUnless(context != nullptr && EVP_PKEY_derive_init(context) == 1);
    stopUnless(EVP_PKEY_derive_set_peer(context, other) == 1);
    Key out{};
    for (auto _ : state) {
        std::size_t length = out.size();
        stopUnless(EVP_PKEY_derive(context, out.data(), &length) == 1);
        benchmark::DoNotOptimize(out);
    }
    EVP_PKEY_CTX_free(context);
    EVP_PKEY_free(other);
    EVP_PKEY_free(own);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void opensslPublicKey(benchmark::State& state) {
    Key out{};
    for (auto _ : state) {
        // Loading a raw private key computes its public key.
        EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), 32);
        std::size_t length = out.size();
        stopUnless(own != nullptr && EVP_PKEY_get_raw_public_key(own, out.data(), &length) == 1);
        EVP_PKEY_free(own);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

} // namespace

BENCHMARK(ourSharedSecret)->Name("x25519/shared_secret/ours");
BENCHMARK(opensslSharedSecret)->Name("x25519/shared_secret/openssl");
BENCHMARK(ourPublicKey)->Name("x25519/public_key/ours");
BENCHMARK(opensslPublicKey)->Name("x25519/public_key/openssl");

GAME_BENCH_MAIN_WITH_RATIOS
