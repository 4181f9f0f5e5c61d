// The screenshot ring's bookkeeping and its staging buffers.
#include "lib/linux/screenshot.hpp"

namespace lib::linux::screenshot {

namespace {

std::optional<std::uint32_t> hostVisibleType(VkPhysicalDevice physical_device,
                                             std::uint32_t type_filter) {
    VkPhysicalDeviceMemoryProperties properties{};
    vkGetPhysicalDeviceMemoryProperties(physical_device, &properties);
    for (const VkMemoryPropertyFlags wanted :
         {VkMemoryPropertyFlags{VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                VK_MEMORY_PROPERTY_HOST_COHERENT_BIT},
          VkMemoryPropertyFlags{VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT}}) {
        for (std::uint32_t i = 0; i < properties.memoryTypeCount; ++i) {
            if ((type_filter & (1u << i)) != 0 &&
                (properties.memoryTypes[i].propertyFlags & wanted) == wanted) {
                return i;
            }
        }
    }
    return std::nullopt;
}

void releaseSlot(VkDevice device, VkBuffer& buffer, VkDeviceMemory& memory,
                 std::uint8_t*& mapped) {
    if (mapped != nullptr) {
        vkUnmapMemory(device, memory);
        mapped = nullptr;
    }
    if (buffer != VK_NULL_HANDLE) {
        vkDestroyBuffer(device, buffer, nullptr);
        buffer = VK_NULL_HANDLE;
    }
    if (memory != VK_NULL_HANDLE) {
        vkFreeMemory(device, memory, nullptr);
        memory = VK_NULL_HANDLE;
    }
}

void releaseAll(Resources& resources, VkDevice device) {
    for (std::uint32_t slot = 0; slot < slot_count; ++slot) {
        releaseSlot(device, resources.color_staging_buffers[slot],
                    resources.color_staging_memory[slot], resources.color_mapped_ptrs[slot]);
        releaseSlot(device, resources.depth_staging_buffers[slot],
                    resources.depth_staging_memory[slot], resources.depth_mapped_ptrs[slot]);
    }
}

void recordImageCopy(VkCommandBuffer cmd, VkImage image, VkImageAspectFlags aspect,
                     VkBuffer buffer, std::uint32_t width, std::uint32_t height) {
    const VkBufferImageCopy region{
        .bufferOffset = 0,
        .bufferRowLength = 0,
        .bufferImageHeight = 0,
        .imageSubresource = {.aspectMask = aspect, .mipLevel = 0, .baseArrayLayer = 0,
                             .layerCount = 1},
        .imageOffset = {0, 0, 0},
        .imageExtent = {width, height, 1},
    };
    vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
}

} // namespace

SlotState resetSlotState() {
    SlotState state{};
    state.fence_indices.fill(invalid_fence_index);
    return state;
}

Resources resetResources() {
    Resources resources{};
    resources.slots = resetSlotState();
    return resources;
}

bool createStagingSlot(VkDevice device, VkPhysicalDevice physical_device,
                       std::uint64_t buffer_size, VkBuffer& out_buffer,
                       VkDeviceMemory& out_memory, std::uint8_t*& out_mapped) {
    const VkBufferCreateInfo buffer_info{
        .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .size = buffer_size,
        .usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT,
        .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
        .queueFamilyIndexCount = 0,
        .pQueueFamilyIndices = nullptr,
    };
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    std::uint8_t* mapped = nullptr;
    if (vkCreateBuffer(device, &buffer_info, nullptr, &buffer) != VK_SUCCESS) {
        return false;
    }
    VkMemoryRequirements requirements{};
    vkGetBufferMemoryRequirements(device, buffer, &requirements);
    const std::optional<std::uint32_t> type =
        hostVisibleType(physical_device, requirements.memoryTypeBits);
    bool ok = type.has_value();
    if (ok) {
        const VkMemoryAllocateInfo allocate_info{
            .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
            .pNext = nullptr,
            .allocationSize = requirements.size,
            .memoryTypeIndex = *type,
        };
        ok = vkAllocateMemory(device, &allocate_info, nullptr, &memory) == VK_SUCCESS;
        if (!ok) {
            memory = VK_NULL_HANDLE; // a failed call leaves its output undefined
        }
    }
    ok = ok && vkBindBufferMemory(device, buffer, memory, 0) == VK_SUCCESS;
    void* address = nullptr;
    ok = ok && vkMapMemory(device, memory, 0, buffer_size, 0, &address) == VK_SUCCESS &&
         address != nullptr;
    if (ok) {
        mapped = static_cast<std::uint8_t*>(address);
    } else {
        releaseSlot(device, buffer, memory, mapped);
        return false;
    }
    out_buffer = buffer;
    out_memory = memory;
    out_mapped = mapped;
    return true;
}

void initialize(Resources& resources, VkDevice device, VkPhysicalDevice physical_device,
                std::uint32_t width, std::uint32_t height) {
    std::uint32_t slot_bytes = 0;
    // A slot's size is 32-bit: an extent whose copy would not fit leaves the ring unbuilt.
    if (width == 0 || height == 0 || __builtin_mul_overflow(4u * width, height, &slot_bytes) ||
        width > 0x3FFFFFFF) {
        return;
    }
    resources.width = width;
    resources.height = height;
    resources.color_pitch = 4 * width;
    resources.depth_pitch = 4 * width;
    resources.slots = resetSlotState();
    resources.last_slot = 0;
    resources.pending_fence_bind = false;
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
    resources.active = true;
}

void destroy(Resources& resources, VkDevice device) {
    if (!resources.active) {
        return;
    }
    releaseAll(resources, device);
    resources = resetResources();
}

std::uint32_t recordCapture(SlotState& state, std::uint64_t frame) {
    const std::uint32_t slot = state.write_index % slot_count;
    state.frame_numbers[slot] = frame;
    state.fence_indices[slot] = invalid_fence_index;
    state.write_index = slot + 1;
    return slot;
}

std::uint32_t recordCopies(Resources& resources, VkImage color_image, VkImage depth_image,
                           VkCommandBuffer cmd, std::uint64_t frame) {
    const std::uint32_t slot = recordCapture(resources.slots, frame);
    recordImageCopy(cmd, color_image, VK_IMAGE_ASPECT_COLOR_BIT,
                    resources.color_staging_buffers[slot], resources.width, resources.height);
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
    resources.last_slot = slot;
    resources.pending_fence_bind = true;
    return slot;
}

void bindFenceIndex(SlotState& state, std::uint32_t slot, std::uint32_t fence_index) {
    if (slot >= slot_count) {
        return;
    }
    state.fence_indices[slot] = fence_index;
}

std::optional<std::uint32_t> findReadySlot(const SlotState& state, std::uint64_t frame,
                                           const void* context,
                                           FenceReadyFunction is_fence_ready) {
    for (std::uint32_t i = 0; i < slot_count; ++i) {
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

std::optional<std::uint8_t*> readMapped(const Resources& resources,
                                        const std::array<std::uint8_t*, slot_count>& mapped_ptrs,
                                        std::uint64_t frame, const void* context,
                                        FenceReadyFunction is_fence_ready) {
    if (!resources.active) {
        return std::nullopt;
    }
    const std::optional<std::uint32_t> slot =
        findReadySlot(resources.slots, frame, context, is_fence_ready);
    if (!slot) {
        return std::nullopt;
    }
    return mapped_ptrs[*slot];
}

} // namespace

std::optional<std::uint8_t*> readColor(const Resources& resources, std::uint64_t frame,
                                       const void* context, FenceReadyFunction is_fence_ready) {
    return readMapped(resources, resources.color_mapped_ptrs, frame, context, is_fence_ready);
}

std::optional<std::uint8_t*> readDepth(const Resources& resources, std::uint64_t frame,
                                       const void* context, FenceReadyFunction is_fence_ready) {
    return readMapped(resources, resources.depth_mapped_ptrs, frame, context, is_fence_ready);
}

} // namespace lib::linux::screenshot
