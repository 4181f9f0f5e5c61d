// SHA-256 and SHA-512 throughput on 16 KB and Ed25519 verifications per second, each beside
// OpenSSL's libcrypto in the same run; the closing lines give ours/OpenSSL speed ratios
// (medians when run with --benchmark_repetitions).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <vector>

#include "ratio_reporter.hpp"
#include "lib/crypto/ed25519.hpp"
#include "lib/crypto/sha256.hpp"
#include "lib/crypto/sha512.hpp"

namespace {

// Every hash benchmark digests this many bytes (16384) per iteration.
constexpr std::size_t hash_input_size = 16 * 1024;

// Deterministic bytes, each cut to eight bits; for example i = 2 gives 269, stored as 13.
std::vector<std::uint8_t> input(std::size_t size) {
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    }
    return data;
}

void sha256Ours(benchmark::State& state) {
    const auto data = input(hash_input_size);
    for (auto _ : state) {
        // Passing the digest to DoNotOptimize stops the hash from being removed as unused.
        benchmark::DoNotOptimize(lib::crypto::sha256::hash(data));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void sha512Ours(benchmark::State& state) {
    const auto data = input(hash_input_size);
    for (auto _ : state) {
        benchmark::DoNotOptimize(lib::crypto::sha512::hash(data));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

// The algorithm is fetched by name once, before timing; each iteration is then one one-shot
// EVP_Digest call.
void digestOpenssl(benchmark::State& state, const char* name) {
    const auto data = input(hash_input_size);
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    // 64 bytes holds a SHA-512 digest; SHA-256 fills only the first 32.
    std::array<unsigned char, 64> out;
    for (auto _ : state) {
        unsigned int length = 0;
        EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr);
        benchmark::DoNotOptimize(out);
    }
    // Released after the loop, so the fetch and free are not timed.
    EVP_MD_free(md);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

// The two wrappers share one body and differ only in the algorithm name.
void sha256Openssl(benchmark::State& state) { digestOpenssl(state, "SHA256"); }
void sha512Openssl(benchmark::State& state) { digestOpenssl(state, "SHA512"); }

// RFC 8032 TEST 3 key, with a signature over a 512-byte message made by OpenSSL here.
struct Ed25519Fixture {
    std::array<std::uint8_t, 32> public_key{};
    std::array<std::uint8_t, 64> signature{};
    // A 512-byte message filled with the same pattern as the hash inputs.
    std::vector<std::uint8_t> message = input(512);

    Ed25519Fixture() {
        const unsigned char seed[32] = {0xc5, 0xaa, 0x8d, 0xf4, 0x3f, 0x9f, 0x83, 0x7b, 0xed, 0xb7, 0x44,
                                        0x2f, 0x31, 0xdc, 0xb7, 0xb1, 0x66, 0xd3, 0x85, 0x35, 0x07, 0x6f,
                                        0x09, 0x4b, 0x85, 0xce, 0x3a, 0x2e, 0x0b, 0x44, 0x58, 0xf7};
        EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
        // In and out: the buffer's capacity going in, the bytes written coming back.
        std::size_t length = public_key.size();
        EVP_PKEY_get_raw_public_key(key, public_key.data(), &length);
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        // No digest is given, as Ed25519 signs the message itself; it supports only the one-shot
        // EVP_DigestSign below.
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key);
        // Reset to the signature's capacity of 64, since `length` still holds the public key's
        // size.
        length = signature.size();
        EVP_DigestSign(context, signature.data(), &length, message.data(), message.size());
        EVP_MD_CTX_free(context);
        EVP_PKEY_free(key);
    }
};

void ed25519VerifyOurs(benchmark::State& state) {
    const Ed25519Fixture fixture;
    // Checked once before timing, so a wrong result is reported as an error instead of being timed
    // as a fast rejection.
    if (!lib::crypto::ed25519::verify(fixture.message, fixture.signature, fixture.public_key)) {
        state.SkipWithError("signature does not verify");
        return;
    }
    for (auto _ : state) {
        // Each iteration is one full verification of the same message and signature.
        benchmark::DoNotOptimize(lib::crypto::ed25519::verify(fixture.message, fixture.signature, fixture.public_key));
    }
    // One item per verification, so the output reads as verifications per second.
    state.SetItemsProcessed(state.iterations());
}

void ed25519VerifyOpenssl(benchmark::State& state) {
    const Ed25519Fixture fixture;
    // The raw 32-byte public key made by the fixture.
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, fixture.public_key.data(), 32);
    // Initialised once, outside the timed loop, as OpenSSL's own speed test does: a one-shot
    // Ed25519 verification leaves the context ready for the next.
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key);
    for (auto _ : state) {
        const int ok = EVP_DigestVerify(context, fixture.signature.data(), fixture.signature.size(),
                                        fixture.message.data(), fixture.message.size());
        // A refused signature ends the loop and marks the run as failed.
        if (ok != 1) {
            state.SkipWithError("OpenSSL refused the signature");
            break;
        }
    }
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    // Counts items the same way as ed25519VerifyOurs, so the two rates compare directly.
    state.SetItemsProcessed(state.iterations());
}

// Each pair of names shares a prefix and ends in ours or openssl, so each ours result sits next to
// OpenSSL's.
BENCHMARK(sha256Ours)->Name("sha256_16k/ours");
BENCHMARK(sha256Openssl)->Name("sha256_16k/openssl");
BENCHMARK(sha512Ours)->Name("sha512_16k/ours");
BENCHMARK(sha512Openssl)->Name("sha512_16k/openssl");
BENCHMARK(ed25519VerifyOurs)->Name("ed25519_verify_512b/ours");
BENCHMARK(ed25519VerifyOpenssl)->Name("ed25519_verify_512b/openssl");

} // namespace

GAME_BENCH_MAIN_WITH_RATIOS
