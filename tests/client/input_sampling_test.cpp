// The 60 Hz input sampler, the action mask, the debug port's key names and the frame
// helpers of the update that need no context.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "client/runtime_input.hpp"
#include "client/key.hpp"
#include "client/sampler.hpp"
#include "client/runtime_update.hpp"
#include "lib/math/quaternion.hpp"
#include "lib/string.hpp"

namespace {

namespace sampler = client::sampler;
using client::runtime::Input;

// Checks the input sampler that turns held key masks into flushed payloads, the mapping from
// runtime input flags to an action mask, the debug port's key-name table, and two frame helpers.
// The sampler tests call initialize, then accumulateHardware and maybeFlush in that order with a
// counter advanced by hand. That way flush timing, tick numbering and the four-entry newest-first
// history are checked without a real clock. ticks pulls the four history tick ids out of a payload
// so that a whole history compares as one array.
std::array<std::uint32_t, 4> ticks(const common::network::protocol::input::ClientPayload& p) {
    return {p.history[0].tick_id, p.history[1].tick_id, p.history[2].tick_id, p.history[3].tick_id};
}

TEST(InputSampling, FlushesEveryOtherTenMillisecondFrameAndNeverCatchesUp) {
    // The first argument 1000000 yields an interval of 16666, which is 1000000 / 60 with the
    // fraction dropped.
    sampler::InputSampler s = sampler::initialize(1000000, 0, 7);
    ASSERT_EQ(s.flush_interval_ticks, 16666);
    std::vector<int> flushed_frames;
    std::int64_t counter = 0;
    for (int frame = 1; frame <= 6; ++frame) {
        counter += 10000;
        sampler::accumulateHardware(s, 0, counter);
        // Frames are 10000 apart. Frame 1 at 10000 is short of 16666, and frame 2 at 20000
        // flushes. The next flush then needs 36666, which frame 3 at 30000 misses and frame 4 at
        // 40000 reaches, so every other frame flushes.
        if (sampler::maybeFlush(s, counter, lib::math::quaternion::identity())) {
            flushed_frames.push_back(frame);
        }
    }
    EXPECT_EQ(flushed_frames, (std::vector<int>{2, 4, 6}));
    // A 100 ms stall gives one flush, not six.
    counter += 100000;
    // The stall puts the counter at 160000, which is 120000 past the last flush. One flush
    // happens, and the mark moves to 160000 itself rather than stepping up by 16666, so the frame
    // 10000 later is too early again.
    EXPECT_TRUE(sampler::maybeFlush(s, counter, lib::math::quaternion::identity()));
    counter += 10000;
    EXPECT_FALSE(sampler::maybeFlush(s, counter, lib::math::quaternion::identity()));
    EXPECT_EQ(s.last_flush_counter, counter - 10000);
}

TEST(InputSampling, HistoryIsNewestFirstFromTheWelcomeTick) {
    // With 60 as the first argument, every call whose counter is one higher flushes. Tick ids
    // start one past the third argument, and history slots not yet filled stay 0.
    sampler::InputSampler s = sampler::initialize(60, 0, 100);
    const std::vector<std::array<std::uint32_t, 4>> expected = {
        {101, 0, 0, 0}, {102, 101, 0, 0}, {103, 102, 101, 0}, {104, 103, 102, 101}, {105, 104, 103, 102}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto payload = sampler::maybeFlush(s, static_cast<std::int64_t>(i + 1),
                                                 lib::math::quaternion::identity());
        ASSERT_TRUE(payload);
        EXPECT_EQ(ticks(*payload), expected[i]) << i;
    }
}

TEST(InputSampling, KeysAreTheFlushingFramesAndClearedAfterward) {
    // Starting at the largest 32-bit tick makes the first flushed tick wrap to 0.
    sampler::InputSampler s = sampler::initialize(60, 0, 0xFFFFFFFFu);
    sampler::accumulateHardware(s, 0x0001, 0);
    sampler::accumulateHardware(s, 0x0021, 0); // replaces, does not accumulate
    const auto first = sampler::maybeFlush(s, 1, lib::math::quaternion::fromYaw(1.0f));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->history[0].tick_id, 0u); // wrapped
    EXPECT_EQ(first->history[0].keys, 0x0021);
    // The flush clears the held keys, and the previous entry's keys and orientation move down to
    // slot 1.
    const auto second = sampler::maybeFlush(s, 2, lib::math::quaternion::identity());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->history[0].keys, 0);
    EXPECT_EQ(second->history[1].keys, 0x0021);
    EXPECT_NEAR(second->history[1].orientation.y, lib::math::quaternion::fromYaw(1.0f).y, 1e-7f);
}

TEST(InputSampling, ActionMaskTakesMovementKeysOnly) {
    Input input{};
    input.move_forward = true;
    input.jump = true;
    input.quit_requested = true;
    input.mouse_delta_x = 40;
    // Forward gives 0x0001 and jump gives 0x0020; quit and the mouse delta add nothing.
    EXPECT_EQ(client::runtime::actionMaskFromInput(input), 0x0021);
    const Input all{0, 0, true, true, true, true, true, true};
    // With all six flags set, back, left and right supply 0x000E between them, and quit still adds
    // no bit.
    EXPECT_EQ(client::runtime::actionMaskFromInput(all), 0x002F);
}

TEST(InputSampling, KeyNamesAreExact) {
    struct Row {
        std::string_view name;
        bool known;
        bool Input::*field;
    };
    // Names match byte for byte. Uppercase, synonyms and empty text are rejected and must leave
    // the input untouched.
    const Row rows[] = {
        {"w", true, &Input::move_forward}, {"s", true, &Input::move_back},
        {"a", true, &Input::move_left},    {"d", true, &Input::move_right},
        {"space", true, &Input::jump},     {"escape", true, &Input::quit_requested},
        {"W", false, nullptr},             {"spacebar", false, nullptr},
        {"", false, nullptr},              {"esc", false, nullptr},
    };
    for (const Row& row : rows) {
        Input input{};
        EXPECT_EQ(client::key::apply(lib::string::asBytes(row.name), input, true), row.known)
            << row.name;
        Input expected{};
        if (row.field != nullptr) {
            expected.*row.field = true;
        }
        // Comparing the whole struct shows that a press sets only its own field.
        EXPECT_EQ(std::memcmp(&input, &expected, sizeof input), 0) << row.name;
        if (row.field != nullptr) {
            // A release, passed as false, is also recognised and clears the same field.
            EXPECT_TRUE(client::key::apply(lib::string::asBytes(row.name), input, false));
            EXPECT_FALSE(input.*row.field);
        }
    }
}

TEST(FrameHelpers, AspectRatioFallsBackWhenEitherSideIsZero) {
    // 1280 / 720 = 1.7777778. A zero width or height gives 1 instead.
    EXPECT_FLOAT_EQ(client::runtime::aspectRatio({1280, 720}), 1.7777778f);
    EXPECT_EQ(client::runtime::aspectRatio({1280, 0}), 1.0f);
    EXPECT_EQ(client::runtime::aspectRatio({0, 720}), 1.0f);
    EXPECT_EQ(client::runtime::aspectRatio({0, 0}), 1.0f);
}

TEST(FrameHelpers, MovementInputCopiesTheFiveKeys) {
    // Only the five movement flags are checked; the leading 5 and -3 and the sixth flag are not
    // movement keys.
    const Input input{5, -3, true, false, true, false, true, true};
    const auto movement = client::runtime::movementInputFrom(input);
    EXPECT_TRUE(movement.move_forward);
    EXPECT_FALSE(movement.move_back);
    EXPECT_TRUE(movement.move_left);
    EXPECT_FALSE(movement.move_right);
    EXPECT_TRUE(movement.jump);
}

} // namespace
