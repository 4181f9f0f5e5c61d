// The monotonic counter, wall-clock seconds, sleeps and random bytes against the C
// library's own view of the same clocks.
#include <gtest/gtest.h>
#include <ctime>

#include <array>
#include <cstdint>

#include "lib/linux/performance.hpp"
#include "lib/linux/random.hpp"
#include "lib/linux/time.hpp"

namespace perf = lib::linux::performance;

namespace {
std::int64_t libcMonotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}
} // namespace

TEST(Clocks, CounterIsTheMonotonicClockInNanoseconds) {
    EXPECT_EQ(perf::readFrequency(), 1'000'000'000);
    const std::int64_t before = libcMonotonicNanoseconds();
    const std::int64_t counter = perf::readCounter();
    const std::int64_t after = libcMonotonicNanoseconds();
    EXPECT_LE(before, counter);
    EXPECT_LE(counter, after);
}

TEST(Clocks, UtcSecondsMatchTheRealTimeClock) {
    // The C library's time() reads a coarse clock that can lag the precise one across a
    // second's edge; clock_gettime reads the same clock as the code under test.
    const auto realtime = [] {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        return static_cast<std::int64_t>(now.tv_sec);
    };
    const std::int64_t before = realtime();
    const std::int64_t seconds = lib::linux::time::getUtcEpochSeconds();
    const std::int64_t after = realtime();
    EXPECT_LE(before, seconds);
    EXPECT_LE(seconds, after);
}

TEST(Clocks, SleepLastsAtLeastTheRequestedTime) {
    // Only a lower bound: how much longer the kernel lets it run is not ours to assert.
    for (std::uint32_t ms : {0u, 1u, 25u}) {
        const std::int64_t start = perf::readCounter();
        perf::sleepMilliseconds(ms);
        EXPECT_GE(perf::readCounter() - start, static_cast<std::int64_t>(ms) * 1'000'000) << ms;
    }
}

TEST(Random, FillsWholeBuffersOfEverySize) {
    std::array<std::uint8_t, 1> none{};
    EXPECT_TRUE(lib::linux::random::fill(std::span<std::uint8_t>(none.data(), 0)));

    // 4096 random bytes hold every byte value with overwhelming probability, and two
    // draws are never equal; a buffer left partly unfilled would show up as zeros.
    std::array<std::uint8_t, 4096> a{};
    std::array<std::uint8_t, 4096> b{};
    ASSERT_TRUE(lib::linux::random::fill(a));
    ASSERT_TRUE(lib::linux::random::fill(b));
    EXPECT_NE(a, b);
    std::array<int, 256> seen{};
    for (std::uint8_t byte : a) {
        seen[byte] = 1;
    }
    int distinct = 0;
    for (int s : seen) {
        distinct += s;
    }
    EXPECT_GT(distinct, 240);
    int zero_tail = 0;
    for (std::size_t i = a.size() - 64; i < a.size(); ++i) {
        zero_tail += a[i] == 0;
    }
    EXPECT_LT(zero_tail, 16);
}
