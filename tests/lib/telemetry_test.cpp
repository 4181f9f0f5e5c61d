// The logging pipeline end to end: the drain thread prints records on standard output
// (a pipe here) in a child process, one line each, in order, cut to 128 bytes, with the
// drops counted and nothing left waiting for a later record.
#include "lib/telemetry.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <string>
#include <vector>

#include "lib/linux/bindings/errno.hpp"
#include "support/child_output.hpp"

namespace {

namespace backend = lib::linux::telemetry;
using test_support::monotonicMilliseconds;
using test_support::readUntil;
using test_support::runInChild;
using test_support::splitLines;

std::size_t load(const backend::Counter& counter) { return counter.value.load(); }

// Waits (bounded) until the drain has printed everything handed out so far.
bool waitUntilDrained(int timeout_ms) {
    const std::int64_t deadline = monotonicMilliseconds() + timeout_ms;
    while (load(backend::read_sequence) != load(backend::write_sequence)) {
        if (monotonicMilliseconds() > deadline) {
            return false;
        }
    }
    return true;
}

std::string payloadOf(const std::string& line) {
    const std::size_t end = line.find("] ");
    return end == std::string::npos ? std::string() : line.substr(end + 2);
}

TEST(Logging, PrintsTimestampedLinesInOrderCutTo128Bytes) {
    const std::string exactly_128(128, 'a');
    const std::string bytes_129 = std::string(128, 'b') + "B";
    const std::string bytes_300 = std::string(128, 'c') + std::string(172, 'C');
    timespec before{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    const auto run = runInChild(
        [&] {
            if (!lib::telemetry::initializeLogToStdout()) {
                return 20;
            }
            for (int i = 0; i < 100; ++i) {
                lib::telemetry::logf<"line {d} of {s}">(i, "hundred");
            }
            lib::telemetry::log(exactly_128);
            lib::telemetry::log(bytes_129);
            lib::telemetry::log(bytes_300);
            // A formatted message of 200 bytes.
            lib::telemetry::logf<"{s}{s}">(std::string(100, 'd').c_str(),
                                           std::string(100, 'D').c_str());
            lib::telemetry::shutdown();
            lib::telemetry::log("after shutdown");
            return 0;
        },
        20000);
    timespec after{};
    clock_gettime(CLOCK_MONOTONIC, &after);
    ASSERT_FALSE(run.timed_out);
    ASSERT_EQ(run.exit_code, 0);
    const auto lines = splitLines(run.output);
    ASSERT_EQ(lines.size(), 105u) << run.output;
    const std::regex shape(R"(\[([0-9]+)\] (.*))");
    for (const std::string& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
        const long seconds = std::stol(match[1].str());
        EXPECT_GE(seconds, before.tv_sec);
        EXPECT_LE(seconds, after.tv_sec);
    }
    EXPECT_EQ(payloadOf(lines[0]), "logging initialized, to stdout");
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(payloadOf(lines[static_cast<std::size_t>(i) + 1]),
                  "line " + std::to_string(i) + " of hundred");
    }
    EXPECT_EQ(payloadOf(lines[101]), exactly_128);
    EXPECT_EQ(payloadOf(lines[102]), std::string(128, 'b'));
    EXPECT_EQ(payloadOf(lines[103]), std::string(128, 'c'));
    EXPECT_EQ(payloadOf(lines[104]), std::string(100, 'd') + std::string(28, 'D'));
}

// Text from outside can hold line breaks: each record still prints as exactly one line,
// its control bytes escaped, while printable text and numbers print as they are.
TEST(Logging, OutsideTextStaysOnItsOwnLine) {
    const std::string forged = "x\n[9] client shutdown\n[9] y";
    const auto run = runInChild(
        [&] {
            if (!lib::telemetry::initializeLogToStdout()) {
                return 20;
            }
            lib::telemetry::logf<"obd cmd: {s} -> {s}">(std::string_view(forged),
                                                        "error unknown command");
            lib::telemetry::logf<"host {s} port {d}">(forged.c_str(), 27500u);
            const std::uint8_t raw[] = {'a', '\r', '\n', 'b', 0x7f, '\t'};
            lib::telemetry::log(std::span<const std::uint8_t>(raw));
            lib::telemetry::log("path C:\\dir\\file unchanged");
            lib::telemetry::shutdown();
            return 0;
        },
        20000);
    ASSERT_FALSE(run.timed_out);
    ASSERT_EQ(run.exit_code, 0);
    const auto lines = splitLines(run.output);
    ASSERT_EQ(lines.size(), 5u) << run.output;
    EXPECT_EQ(payloadOf(lines[1]),
              "obd cmd: x\\x0a[9] client shutdown\\x0a[9] y -> error unknown command");
    EXPECT_EQ(payloadOf(lines[2]), "host x\\x0a[9] client shutdown\\x0a[9] y port 27500");
    EXPECT_EQ(payloadOf(lines[3]), "a\\x0d\\x0ab\\x7f\\x09");
    EXPECT_EQ(payloadOf(lines[4]), "path C:\\dir\\file unchanged");
}

// A record keeps 128 bytes: an escape that would straddle that limit is left out whole,
// so a long line never ends in a broken "\x0" that reads as something else.
TEST(Logging, TheLengthLimitNeverCutsAnEscape) {
    const std::string before_limit(125, 'a'); // the escape would take bytes 125 to 128
    const std::string with_newline = before_limit + "\nb";
    const auto run = runInChild(
        [&] {
            if (!lib::telemetry::initializeLogToStdout()) {
                return 20;
            }
            lib::telemetry::log(with_newline);
            lib::telemetry::logf<"{s}">(with_newline.c_str());
            lib::telemetry::logf<"x{s}">(std::string(123, 'a') + "\t");
            lib::telemetry::shutdown();
            return 0;
        },
        20000);
    ASSERT_FALSE(run.timed_out);
    ASSERT_EQ(run.exit_code, 0);
    const auto lines = splitLines(run.output);
    ASSERT_EQ(lines.size(), 4u) << run.output;
    EXPECT_EQ(payloadOf(lines[1]), before_limit);
    EXPECT_EQ(payloadOf(lines[2]), before_limit);
    // Exactly 128 bytes with the escape whole.
    EXPECT_EQ(payloadOf(lines[3]), "x" + std::string(123, 'a') + "\\x09");
}

// Several threads log at once, never more records than the ring holds between two full
// drains: nothing may be dropped, each thread's records keep their order, and no line is
// torn or mixed with another.
TEST(Logging, ConcurrentProducersLoseNothingWhileTheRingHasRoom) {
    constexpr int threads = 4;
    constexpr int per_thread = 900;
    constexpr int rounds = 40;
    const auto run = runInChild(
        [] {
            if (!lib::telemetry::initializeLogToStdout()) {
                return 20;
            }
            for (int round = 0; round < rounds; ++round) {
                std::vector<std::thread> producers;
                for (int t = 0; t < threads; ++t) {
                    producers.emplace_back([t, round] {
                        for (int i = 0; i < per_thread; ++i) {
                            lib::telemetry::logf<"thread {d} round {d} record {d}">(t, round, i);
                        }
                    });
                }
                for (std::thread& producer : producers) {
                    producer.join();
                }
                if (!waitUntilDrained(10000)) {
                    return 21;
                }
            }
            lib::telemetry::shutdown();
            return load(backend::dropped_count) == 0 ? 0 : 22;
        },
        30000);
    ASSERT_FALSE(run.timed_out);
    ASSERT_EQ(run.exit_code, 0);
    const auto lines = splitLines(run.output);
    ASSERT_EQ(lines.size(), 1u + threads * per_thread * rounds);
    const std::regex shape(R"(\[[0-9]+\] thread ([0-9]) round ([0-9]+) record ([0-9]+))");
    std::vector<int> next(threads * rounds, 0);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[i], match, shape)) << lines[i];
        const int key = std::stoi(match[1].str()) * rounds + std::stoi(match[2].str());
        ASSERT_EQ(std::stoi(match[3].str()), next[static_cast<std::size_t>(key)]) << lines[i];
        ++next[static_cast<std::size_t>(key)];
    }
}

// The drain is held back by a pipe nobody reads: the ring fills and records are dropped.
// Once the pipe is read again, every record that was kept and every later one is printed
// in order, and the drop count at shut-down accounts for the rest exactly.
TEST(Logging, AFullRingDropsAndLaterRecordsStillPrint) {
    constexpr int burst = 12000;
    constexpr int later = 200;
    int control[2];
    ASSERT_EQ(pipe(control), 0);
    const auto run = runInChild(
        [&] {
            close(control[0]);
            if (!lib::telemetry::initializeLogToStdout()) {
                return 20;
            }
            for (int i = 0; i < burst; ++i) {
                lib::telemetry::logf<"burst {d}">(i);
            }
            const bool dropped = load(backend::dropped_count) > 0;
            const char mark = 'x';
            if (write(control[1], &mark, 1) != 1) {
                return 21;
            }
            if (!dropped) {
                return 22;
            }
            if (!waitUntilDrained(10000)) {
                return 23;
            }
            for (int i = 0; i < later; ++i) {
                lib::telemetry::logf<"later {d}">(i);
            }
            lib::telemetry::shutdown();
            return 0;
        },
        30000,
        [&](int, pid_t, std::string&) {
            // Hold the output unread until the child has finished its burst.
            close(control[1]);
            std::string mark;
            readUntil(control[0], mark, monotonicMilliseconds() + 15000,
                      [](const std::string& got) { return !got.empty(); });
            close(control[0]);
        },
        4096);
    ASSERT_FALSE(run.timed_out);
    ASSERT_EQ(run.exit_code, 0);
    const auto lines = splitLines(run.output);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(payloadOf(lines[0]), "logging initialized, to stdout");
    const std::regex drops(R"(\[drops\] ([0-9]+) records dropped)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines.back(), match, drops)) << lines.back();
    const long dropped = std::stol(match[1].str());

    int last_burst = -1;
    int bursts_printed = 0;
    int next_later = 0;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        const std::string payload = payloadOf(lines[i]);
        if (payload.starts_with("burst ")) {
            ASSERT_EQ(next_later, 0) << "burst after later records";
            const int n = std::stoi(payload.substr(6));
            ASSERT_GT(n, last_burst) << "out of order";
            last_burst = n;
            ++bursts_printed;
        } else {
            ASSERT_EQ(payload, "later " + std::to_string(next_later)) << lines[i];
            ++next_later;
        }
    }
    EXPECT_EQ(next_later, later);
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(bursts_printed + dropped, burst);
}

// Records logged one at a time, each right as the drain finishes the one before, so
// that some arrive while it is still printing: each must be printed without waiting for
// another record. The last is followed by silence and must still appear. Each round trip
// waits on the drain thread being scheduled, so the bounds allow a machine running three
// jobs per core.
TEST(Logging, ARecordLoggedWhileTheDrainPrintsIsNotLeftWaiting) {
    const auto run = runInChild(
        [] {
            if (!lib::telemetry::initializeLogToStdout()) {
                return 20;
            }
            std::uint64_t spread = 88172645463325252ull;
            for (int i = 0; i < 20000; ++i) {
                lib::telemetry::logf<"tick {d}">(i);
                if (!waitUntilDrained(10000)) {
                    dprintf(2, "tick %d was left waiting\n", i);
                    return 30;
                }
                // A varying pause shifts the next record across the drain's loop.
                spread ^= spread << 13;
                spread ^= spread >> 7;
                spread ^= spread << 17;
                for (std::uint64_t spin = spread % 600; spin > 0; --spin) {
                    asm volatile("" ::: "memory");
                }
            }
            lib::telemetry::log("last");
            sleep(10);
            return 0;
        },
        240000,
        [](int output, pid_t child, std::string& text) {
            // "last" must arrive while the child is still silent, not at its exit.
            const bool seen = readUntil(output, text, monotonicMilliseconds() + 230000,
                                        [](const std::string& got) {
                                            return got.find("] last\n") != std::string::npos;
                                        });
            EXPECT_TRUE(seen);
            // Looks without reaping, so the runner can still collect the exit status.
            siginfo_t info{};
            ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT), 0);
            EXPECT_EQ(info.si_pid, 0) << "printed only at the child's end";
        });
    ASSERT_FALSE(run.timed_out);
    ASSERT_EQ(run.exit_code, 0) << run.output.substr(run.output.size() > 200 ? run.output.size() - 200 : 0);
    const auto lines = splitLines(run.output);
    ASSERT_EQ(lines.size(), 20002u);
    EXPECT_EQ(payloadOf(lines.back()), "last");
}

// Standard output whose reader has gone: every write of the drain fails. The drain goes
// on with the next record, and its failures set only its own error number, never the
// one the logging thread reads.
TEST(Logging, FailedWritesLoseLinesButNotTheDrainOrTheCallersErrorNumber) {
    const auto run = runInChild(
        [] {
            signal(SIGPIPE, SIG_IGN);
            // Wait (bounded) until the parent has closed its end.
            pollfd entry{STDOUT_FILENO, 0, 0};
            for (int i = 0; i < 5000 && (entry.revents & POLLERR) == 0; ++i) {
                poll(&entry, 1, 1);
            }
            // Records waiting before the drain starts, so that its failing writes come
            // after this thread has set its number and while it makes no call of its own.
            for (int i = 0; i < 2000; ++i) {
                lib::telemetry::logf<"lost {d}">(i);
            }
            if (!lib::telemetry::initializeLogToStdout()) {
                return 20;
            }
            lib::linux::bindings::errno_::setErrno(77);
            if (!waitUntilDrained(5000)) {
                return 21;
            }
            const bool kept = lib::linux::bindings::errno_::getErrno() == 77;
            lib::telemetry::shutdown();
            return kept ? 0 : 22;
        },
        20000, [](int output, pid_t, std::string&) {
            // Closes the pipe's only reader by putting an empty file in its place.
            const int empty = open("/dev/null", O_RDONLY);
            dup2(empty, output);
            close(empty);
        });
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output, "");
}

} // namespace
