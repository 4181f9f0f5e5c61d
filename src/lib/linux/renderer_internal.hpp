// The renderer's parts below the application's calls: result checks and log lines, bring-up
// steps, swapchain and targets, pipeline, buffers and uploads, and the screenshot ring's
// renderer side; shared by the renderer's files and reached by tests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <vulkan/vulkan.h>

#include "lib/debug.hpp"
#include "lib/linux/renderer.hpp"
#include "lib/linux/vulkan_memory.hpp"

namespace lib::linux::renderer {

// Acquire and present results are reduced to these three values by vkAcquireStatus and
// vkPresentStatus, so a stale swapchain (out_of_date) stays distinct from a failure instead of
// being folded into Result's error.
enum class VkFrameStatus : std::uint8_t { ready = 0, out_of_date = 1, failed = 2 };

// Groups a device with a pointer to its fence array. The struct has no destructor, so it never
// releases either one.
struct ScreenshotFenceContext {
    VkDevice device;
    const VkFence* fences; // the context's 8 in-flight fences
};

// Returns the handle unchanged when it is set. A VK_NULL_HANDLE is reported through debug::fail
// with one fixed message, so the log does not name which handle was missing. The pipeline code
// wraps context fields in it before passing them to Vulkan, so a skipped earlier bring-up step is
// caught there.
template <typename Handle>
Handle require(Handle handle) {
    if (handle == VK_NULL_HANDLE) {
        debug::fail("renderer: required handle missing");
    }
    return handle;
}

// --- Result checks and log lines ---------------------------------------------------------

std::string_view vkLabel(std::int32_t result);
// Results are taken as std::int32_t, the width of VkResult. A Vulkan call's VkResult converts to
// it implicitly and can be passed straight in, as the pipeline code does.
void vkLog(std::string_view step, std::int32_t result);
// In the pipeline code, vkOkInit guards each create and allocate step and its error is returned as
// it comes. When vkOk fails on a shader module, the caller replaces its error with
// Error::InvalidShader.
[[nodiscard]] Result<void> vkOk(std::string_view step, std::int32_t result);
[[nodiscard]] Result<void> vkOkInit(std::string_view step, std::int32_t result);
VkFrameStatus vkAcquireStatus(std::int32_t result);
VkFrameStatus vkPresentStatus(std::int32_t result);
[[nodiscard]] Result<void> waitForDeviceIdle(RenderContext* context);

// --- Bring-up and teardown ---------------------------------------------------------------

RenderContext freshContext(size2d::Size2D surface_size,
                           client::render::raster::RasterContext raster_context);
[[nodiscard]] Result<void> createInstance(RenderContext* context);
[[nodiscard]] Result<void> createSurface(RenderContext* context,
                                         const window::WindowContext& window);
[[nodiscard]] Result<void> selectPhysicalDevice(RenderContext* context);
// Works from the driver's own handles, unlike chooseQueueFamily below, which takes a table of
// family properties and a query callback.
std::optional<std::uint32_t> findQueueFamily(VkPhysicalDevice physical_device,
                                             VkSurfaceKHR surface);
[[nodiscard]] Result<void> createLogicalDevice(RenderContext* context);
[[nodiscard]] Result<void> createCommandPool(RenderContext* context);
[[nodiscard]] Result<void> createSyncObjects(RenderContext* context);
[[nodiscard]] Result<void> pickSurfaceFormat(RenderContext* context);
void destroyPartialContext(RenderContext* context);
void destroyRenderingResources(RenderContext* context);
void destroyDebugMessenger(RenderContext* context, VkInstance instance);

// The pure choices behind bring-up, apart from the driver so that tables can test them.
// Whether a family can present is asked only of families with the graphics bit.
using PresentSupportQuery = bool (*)(const void* context, std::uint32_t family_index);
std::optional<std::uint32_t> chooseQueueFamily(std::span<const VkQueueFamilyProperties> families,
                                               const void* context,
                                               PresentSupportQuery can_present);
std::uint32_t chooseSurfaceFormat(std::span<const VkSurfaceFormatKHR> formats);

// --- Swapchain and render targets --------------------------------------------------------

std::uint32_t swapchainImageCount(const VkSurfaceCapabilitiesKHR& capabilities);
VkExtent2D extentFor(const VkSurfaceCapabilitiesKHR& capabilities, size2d::Size2D surface_size);
// Whether the device can make images and a framebuffer of this extent.
bool extentWithinLimits(VkExtent2D extent, const VkPhysicalDeviceLimits& limits);
[[nodiscard]] Result<void> createSwapchainResources(RenderContext* context);
[[nodiscard]] Result<void> createDepthResources(RenderContext* context);
[[nodiscard]] Result<void> createOffscreenResources(RenderContext* context);
// Formats, usages and aspects travel as std::uint32_t in these signatures, as swapchain_format
// does on the context. They are cast back to the Vulkan enum where used, as createRenderPass does
// with swapchain_format.
[[nodiscard]] Result<void> createDeviceLocalImage(RenderContext* context, std::uint32_t width,
                                                  std::uint32_t height, std::uint32_t format,
                                                  std::uint32_t usage, VkImage& out_image,
                                                  VkDeviceMemory& out_memory);
[[nodiscard]] Result<VkImageView> createImageView(RenderContext* context, VkImage image,
                                                  std::uint32_t format, std::uint32_t aspect);
using vulkan_memory::memoryTypeIndex;
void destroyOffscreenResources(RenderContext* context);
void destroySwapchainResources(RenderContext* context);
[[nodiscard]] Result<void> recreateSwapchain(RenderContext* context);

// --- Render pass, shaders, descriptors and pipeline --------------------------------------

[[nodiscard]] Result<void> createRenderPass(RenderContext* context);
[[nodiscard]] Result<void> createDescriptorResources(RenderContext* context);
[[nodiscard]] Result<VkShaderModule> createShaderModule(RenderContext* context,
                                                        std::span<const std::uint8_t> code,
                                                        ShaderStage stage);
// Must run after createRenderPass and createDescriptorResources. It passes context->render_pass
// and context->descriptor_set_layout through require.
[[nodiscard]] Result<void> createPipeline(RenderContext* context,
                                          std::span<const std::uint8_t> vertex_shader,
                                          std::span<const std::uint8_t> pixel_shader);
// createDescriptorResources declares binding 0 as a dynamic uniform buffer seen by both stages. A
// draw's slot is therefore chosen by a dynamic offset when the set is bound, not by a new
// descriptor.
[[nodiscard]] Result<void> createUniformBuffer(RenderContext* context);
// Byte offset of a draw's constants: each frame slot owns its own 32 uniform slots.
std::uint32_t uniformSlotOffset(std::uint32_t frame, std::uint32_t slot);

// --- Buffers, memory and uploads ---------------------------------------------------------

enum class CopyKind : std::uint8_t { buffer = 0, image = 1 };

// Not a union: both parts are always present, and kind tells which one the command is for. The
// other part's fields are left as whatever the builder gave them.
struct CopyCommand {
    // A whole-buffer style copy of size bytes from source into destination.
    struct Buffer {
        VkBuffer destination;
        VkBuffer source;
        std::uint64_t size;
    };
    // A staging buffer to image copy. row_length is carried alongside width and passed through
    // unchanged.
    struct Image {
        VkImage image;
        VkBuffer staging_buffer;
        std::uint64_t image_size;
        std::uint32_t width;
        std::uint32_t height;
        std::uint32_t row_length;
    };
    Buffer buffer;
    Image image;
    CopyKind kind;
};

[[nodiscard]] Result<void> createHostVisibleBuffer(RenderContext* context, std::uint64_t size,
                                                   std::uint32_t usage, VkBuffer& out_buffer,
                                                   VkDeviceMemory& out_memory);
[[nodiscard]] Result<void> createDeviceLocalBuffer(RenderContext* context, std::uint64_t size,
                                                   std::uint32_t usage, VkBuffer& out_buffer,
                                                   VkDeviceMemory& out_memory);
[[nodiscard]] Result<void> uploadBufferData(RenderContext* context, VkBuffer destination,
                                            std::uint64_t size, const void* source,
                                            std::uint64_t source_size);
[[nodiscard]] Result<void> uploadImageData(RenderContext* context, VkImage image,
                                           std::uint32_t width, std::uint32_t height,
                                           std::uint32_t row_length,
                                           std::span<const std::uint8_t> pixels);
// Takes the command by value. copyBufferCommand and copyImageCommand below build the two kinds it
// handles.
[[nodiscard]] Result<void> executeOneTimeCommands(RenderContext* context, CopyCommand command);
// Records one image layout change with the given access and stage masks on each side, into a
// command buffer the caller is already recording.
void recordImageBarrier(VkCommandBuffer cmd, VkImage image, VkImageLayout old_layout,
                        VkImageLayout new_layout, VkAccessFlags source_access,
                        VkAccessFlags destination_access, VkPipelineStageFlags source_stage,
                        VkPipelineStageFlags destination_stage);
CopyCommand copyBufferCommand(VkBuffer destination, VkBuffer source, std::uint64_t size);
// The parameter order differs from CopyCommand::Image's field order: image_size comes last here
// but second in the struct. Positional calls must follow this signature.
CopyCommand copyImageCommand(VkImage image, VkBuffer staging_buffer, std::uint32_t width,
                             std::uint32_t height, std::uint32_t row_length,
                             std::uint64_t image_size);
[[nodiscard]] Result<void> createVertexBuffer(RenderContext* context,
                                              std::span<const vertex::Vertex> vertices);
void destroyVertexBuffer(RenderContext* context);
[[nodiscard]] Result<void> createWhiteTexture(RenderContext* context);

// --- Screenshot ring, renderer side ------------------------------------------------------

void initializeScreenshotResources(RenderContext* context);
void destroyScreenshotResources(RenderContext* context);
void bindScreenshotFenceAfterSubmit(RenderContext* context);
// Has the same (const void*, std::uint32_t) -> bool shape as PresentSupportQuery, so it can be
// passed as a plain function pointer with an untyped context.
bool isScreenshotFenceReady(const void* context, std::uint32_t fence_index);

} // namespace lib::linux::renderer
