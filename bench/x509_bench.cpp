// Certificate parsing against OpenSSL's DER decoder on the same certificates, and the cost of a
// whole chain check (one RSA public-key operation per link).
#include <benchmark/benchmark.h>

#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/crypto/x509.hpp"
#include "ratio_reporter.hpp"

namespace {

// The fixtures of the tests, found from this file's own path (the build passes it absolute).
std::vector<std::uint8_t> load(const std::string& name) {
    std::string here = __FILE__;
    std::string root = here.substr(0, here.rfind("/bench/"));
    std::ifstream in(root + "/tests/data/x509/" + name + ".der", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const char* const names[] = {"leaf", "root", "leaf_8192"};

void parseOwn(benchmark::State& state) {
    std::vector<std::uint8_t> der = load(names[state.range(0)]);
    state.SetLabel(names[state.range(0)]);
    for (auto _ : state) {
        auto certificate = lib::crypto::x509::parseCertificate(der);
        benchmark::DoNotOptimize(certificate);
        if (!certificate) {
            state.SkipWithError("parse failed");
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * der.size()));
}

void parseOpenssl(benchmark::State& state) {
    std::vector<std::uint8_t> der = load(names[state.range(0)]);
    state.SetLabel(names[state.range(0)]);
    for (auto _ : state) {
        const unsigned char* p = der.data();
        X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        benchmark::DoNotOptimize(certificate);
        X509_free(certificate);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * der.size()));
}

// 2025-09-01T00:00:00Z, inside every fixture's validity.
constexpr std::int64_t valid_time = 1756684800;

// Argument 0: leaf and intermediate under the 4096-bit root; 1: eight linked certificates.
void verifyChain(benchmark::State& state) {
    const std::vector<std::string> names =
        state.range(0) == 0
            ? std::vector<std::string>{"leaf", "intermediate"}
            : std::vector<std::string>{"leaf8", "c7", "c6", "c5", "c4", "c3", "c2", "c1"};
    std::vector<std::vector<std::uint8_t>> files;
    for (const std::string& name : names) {
        files.push_back(load(name));
    }
    std::vector<lib::crypto::x509::Bytes> chain(files.begin(), files.end());
    std::vector<std::uint8_t> root = load("root");
    const std::uint8_t host[] = {'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't'};
    state.SetLabel(std::to_string(names.size()) + " certificates");
    for (auto _ : state) {
        bool ok = lib::crypto::x509::verifyCertificateChain(host, chain, root, valid_time);
        if (!ok) {
            state.SkipWithError("chain refused");
        }
        benchmark::DoNotOptimize(ok);
    }
}

} // namespace

BENCHMARK(parseOwn)->Name("x509_parse/ours")->DenseRange(0, 2);
BENCHMARK(parseOpenssl)->Name("x509_parse/openssl")->DenseRange(0, 2);
BENCHMARK(verifyChain)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

GAME_BENCH_MAIN_WITH_RATIOS
