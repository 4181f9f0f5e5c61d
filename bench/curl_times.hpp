// curl as the reference client in the fetch benchmarks: its own per-transfer times.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace bench_support {

// curl fetching `url` `fetches` times in one process; each transfer's time_total in
// seconds, or nothing when curl failed.
inline std::vector<double> curlTimes(const std::string& url, int fetches, const std::vector<std::string>& extra) {
    char pattern[] = "/tmp/curl-times-XXXXXX";
    const int fd = mkstemp(pattern);
    std::vector<std::string> arguments = {"curl", "--http1.1", "--silent", "--fail", "--max-time", "60",
                                          "--write-out", "%{time_total}\\n"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    for (int i = 0; i < fetches; ++i) {
        arguments.insert(arguments.end(), {"--output", "/dev/null", url});
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, 1);
    pid_t pid = 0;
    std::vector<double> times;
    if (posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            FILE* in = std::fopen(pattern, "r");
            for (double t = 0; in != nullptr && std::fscanf(in, "%lf", &t) == 1;) times.push_back(t);
            if (in != nullptr) std::fclose(in);
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fd);
    std::remove(pattern);
    return times;
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Like for like, in one run: rounds of fetches, ours (the wall time of one call of
// `fetch_ours`, which says whether it fetched) then curl's own per-transfer time_total for
// `url` (one curl process a round, a new connection each), alternating. The counters are
// the medians in microseconds and ours over curl's.
template <class FetchOurs>
void oursVersusCurl(benchmark::State& state, FetchOurs fetch_ours, const std::string& url,
                    const std::vector<std::string>& curl_extra) {
    constexpr int rounds = 10;
    constexpr int per_round = 20;
    std::vector<double> ours;
    std::vector<double> theirs;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            for (int i = 0; i < per_round; ++i) {
                const auto start = std::chrono::steady_clock::now();
                const bool ok = fetch_ours();
                const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
                if (!ok) {
                    state.SkipWithError("fetch failed");
                    return;
                }
                ours.push_back(elapsed.count());
            }
            const std::vector<double> times = curlTimes(url, per_round, curl_extra);
            if (times.size() != per_round) {
                state.SkipWithError("curl failed");
                return;
            }
            theirs.insert(theirs.end(), times.begin(), times.end());
        }
    }
    const double ours_median = median(ours);
    const double curl_median = median(theirs);
    state.counters["ours_us"] = ours_median * 1e6;
    state.counters["curl_us"] = curl_median * 1e6;
    state.counters["ours_over_curl"] = curl_median > 0 ? ours_median / curl_median : 0;
}

} // namespace bench_support
