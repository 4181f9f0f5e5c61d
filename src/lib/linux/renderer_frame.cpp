// The frame path: acquiring, the offscreen pass and its draws, the screenshot copies,
// the copy to the swapchain image, submission and presentation.
#include "lib/linux/renderer_internal.hpp"

#include <cstring>

#include "lib/debug.hpp"
#include "lib/mesh_constants.hpp"
#include "lib/telemetry.hpp"

namespace lib::linux::renderer {

// Each draw's constants fill one uniform slot.
static_assert(sizeof(mesh_constants::MeshConstants) <= constant_buffer_slot_size,
              "draw constants larger than their uniform slot");

// --- Screenshot ring, renderer side ------------------------------------------------------

void initializeScreenshotResources(RenderContext* context) {
    // Without a device there is nothing to allocate from, and the ring is left untouched.
    if (context->device == VK_NULL_HANDLE || context->physical_device == VK_NULL_HANDLE) {
        return;
    }
    // The ring is sized to the swapchain extent and format. After the call, screenshot.active
    // tells whether the allocation took.
    screenshot::initialize(context->screenshot, context->device, context->physical_device,
                           context->swapchain_extent.width, context->swapchain_extent.height,
                           context->swapchain_format);
    if (context->screenshot.active) {
        lib::telemetry::log("screenshot buffers allocated");
    }
}

void destroyScreenshotResources(RenderContext* context) {
    if (context->device == VK_NULL_HANDLE) {
        return;
    }
    screenshot::destroy(context->screenshot, context->device);
}

// Records the copies into the current frame's command buffer, so it only works between beginFrame
// and presentFrame. Both the offscreen colour image and the depth image must exist.
void captureScreenshot(RenderContext* context, std::uint64_t frame) {
    if (!context->available || !context->screenshot.active || !context->frame_started ||
        context->offscreen_color_image == VK_NULL_HANDLE ||
        context->depth_image == VK_NULL_HANDLE) {
        return;
    }
    (void)screenshot::recordCopies(context->screenshot, context->offscreen_color_image,
                                   context->depth_image,
                                   context->command_buffers[context->current_frame], frame);
}

// Ties the slot of the last recorded copy to the current frame's fence. presentFrame calls this
// only after a successful submit, so readers poll the fence that actually covers those copies.
void bindScreenshotFenceAfterSubmit(RenderContext* context) {
    if (!context->screenshot.active || !context->screenshot.pending_fence_bind) {
        return;
    }
    screenshot::bindFenceIndex(context->screenshot.slots, context->screenshot.last_slot,
                               context->current_frame);
    context->screenshot.pending_fence_bind = false;
}

// A zero timeout makes this a poll: only VK_SUCCESS (fence signalled) counts, and VK_TIMEOUT means
// not yet. An index outside the frame slots is never ready.
bool isScreenshotFenceReady(const void* context, std::uint32_t fence_index) {
    if (fence_index >= max_frames_in_flight) {
        return false;
    }
    const auto* fences = static_cast<const ScreenshotFenceContext*>(context);
    return vkWaitForFences(fences->device, 1, &fences->fences[fence_index], VK_FALSE, 0) ==
           VK_SUCCESS;
}

namespace {

using RingRead = std::optional<std::uint8_t*> (*)(screenshot::Resources&, std::uint64_t,
                                                  const void*, screenshot::FenceReadyFunction);

// Gives readRing a function of exactly the RingRead type to point at for depth reads.
std::optional<std::uint8_t*> readDepthSlot(screenshot::Resources& resources, std::uint64_t frame,
                                           const void* context,
                                           screenshot::FenceReadyFunction is_fence_ready) {
    return screenshot::readDepth(resources, frame, context, is_fence_ready);
}

// The fence context is built on the stack, so it is valid only during the read call. Nothing is
// read while the renderer is down or the ring is inactive.
std::optional<std::uint8_t*> readRing(RenderContext* context, std::uint64_t frame, RingRead read) {
    if (!context->available || !context->screenshot.active) {
        return std::nullopt;
    }
    const ScreenshotFenceContext fences{context->device, context->in_flight_fences.data()};
    return read(context->screenshot, frame, &fences, isScreenshotFenceReady);
}

} // namespace

// Returns true when the renderer is not available. Otherwise the result depends on whether
// colorTexelBytes gives a non-zero value for the swapchain format.
bool colorScreenshotSupported(const RenderContext* context) {
    return !context->available || screenshot::colorTexelBytes(context->swapchain_format);
}

std::optional<ScreenshotBuffer> readColorScreenshot(RenderContext* context, std::uint64_t frame) {
    const std::optional<std::uint8_t*> pixels = readRing(context, frame, screenshot::readColor);
    if (!pixels) {
        return std::nullopt;
    }
    const screenshot::Resources& ring = context->screenshot;
    // The size comes from the row pitch times the rows, not width times texel size. For example, a
    // 3200-byte pitch over 600 rows gives 1,920,000 bytes.
    return ScreenshotBuffer{*pixels, ring.width, ring.height, ring.color_pitch * ring.height};
}

std::optional<ScreenshotBuffer> readDepthScreenshot(RenderContext* context, std::uint64_t frame) {
    const std::optional<std::uint8_t*> pixels = readRing(context, frame, readDepthSlot);
    if (!pixels) {
        return std::nullopt;
    }
    const screenshot::Resources& ring = context->screenshot;
    // Counts pixels: the debug port turns the floats into one grey byte each, in place.
    return ScreenshotBuffer{*pixels, ring.width, ring.height, ring.width * ring.height};
}

// The depth values are converted through to_grey into one byte per pixel, so an 800 by 600 ring
// returns 480,000 bytes.
std::optional<ScreenshotBuffer> readDepthScreenshotGrey(RenderContext* context,
                                                        std::uint64_t frame,
                                                        screenshot::DepthToGrey to_grey) {
    if (!context->available || !context->screenshot.active) {
        return std::nullopt;
    }
    const ScreenshotFenceContext fences{context->device, context->in_flight_fences.data()};
    const std::optional<std::uint8_t*> pixels = screenshot::readDepthGrey(
        context->screenshot, frame, &fences, isScreenshotFenceReady, to_grey);
    if (!pixels) {
        return std::nullopt;
    }
    const screenshot::Resources& ring = context->screenshot;
    return ScreenshotBuffer{*pixels, ring.width, ring.height, ring.width * ring.height};
}

// --- Frame recording and presentation ----------------------------------------------------

namespace {

// A frame needs all five: the swapchain, at least one image, the offscreen colour and depth
// images, and the framebuffer. A rebuild that failed partway can leave any one of them missing.
bool swapchainComplete(const RenderContext* context) {
    return context->swapchain != VK_NULL_HANDLE && context->swapchain_image_count > 0 &&
           context->offscreen_color_image != VK_NULL_HANDLE &&
           context->depth_image != VK_NULL_HANDLE &&
           context->offscreen_framebuffer != VK_NULL_HANDLE;
}

// What a failed rebuild through resize left behind (no swapchain or no target): try again
// and skip the frame whatever the outcome; a failure leaves it missing for the next frame.
[[nodiscard]]
Result<void> retryRebuildAndSkip(RenderContext* context) {
    (void)recreateSwapchain(context);
    return std::unexpected(Error::FrameSkipped);
}

// An out-of-date swapchain: rebuild it and skip the frame; a failed rebuild is the error.
[[nodiscard]]
Result<void> rebuildOutOfDate(RenderContext* context) {
    if (auto rebuilt = recreateSwapchain(context); !rebuilt) {
        return rebuilt;
    }
    return std::unexpected(Error::FrameSkipped);
}

// After an acquire or a present: carry on, rebuild and skip the frame, or fail.
[[nodiscard]]
Result<void> followFrameStatus(RenderContext* context, VkFrameStatus status) {
    switch (status) {
    case VkFrameStatus::failed:
        return std::unexpected(Error::VulkanCallFailed);
    case VkFrameStatus::out_of_date:
        return rebuildOutOfDate(context);
    case VkFrameStatus::ready:
        break;
    }
    return {};
}

// An out-of-range slot stops in debug::fail before the command-buffer array is indexed.
VkCommandBuffer frameCommandBuffer(const RenderContext* context) {
    if (context->current_frame >= max_frames_in_flight) {
        debug::fail("renderer: frame slot out of range");
    }
    return require(context->command_buffers[context->current_frame]);
}

} // namespace

// The order is: wait on the slot's fence, acquire an image, reset the fence, then restart the
// command buffer. An incomplete swapchain or an out-of-date acquire skips the frame after trying a
// rebuild.
Result<void> beginFrame(RenderContext* context) {
    if (!context->available) {
        return std::unexpected(Error::FrameSkipped);
    }
    if (!swapchainComplete(context)) {
        return retryRebuildAndSkip(context);
    }
    const VkDevice device = require(context->device);
    const std::uint32_t slot = context->current_frame;
    if (slot >= max_frames_in_flight) {
        debug::fail("renderer: frame slot out of range");
    }
    const VkFence fence = require(context->in_flight_fences[slot]);
    // Waits without a time limit until this slot's previous submission has finished, so its
    // command buffer and semaphores can be reused.
    if (auto ok = vkOk("wait_fence", vkWaitForFences(device, 1, &fence, VK_TRUE, max_u64)); !ok) {
        return ok;
    }
    std::uint32_t image_index = 0;
    const VkResult acquired =
        vkAcquireNextImageKHR(device, context->swapchain, max_u64,
                              context->image_available_semaphores[slot], VK_NULL_HANDLE,
                              &image_index);
    if (auto ok = followFrameStatus(context, vkAcquireStatus(acquired)); !ok) {
        return ok;
    }
    if (image_index >= context->swapchain_image_count) {
        debug::fail("renderer: acquired image index out of range");
    }
    // Reset only once an image is in hand, so a skipped frame never leaves the fence
    // unsignalled for the next wait.
    if (auto ok = vkOk("reset_fence", vkResetFences(device, 1, &fence)); !ok) {
        return ok;
    }
    context->current_image_index = image_index;
    context->frame_started = true;
    context->render_pass_active = false;
    // Resetting the buffer on its own works because the pool was created with
    // RESET_COMMAND_BUFFER_BIT.
    const VkCommandBuffer cmd = frameCommandBuffer(context);
    (void)vkResetCommandBuffer(cmd, 0);
    // The buffer is rerecorded every frame, so ONE_TIME_SUBMIT is enough.
    const VkCommandBufferBeginInfo begin{
        .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
        .pNext = nullptr,
        .flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT,
        .pInheritanceInfo = nullptr,
    };
    return vkOk("begin_cb", vkBeginCommandBuffer(cmd, &begin));
}

// The clear values follow the attachment order: colour at index 0, depth at index 1. Viewport and
// scissor cover the whole swapchain extent.
Result<void> beginOffscreenPass(RenderContext* context) {
    if (!context->available || !context->frame_started) {
        return std::unexpected(Error::FrameSkipped);
    }
    const VkCommandBuffer cmd = frameCommandBuffer(context);
    VkClearValue clears[2]{};
    clears[0].color.float32[0] = swap_chain_clear_color[0];
    clears[0].color.float32[1] = swap_chain_clear_color[1];
    clears[0].color.float32[2] = swap_chain_clear_color[2];
    clears[0].color.float32[3] = swap_chain_clear_color[3];
    clears[1].depthStencil = {depth_clear_value, 0};
    const VkRenderPassBeginInfo begin{
        .sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO,
        .pNext = nullptr,
        .renderPass = require(context->render_pass),
        .framebuffer = require(context->offscreen_framebuffer),
        .renderArea = {{0, 0}, context->swapchain_extent},
        .clearValueCount = 2,
        .pClearValues = clears,
    };
    vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
    context->render_pass_active = true;
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, require(context->pipeline));
    const float width = static_cast<float>(context->swapchain_extent.width);
    const float height = static_cast<float>(context->swapchain_extent.height);
    // Negative height: clip-space +Y points up in the image.
    const VkViewport viewport{0.0f, height, width, -height, 0.0f, 1.0f};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    const VkRect2D scissor{{0, 0}, context->swapchain_extent};
    vkCmdSetScissor(cmd, 0, 1, &scissor);
    return {};
}

// A draw that cannot happen (no pass, an empty range, a slot or texture index out of range)
// returns success and records nothing.
Result<void> drawVertexRange(RenderContext* context, std::uint32_t first_vertex,
                             std::uint32_t vertex_count,
                             const std::array<float, 16>& model_view_projection,
                             color::Color surface_color, std::uint32_t texture_index,
                             std::uint32_t slot) {
    // A failed mesh upload can leave the context without vertices: nothing to draw from.
    if (!context->available || !context->render_pass_active || vertex_count == 0 ||
        context->vertex_count == 0 || slot >= constant_buffer_slot_count ||
        texture_index >= max_texture_count) {
        return {};
    }
    const VkCommandBuffer cmd = frameCommandBuffer(context);
    const mesh_constants::MeshConstants constants =
        mesh_constants::packMeshConstants(model_view_projection, surface_color);
    // Each frame slot and draw slot gets its own uniform region, so a draw does not overwrite
    // constants that an earlier frame still in flight is reading. The offset is passed as the
    // single dynamic offset of the set.
    const std::uint32_t offset = uniformSlotOffset(context->current_frame, slot);
    if (context->uniform_buffer_mapped == nullptr) {
        debug::fail("renderer: uniform buffer not mapped");
    }
    std::memcpy(static_cast<std::uint8_t*>(context->uniform_buffer_mapped) + offset, &constants,
                sizeof(constants));
    const VkDescriptorSet set = require(context->descriptor_set);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS,
                            require(context->pipeline_layout), 0, 1, &set, 1, &offset);
    // The texture index reaches only the fragment stage, as a 4-byte push constant at offset 0.
    vkCmdPushConstants(cmd, context->pipeline_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                       sizeof(texture_index), &texture_index);
    const VkBuffer vertex_buffer = require(context->vertex_buffer);
    const VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &vertex_buffer, &zero);
    // The vertex buffer is bound at offset 0, and first_vertex selects the range within it.
    vkCmdDraw(cmd, vertex_count, 1, first_vertex, 0);
    return {};
}

// Safe to call when no pass is open, in which case it does nothing.
void endOffscreenPass(RenderContext* context) {
    if (!context->render_pass_active) {
        return;
    }
    // After a shut-down in the middle of a pass the command buffer is gone with its pool.
    if (!context->available) {
        context->render_pass_active = false;
        return;
    }
    vkCmdEndRenderPass(frameCommandBuffer(context));
    context->render_pass_active = false;
}

// Lays out the swapchain image for a transfer write, copies the offscreen colour image into it,
// then lays it out for presentation.
void blitToSwapChain(RenderContext* context) {
    // Only into a frame being recorded: otherwise the command buffer is not recording.
    if (!context->available || !context->frame_started) {
        return;
    }
    const VkCommandBuffer cmd = frameCommandBuffer(context);
    if (context->current_image_index >= context->swapchain_image_count) {
        debug::fail("renderer: swapchain image index out of range");
    }
    const VkImage target = require(context->swapchain_images[context->current_image_index]);
    // The transfer stage on both sides of the acquire semaphore's wait, so the layout
    // change happens after the presentation engine has let go of the image.
    recordImageBarrier(cmd, target, VK_IMAGE_LAYOUT_UNDEFINED,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    // The offscreen image has the swapchain's format and extent, so a copy moves it pixel
    // for pixel; unlike a blit it needs no blit support of the format (a 30-bit surface's
    // A2R10G10B10 has none on some drivers).
    const VkImageSubresourceLayers layers{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    const VkImageCopy region{
        .srcSubresource = layers,
        .srcOffset = {0, 0, 0},
        .dstSubresource = layers,
        .dstOffset = {0, 0, 0},
        .extent = {context->swapchain_extent.width, context->swapchain_extent.height, 1},
    };
    vkCmdCopyImage(cmd, require(context->offscreen_color_image),
                   VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    // The final barrier hands the image over in PRESENT_SRC layout, which vkQueuePresentKHR
    // requires.
    recordImageBarrier(cmd, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                       VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_ACCESS_TRANSFER_WRITE_BIT, 0,
                       VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
}

// Ends the buffer and submits it: the submit waits on the acquire semaphore at the transfer stage,
// signals the render-finished semaphore and fences the slot. Presentation then waits on that
// semaphore. frame_started is cleared on every path after the checks.
Result<void> presentFrame(RenderContext* context) {
    if (!context->available || !context->frame_started) {
        return std::unexpected(Error::FrameSkipped);
    }
    const std::uint32_t slot = context->current_frame;
    const VkCommandBuffer cmd = frameCommandBuffer(context);
    if (auto ok = vkOk("end_cb", vkEndCommandBuffer(cmd)); !ok) {
        context->frame_started = false;
        return ok;
    }
    // The transfer stage matches the first barrier in blitToSwapChain, so nothing before the copy
    // waits on the acquire.
    const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
    const VkSubmitInfo submit{
        .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO,
        .pNext = nullptr,
        .waitSemaphoreCount = 1,
        .pWaitSemaphores = &context->image_available_semaphores[slot],
        .pWaitDstStageMask = &wait_stage,
        .commandBufferCount = 1,
        .pCommandBuffers = &cmd,
        .signalSemaphoreCount = 1,
        .pSignalSemaphores = &context->render_finished_semaphores[slot],
    };
    if (auto ok = vkOk("submit", vkQueueSubmit(require(context->queue), 1, &submit,
                                               context->in_flight_fences[slot]));
        !ok) {
        context->frame_started = false;
        return ok;
    }
    // Runs only after a successful submit, so the bound fence is one that will actually be
    // signalled.
    bindScreenshotFenceAfterSubmit(context);
    const VkPresentInfoKHR present{
        .sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR,
        .pNext = nullptr,
        .waitSemaphoreCount = 1,
        .pWaitSemaphores = &context->render_finished_semaphores[slot],
        .swapchainCount = 1,
        .pSwapchains = &context->swapchain,
        .pImageIndices = &context->current_image_index,
        .pResults = nullptr,
    };
    const VkResult presented = vkQueuePresentKHR(context->queue, &present);
    context->frame_started = false;
    if (auto ok = followFrameStatus(context, vkPresentStatus(presented)); !ok) {
        return ok;
    }
    // The frame index advances only when presentation went through. With three swapchain images,
    // frame 2 is followed by (2 + 1) % 3 = 0.
    context->current_frame = (context->current_frame + 1) % context->swapchain_image_count;
    return {};
}

} // namespace lib::linux::renderer
