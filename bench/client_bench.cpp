// The whole client against vkcube, on the same Xvfb and lavapipe at 1280x720 in one run
// (validation off for both): time from process start to the first presented frame, time per
// frame over 1000 frames of the demo world, and peak resident memory; and the processor time
// the client takes while it has nothing to draw.
//
// The client's first frame is seen from outside through the debug port: a command sent at
// once is answered in the second frame's debug-port step, right after the first frame was
// presented. vkcube has no such port; its figure is the whole run of `vkcube --c 1`, which
// also includes its tear-down, so the comparison is in vkcube's favour by that much.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/background_process.hpp"
#include "support/content_server.hpp"
#include "support/exec_child.hpp"
#include "support/tls_peers.hpp"
#include "support/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test_support::BackgroundProcess;

const std::string source_dir = GAME_SOURCE_DIR;
const std::string binary_dir = GAME_BENCH_BINARY_DIR;
const std::string python = "/usr/bin/python3";
constexpr int frames_measured = 1000;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// VmHWM of a live process, KiB; 0 once it is gone.
long peakRssKib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

// The demo world with its two servers, shared by every benchmark of the run.
struct Demo {
    Demo() : directory(test_support::randomHex(6)) {
        directory = "/tmp/client-bench-" + directory;
        fs::create_directories(directory);
        const test_support::ChildRun world = test_support::execChild(
            python, {python, source_dir + "/tools/demo/demo_world.py", directory + "/world"});
        key = world.output.substr(world.output.find('=') + 1, 64);
        content = std::make_unique<test_support::ContentServer>(
            source_dir, std::vector<std::string>{"--root", directory + "/world"});
        game = startGame("game", {}, &game_port);
    }

    // A game server for the world; `port` stays 0 when it does not start.
    std::unique_ptr<BackgroundProcess> startGame(const std::string& name,
                                                 const std::vector<std::string>& extra,
                                                 std::uint16_t* port) {
        std::vector<std::string> argv = {python, source_dir + "/tools/peers/game_server.py", "--world",
                                         directory + "/world", "--content-url",
                                         content->url(""), "--lifetime", "900"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto server = std::make_unique<BackgroundProcess>(
            argv, std::vector<std::string>{}, directory + "/" + name + ".out",
            directory + "/" + name + ".err");
        if (server->waitForOutput("listening tcp=", 15000)) {
            std::smatch match;
            const std::string out = server->output();
            std::regex_search(out, match, std::regex("listening tcp=(\\d+)"));
            *port = static_cast<std::uint16_t>(std::stoi(match[1]));
        }
        return server;
    }
    ~Demo() {
        game->stop();
        content.reset();
        fs::remove_all(directory);
    }
    std::string directory;
    std::string key;
    std::unique_ptr<test_support::ContentServer> content;
    std::unique_ptr<BackgroundProcess> game;
    std::uint16_t game_port = 0;
};

Demo& demo() {
    static Demo instance;
    return instance;
}

// One client in a fresh directory (cold chunk cache) with a debug-port connection.
class Client {
public:
    explicit Client(std::uint16_t game_port = demo().game_port)
        : directory_(demo().directory + "/client-" + test_support::randomHex(4)),
          port_(test_support::freeLoopbackPort()) {
        fs::create_directories(directory_);
        for (const char* file : {"linux_client", "mesh_vertex.spv", "mesh_pixel.spv"}) {
            fs::copy_file(binary_dir + "/" + file, directory_ + "/" + file);
        }
        start_ = Clock::now();
        process_ = std::make_unique<BackgroundProcess>(
            std::vector<std::string>{directory_ + "/linux_client",
                                     "--server-url=127.0.0.1:" + std::to_string(game_port),
                                     "--obd-port=" + std::to_string(port_)},
            std::vector<std::string>{"CLIENT_INDEX_PUBLIC_KEY=" + demo().key},
            directory_ + "/stdout", directory_ + "/stderr", directory_);
    }
    ~Client() {
        if (fd_ >= 0) {
            close(fd_);
        }
        process_->stop();
        fs::remove_all(directory_);
    }

    // Seconds from the start to the first reply of the debug port; negative on failure.
    double firstFrameSeconds() {
        const Clock::time_point deadline = start_ + std::chrono::seconds(60);
        while (Clock::now() < deadline) {
            fd_ = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port_);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                if (frameNumber() >= 0) {
                    return seconds(Clock::now() - start_);
                }
                return -1.0;
            }
            close(fd_);
            fd_ = -1;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        return -1.0;
    }

    // The frame counter the debug port reports; -1 when it does not answer.
    long frameNumber() {
        const std::string ask = "query renderer state\n";
        send(fd_, ask.data(), ask.size(), MSG_NOSIGNAL);
        std::string reply;
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
        while (reply.find('\n') == std::string::npos && Clock::now() < deadline) {
            pollfd entry{fd_, POLLIN, 0};
            if (poll(&entry, 1, 1000) == 1) {
                char chunk[512];
                const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
                if (got <= 0) {
                    return -1;
                }
                reply.append(chunk, static_cast<std::size_t>(got));
            }
        }
        std::smatch match;
        if (!std::regex_search(reply, match, std::regex("frame=(\\d+)"))) {
            return -1;
        }
        return std::stol(match[1]);
    }

    pid_t pid() const { return process_->pid(); }
    std::string output() const { return process_->output(); }

private:
    std::string directory_;
    std::uint16_t port_;
    int fd_ = -1;
    Clock::time_point start_;
    std::unique_ptr<BackgroundProcess> process_;
};

// User plus system time of a live process and all its threads, in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command name, which is in parentheses and may hold spaces.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::vector<std::string> values{std::istream_iterator<std::string>(fields), {}};
    if (values.size() < 13) {
        return -1.0;
    }
    // utime and stime are fields 14 and 15, the 12th and 13th after the name.
    return static_cast<double>(std::stoll(values[11]) + std::stoll(values[12])) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

// vkcube run to its end; its wall time in seconds (negative on failure) and VmHWM.
double runVkcube(int frames, long* peak_kib = nullptr) {
    const std::string dir = demo().directory;
    const Clock::time_point start = Clock::now();
    BackgroundProcess cube({"/usr/bin/vkcube", "--c", std::to_string(frames), "--width", "1280",
                            "--height", "720"},
                           {}, dir + "/vkcube.out", dir + "/vkcube.err");
    long peak = 0;
    std::optional<int> status;
    while (!(status = cube.waitExit(5))) {
        peak = std::max(peak, peakRssKib(cube.pid()));
        if (Clock::now() - start > std::chrono::seconds(300)) {
            return -1.0;
        }
    }
    if (peak_kib != nullptr) {
        *peak_kib = peak;
    }
    return *status == 0 ? seconds(Clock::now() - start) : -1.0;
}

void BM_ClientFirstFrame(benchmark::State& state) {
    if (demo().game_port == 0) {
        state.SkipWithError("demo servers did not start");
        return;
    }
    for (auto _ : state) {
        Client client;
        const double elapsed = client.firstFrameSeconds();
        if (elapsed < 0) {
            state.SkipWithError("the client did not answer");
            return;
        }
        state.SetIterationTime(elapsed);
    }
}
BENCHMARK(BM_ClientFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_VkcubeFirstFrame(benchmark::State& state) {
    for (auto _ : state) {
        const double elapsed = runVkcube(1);
        if (elapsed < 0) {
            state.SkipWithError("vkcube failed");
            return;
        }
        state.SetIterationTime(elapsed);
    }
}
BENCHMARK(BM_VkcubeFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Time per frame over 1000 frames of the demo world (entities moving), and the peak
// resident set at the end of the run.
void BM_ClientFrame(benchmark::State& state) {
    if (demo().game_port == 0) {
        state.SkipWithError("demo servers did not start");
        return;
    }
    long peak = 0;
    for (auto _ : state) {
        Client client;
        if (client.firstFrameSeconds() < 0) {
            state.SkipWithError("the client did not answer");
            return;
        }
        const long first = client.frameNumber();
        const Clock::time_point start = Clock::now();
        long frame = first;
        while (frame >= 0 && frame < first + frames_measured) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            frame = client.frameNumber();
        }
        if (frame < 0) {
            state.SkipWithError("the client stopped answering");
            return;
        }
        // Each reply comes within a frame of its request, so the count is exact to one.
        state.SetIterationTime(seconds(Clock::now() - start) / static_cast<double>(frame - first));
        peak = std::max(peak, peakRssKib(client.pid()));
    }
    state.counters["peak_rss_kib"] = static_cast<double>(peak);
}
BENCHMARK(BM_ClientFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// The client with nothing to draw (the game server has unloaded every chunk): the share of
// one core its process takes, over 5 s of wall time.
void BM_ClientIdleCpu(benchmark::State& state) {
    std::uint16_t port = 0;
    const std::unique_ptr<BackgroundProcess> game =
        demo().startGame("idle-game", {"--unload-everything-after", "0.5"}, &port);
    if (port == 0) {
        state.SkipWithError("the game server did not start");
        return;
    }
    double share = 0.0;
    for (auto _ : state) {
        Client client(port);
        if (client.firstFrameSeconds() < 0) {
            state.SkipWithError("the client did not answer");
            return;
        }
        const auto unloaded = [&] {
            const std::string out = client.output();
            std::size_t count = 0;
            for (std::size_t at = out.find("chunk unloaded ("); at != std::string::npos;
                 at = out.find("chunk unloaded (", at + 1)) {
                ++count;
            }
            return count == 9;
        };
        const Clock::time_point limit = Clock::now() + std::chrono::seconds(30);
        while (!unloaded() && Clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!unloaded()) {
            state.SkipWithError("the world was not unloaded");
            return;
        }
        const double cpu_before = cpuSeconds(client.pid());
        const Clock::time_point start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const double wall = seconds(Clock::now() - start);
        const double cpu = cpuSeconds(client.pid()) - cpu_before;
        state.SetIterationTime(wall);
        share = cpu / wall;
    }
    state.counters["cpu_percent_of_a_core"] = share * 100.0;
    game->stop();
}
BENCHMARK(BM_ClientIdleCpu)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// vkcube's time per frame: a long run less a short one, so start-up and tear-down cancel.
void BM_VkcubeFrame(benchmark::State& state) {
    constexpr int short_run = 60;
    long peak = 0;
    for (auto _ : state) {
        const double a = runVkcube(short_run);
        const double b = runVkcube(short_run + frames_measured, &peak);
        if (a < 0 || b < 0) {
            state.SkipWithError("vkcube failed");
            return;
        }
        state.SetIterationTime((b - a) / frames_measured);
    }
    state.counters["peak_rss_kib"] = static_cast<double>(peak);
}
BENCHMARK(BM_VkcubeFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

int main(int argc, char** argv) {
    test_support::runUnderXvfb(argc, argv, false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
