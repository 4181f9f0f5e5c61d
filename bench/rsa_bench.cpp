// RSA-2048 and RSA-4096 signature verifications per second (e = 65537, PKCS#1 v1.5 and PSS),
// ours beside OpenSSL's libcrypto on the same keys and signatures in one run.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lib/crypto/rsa_pkcs1_sha256.hpp"
#include "lib/crypto/rsa_pss_sha256.hpp"
#include "ratio_reporter.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes fromHex(const std::string& hex) {
    Bytes out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    }
    return out;
}

struct Case {
    Bytes modulus, exponent, message, signature;
};

// The fixture's e = 65537 key of `bits` and its signature over the 130-byte handshake content.
Case loadCase(int bits, const std::string& scheme) {
    const std::string path = std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/')) +
                             "/../tests/data/rsa/rsa_signatures.json";
    std::ifstream file(path);
    const auto fixture = nlohmann::json::parse(file);
    for (const auto& key : fixture["keys"]) {
        if (key["bits"] != bits || key["e"] != "010001") {
            continue;
        }
        for (const auto& signature : key["signatures"]) {
            const auto message = fromHex(signature["msg"]);
            if (signature["scheme"] == scheme && message.size() == 130 &&
                (scheme == "pkcs1" || signature["saltLength"] == 32)) {
                return {fromHex(key["n"]), fromHex(key["e"]), message, fromHex(signature["sig"])};
            }
        }
    }
    std::fprintf(stderr, "no %d-bit %s case in %s\n", bits, scheme.c_str(), path.c_str());
    std::abort();
}

void oursPkcs1(benchmark::State& state, int bits) {
    const Case c = loadCase(bits, "pkcs1");
    for (auto _ : state) {
        if (!lib::crypto::rsa_pkcs1_sha256::verify(c.message, c.signature, c.modulus, c.exponent)) {
            state.SkipWithError("signature refused");
            break;
        }
    }
}

void oursPss(benchmark::State& state, int bits) {
    const Case c = loadCase(bits, "pss");
    for (auto _ : state) {
        if (!lib::crypto::rsa_pss_sha256::verify(c.message, c.signature, c.modulus, c.exponent, 32)) {
            state.SkipWithError("signature refused");
            break;
        }
    }
}

EVP_PKEY* opensslKey(const Case& c) {
    BIGNUM* n = BN_bin2bn(c.modulus.data(), static_cast<int>(c.modulus.size()), nullptr);
    BIGNUM* e = BN_bin2bn(c.exponent.data(), static_cast<int>(c.exponent.size()), nullptr);
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(context);
    EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
    BN_free(n);
    BN_free(e);
    return key;
}

// The verify context (key, padding, salt length, digest) is built once, as a verifier holding
// the peer's key would; each round hashes the message and checks the signature.
void openssl(benchmark::State& state, int bits, bool pss) {
    const Case c = loadCase(bits, pss ? "pss" : "pkcs1");
    EVP_PKEY* key = opensslKey(c);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
    EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    bool ready = EVP_PKEY_verify_init(context) == 1 && EVP_PKEY_CTX_set_signature_md(context, sha256) == 1;
    if (pss) {
        ready = ready && EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PSS_PADDING) == 1 &&
                EVP_PKEY_CTX_set_rsa_pss_saltlen(context, 32) == 1;
    } else {
        ready = ready && EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1;
    }
    if (!ready) {
        state.SkipWithError("openssl verify context");
    }
    unsigned char digest[32];
    for (auto _ : state) {
        if (!ready) {
            break;
        }
        unsigned int digest_length = 0;
        EVP_Digest(c.message.data(), c.message.size(), digest, &digest_length, sha256, nullptr);
        const int ok = EVP_PKEY_verify(context, c.signature.data(), c.signature.size(), digest, digest_length);
        if (ok != 1) {
            state.SkipWithError("openssl refused the signature");
            break;
        }
    }
    EVP_MD_free(sha256);
    EVP_PKEY_CTX_free(context);
    EVP_PKEY_free(key);
}

void oursPkcs1_2048(benchmark::State& state) { oursPkcs1(state, 2048); }
void opensslPkcs1_2048(benchmark::State& state) { openssl(state, 2048, false); }
void oursPkcs1_4096(benchmark::State& state) { oursPkcs1(state, 4096); }
void opensslPkcs1_4096(benchmark::State& state) { openssl(state, 4096, false); }
void oursPss_2048(benchmark::State& state) { oursPss(state, 2048); }
void opensslPss_2048(benchmark::State& state) { openssl(state, 2048, true); }
void oursPss_4096(benchmark::State& state) { oursPss(state, 4096); }
void opensslPss_4096(benchmark::State& state) { openssl(state, 4096, true); }

BENCHMARK(oursPkcs1_2048)->Name("rsa_pkcs1_2048_verify/ours");
BENCHMARK(opensslPkcs1_2048)->Name("rsa_pkcs1_2048_verify/openssl");
BENCHMARK(oursPkcs1_4096)->Name("rsa_pkcs1_4096_verify/ours");
BENCHMARK(opensslPkcs1_4096)->Name("rsa_pkcs1_4096_verify/openssl");
BENCHMARK(oursPss_2048)->Name("rsa_pss_2048_verify/ours");
BENCHMARK(opensslPss_2048)->Name("rsa_pss_2048_verify/openssl");
BENCHMARK(oursPss_4096)->Name("rsa_pss_4096_verify/ours");
BENCHMARK(opensslPss_4096)->Name("rsa_pss_4096_verify/openssl");

} // namespace

GAME_BENCH_MAIN_WITH_RATIOS
