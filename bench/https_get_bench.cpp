// HTTPS with the system's own TLS client against the local openssl s_server: a whole 4 KiB
// GET next to curl fetching the same file from the same server in the same run (each by its
// own per-fetch time), and full handshakes per second next to `openssl s_time -new`.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../tests/support/tls_peers.hpp"
#include "curl_times.hpp"
#include "lib/linux/bindings/socket.hpp"
#include "lib/linux/http.hpp"
#include "lib/linux/time.hpp"
#include "lib/tls/client.hpp"

extern char** environ;

namespace {

namespace http = lib::linux::http;

struct Setup {
    std::unique_ptr<test_support::TestPki> pki;
    std::unique_ptr<test_support::ServerProcess> server;
    std::uint16_t port = 0;
    std::vector<std::uint8_t> root;
};

Setup& setup() {
    static Setup instance = [] {
        Setup s;
        s.pki = std::make_unique<test_support::TestPki>(GAME_SOURCE_DIR);
        std::filesystem::create_directory(s.pki->path("www"));
        std::ofstream(s.pki->path("www/4k"), std::ios::binary) << std::string(4096, 'x');
        s.server = test_support::startSServer(*s.pki, "leaf", "chain_inter.pem", {"-WWW"}, s.pki->path("www"),
                                              &s.port);
        s.root = s.pki->der("root");
        if (!s.pki->ok() || !s.server) {
            std::fprintf(stderr, "https bench: openssl s_server did not start\n");
        }
        return s;
    }();
    return instance;
}

std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void BM_HttpsGet4k(benchmark::State& state) {
    Setup& s = setup();
    std::vector<std::uint8_t> output(8192);
    for (auto _ : state) {
        const auto length = http::getUrlWithTrustAnchor(nullptr, bytesOf("localhost"), s.port, true, s.root,
                                                        bytesOf("/4k"), {}, {}, output);
        if (!length || *length != 4096) {
            state.SkipWithError("fetch failed");
            break;
        }
    }
}

bool runCurl(const std::vector<std::string>& urls) {
    Setup& s = setup();
    std::vector<std::string> arguments = {"curl", "--http1.1", "--silent", "--fail", "--max-time", "60",
                                          "--no-sessionid", "--cacert", s.pki->path("root.pem")};
    for (const std::string& url : urls) {
        arguments.insert(arguments.end(), {"--output", "/dev/null", url});
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Like for like: rounds of 20 fetches, ours (wall time of one call) then curl's own
// per-transfer time_total (20 URLs in one curl process, a new connection and a full
// handshake each: the server closes after every response and --no-sessionid stops
// resumption; --resolve takes it straight to the server's IPv4 address, as ours goes),
// alternating; the counters are the medians in microseconds and their ratio.
void BM_HttpsOursVersusCurl(benchmark::State& state) {
    Setup& s = setup();
    const std::string url = "https://localhost:" + std::to_string(s.port) + "/4k";
    std::vector<std::uint8_t> output(8192);
    bench_support::oursVersusCurl(
        state,
        [&] {
            const auto length = http::getUrlWithTrustAnchor(nullptr, bytesOf("localhost"), s.port, true,
                                                            s.root, bytesOf("/4k"), {}, {}, output);
            return length && *length == 4096;
        },
        url,
        {"--no-sessionid", "--cacert", s.pki->path("root.pem"), "--resolve",
         "localhost:" + std::to_string(s.port) + ":127.0.0.1"});
}

// One curl process per fetch, start-up included.
void BM_CurlHttpsGet4kProcessPerFetch(benchmark::State& state) {
    const std::string url = "https://localhost:" + std::to_string(setup().port) + "/4k";
    for (auto _ : state) {
        if (!runCurl({url})) {
            state.SkipWithError("curl failed");
            break;
        }
    }
}

// Connect and a full handshake, then close: the client's side of `s_time -new`.
void BM_Handshake(benchmark::State& state) {
    namespace sock = lib::linux::bindings::socket;
    Setup& s = setup();
    auto tls = std::make_unique<lib::tls::client::Client>();
    for (auto _ : state) {
        const std::int32_t fd = sock::socket(sock::AF_INET_, sock::SOCK_STREAM_, sock::IPPROTO_TCP_);
        sock::sockaddr_in peer{};
        peer.sin_family = sock::AF_INET_;
        peer.sin_port = __builtin_bswap16(s.port);
        peer.sin_addr = 0x0100007F;
        if (sock::connect(fd, &peer, sizeof peer) != 0) {
            state.SkipWithError("connect failed");
            break;
        }
        http::SocketTransport socket_transport{fd};
        const lib::tls::client::Transport transport{&socket_transport, http::socketSend, http::socketReceive};
        const bool ok = lib::tls::client::handshake(
            *tls, transport, {bytesOf("localhost"), s.root, lib::linux::time::getUtcEpochSeconds(), nullptr, nullptr});
        sock::closesocket(sock::socketHandleFromFd(fd));
        if (!ok) {
            state.SkipWithError("handshake failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// `openssl s_time -new` for a few seconds against the same server: handshakes per second.
void BM_OpensslSTimeNew(benchmark::State& state) {
    const std::string command = "openssl s_time -connect 127.0.0.1:" + std::to_string(setup().port) +
                                " -new -time 3 -ciphersuites TLS_AES_128_GCM_SHA256 2>/dev/null";
    double per_second = 0;
    for (auto _ : state) {
        FILE* pipe = popen(command.c_str(), "r");
        char line[512];
        while (pipe != nullptr && fgets(line, sizeof line, pipe) != nullptr) {
            double connections = 0;
            double seconds = 0;
            // "N connections in T.TTs; R connections/user sec, ..."
            if (std::sscanf(line, "%lf connections in %lfs", &connections, &seconds) == 2 && seconds > 0) {
                per_second = connections / seconds;
            }
        }
        if (pipe != nullptr) pclose(pipe);
    }
    state.counters["handshakes_per_second"] = per_second;
}

} // namespace

BENCHMARK(BM_HttpsGet4k)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HttpsOursVersusCurl)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlHttpsGet4kProcessPerFetch)->UseRealTime()->Iterations(30)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Handshake)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpensslSTimeNew)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
