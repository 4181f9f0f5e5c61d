// Bump allocation, mark and rewind, alignment and carving of the memory pool.
#include "lib/memory/arena.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "lib/linux/bindings/syscall.hpp"
#include "lib/math/matrix4.hpp"
#include "lib/memory/carve.hpp"
#include "lib/memory/layout.hpp"
#include "support/log_ring.hpp"

namespace {

using namespace lib::memory;
using lib::Error;

enum class Kind { byte, u32, u64, matrix };

struct Step {
    Kind kind;
    std::size_t count;
    // Where the elements start, or none for ArenaFull.
    std::optional<std::size_t> start;
    std::size_t offset_after;
};

struct SequenceCase {
    const char* name;
    std::size_t buffer_size;
    std::vector<Step> steps;
};

// Runs one allocation and returns (start offset, element count) or the error.
[[nodiscard]] lib::Result<std::pair<std::size_t, std::size_t>> allocateKind(arena::Arena& a, Kind kind,
                                                               std::size_t count) {
    auto located = [&](auto result) -> lib::Result<std::pair<std::size_t, std::size_t>> {
        if (!result) {
            return std::unexpected(result.error());
        }
        const auto* base = a.buffer.data();
        return std::pair{static_cast<std::size_t>(
                             reinterpret_cast<const std::uint8_t*>(result->data()) - base),
                         result->size()};
    };
    switch (kind) {
    case Kind::byte:
        return located(arena::allocate<std::uint8_t>(a, count));
    case Kind::u32:
        return located(arena::allocate<std::uint32_t>(a, count));
    case Kind::u64:
        return located(arena::allocate<std::uint64_t>(a, count));
    case Kind::matrix:
        return located(arena::allocate<lib::math::matrix4::Matrix4>(a, count));
    }
    return std::unexpected(Error::OutOfMemory);
}

TEST(Arena, AllocationSequences) {
    const SequenceCase cases[] = {
        {"exact fit, then one byte more fails",
         64,
         {{Kind::byte, 64, 0, 64}, {Kind::byte, 1, std::nullopt, 64}, {Kind::byte, 0, 64, 64}}},
        {"a byte then a u32 leaves a gap of three",
         64,
         {{Kind::byte, 1, 0, 1}, {Kind::u32, 1, 4, 8}}},
        {"zero elements still align",
         64,
         {{Kind::byte, 1, 0, 1}, {Kind::u64, 0, 8, 8}, {Kind::u32, 0, 8, 8}}},
        {"alignment pushes the end past the buffer",
         12,
         {{Kind::byte, 1, 0, 1}, {Kind::u64, 1, std::nullopt, 1}, {Kind::u32, 2, 4, 12}}},
        {"a failed allocation leaves room for a smaller one",
         100,
         {{Kind::matrix, 1, 0, 64}, {Kind::matrix, 1, std::nullopt, 64}, {Kind::u32, 9, 64, 100}}},
        {"empty backing", 0, {{Kind::byte, 0, 0, 0}, {Kind::byte, 1, std::nullopt, 0}}},
        {"a count whose bytes exceed the buffer",
         4096,
         {{Kind::u64, 513, std::nullopt, 0}, {Kind::u64, 512, 0, 4096}}},
    };
    for (const SequenceCase& c : cases) {
        alignas(64) static std::uint8_t storage[4096];
        arena::Arena a = arena::initialize(std::span<std::uint8_t>(storage, c.buffer_size));
        EXPECT_EQ(a.offset, 0u);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            const std::size_t log_position = test_support::logPosition();
            const auto result = allocateKind(a, step.kind, step.count);
            const std::vector<std::string> logged = test_support::messagesSince(log_position);
            if (step.start) {
                EXPECT_TRUE(logged.empty()) << c.name << " step " << i;
                ASSERT_TRUE(result) << c.name << " step " << i;
                EXPECT_EQ(result->first, *step.start) << c.name << " step " << i;
                EXPECT_EQ(result->second, step.count) << c.name << " step " << i;
            } else {
                ASSERT_FALSE(result) << c.name << " step " << i;
                EXPECT_EQ(result.error(), Error::ArenaFull) << c.name << " step " << i;
                EXPECT_EQ(logged, std::vector<std::string>{"arena full"}) << c.name << " step " << i;
            }
            EXPECT_EQ(a.offset, step.offset_after) << c.name << " step " << i;
            EXPECT_EQ(arena::mark(a), step.offset_after) << c.name << " step " << i;
        }
    }
}

TEST(Arena, RewindGivesTheSameMemoryBackUncleared) {
    alignas(64) static std::uint8_t storage[1024];
    arena::Arena a = arena::initialize(storage);
    ASSERT_TRUE(arena::allocate<std::uint8_t>(a, 3));
    const std::size_t point = arena::mark(a);
    EXPECT_EQ(point, 3u);
    auto first = arena::allocate<std::uint32_t>(a, 4);
    ASSERT_TRUE(first);
    for (std::uint32_t i = 0; i < 4; ++i) {
        (*first)[i] = 0xA5A50000u + i;
    }
    ASSERT_TRUE(arena::allocate<std::uint64_t>(a, 10));
    arena::rewind(a, point);
    EXPECT_EQ(arena::mark(a), point);
    auto again = arena::allocate<std::uint32_t>(a, 4);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->data(), first->data());
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ((*again)[i], 0xA5A50000u + i);
    }
    // Back to the very start.
    arena::rewind(a, 0);
    EXPECT_EQ(arena::allocate<std::uint8_t>(a, 1)->data(), storage);
}

TEST(Arena, BytesAsTypedSliceViewsTheSameBytes) {
    alignas(8) std::uint8_t bytes[17] = {};
    const auto words = arena::bytesAsTypedSlice<std::uint32_t>(std::span(bytes, 16), 4);
    EXPECT_EQ(static_cast<void*>(words.data()), static_cast<void*>(bytes));
    EXPECT_EQ(words.size(), 4u);
    words[1] = 0x04030201u;
    EXPECT_EQ(bytes[4], 1);
    EXPECT_EQ(bytes[7], 4);
    EXPECT_TRUE(arena::bytesAsTypedSlice<std::uint64_t>(std::span(bytes, 17), 0).empty());
}

TEST(Layout, RoundUpToAlignment) {
    const std::size_t cases[][3] = {
        {0, 64, 0}, {1, 64, 64}, {63, 64, 64}, {64, 64, 64}, {65, 64, 128},
        {5, 1, 5},  {5, 4, 8},   {8, 8, 8},    {262143, 64, 262144},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(layout::roundUpToAlignment(c[0], c[1]), c[2]) << c[0] << " " << c[1];
    }
}

TEST(Layout, CarveAlignedSlice) {
    alignas(64) static std::uint8_t storage[256];
    std::size_t offset = 1;
    auto slice = layout::carveAlignedSlice(storage, offset, 100);
    ASSERT_TRUE(slice);
    EXPECT_EQ(slice->data(), storage + 64);
    EXPECT_EQ(slice->size(), 100u);
    EXPECT_EQ(offset, 164u);
    // A failure still stores the rounded offset.
    slice = layout::carveAlignedSlice(storage, offset, 100);
    ASSERT_FALSE(slice);
    EXPECT_EQ(slice.error(), Error::ArenaFull);
    EXPECT_EQ(offset, 192u);
    slice = layout::carveAlignedSlice(storage, offset, 64);
    ASSERT_TRUE(slice);
    EXPECT_EQ(slice->data(), storage + 192);
    EXPECT_EQ(offset, 256u);
}

struct PoolLayout {
    std::span<std::uint8_t> persistent;
    std::span<std::uint8_t> scratch;
    static constexpr std::array fields{&PoolLayout::persistent, &PoolLayout::scratch};
};

struct ThreeLayout {
    std::span<std::uint8_t> a;
    std::span<std::uint8_t> b;
    std::span<std::uint8_t> c;
    static constexpr std::array fields{&ThreeLayout::a, &ThreeLayout::b, &ThreeLayout::c};
};

constexpr std::size_t pool_size = 4194304;
constexpr std::array<std::size_t, 2> pool_sizes{262144, carve::remaining};

TEST(Carve, TheProcessPool) {
    const auto mapping = lib::linux::bindings::syscall::mapAnonymous(pool_size);
    ASSERT_TRUE(mapping);
    const std::span<std::uint8_t> pool(static_cast<std::uint8_t*>(*mapping), pool_size);
    const auto carved = carve::slices<PoolLayout>(pool, pool_sizes);
    ASSERT_TRUE(carved);
    EXPECT_EQ(carved->persistent.data(), pool.data());
    EXPECT_EQ(carved->persistent.size(), 262144u);
    EXPECT_EQ(carved->scratch.data(), pool.data() + 262144);
    EXPECT_EQ(carved->scratch.size(), 3932160u);

    // Arenas over the two slices allocate independently.
    arena::Arena persistent = arena::initialize(carved->persistent);
    arena::Arena scratch = arena::initialize(carved->scratch);
    EXPECT_TRUE(arena::allocate<std::uint8_t>(persistent, 262144));
    EXPECT_FALSE(arena::allocate<std::uint8_t>(persistent, 1));
    EXPECT_EQ(arena::allocate<std::uint8_t>(scratch, 3932160)->data(), pool.data() + 262144);
    EXPECT_TRUE(lib::linux::bindings::syscall::unmap(*mapping, pool_size));
}

TEST(Carve, BackingSizes) {
    alignas(64) static std::uint8_t storage[262144 + 256];
    struct Case {
        std::size_t backing;
        bool fits;
        std::size_t scratch;
    };
    const Case cases[] = {
        {262143, false, 0}, {262144, true, 0}, {262145, true, 1}, {262144 + 256, true, 256},
    };
    for (const Case& c : cases) {
        const std::size_t log_position = test_support::logPosition();
        const auto carved =
            carve::slices<PoolLayout>(std::span<std::uint8_t>(storage, c.backing), pool_sizes);
        ASSERT_EQ(carved.has_value(), c.fits) << c.backing;
        if (c.fits) {
            EXPECT_EQ(carved->scratch.data(), storage + 262144) << c.backing;
            EXPECT_EQ(carved->scratch.size(), c.scratch) << c.backing;
        } else {
            EXPECT_EQ(carved.error(), Error::ArenaFull);
        }
        // Carving never logs, failed or not.
        EXPECT_TRUE(test_support::messagesSince(log_position).empty()) << c.backing;
    }
}

// A remaining field after a field whose size is not a multiple of 64 takes what is
// left after its own aligned start.
TEST(Carve, RemainingAfterAnOddSizedField) {
    alignas(64) static std::uint8_t storage[1000];
    const auto two = carve::slices<PoolLayout>(
        std::span<std::uint8_t>(storage, 1000), std::array<std::size_t, 2>{100, carve::remaining});
    ASSERT_TRUE(two);
    EXPECT_EQ(two->persistent.size(), 100u);
    EXPECT_EQ(two->scratch.data(), storage + 128);
    EXPECT_EQ(two->scratch.size(), 872u);

    const auto three = carve::slices<ThreeLayout>(
        std::span<std::uint8_t>(storage, 1000),
        std::array<std::size_t, 3>{100, 10, carve::remaining});
    ASSERT_TRUE(three);
    EXPECT_EQ(three->a.data(), storage);
    EXPECT_EQ(three->b.data(), storage + 128);
    EXPECT_EQ(three->b.size(), 10u);
    EXPECT_EQ(three->c.data(), storage + 192);
    EXPECT_EQ(three->c.size(), 808u);

    // When the aligned start lies beyond the backing there is nothing left to take.
    const auto beyond = carve::slices<PoolLayout>(
        std::span<std::uint8_t>(storage, 100), std::array<std::size_t, 2>{99, carve::remaining});
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error(), Error::ArenaFull);
    // A fixed field that does not fit fails; the carve stops there.
    const auto second_too_big = carve::slices<ThreeLayout>(
        std::span<std::uint8_t>(storage, 1000), std::array<std::size_t, 3>{64, 937, 0});
    ASSERT_FALSE(second_too_big);
}

// Broken invariants stop the process.
TEST(ArenaDeathTest, ProgrammingErrorsStop) {
    alignas(64) static std::uint8_t storage[256];
    EXPECT_DEATH(arena::initialize(std::span<std::uint8_t>(storage + 4, 8)), "");
    EXPECT_DEATH(
        {
            arena::Arena a = arena::initialize(std::span<std::uint8_t>(storage, 64));
            (void)arena::allocate<std::uint32_t>(a, std::numeric_limits<std::size_t>::max() / 2);
        },
        "");
    EXPECT_DEATH(
        {
            arena::Arena a = arena::initialize(std::span<std::uint8_t>(storage, 64));
            a.offset = 65;
            (void)arena::allocate<std::uint8_t>(a, 1);
        },
        "");
    EXPECT_DEATH((void)arena::bytesAsTypedSlice<std::uint32_t>(std::span(storage, 15), 4), "");
    EXPECT_DEATH((void)arena::bytesAsTypedSlice<std::uint32_t>(std::span(storage + 2, 16), 1),
                 "");
    EXPECT_DEATH((void)layout::roundUpToAlignment(5, 0), "");
    EXPECT_DEATH((void)layout::roundUpToAlignment(std::numeric_limits<std::size_t>::max(), 64),
                 "");
    EXPECT_DEATH(
        {
            std::size_t offset = 0;
            (void)layout::carveAlignedSlice(std::span(storage + 8, 64), offset, 8);
        },
        "");
    // An empty slice from a misaligned backing carries no address to check.
    std::size_t offset = 0;
    EXPECT_TRUE(layout::carveAlignedSlice(std::span(storage + 8, 64), offset, 0));
}

} // namespace
