// The screenshot ring's bookkeeping over a fake fence array: slot order and reuse, the
// newest-bound-slot rule, and reads of an inactive ring.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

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
    screenshot::initialize(resources, VK_NULL_HANDLE, VK_NULL_HANDLE, 0, 720,
                           VK_FORMAT_B8G8R8A8_UNORM);
    screenshot::initialize(resources, VK_NULL_HANDLE, VK_NULL_HANDLE, 1280, 0,
                           VK_FORMAT_B8G8R8A8_UNORM);
    // 4 x 40000 x 40000 bytes do not fit a 32-bit slot size.
    screenshot::initialize(resources, VK_NULL_HANDLE, VK_NULL_HANDLE, 40000, 40000,
                           VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_FALSE(resources.active);
    EXPECT_EQ(resources.width, 0u);
    screenshot::destroy(resources, VK_NULL_HANDLE); // inactive: nothing to release
    EXPECT_FALSE(resources.active);
}

// Packed pixels as the GPU writes them (little-endian words) and the B8G8R8A8 bytes a read
// must hand out: each channel the nearest 8-bit value of the same fraction, alpha opaque.
TEST(ColorConversion, PackedFormatsBecomeBgra8InPlace) {
    struct Case {
        const char* name;
        VkFormat format;
        std::vector<std::uint8_t> packed;
        std::vector<std::uint8_t> want;
    };
    const Case cases[] = {
        {"r5g6b5 primaries, black and white", VK_FORMAT_R5G6B5_UNORM_PACK16,
         {0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00, 0x00, 0x00, 0xFF, 0xFF},
         {0, 0, 255, 255, 0, 255, 0, 255, 255, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 255}},
        // r=16/31, g=33/63, b=1/31: 131.6, 133.6 and 8.2 of 255.
        {"r5g6b5 middle values", VK_FORMAT_R5G6B5_UNORM_PACK16,
         {0x21, 0x84}, {8, 134, 132, 255}},
        // The clear colour (0.45, 0.55, 0.72) as 10-bit values 460, 563, 737, alpha 3.
        {"a2r10g10b10 clear colour", VK_FORMAT_A2R10G10B10_UNORM_PACK32,
         {0xE1, 0xCE, 0xC8, 0xDC}, {184, 140, 115, 255}},
        {"a2r10g10b10 with alpha 0", VK_FORMAT_A2R10G10B10_UNORM_PACK32,
         {0xFF, 0x03, 0x00, 0x00}, {255, 0, 0, 255}},
        {"r8g8b8a8 swaps red and blue", VK_FORMAT_R8G8B8A8_UNORM, {1, 2, 3, 4}, {3, 2, 1, 255}},
        {"b8g8r8a8 is left alone", VK_FORMAT_B8G8R8A8_UNORM, {1, 2, 3, 4}, {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        const std::uint32_t pixels = static_cast<std::uint32_t>(c.want.size() / 4);
        ASSERT_EQ(c.packed.size(), pixels * *screenshot::colorTexelBytes(c.format)) << c.name;
        std::vector<std::uint8_t> buffer(c.want.size(), 0xEE);
        std::copy(c.packed.begin(), c.packed.end(), buffer.begin());
        screenshot::convertToBgra8(c.format, buffer, pixels);
        EXPECT_EQ(buffer, c.want) << c.name;
    }
    EXPECT_FALSE(screenshot::colorTexelBytes(VK_FORMAT_R16G16B16A16_SFLOAT));
    EXPECT_FALSE(screenshot::colorTexelBytes(VK_FORMAT_UNDEFINED));
}

// A capture is converted on its first read only: reading it again gives the same picture.
TEST(ColorConversion, ASecondReadOfACaptureGivesTheSamePicture) {
    screenshot::Resources resources = screenshot::resetResources();
    std::array<std::uint8_t, 8> slot_bytes{0x00, 0xF8, 0x1F, 0x00, 0, 0, 0, 0};
    for (std::uint32_t i = 0; i < screenshot::slot_count; ++i) {
        resources.color_mapped_ptrs[i] = slot_bytes.data();
    }
    resources.width = 2;
    resources.height = 1;
    resources.color_pitch = 8;
    resources.color_format = VK_FORMAT_R5G6B5_UNORM_PACK16;
    resources.active = true;
    FakeFences fences;
    fences.signalled[0] = true;
    const std::uint32_t slot = screenshot::recordCapture(resources.slots, 3);
    screenshot::bindFenceIndex(resources.slots, slot, 0);
    const std::array<std::uint8_t, 8> want{0, 0, 255, 255, 255, 0, 0, 255};
    for (int read = 0; read < 2; ++read) {
        const auto pixels = screenshot::readColor(resources, 3, &fences, fakeReady);
        ASSERT_TRUE(pixels);
        EXPECT_EQ(slot_bytes, want) << "read " << read;
    }
}

// The depth capture becomes grey bytes on its first grey read; later reads hand out those
// bytes again instead of converting them as if they were floats.
int grey_conversions = 0;

void halveToGrey(std::span<const float> depth, std::span<std::uint8_t> grey) {
    ++grey_conversions;
    for (std::size_t i = 0; i < depth.size(); ++i) {
        grey[i] = static_cast<std::uint8_t>(depth[i] * 100.0f);
    }
}

TEST(DepthConversion, ASecondGreyReadOfACaptureGivesTheSamePicture) {
    screenshot::Resources resources = screenshot::resetResources();
    std::array<float, 2> slot_values{0.5f, 1.0f};
    for (std::uint32_t i = 0; i < screenshot::slot_count; ++i) {
        resources.depth_mapped_ptrs[i] = reinterpret_cast<std::uint8_t*>(slot_values.data());
    }
    resources.width = 2;
    resources.height = 1;
    resources.depth_pitch = 8;
    resources.active = true;
    FakeFences fences;
    fences.signalled[0] = true;
    const std::uint32_t slot = screenshot::recordCapture(resources.slots, 3);
    screenshot::bindFenceIndex(resources.slots, slot, 0);
    grey_conversions = 0;
    for (int read = 0; read < 3; ++read) {
        const auto pixels =
            screenshot::readDepthGrey(resources, 3, &fences, fakeReady, halveToGrey);
        ASSERT_TRUE(pixels) << "read " << read;
        EXPECT_EQ((*pixels)[0], 50) << "read " << read;
        EXPECT_EQ((*pixels)[1], 100) << "read " << read;
    }
    EXPECT_EQ(grey_conversions, 1);
    // Nothing for a frame without a capture, and no conversion either.
    EXPECT_FALSE(screenshot::readDepthGrey(resources, 4, &fences, fakeReady, halveToGrey));
    EXPECT_EQ(grey_conversions, 1);
}

} // namespace
