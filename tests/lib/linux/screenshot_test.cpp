// The screenshot ring's bookkeeping over a fake fence array: slot order and reuse, the
// newest-bound-slot rule, and reads of an inactive ring.
#include <array>
#include <cstdint>

#include <gtest/gtest.h>

#include "lib/linux/screenshot.hpp"

namespace screenshot = lib::linux::screenshot;

namespace {

struct FakeFences {
    std::array<bool, 8> signalled{};
    mutable int asked = 0;
};

bool fakeReady(const void* context, std::uint32_t fence_index) {
    const auto* fences = static_cast<const FakeFences*>(context);
    ++fences->asked;
    return fence_index < 8 && fences->signalled[fence_index];
}

class RingTest : public ::testing::Test {
protected:
    void SetUp() override {
        resources = screenshot::resetResources();
        // An active ring over stand-in addresses: the bookkeeping never touches them.
        for (std::uint32_t i = 0; i < screenshot::slot_count; ++i) {
            resources.color_mapped_ptrs[i] = &color_bytes[i];
            resources.depth_mapped_ptrs[i] = &depth_bytes[i];
        }
        resources.active = true;
    }

    // One drawn frame: capture, submit with fence `fence`, bind.
    std::uint32_t captureAndBind(std::uint64_t frame, std::uint32_t fence) {
        const std::uint32_t slot = screenshot::recordCapture(resources.slots, frame);
        screenshot::bindFenceIndex(resources.slots, slot, fence);
        return slot;
    }

    std::optional<std::uint8_t*> color(std::uint64_t frame) {
        return screenshot::readColor(resources, frame, &fences, fakeReady);
    }

    screenshot::Resources resources{};
    FakeFences fences;
    std::array<std::uint8_t, screenshot::slot_count> color_bytes{};
    std::array<std::uint8_t, screenshot::slot_count> depth_bytes{};
};

TEST_F(RingTest, FreshRingAnswersNothingEvenForFrameZero) {
    fences.signalled.fill(true);
    EXPECT_FALSE(color(0));
    EXPECT_EQ(fences.asked, 0);
    EXPECT_EQ(resources.slots.fence_indices[3], screenshot::invalid_fence_index);
}

TEST_F(RingTest, SlotsCycleAndAFullCycleForgetsTheOldestFrame) {
    fences.signalled.fill(true);
    for (std::uint32_t i = 0; i < screenshot::slot_count; ++i) {
        EXPECT_EQ(captureAndBind(100 + i, i), i);
    }
    for (std::uint32_t i = 0; i < screenshot::slot_count; ++i) {
        ASSERT_TRUE(color(100 + i));
        EXPECT_EQ(*color(100 + i), &color_bytes[i]);
        EXPECT_EQ(*screenshot::readDepth(resources, 100 + i, &fences, fakeReady),
                  &depth_bytes[i]);
    }
    // The next capture reuses slot 0; its old frame is gone.
    EXPECT_EQ(captureAndBind(200, 0), 0u);
    EXPECT_EQ(resources.slots.write_index, 1u);
    EXPECT_FALSE(color(100));
    EXPECT_EQ(*color(200), &color_bytes[0]);
}

TEST_F(RingTest, RecordedButUnboundIsNotReady) {
    fences.signalled.fill(true);
    screenshot::recordCapture(resources.slots, 7);
    EXPECT_FALSE(color(7));
    screenshot::bindFenceIndex(resources.slots, 0, 3);
    fences.signalled[3] = false;
    EXPECT_FALSE(color(7)); // submitted, GPU not done
    fences.signalled[3] = true;
    EXPECT_TRUE(color(7));
}

TEST_F(RingTest, NewestBoundSlotDecides) {
    // Two captures tagged with the same frame (a frame counter that did not advance).
    captureAndBind(5, 1);
    const std::uint32_t newer = screenshot::recordCapture(resources.slots, 5);
    fences.signalled[1] = true;
    // The newer one is not yet bound: it is skipped and the older one answers.
    EXPECT_EQ(*color(5), &color_bytes[0]);
    // Bound but not signalled: it blocks the older, signalled one.
    screenshot::bindFenceIndex(resources.slots, newer, 2);
    fences.asked = 0;
    EXPECT_FALSE(color(5));
    EXPECT_EQ(fences.asked, 1);
    fences.signalled[2] = true;
    EXPECT_EQ(*color(5), &color_bytes[1]);
}

TEST_F(RingTest, OutOfRangeIndicesAreHarmless) {
    captureAndBind(9, 0);
    screenshot::bindFenceIndex(resources.slots, screenshot::slot_count, 4); // ignored
    EXPECT_EQ(resources.slots.fence_indices[0], 0u);
    screenshot::bindFenceIndex(resources.slots, 0, 8); // a fence the test reads as not ready
    fences.signalled.fill(true);
    EXPECT_FALSE(color(9));
}

TEST_F(RingTest, InactiveRingAnswersNothing) {
    fences.signalled.fill(true);
    captureAndBind(1, 0);
    resources.active = false;
    EXPECT_FALSE(color(1));
    EXPECT_FALSE(screenshot::readDepth(resources, 1, &fences, fakeReady));
    EXPECT_EQ(fences.asked, 0);
}

TEST(RingBuild, ZeroExtentLeavesTheRingAsItWas) {
    screenshot::Resources resources = screenshot::resetResources();
    // No Vulkan call is made for a zero side, so null handles are fine here.
    screenshot::initialize(resources, VK_NULL_HANDLE, VK_NULL_HANDLE, 0, 720);
    screenshot::initialize(resources, VK_NULL_HANDLE, VK_NULL_HANDLE, 1280, 0);
    // 4 x 40000 x 40000 bytes do not fit a 32-bit slot size.
    screenshot::initialize(resources, VK_NULL_HANDLE, VK_NULL_HANDLE, 40000, 40000);
    EXPECT_FALSE(resources.active);
    EXPECT_EQ(resources.width, 0u);
    screenshot::destroy(resources, VK_NULL_HANDLE); // inactive: nothing to release
    EXPECT_FALSE(resources.active);
}

} // namespace
