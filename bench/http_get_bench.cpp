// Time to GET a 4 KiB and a 256 KiB body with our client next to curl, like for like: both
// fetch from one fast peer (a server thread in this process that holds each response in
// memory and writes it in one call), each fetch over a new connection. Ours is the wall time
// of one getUrl call; curl's is its own per-transfer time_total (many URLs in one curl
// process, so its start-up is not counted). The two alternate in rounds within one run and
// the medians are compared.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "curl_times.hpp"
#include "lib/linux/http.hpp"
#include "support/loopback.hpp"

namespace {

// Serves GET /<size> with a body of that many bytes, "Connection: close", one connection
// at a time. Every wait is bounded; the destructor stops the thread.
class FastPeer {
public:
    FastPeer() {
        listener_ = test_support::listenLoopback(0, 64);
        port_ = test_support::localPort(listener_);
        for (const std::size_t size : {std::size_t{4096}, std::size_t{262144}}) {
            std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                   "Content-Length: " + std::to_string(size) +
                                   "\r\nConnection: close\r\n\r\n";
            for (std::size_t i = 0; i < size; ++i) response.push_back(static_cast<char>(i * 7 + 3));
            responses_["/" + std::to_string(size)] = std::move(response);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~FastPeer() {
        stop_ = true;
        thread_.join();
        close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    void run() {
        while (!stop_) {
            pollfd entry{listener_, POLLIN, 0};
            if (poll(&entry, 1, 100) != 1) continue;
            const int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            timeval limit{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            std::string request;
            char chunk[2048];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
                if (got <= 0) break;
                request.append(chunk, static_cast<std::size_t>(got));
            }
            const std::size_t start = request.find(' ') + 1;
            const auto found = responses_.find(request.substr(start, request.find(' ', start) - start));
            if (found != responses_.end()) {
                const std::string& response = found->second;
                for (std::size_t sent = 0; sent < response.size();) {
                    const ssize_t n = send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    sent += static_cast<std::size_t>(n);
                }
            }
            close(fd);
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::map<std::string, std::string> responses_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

FastPeer& peer() {
    static FastPeer instance;
    return instance;
}

std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool fetchOurs(const std::string& path, std::vector<std::uint8_t>& output, std::size_t size) {
    const auto length = lib::linux::http::getUrl(nullptr, bytesOf("127.0.0.1"), peer().port(), false,
                                                 bytesOf(path), {}, {}, output);
    return length && *length == size;
}

// Our client alone against the fast peer: wall time per fetch.
void BM_GetUrl(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string path = "/" + std::to_string(size);
    std::vector<std::uint8_t> output(size + 4096);
    for (auto _ : state) {
        if (!fetchOurs(path, output, size)) {
            state.SkipWithError("fetch failed");
            break;
        }
        benchmark::DoNotOptimize(output.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Ours against curl's own per-transfer times, like for like (bench_support::oursVersusCurl).
void BM_OursVersusCurl(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string path = "/" + std::to_string(size);
    const std::string url = "http://127.0.0.1:" + std::to_string(peer().port()) + path;
    std::vector<std::uint8_t> output(size + 4096);
    bench_support::oursVersusCurl(
        state, [&] { return fetchOurs(path, output, size); }, url, {});
}

} // namespace

BENCHMARK(BM_GetUrl)->Arg(4096)->Arg(262144)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OursVersusCurl)->Arg(4096)->Arg(262144)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
