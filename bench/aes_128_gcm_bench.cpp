// AES-128-GCM seal and open of one 16 KB TLS record, ours beside OpenSSL's libcrypto. Both
// set up the key afresh for every record, as the record layer calls us.
#include "lib/crypto/aes_128_gcm.hpp"

#include <array>
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "ratio_reporter.hpp"

namespace {

namespace gcm = lib::crypto::aes_128_gcm;

// Bytes in one record (16384); every benchmark below reports this many bytes per iteration, so the
// four throughput figures compare directly.
constexpr std::size_t record_size = 16 * 1024;

// One fixed record shared by the seal and open paths; both seal paths write ciphertext and tag
// into the same buffers each iteration, and because key, nonce, header and plaintext never change,
// every iteration writes the same values.
struct Record {
    std::array<std::uint8_t, 16> key{};
    std::array<std::uint8_t, 12> nonce{};
    std::array<std::uint8_t, 5> header = {0x17, 0x03, 0x03, 0x40, 0x11};
    // The ciphertext is as long as the plaintext; the 16-byte tag is kept apart in `tag`.
    std::vector<std::uint8_t> plaintext = std::vector<std::uint8_t>(record_size);
    std::vector<std::uint8_t> ciphertext = std::vector<std::uint8_t>(record_size);
    std::array<std::uint8_t, 16> tag{};

    Record() {
        for (std::size_t i = 0; i < plaintext.size(); ++i) {
            // Deterministic filler cut to a byte; for example i = 10 gives 317, stored as 61.
            plaintext[i] = static_cast<std::uint8_t>(i * 31 + 7);
        }
        for (std::size_t i = 0; i < key.size(); ++i) {
            // Key bytes run 1 to 16.
            key[i] = static_cast<std::uint8_t>(i + 1);
        }
        // Sealed once before any timing so the open benchmarks start from a ciphertext and tag
        // that verify; OpenSSL's open therefore checks output made by our seal.
        gcm::seal(ciphertext, tag, key, nonce, plaintext, header);
    }
};

// Aborts the whole run instead of reporting, so a failing call can never be timed as if it had
// worked.
void stopUnless(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// The calls must come in this order: init with key and nonce, the header, the plaintext, final,
// and only then reading the tag.
void opensslSeal(EVP_CIPHER_CTX* context, Record& record) {
    int length = 0;
    stopUnless(EVP_EncryptInit_ex(context, EVP_aes_128_gcm(), nullptr, record.key.data(),
                                  record.nonce.data()) == 1);
    // A null output buffer makes this update take the header as additional authenticated data; it
    // must come before any plaintext.
    stopUnless(EVP_EncryptUpdate(context, nullptr, &length, record.header.data(),
                                 static_cast<int>(record.header.size())) == 1);
    stopUnless(EVP_EncryptUpdate(context, record.ciphertext.data(), &length,
                                 record.plaintext.data(),
                                 static_cast<int>(record.plaintext.size())) == 1);
    // `length` still holds what the previous update wrote, so any bytes from final land right
    // after them.
    stopUnless(EVP_EncryptFinal_ex(context, record.ciphertext.data() + length, &length) == 1);
    stopUnless(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, record.tag.data()) == 1);
}

// Unlike seal, a tag mismatch is returned as false instead of aborting, so the caller decides what
// a failed open means.
bool opensslOpen(EVP_CIPHER_CTX* context, Record& record, std::vector<std::uint8_t>& output) {
    int length = 0;
    stopUnless(EVP_DecryptInit_ex(context, EVP_aes_128_gcm(), nullptr, record.key.data(),
                                  record.nonce.data()) == 1);
    stopUnless(EVP_DecryptUpdate(context, nullptr, &length, record.header.data(),
                                 static_cast<int>(record.header.size())) == 1);
    stopUnless(EVP_DecryptUpdate(context, output.data(), &length, record.ciphertext.data(),
                                 static_cast<int>(record.ciphertext.size())) == 1);
    // The expected tag has to be set before final, which is where OpenSSL compares it.
    stopUnless(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, record.tag.data()) == 1);
    // Final returns 1 only when the computed tag equals the one set above.
    return EVP_DecryptFinal_ex(context, output.data() + length, &length) == 1;
}

void ourSeal(benchmark::State& state) {
    Record record;
    // The record is built before the loop, so only the seal call is timed.
    for (auto _ : state) {
        gcm::seal(record.ciphertext, record.tag, record.key, record.nonce, record.plaintext,
                  record.header);
        // Keeps the seal from being dropped as having no used result.
        benchmark::DoNotOptimize(record.tag);
    }
    // For example 1000 iterations report 16,384,000 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record_size));
}

void ourOpen(benchmark::State& state) {
    Record record;
    std::vector<std::uint8_t> output(record_size);
    for (auto _ : state) {
        // Checked against the tag from the constructor; a mismatch aborts the run.
        stopUnless(gcm::open(output, record.key, record.nonce, record.ciphertext, record.tag,
                             record.header));
        benchmark::DoNotOptimize(output.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record_size));
}

void opensslSealBench(benchmark::State& state) {
    Record record;
    // One context serves every iteration; the init call inside opensslSeal loads the key into it
    // again each time.
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        opensslSeal(context, record);
        benchmark::DoNotOptimize(record.tag);
    }
    // Freed after the loop, outside the timed part.
    EVP_CIPHER_CTX_free(context);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record_size));
}

void opensslOpenBench(benchmark::State& state) {
    Record record;
    std::vector<std::uint8_t> output(record_size);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        // A refused tag aborts here, as in ourOpen.
        stopUnless(opensslOpen(context, record, output));
        benchmark::DoNotOptimize(output.data());
    }
    EVP_CIPHER_CTX_free(context);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record_size));
}

} // namespace

// Each pair of names shares a prefix and ends in ours or openssl, so ours sits next to OpenSSL's
// in the output.
BENCHMARK(ourSeal)->Name("aes_128_gcm/seal_16k/ours");
BENCHMARK(opensslSealBench)->Name("aes_128_gcm/seal_16k/openssl");
BENCHMARK(ourOpen)->Name("aes_128_gcm/open_16k/ours");
BENCHMARK(opensslOpenBench)->Name("aes_128_gcm/open_16k/openssl");

GAME_BENCH_MAIN_WITH_RATIOS
