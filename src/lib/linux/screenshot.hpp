// The screenshot ring: host-visible staging pairs (colour, depth) that every drawn frame
// copies into, tagged with the frame number and the in-flight fence of the submission
// that carries the copies, so that reads never wait for the GPU.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include <vulkan/vulkan.h>

namespace lib::linux::screenshot {

// As many slots as frames can be in flight: a slot is reused only by the capture of the
// frame that reuses its frame slot, after that slot's fence has been waited on.
inline constexpr std::uint32_t slot_count = 8;
inline constexpr std::uint32_t invalid_fence_index = 0xFFFFFFFF;
// Colour is handed out as B8G8R8A8 and depth as 32-bit floats: both 4 bytes a pixel, so one
// slot size serves both copies.
inline constexpr std::uint32_t color_bytes_per_pixel = 4;
inline constexpr std::uint32_t depth_bytes_per_pixel = sizeof(float);
static_assert(color_bytes_per_pixel == depth_bytes_per_pixel,
              "colour and depth slots share one size");
// The widest slot pitch that still fits 32 bits.
inline constexpr std::uint32_t max_slot_width = 0xFFFFFFFF / color_bytes_per_pixel;

struct SlotState {
    std::array<std::uint64_t, slot_count> frame_numbers;
    std::array<std::uint32_t, slot_count> fence_indices;
    std::uint32_t write_index;
};

struct Resources {
    SlotState slots;
    std::array<VkBuffer, slot_count> color_staging_buffers;
    std::array<VkDeviceMemory, slot_count> color_staging_memory;
    std::array<std::uint8_t*, slot_count> color_mapped_ptrs;
    std::array<VkBuffer, slot_count> depth_staging_buffers;
    std::array<VkDeviceMemory, slot_count> depth_staging_memory;
    std::array<std::uint8_t*, slot_count> depth_mapped_ptrs;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t color_pitch; // of the B8G8R8A8 bytes a colour read hands out
    std::uint32_t depth_pitch;
    std::uint32_t color_format; // the colour image's format, as copied into the slots
    // Slots whose colour copy has been rewritten as B8G8R8A8 since its capture.
    std::array<bool, slot_count> color_converted;
    // Slots whose depth copy has been rewritten as grey bytes since its capture.
    std::array<bool, slot_count> depth_converted;
    std::uint32_t last_slot;
    bool pending_fence_bind;
    bool active;
};

// The fence test the renderer hands to the ring, with its opaque context.
using FenceReadyFunction = bool (*)(const void* context, std::uint32_t fence_index);
// Writes one grey byte for each depth value, into the same memory: grey[i] lies at or before
// the bytes of depth[i].
using DepthToGrey = void (*)(std::span<const float> depth, std::span<std::uint8_t> grey);

SlotState resetSlotState();
Resources resetResources();

// Bytes per pixel of a colour format whose copies can be handed out as B8G8R8A8; none for
// any other format.
std::optional<std::uint32_t> colorTexelBytes(std::uint32_t format);
// Rewrites `pixel_count` tightly packed pixels of `format` at the start of `pixels` as
// B8G8R8A8, in place (`pixels` holds 4 bytes for each); formats other than B8G8R8A8 get
// alpha 255. B8G8R8A8 bytes, and formats colorTexelBytes does not know, are left as they are.
void convertToBgra8(std::uint32_t format, std::span<std::uint8_t> pixels,
                    std::uint32_t pixel_count);

// Builds every slot; any failure releases what was made and leaves the ring inactive.
// Colour slots hold 4 bytes a pixel, the size of the B8G8R8A8 bytes handed out.
void initialize(Resources& resources, VkDevice device, VkPhysicalDevice physical_device,
                std::uint32_t width, std::uint32_t height, std::uint32_t color_format);
// One staging buffer, bound and persistently mapped; false (nothing left behind) on any
// failure.
bool createStagingSlot(VkDevice device, VkPhysicalDevice physical_device,
                       std::uint64_t buffer_size, VkBuffer& out_buffer,
                       VkDeviceMemory& out_memory, std::uint8_t*& out_mapped);
void destroy(Resources& resources, VkDevice device);

std::uint32_t recordCopies(Resources& resources, VkImage color_image, VkImage depth_image,
                           VkCommandBuffer cmd, std::uint64_t frame);
std::uint32_t recordCapture(SlotState& state, std::uint64_t frame);
void bindFenceIndex(SlotState& state, std::uint32_t slot, std::uint32_t fence_index);
std::optional<std::uint32_t> findReadySlot(const SlotState& state, std::uint64_t frame,
                                           const void* context,
                                           FenceReadyFunction is_fence_ready);
// The slot's colour bytes as B8G8R8A8 (converted on the first read after the capture).
std::optional<std::uint8_t*> readColor(Resources& resources, std::uint64_t frame,
                                       const void* context, FenceReadyFunction is_fence_ready);
// The slot's depth copy as captured (32-bit floats), unless a grey read has rewritten it.
std::optional<std::uint8_t*> readDepth(const Resources& resources, std::uint64_t frame,
                                       const void* context, FenceReadyFunction is_fence_ready);
// The slot's depth as one grey byte a pixel, made by `to_grey` on the first grey read after
// the capture only: the floats are gone once it has run.
std::optional<std::uint8_t*> readDepthGrey(Resources& resources, std::uint64_t frame,
                                           const void* context, FenceReadyFunction is_fence_ready,
                                           DepthToGrey to_grey);

} // namespace lib::linux::screenshot
