// Buffers and uploads: the uniform buffer, staged copies into device-local buffers and
// images, the vertex buffer and the white texture.
#include "lib/linux/renderer_internal.hpp"

#include <cstring>

#include "lib/debug.hpp"
#include "lib/linux/vulkan_memory.hpp"
#include "lib/telemetry.hpp"

namespace lib::linux::renderer {

// Creates the uniform buffer for all frames' constant slots, 32 slots of 256 bytes for each of 8
// frames or 65536 bytes, and maps it once for the buffer's whole life. The handles are stored
// before mapping, so a failed map still leaves the buffer and memory recorded in the context.
Result<void> createUniformBuffer(RenderContext* context) {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    if (auto ok = createHostVisibleBuffer(context, uniform_buffer_byte_size,
                                          VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, buffer, memory);
        !ok) {
        return ok;
    }
    context->uniform_buffer = buffer;
    context->uniform_buffer_memory = memory;
    void* mapped = nullptr;
    if (auto ok = vkOkInit("map_mem", vkMapMemory(context->device, memory, 0,
                                                  uniform_buffer_byte_size, 0, &mapped));
        !ok) {
        return ok;
    }
    context->uniform_buffer_mapped = mapped;
    return {};
}

// Gives the byte offset of one slot within one frame's block. For example, frame 2 and slot 5 give
// (2 * 32 + 5) * 256 = 17664. The last slot, frame 7 and slot 31, starts at 65280 and ends exactly
// at 65536. Nothing here checks the inputs, so the offset stays inside the buffer only when frame
// < 8 and slot < 32.
std::uint32_t uniformSlotOffset(std::uint32_t frame, std::uint32_t slot) {
    return (frame * constant_buffer_slot_count + slot) * constant_buffer_slot_size;
}

// --- Buffers, memory and uploads ---------------------------------------------------------

namespace {

// Passes the context's device and physical device, plus vkLog for reporting, to the shared
// vulkan_memory allocator; memory_kind picks host-visible or device-local memory.
[[nodiscard]]
Result<void> createBuffer(RenderContext* context, std::uint64_t size, std::uint32_t usage,
                          vulkan_memory::BufferMemory memory_kind, VkBuffer& out_buffer,
                          VkDeviceMemory& out_memory) {
    return vulkan_memory::createBuffer(require(context->device),
                                       require(context->physical_device), size, usage,
                                       memory_kind, vkLog, out_buffer, out_memory);
}

// Copies bytes into a fresh host-visible staging buffer, runs the copy command built for it
// and releases the staging buffer whatever the outcome.
template <typename BuildCommand>
[[nodiscard]]
Result<void> stagedUpload(RenderContext* context, std::uint64_t size, const void* source,
                          std::uint64_t source_size, BuildCommand build_command) {
    // The staging buffer is `size` bytes, but only `source_size` bytes are copied into it. The
    // copy command then moves all `size` bytes, so any tail past the source is whatever the
    // staging memory held.
    VkBuffer staging = VK_NULL_HANDLE;
    VkDeviceMemory staging_memory = VK_NULL_HANDLE;
    if (auto ok = createHostVisibleBuffer(context, size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                          staging, staging_memory);
        !ok) {
        return ok;
    }
    void* mapped = nullptr;
    Result<void> result =
        vkOkInit("map_mem", vkMapMemory(context->device, staging_memory, 0, size, 0, &mapped));
    // A failed map skips both the copy and the submission, but the staging buffer is still
    // destroyed below.
    if (result) {
        std::memcpy(mapped, source, source_size);
        // Memory found only by the fallback search is not coherent: make the bytes visible.
        const VkMappedMemoryRange range{
            .sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE,
            .pNext = nullptr,
            .memory = staging_memory,
            .offset = 0,
            .size = VK_WHOLE_SIZE,
        };
        (void)vkFlushMappedMemoryRanges(context->device, 1, &range);
        // Unmapped before submission; the copy command reads the staging buffer on the device, not
        // through this mapping.
        vkUnmapMemory(context->device, staging_memory);
        // executeOneTimeCommands waits for the device to go idle before returning. That is what
        // makes it safe to destroy the staging buffer on the next lines.
        result = executeOneTimeCommands(context, build_command(staging));
    }
    vkDestroyBuffer(context->device, staging, nullptr);
    vkFreeMemory(context->device, staging_memory, nullptr);
    return result;
}

} // namespace

// The staging and uniform buffers come from here; both are mapped and written by the CPU.
Result<void> createHostVisibleBuffer(RenderContext* context, std::uint64_t size,
                                     std::uint32_t usage, VkBuffer& out_buffer,
                                     VkDeviceMemory& out_memory) {
    return createBuffer(context, size, usage, vulkan_memory::BufferMemory::host_visible,
                        out_buffer, out_memory);
}

// Memory the CPU cannot be assumed to reach, so contents get there only through a staged copy.
Result<void> createDeviceLocalBuffer(RenderContext* context, std::uint64_t size,
                                     std::uint32_t usage, VkBuffer& out_buffer,
                                     VkDeviceMemory& out_memory) {
    return createBuffer(context, size, usage, vulkan_memory::BufferMemory::device_local,
                        out_buffer, out_memory);
}

// Copies `size` bytes from offset 0 of the source to offset 0 of the destination.
CopyCommand copyBufferCommand(VkBuffer destination, VkBuffer source, std::uint64_t size) {
    CopyCommand command{};
    command.buffer = {destination, source, size};
    command.kind = CopyKind::buffer;
    return command;
}

// row_length is passed through as bufferRowLength, which Vulkan counts in texels, not bytes;
// image_size is the byte size of the staged pixels.
CopyCommand copyImageCommand(VkImage image, VkBuffer staging_buffer, std::uint32_t width,
                             std::uint32_t height, std::uint32_t row_length,
                             std::uint64_t image_size) {
    CopyCommand command{};
    command.image = {image, staging_buffer, image_size, width, height, row_length};
    command.kind = CopyKind::image;
    return command;
}

// Covers only the colour aspect of mip level 0 and array layer 0, so it does not fit depth images
// or images with several levels or layers.
void recordImageBarrier(VkCommandBuffer cmd, VkImage image, VkImageLayout old_layout,
                        VkImageLayout new_layout, VkAccessFlags source_access,
                        VkAccessFlags destination_access, VkPipelineStageFlags source_stage,
                        VkPipelineStageFlags destination_stage) {
    const VkImageMemoryBarrier barrier{
        .sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
        .pNext = nullptr,
        .srcAccessMask = source_access,
        .dstAccessMask = destination_access,
        .oldLayout = old_layout,
        .newLayout = new_layout,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = image,
        .subresourceRange = {.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT, .baseMipLevel = 0,
                             .levelCount = 1, .baseArrayLayer = 0, .layerCount = 1},
    };
    vkCmdPipelineBarrier(cmd, source_stage, destination_stage, 0, 0, nullptr, 0, nullptr, 1,
                         &barrier);
}

namespace {

// Records the transfer for one CopyCommand, choosing the path by `kind`. The buffer path copies,
// then makes the write visible to vertex fetch. The image path moves the image into the transfer
// layout, copies, then moves it to the layout the fragment shader samples from.
void recordCopy(VkCommandBuffer cmd, const CopyCommand& command) {
    if (command.kind == CopyKind::buffer) {
        const VkBufferCopy region{0, 0, command.buffer.size};
        vkCmdCopyBuffer(cmd, command.buffer.source, command.buffer.destination, 1, &region);
        // The buffer is read as vertices by later submissions: make the copy visible there.
        const VkBufferMemoryBarrier barrier{
            .sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER,
            .pNext = nullptr,
            .srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT,
            .dstAccessMask = VK_ACCESS_VERTEX_ATTRIBUTE_READ_BIT,
            .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .buffer = command.buffer.destination,
            .offset = 0,
            .size = command.buffer.size,
        };
        // Orders this submission's transfer write before vertex-input reads in later submissions
        // on the queue.
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_PIPELINE_STAGE_VERTEX_INPUT_BIT, 0, 0, nullptr, 1, &barrier, 0,
                             nullptr);
        return;
    }
    const CopyCommand::Image& image = command.image;
    // Starting from UNDEFINED lets the driver discard the image's earlier contents, which is fine
    // only because the copy that follows is what fills it.
    recordImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_UNDEFINED,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    const VkBufferImageCopy region{
        .bufferOffset = 0,
        .bufferRowLength = image.row_length,
        .bufferImageHeight = image.height,
        .imageSubresource = {.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT, .mipLevel = 0,
                             .baseArrayLayer = 0, .layerCount = 1},
        .imageOffset = {0, 0, 0},
        .imageExtent = {image.width, image.height, 1},
    };
    vkCmdCopyBufferToImage(cmd, image.staging_buffer, image.image,
                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    // Leaves the image in SHADER_READ_ONLY_OPTIMAL, the layout the descriptor writes in
    // createWhiteTexture declare for sampling.
    recordImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                       VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                       VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                       VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
}

} // namespace

// Runs one copy synchronously. It allocates a primary command buffer from the context's pool,
// records the copy, submits it with no fence or semaphores, then blocks on vkDeviceWaitIdle. That
// wait covers every queue's work, not just this submission. The command buffer is freed on every
// path after a successful allocation.
Result<void> executeOneTimeCommands(RenderContext* context, CopyCommand command) {
    const VkDevice device = require(context->device);
    const VkCommandBufferAllocateInfo allocate{
        .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
        .pNext = nullptr,
        .commandPool = require(context->command_pool),
        .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
        .commandBufferCount = 1,
    };
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    // If allocation fails there is nothing to free, so the function returns at once.
    if (auto ok = vkOkInit("alloc_cb", vkAllocateCommandBuffers(device, &allocate, &cmd)); !ok) {
        return ok;
    }
    const VkCommandBufferBeginInfo begin{
        .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
        .pNext = nullptr,
        .flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT,
        .pInheritanceInfo = nullptr,
    };
    Result<void> result = vkOkInit("begin_cb", vkBeginCommandBuffer(cmd, &begin));
    if (result) {
        recordCopy(cmd, command);
        result = vkOkInit("end_cb", vkEndCommandBuffer(cmd));
    }
    // Each step runs only if all the earlier ones succeeded; the first error is the one that is
    // returned.
    if (result) {
        const VkSubmitInfo submit{
            .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO,
            .pNext = nullptr,
            .waitSemaphoreCount = 0,
            .pWaitSemaphores = nullptr,
            .pWaitDstStageMask = nullptr,
            .commandBufferCount = 1,
            .pCommandBuffers = &cmd,
            .signalSemaphoreCount = 0,
            .pSignalSemaphores = nullptr,
        };
        result = vkOkInit("submit", vkQueueSubmit(require(context->queue), 1, &submit,
                                                  VK_NULL_HANDLE));
    }
    if (result) {
        result = vkOkInit("idle", vkDeviceWaitIdle(device));
    }
    // Freeing is safe here: either the submission never happened, or the idle wait has finished
    // it.
    vkFreeCommandBuffers(device, context->command_pool, 1, &cmd);
    return result;
}

// Refuses, through debug::fail, a source larger than the destination, because the staged copy is
// sized by `size` and copying more would overrun the staging buffer.
Result<void> uploadBufferData(RenderContext* context, VkBuffer destination, std::uint64_t size,
                              const void* source, std::uint64_t source_size) {
    if (source_size > size) {
        debug::fail("renderer: upload source larger than its buffer");
    }
    return stagedUpload(context, size, source, source_size, [&](VkBuffer staging) {
        return copyBufferCommand(destination, staging, size);
    });
}

// The staging buffer is exactly the pixel bytes, and that same count is passed as the image size.
Result<void> uploadImageData(RenderContext* context, VkImage image, std::uint32_t width,
                             std::uint32_t height, std::uint32_t row_length,
                             std::span<const std::uint8_t> pixels) {
    return stagedUpload(context, pixels.size(), pixels.data(), pixels.size(),
                        [&](VkBuffer staging) {
                            return copyImageCommand(image, staging, width, height, row_length,
                                                    pixels.size());
                        });
}

// Replaces the context's vertex data with `vertices`. The count is capped at max_u32 because
// vertex_count is 32-bit; the byte size is the count times sizeof(vertex::Vertex). The handles are
// stored before the upload, so a failed upload leaves them in the context for destroyVertexBuffer.
Result<void> createVertexBuffer(RenderContext* context, std::span<const vertex::Vertex> vertices) {
    if (vertices.empty() || vertices.size() > max_u32) {
        debug::fail("renderer: vertex array empty or too large");
    }
    const std::uint64_t byte_size = vertices.size() * sizeof(vertex::Vertex);
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    if (auto ok = createDeviceLocalBuffer(
            context, byte_size, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
            buffer, memory);
        !ok) {
        return ok;
    }
    context->vertex_buffer = buffer;
    context->vertex_buffer_memory = memory;
    if (auto ok = uploadBufferData(context, buffer, byte_size, vertices.data(), byte_size); !ok) {
        return ok;
    }
    // Set only after the upload succeeds; if it fails, the count keeps its previous value, which
    // is 0 when called from uploadMesh.
    context->vertex_count = static_cast<std::uint32_t>(vertices.size());
    return {};
}

// Without a device nothing can have been created, so there is nothing to release. The count is
// reset so no draw counts on vertices that are gone.
void destroyVertexBuffer(RenderContext* context) {
    const VkDevice device = context->device;
    if (device == VK_NULL_HANDLE) {
        return;
    }
    vulkan_memory::releaseBuffer(device, context->vertex_buffer, context->vertex_buffer_memory);
    context->vertex_count = 0;
}

// A renderer that is not available accepts uploads as a silent success. An empty mesh returns
// InvalidMesh rather than reaching createVertexBuffer's debug::fail.
Result<void> uploadMesh(RenderContext* context, std::span<const vertex::Vertex> vertices) {
    if (!context->available) {
        return {};
    }
    if (vertices.empty()) {
        return std::unexpected(Error::InvalidMesh);
    }
    // Waits so that no frame in flight still reads the old vertex buffer when it is destroyed. A
    // failed wait is only logged, and the replacement goes ahead anyway.
    if (auto idle = waitForDeviceIdle(context); !idle) {
        lib::telemetry::logf<"vk upload idle {s}">(errorName(idle.error()));
    }
    destroyVertexBuffer(context);
    return createVertexBuffer(context, vertices);
}

// Builds a 1x1 opaque white RGBA texture and then writes the whole descriptor set. The uniform
// buffer, the sampler and the descriptor set must already exist, so createUniformBuffer has to run
// before this.
Result<void> createWhiteTexture(RenderContext* context) {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    if (auto ok = createDeviceLocalImage(context, 1, 1, VK_FORMAT_R8G8B8A8_UNORM,
                                         VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                             VK_IMAGE_USAGE_SAMPLED_BIT,
                                         image, memory);
        !ok) {
        return ok;
    }
    context->white_texture_image = image;
    context->white_texture_memory = memory;
    static constexpr std::array<std::uint8_t, 4> white{0xFF, 0xFF, 0xFF, 0xFF};
    if (auto ok = uploadImageData(context, image, 1, 1, 4, white); !ok) {
        return ok;
    }
    const Result<VkImageView> view =
        createImageView(context, image, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT);
    if (!view) {
        return std::unexpected(view.error());
    }
    context->white_texture_view = *view;
    // The descriptor write below refers to the uniform buffer, so without it the context is
    // rejected.
    if (context->uniform_buffer == VK_NULL_HANDLE) {
        return std::unexpected(Error::InvalidRendererContext);
    }
    // The range is a single 256-byte slot at offset 0; the dynamic offset supplied at bind time,
    // such as one from uniformSlotOffset, picks which slot the shader sees.
    const VkDescriptorBufferInfo buffer_info{context->uniform_buffer, 0,
                                             constant_buffer_slot_size};
    // Every one of the 16 texture entries points at the white texture, so each array element holds
    // a valid image and sampler before any other texture is written.
    std::array<VkDescriptorImageInfo, max_texture_count> image_infos{};
    for (VkDescriptorImageInfo& info : image_infos) {
        info = {require(context->sampler), context->white_texture_view,
                VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    }
    const VkDescriptorSet set = require(context->descriptor_set);
    const VkWriteDescriptorSet writes[] = {
        {.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, .pNext = nullptr, .dstSet = set,
         .dstBinding = 0, .dstArrayElement = 0, .descriptorCount = 1,
         .descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, .pImageInfo = nullptr,
         .pBufferInfo = &buffer_info, .pTexelBufferView = nullptr},
        {.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, .pNext = nullptr, .dstSet = set,
         .dstBinding = 1, .dstArrayElement = 0, .descriptorCount = max_texture_count,
         .descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
         .pImageInfo = image_infos.data(), .pBufferInfo = nullptr, .pTexelBufferView = nullptr},
    };
    vkUpdateDescriptorSets(context->device, 2, writes, 0, nullptr);
    return {};
}

} // namespace lib::linux::renderer
