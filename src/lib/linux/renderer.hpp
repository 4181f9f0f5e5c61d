// The Vulkan renderer: one fixed-size context, bring-up and shutdown for the X11 window,
// the swapchain and its offscreen targets, the one pipeline, buffer uploads, the
// screenshot ring's renderer side, and the per-frame recording and presentation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <vulkan/vulkan.h>

#include "client/render/raster.hpp"
#include "lib/color.hpp"
#include "lib/error.hpp"
#include "lib/linux/screenshot.hpp"
#include "lib/linux/window.hpp"
#include "lib/size2d.hpp"
#include "lib/vertex.hpp"

namespace lib::linux::renderer {

inline constexpr std::uint32_t max_frames_in_flight = 8;
inline constexpr std::uint32_t max_swapchain_images = 8;
inline constexpr std::uint32_t max_texture_count = 16;
inline constexpr std::uint32_t constant_buffer_slot_count = 32;
inline constexpr std::uint32_t constant_buffer_slot_size = 256;
// One frame's slots; every frame in flight has its own, so a frame's draws never
// overwrite constants an earlier frame is still reading.
inline constexpr std::uint32_t constant_buffer_byte_size = 8192;
inline constexpr std::uint64_t uniform_buffer_byte_size =
    std::uint64_t{constant_buffer_byte_size} * max_frames_in_flight;
inline constexpr std::array<float, 4> swap_chain_clear_color{0.45f, 0.55f, 0.72f, 1.0f};
inline constexpr float depth_clear_value = 1.0f;
inline constexpr std::uint32_t max_u32 = 0xFFFFFFFF;
inline constexpr std::uint64_t max_u64 = 0xFFFFFFFFFFFFFFFF;
inline constexpr VkFormat depth_format = VK_FORMAT_D32_SFLOAT;

enum class VkFrameStatus : std::uint8_t { ready = 0, out_of_date = 1, failed = 2 };

struct ScreenshotBuffer {
    std::uint8_t* pixels;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t byte_size;
};

struct ScreenshotFenceContext {
    VkDevice device;
    const VkFence* fences; // the context's 8 in-flight fences
};

struct RenderContext {
    VkDeviceMemory uniform_buffer_memory;
    screenshot::Resources screenshot;
    VkInstance instance;
    VkDebugUtilsMessengerEXT debug_messenger;
    VkSurfaceKHR surface;
    VkPhysicalDevice physical_device;
    VkDevice device;
    VkQueue queue;
    VkPipelineLayout pipeline_layout;
    VkSwapchainKHR swapchain;
    std::array<VkImage, max_swapchain_images> swapchain_images;
    VkDeviceMemory vertex_buffer_memory;
    std::array<VkSemaphore, max_frames_in_flight> render_finished_semaphores;
    std::array<VkSemaphore, max_frames_in_flight> image_available_semaphores;
    VkImage depth_image;
    VkDeviceMemory depth_image_memory;
    VkImageView depth_image_view;
    VkImage offscreen_color_image;
    VkDeviceMemory offscreen_color_memory;
    VkImageView offscreen_color_view;
    VkFramebuffer offscreen_framebuffer;
    VkRenderPass render_pass;
    std::array<VkFence, max_frames_in_flight> in_flight_fences;
    std::array<VkCommandBuffer, max_frames_in_flight> command_buffers;
    VkCommandPool command_pool;
    VkDescriptorSetLayout descriptor_set_layout;
    VkDescriptorPool descriptor_pool;
    VkDescriptorSet descriptor_set;
    VkSampler sampler;
    VkImage white_texture_image;
    VkDeviceMemory white_texture_memory;
    VkImageView white_texture_view;
    VkBuffer vertex_buffer;
    VkPipeline pipeline;
    VkBuffer uniform_buffer;
    void* uniform_buffer_mapped;
    std::uint32_t vertex_count;
    std::uint32_t swapchain_image_count;
    VkExtent2D swapchain_extent;
    std::uint32_t swapchain_format;
    std::uint32_t queue_family_index;
    std::uint32_t current_frame;
    std::uint32_t current_image_index;
    size2d::Size2D surface_size;
    bool available;
    bool initialized;
    bool frame_started;
    bool render_pass_active;
    // A surface beyond the device's image limits was reported; cleared by the next swapchain.
    bool surface_too_large_logged;
    client::render::raster::RasterContext raster_context;
};

// --- Result checks and log lines ---------------------------------------------------------

std::string_view vkLabel(std::int32_t result);
void vkLog(std::string_view step, std::int32_t result);
Result<void> vkOk(std::string_view step, std::int32_t result);
Result<void> vkOkInit(std::string_view step, std::int32_t result);
VkFrameStatus vkAcquireStatus(std::int32_t result);
VkFrameStatus vkPresentStatus(std::int32_t result);
Result<void> waitForDeviceIdle(RenderContext* context);

// --- Public entry points -----------------------------------------------------------------

Result<RenderContext> initialize(const window::WindowContext& window,
                                 std::span<const vertex::Vertex> vertices,
                                 std::span<const std::uint8_t> vertex_shader,
                                 std::span<const std::uint8_t> pixel_shader,
                                 client::render::raster::RasterContext raster_context);
void shutdown(RenderContext* context);
Result<void> resize(RenderContext* context, size2d::Size2D size);
Result<void> uploadMesh(RenderContext* context, std::span<const vertex::Vertex> vertices);
Result<void> beginFrame(RenderContext* context);
Result<void> beginOffscreenPass(RenderContext* context);
Result<void> drawVertexRange(RenderContext* context, std::uint32_t first_vertex,
                             std::uint32_t vertex_count,
                             const std::array<float, 16>& model_view_projection,
                             color::Color surface_color, std::uint32_t texture_index,
                             std::uint32_t slot);
void endOffscreenPass(RenderContext* context);
void captureScreenshot(RenderContext* context, std::uint64_t frame);
void blitToSwapChain(RenderContext* context);
Result<void> presentFrame(RenderContext* context);
// Colour reads are B8G8R8A8 whatever the swapchain's format; false when that format cannot
// be converted (the reads then give nothing).
bool colorScreenshotSupported(const RenderContext* context);
std::optional<ScreenshotBuffer> readColorScreenshot(RenderContext* context, std::uint64_t frame);
std::optional<ScreenshotBuffer> readDepthScreenshot(RenderContext* context, std::uint64_t frame);

// --- Bring-up and teardown ---------------------------------------------------------------

RenderContext freshContext(size2d::Size2D surface_size,
                           client::render::raster::RasterContext raster_context);
Result<void> createInstance(RenderContext* context);
Result<void> createSurface(RenderContext* context, const window::WindowContext& window);
Result<void> selectPhysicalDevice(RenderContext* context);
std::optional<std::uint32_t> findQueueFamily(VkPhysicalDevice physical_device,
                                             VkSurfaceKHR surface);
Result<void> createLogicalDevice(RenderContext* context);
Result<void> createCommandPool(RenderContext* context);
Result<void> createSyncObjects(RenderContext* context);
Result<void> pickSurfaceFormat(RenderContext* context);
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
Result<void> createSwapchainResources(RenderContext* context);
Result<void> createDepthResources(RenderContext* context);
Result<void> createOffscreenResources(RenderContext* context);
Result<void> createDeviceLocalImage(RenderContext* context, std::uint32_t width,
                                    std::uint32_t height, std::uint32_t format,
                                    std::uint32_t usage, VkImage& out_image,
                                    VkDeviceMemory& out_memory);
Result<VkImageView> createImageView(RenderContext* context, VkImage image, std::uint32_t format,
                                    std::uint32_t aspect);
std::optional<std::uint32_t> memoryTypeIndex(const VkPhysicalDeviceMemoryProperties& properties,
                                             std::uint32_t type_filter,
                                             std::uint32_t properties_wanted);
std::optional<std::uint32_t> findMemoryType(RenderContext* context, std::uint32_t type_filter,
                                            std::uint32_t properties);
void destroyOffscreenResources(RenderContext* context);
void destroySwapchainResources(RenderContext* context);
Result<void> recreateSwapchain(RenderContext* context);

// --- Render pass, shaders, descriptors and pipeline --------------------------------------

Result<void> createRenderPass(RenderContext* context);
Result<void> createDescriptorResources(RenderContext* context);
Result<VkShaderModule> createShaderModule(RenderContext* context,
                                          std::span<const std::uint8_t> code);
Result<void> createPipeline(RenderContext* context, std::span<const std::uint8_t> vertex_shader,
                            std::span<const std::uint8_t> pixel_shader);
Result<void> createUniformBuffer(RenderContext* context);
// Byte offset of a draw's constants: each frame slot owns its own 32 uniform slots.
std::uint32_t uniformSlotOffset(std::uint32_t frame, std::uint32_t slot);

// --- Buffers, memory and uploads ---------------------------------------------------------

enum class CopyKind : std::uint8_t { buffer = 0, image = 1 };

struct CopyCommand {
    struct Buffer {
        VkBuffer destination;
        VkBuffer source;
        std::uint64_t size;
    };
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

Result<void> createHostVisibleBuffer(RenderContext* context, std::uint64_t size,
                                     std::uint32_t usage, VkBuffer& out_buffer,
                                     VkDeviceMemory& out_memory);
Result<void> createDeviceLocalBuffer(RenderContext* context, std::uint64_t size,
                                     std::uint32_t usage, VkBuffer& out_buffer,
                                     VkDeviceMemory& out_memory);
std::optional<std::uint32_t> findHostVisibleMemoryType(RenderContext* context,
                                                       std::uint32_t type_filter);
Result<void> uploadBufferData(RenderContext* context, VkBuffer destination, std::uint64_t size,
                              const void* source, std::uint64_t source_size);
Result<void> uploadImageData(RenderContext* context, VkImage image, std::uint32_t width,
                             std::uint32_t height, std::uint32_t row_length,
                             std::span<const std::uint8_t> pixels);
Result<void> executeOneTimeCommands(RenderContext* context, CopyCommand command);
CopyCommand copyBufferCommand(VkBuffer destination, VkBuffer source, std::uint64_t size);
CopyCommand copyImageCommand(VkImage image, VkBuffer staging_buffer, std::uint32_t width,
                             std::uint32_t height, std::uint32_t row_length,
                             std::uint64_t image_size);
Result<void> createVertexBuffer(RenderContext* context, std::span<const vertex::Vertex> vertices);
void destroyVertexBuffer(RenderContext* context);
Result<void> createWhiteTexture(RenderContext* context);

// --- Screenshot ring, renderer side ------------------------------------------------------

void initializeScreenshotResources(RenderContext* context);
void destroyScreenshotResources(RenderContext* context);
void bindScreenshotFenceAfterSubmit(RenderContext* context);
bool isScreenshotFenceReady(const void* context, std::uint32_t fence_index);

} // namespace lib::linux::renderer
