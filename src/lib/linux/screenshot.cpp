// The screenshot ring's bookkeeping and its staging buffers.
#include "lib/linux/screenshot.hpp"

#include "lib/debug.hpp"
#include "lib/linux/vulkan_memory.hpp"

namespace lib::linux::screenshot {

namespace {

void releaseSlot(VkDevice device, VkBuffer& buffer, VkDeviceMemory& memory,
                 std::uint8_t*& mapped) {
    // Unmapping first, and nulling mapped, means a repeated release of the same slot never unmaps
    // twice.
    if (mapped != nullptr) {
        vkUnmapMemory(device, memory);
        mapped = nullptr;
    }
    vulkan_memory::releaseBuffer(device, buffer, memory);
}

void releaseAll(Resources& resources, VkDevice device) {
    // Both the colour and the depth buffers of every slot are released, including slots that a
    // failed initialize never reached.
    for (std::uint32_t slot = 0; slot < slot_count; ++slot) {
        releaseSlot(device, resources.color_staging_buffers[slot],
                    resources.color_staging_memory[slot], resources.color_mapped_ptrs[slot]);
        releaseSlot(device, resources.depth_staging_buffers[slot],
                    resources.depth_staging_memory[slot], resources.depth_mapped_ptrs[slot]);
    }
}

void recordImageCopy(VkCommandBuffer cmd, VkImage image, VkImageAspectFlags aspect,
                     VkBuffer buffer, std::uint32_t width, std::uint32_t height) {
    // A row length and image height of 0 mean the buffer is tightly packed: rows follow one
    // another with no padding.
    const VkBufferImageCopy region{
        .bufferOffset = 0,
        .bufferRowLength = 0,
        .bufferImageHeight = 0,
        .imageSubresource = {.aspectMask = aspect, .mipLevel = 0, .baseArrayLayer = 0,
                             .layerCount = 1},
        .imageOffset = {0, 0, 0},
        .imageExtent = {width, height, 1},
    };
    // The image must be in the transfer-source layout when the command executes. The transition is
    // left to the caller.
    vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
}

} // namespace

// These are the bytes per texel of the colour formats the ring can copy. nullopt marks any other
// format, whose colour copy recordCopies then skips.
std::optional<std::uint32_t> colorTexelBytes(std::uint32_t format) {
    switch (format) {
    case VK_FORMAT_B8G8R8A8_UNORM:
    case VK_FORMAT_B8G8R8A8_SRGB:
    case VK_FORMAT_R8G8B8A8_UNORM:
    case VK_FORMAT_R8G8B8A8_SRGB:
    case VK_FORMAT_A2R10G10B10_UNORM_PACK32:
        return 4;
    case VK_FORMAT_R5G6B5_UNORM_PACK16:
        return 2;
    default:
        return std::nullopt;
    }
}

namespace {

// An n-bit unsigned normalised channel as the nearest 8-bit one.
std::uint8_t unorm8(std::uint32_t value, std::uint32_t max) {
    // Rounds to nearest by adding half the maximum before dividing. For a 10-bit value of 512:
    // (512·255 + 511) / 1023 = 131071 / 1023, which gives 128. The full value 1023 gives 255.
    return static_cast<std::uint8_t>((value * 255 + max / 2) / max);
}

void storeBgra(std::uint8_t* pixel, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    pixel[0] = b;
    pixel[1] = g;
    pixel[2] = r;
    // Alpha is always written as opaque, whatever the source held.
    pixel[3] = 255;
}

} // namespace

void convertToBgra8(std::uint32_t format, std::span<std::uint8_t> pixels,
                    std::uint32_t pixel_count) {
    // The span must hold pixel_count pixels at color_bytes_per_pixel, which is the output size.
    // For R5G6B5 that is twice the size of the input.
    if (std::uint64_t{pixel_count} * color_bytes_per_pixel > pixels.size()) {
        debug::fail("screenshot conversion beyond its buffer");
    }
    std::uint8_t* const base = pixels.data();
    switch (format) {
    case VK_FORMAT_R8G8B8A8_UNORM:
    case VK_FORMAT_R8G8B8A8_SRGB:
        for (std::uint32_t i = 0; i < pixel_count; ++i) {
            std::uint8_t* pixel = base + std::size_t{i} * 4;
            // The arguments are copied before storeBgra writes, so swapping red and blue in place
            // reads each byte before overwriting it.
            storeBgra(pixel, pixel[2], pixel[1], pixel[0]);
        }
        return;
    case VK_FORMAT_A2R10G10B10_UNORM_PACK32:
        for (std::uint32_t i = 0; i < pixel_count; ++i) {
            std::uint8_t* pixel = base + std::size_t{i} * 4;
            // The word is assembled little-endian from the bytes. Blue is bits 0–9, green 10–19
            // and red 20–29; the 2 alpha bits are dropped.
            const std::uint32_t word = std::uint32_t{pixel[0]} | std::uint32_t{pixel[1]} << 8 |
                                       std::uint32_t{pixel[2]} << 16 |
                                       std::uint32_t{pixel[3]} << 24;
            storeBgra(pixel, unorm8(word & 0x3FF, 0x3FF), unorm8((word >> 10) & 0x3FF, 0x3FF),
                      unorm8((word >> 20) & 0x3FF, 0x3FF));
        }
        return;
    case VK_FORMAT_R5G6B5_UNORM_PACK16:
        // Each pixel doubles in size: from the last one back, so no source is overwritten
        // before it is read.
        for (std::uint32_t i = pixel_count; i-- > 0;) {
            const std::uint8_t* source = base + std::size_t{i} * 2;
            // Blue is bits 0–4, green 5–10 and red 11–15, widened to 8 bits with 5- and 6-bit
            // maxima.
            const std::uint32_t word = std::uint32_t{source[0]} | std::uint32_t{source[1]} << 8;
            storeBgra(base + std::size_t{i} * 4, unorm8(word & 0x1F, 0x1F),
                      unorm8((word >> 5) & 0x3F, 0x3F), unorm8(word >> 11, 0x1F));
        }
        return;
    // The B8G8R8A8 formats are already in this byte order and are left as captured, alpha
    // included.
    default:
        return;
    }
}

SlotState resetSlotState() {
    SlotState state{};
    // An invalid fence index marks a slot as unbound, and findReadySlot skips it.
    state.fence_indices.fill(invalid_fence_index);
    return state;
}

Resources resetResources() {
    Resources resources{};
    // This is the state that initialize's failure path and destroy leave behind: default handles
    // and reset slot bookkeeping.
    resources.slots = resetSlotState();
    return resources;
}

bool createStagingSlot(VkDevice device, VkPhysicalDevice physical_device,
                       std::uint64_t buffer_size, VkBuffer& out_buffer,
                       VkDeviceMemory& out_memory, std::uint8_t*& out_mapped) {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    std::uint8_t* mapped = nullptr;
    // The ring reports nothing: a slot that cannot be made only leaves the ring inactive.
    if (!vulkan_memory::createBuffer(device, physical_device, buffer_size,
                                     VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                     vulkan_memory::BufferMemory::host_visible, nullptr, buffer,
                                     memory)) {
        return false;
    }
    void* address = nullptr;
    // The buffer stays mapped over its whole size for as long as the slot lives. A failed map
    // releases the buffer, with mapped still null so no unmap is attempted.
    if (vkMapMemory(device, memory, 0, buffer_size, 0, &address) != VK_SUCCESS ||
        address == nullptr) {
        releaseSlot(device, buffer, memory, mapped);
        return false;
    }
    // The outputs are written only on full success, so a failed slot leaves its entries as they
    // were.
    out_buffer = buffer;
    out_memory = memory;
    out_mapped = static_cast<std::uint8_t*>(address);
    return true;
}

void initialize(Resources& resources, VkDevice device, VkPhysicalDevice physical_device,
                std::uint32_t width, std::uint32_t height, std::uint32_t color_format) {
    std::uint32_t slot_bytes = 0;
    // A slot's size is 32-bit: an extent whose copy would not fit leaves the ring unbuilt.
    if (width == 0 || height == 0 || width > max_slot_width ||
        __builtin_mul_overflow(color_bytes_per_pixel * width, height, &slot_bytes)) {
        return;
    }
    resources.width = width;
    resources.height = height;
    resources.color_pitch = color_bytes_per_pixel * width;
    resources.depth_pitch = depth_bytes_per_pixel * width;
    resources.color_format = color_format;
    // The converted flags are cleared so that captures in the new ring are converted on their
    // first read.
    resources.color_converted.fill(false);
    resources.depth_converted.fill(false);
    resources.slots = resetSlotState();
    resources.last_slot = 0;
    resources.pending_fence_bind = false;
    // Both buffers of a slot get slot_bytes, which is computed from color_bytes_per_pixel.
    const std::uint64_t color_size = slot_bytes;
    const std::uint64_t depth_size = slot_bytes;
    for (std::uint32_t slot = 0; slot < slot_count; ++slot) {
        if (!createStagingSlot(device, physical_device, color_size,
                               resources.color_staging_buffers[slot],
                               resources.color_staging_memory[slot],
                               resources.color_mapped_ptrs[slot]) ||
            !createStagingSlot(device, physical_device, depth_size,
                               resources.depth_staging_buffers[slot],
                               resources.depth_staging_memory[slot],
                               resources.depth_mapped_ptrs[slot])) {
            // A ring with a missing slot could hand out a null pointer: keep none of it.
            releaseAll(resources, device);
            resources = resetResources();
            return;
        }
    }
    // The ring is marked active only once every slot has both buffers mapped.
    resources.active = true;
}

void destroy(Resources& resources, VkDevice device) {
    // An inactive ring holds nothing: a failed initialize has already released and reset it.
    if (!resources.active) {
        return;
    }
    releaseAll(resources, device);
    resources = resetResources();
}

std::uint32_t recordCapture(SlotState& state, std::uint64_t frame) {
    // write_index is stored as slot + 1 rather than kept growing, and the modulo wraps it. With 4
    // slots, slot 3 sets write_index to 4, and the next capture takes slot 0.
    const std::uint32_t slot = state.write_index % slot_count;
    state.frame_numbers[slot] = frame;
    // The overwritten slot stays unreadable until bindFenceIndex gives it the fence of its new
    // submission.
    state.fence_indices[slot] = invalid_fence_index;
    state.write_index = slot + 1;
    return slot;
}

std::uint32_t recordCopies(Resources& resources, VkImage color_image, VkImage depth_image,
                           VkCommandBuffer cmd, std::uint64_t frame) {
    const std::uint32_t slot = recordCapture(resources.slots, frame);
    // The slot's earlier capture is being replaced, so its converted flags no longer apply.
    resources.color_converted[slot] = false;
    resources.depth_converted[slot] = false;
    // A format of more than 4 bytes a pixel would overrun the slot: its colour is never read.
    if (colorTexelBytes(resources.color_format)) {
        recordImageCopy(cmd, color_image, VK_IMAGE_ASPECT_COLOR_BIT,
                        resources.color_staging_buffers[slot], resources.width,
                        resources.height);
    }
    // Depth is always copied, whatever the colour format.
    recordImageCopy(cmd, depth_image, VK_IMAGE_ASPECT_DEPTH_BIT,
                    resources.depth_staging_buffers[slot], resources.width, resources.height);
    // The host reads the slot once the fence has signalled; a fence alone makes device
    // writes available to the device only, so the copies are made visible to host reads.
    const VkMemoryBarrier to_host{
        .sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER,
        .pNext = nullptr,
        .srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT,
        .dstAccessMask = VK_ACCESS_HOST_READ_BIT,
    };
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                         &to_host, 0, nullptr, 0, nullptr);
    // Records the slot and raises pending_fence_bind for the code that submits cmd and then binds
    // its fence.
    resources.last_slot = slot;
    resources.pending_fence_bind = true;
    return slot;
}

void bindFenceIndex(SlotState& state, std::uint32_t slot, std::uint32_t fence_index) {
    // An out-of-range slot is ignored rather than written past the array.
    if (slot >= slot_count) {
        return;
    }
    state.fence_indices[slot] = fence_index;
}

std::optional<std::uint32_t> findReadySlot(const SlotState& state, std::uint64_t frame,
                                           const void* context,
                                           FenceReadyFunction is_fence_ready) {
    for (std::uint32_t i = 0; i < slot_count; ++i) {
        // Walks from the newest capture back: i = 0 gives write_index − 1. With 4 slots and
        // write_index 3, the order is 2, 1, 0, 3.
        const std::uint32_t slot = (state.write_index + slot_count - 1 - i) % slot_count;
        if (state.frame_numbers[slot] != frame ||
            state.fence_indices[slot] == invalid_fence_index) {
            continue;
        }
        // The newest bound slot of the frame decides; older ones are never tried.
        if (is_fence_ready(context, state.fence_indices[slot])) {
            return slot;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

namespace {

// The slot a read of `frame` may use: none while the ring is inactive.
std::optional<std::uint32_t> readableSlot(const Resources& resources, std::uint64_t frame,
                                          const void* context,
                                          FenceReadyFunction is_fence_ready) {
    if (!resources.active) {
        return std::nullopt;
    }
    return findReadySlot(resources.slots, frame, context, is_fence_ready);
}

} // namespace

std::optional<std::uint8_t*> readColor(Resources& resources, std::uint64_t frame,
                                       const void* context, FenceReadyFunction is_fence_ready) {
    const std::optional<std::uint32_t> slot =
        readableSlot(resources, frame, context, is_fence_ready);
    if (!slot) {
        return std::nullopt;
    }
    // The pointer stays valid until the slot is reused by a later capture or the ring is
    // destroyed.
    std::uint8_t* const pixels = resources.color_mapped_ptrs[*slot];
    // Converted once: a second read of the same capture must not convert it again.
    if (!resources.color_converted[*slot]) {
        // width · height fits 32 bits because initialize checked color_bytes_per_pixel · width ·
        // height against that range.
        convertToBgra8(resources.color_format,
                       std::span(pixels, std::size_t{resources.color_pitch} * resources.height),
                       resources.width * resources.height);
        resources.color_converted[*slot] = true;
    }
    return pixels;
}

// The bytes are returned as they stand. After readDepthGrey on the same capture, they are the grey
// bytes rather than floats.
std::optional<std::uint8_t*> readDepth(const Resources& resources, std::uint64_t frame,
                                       const void* context, FenceReadyFunction is_fence_ready) {
    const std::optional<std::uint32_t> slot =
        readableSlot(resources, frame, context, is_fence_ready);
    if (!slot) {
        return std::nullopt;
    }
    return resources.depth_mapped_ptrs[*slot];
}

std::optional<std::uint8_t*> readDepthGrey(Resources& resources, std::uint64_t frame,
                                           const void* context, FenceReadyFunction is_fence_ready,
                                           DepthToGrey to_grey) {
    const std::optional<std::uint32_t> slot =
        readableSlot(resources, frame, context, is_fence_ready);
    if (!slot) {
        return std::nullopt;
    }
    std::uint8_t* const pixels = resources.depth_mapped_ptrs[*slot];
    // Converted once: a second read would take the grey bytes for floats.
    if (!resources.depth_converted[*slot]) {
        // Each pixel's depth is read as one float from the slot's start. The grey bytes are
        // written over the same memory.
        const std::size_t values = std::size_t{resources.width} * resources.height;
        to_grey(std::span(reinterpret_cast<const float*>(pixels), values),
                std::span(pixels, values));
        resources.depth_converted[*slot] = true;
    }
    return pixels;
}

} // namespace lib::linux::screenshot
