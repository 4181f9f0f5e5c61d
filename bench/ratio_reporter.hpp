// Prints the usual benchmark table, then ours/OpenSSL as a speed ratio for every pair of
// benchmarks named NAME/ours and NAME/openssl (medians when run with --benchmark_repetitions).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench_support {

// Prints the usual table, then ours/OpenSSL as a speed ratio (OpenSSL's time over ours).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) {
                continue;
            }
            // NAME/ours/ARGS pairs with NAME/openssl/ARGS.
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty()) {
                name += "|" + run.run_name.args;
            }
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                medians_[name] = run.GetAdjustedRealTime();
            } else if (run.run_type == Run::RT_Iteration) {
                times_[name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        // With --benchmark_repetitions the medians stand for each benchmark.
        for (const auto& [name, median] : medians_) {
            times_[name] = median;
        }
        for (const auto& [name, ours] : times_) {
            const auto slash = name.rfind("/ours");
            if (slash == std::string::npos) {
                continue;
            }
            const std::string rest = name.substr(slash + 5);
            const auto openssl = times_.find(name.substr(0, slash) + "/openssl" + rest);
            if (openssl != times_.end() && ours > 0) {
                const std::string label = name.substr(0, slash) + (rest.empty() ? "" : "/" + rest.substr(1));
                std::printf("ratio %-30s ours/openssl = %.3f\n", label.c_str(), openssl->second / ours);
            }
        }
    }

private:
    std::map<std::string, double> times_;
    std::map<std::string, double> medians_;
};

} // namespace bench_support

#define GAME_BENCH_MAIN_WITH_RATIOS                      \
    int main(int argc, char** argv) {                    \
        benchmark::Initialize(&argc, argv);              \
        bench_support::RatioReporter reporter;           \
        benchmark::RunSpecifiedBenchmarks(&reporter);    \
        benchmark::Shutdown();                           \
        return 0;                                        \
    }
