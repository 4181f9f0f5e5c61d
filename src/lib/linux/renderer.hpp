// The Vulkan renderer as the application uses it: one fixed-size context, bring-up and
// shutdown for the X11 window, resizing, mesh uploads, the frame's recording and
// presentation, and screenshot reads. The rest lives in renderer_internal.hpp.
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
inline constexpr std::uint32_t constant_buffer_byte_size =
    constant_buffer_slot_count * constant_buffer_slot_size;
inline constexpr std::uint64_t uniform_buffer_byte_size =
    std::uint64_t{constant_buffer_byte_size} * max_frames_in_flight;
inline constexpr std::array<float, 4> swap_chain_clear_color{0.45f, 0.55f, 0.72f, 1.0f};
inline constexpr float depth_clear_value = 1.0f;
inline constexpr std::uint32_t max_u32 = 0xFFFFFFFF;
inline constexpr std::uint64_t max_u64 = 0xFFFFFFFFFFFFFFFF;
inline constexpr VkFormat depth_format = VK_FORMAT_D32_SFLOAT;

// Dynamic uniform offsets must be multiples of the device's alignment, which Vulkan caps
// at 256 bytes.
static_assert(constant_buffer_slot_size % 256 == 0, "uniform slot off the largest alignment");
// Offsets into the uniform buffer are 32-bit.
static_assert(uniform_buffer_byte_size <= max_u32, "uniform buffer beyond 32-bit offsets");
// The frame slot cycles over the swapchain's images and indexes the per-frame arrays.
static_assert(max_swapchain_images <= max_frames_in_flight,
              "more swapchain images than frame slots");
// A capture reuses a ring slot only after as many later captures as there are frame slots,
// by when the fence waited on before recording covers the frame that filled it.
static_assert(screenshot::slot_count >= max_frames_in_flight,
              "screenshot ring smaller than the frames in flight");

struct ScreenshotBuffer {
    std::uint8_t* pixels;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t byte_size;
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

[[nodiscard]] Result<RenderContext>
initialize(const window::WindowContext& window, std::span<const vertex::Vertex> vertices,
           std::span<const std::uint8_t> vertex_shader, std::span<const std::uint8_t> pixel_shader,
           client::render::raster::RasterContext raster_context);
enum class ShaderStage : std::uint8_t { vertex, pixel };
// SPIR-V as bring-up takes it: a whole number of 32-bit words, a header's five at least and
// no more than it has room for, opening with the magic number in this machine's byte order,
// with an id bound in range and schema 0, then instructions whose word counts tile the rest
// exactly, a memory model, an entry point "main" of the stage's execution model, and the
// end of a function last; InvalidShader otherwise. Bring-up checks each program itself; a
// caller that checks first can say which file was refused.
[[nodiscard]] Result<void> checkShaderCode(std::span<const std::uint8_t> code, ShaderStage stage);
// After a failed bring-up: true when it found no Vulkan device it can use (no driver, no
// device, none that presents to the window, or none with descriptor indexing).
bool foundNoUsableDevice();
void shutdown(RenderContext* context);
[[nodiscard]] Result<void> resize(RenderContext* context, size2d::Size2D size);
[[nodiscard]] Result<void> uploadMesh(RenderContext* context,
                                      std::span<const vertex::Vertex> vertices);
[[nodiscard]] Result<void> beginFrame(RenderContext* context);
[[nodiscard]] Result<void> beginOffscreenPass(RenderContext* context);
[[nodiscard]] Result<void> drawVertexRange(RenderContext* context, std::uint32_t first_vertex,
                                           std::uint32_t vertex_count,
                                           const std::array<float, 16>& model_view_projection,
                                           color::Color surface_color, std::uint32_t texture_index,
                                           std::uint32_t slot);
void endOffscreenPass(RenderContext* context);
void captureScreenshot(RenderContext* context, std::uint64_t frame);
void blitToSwapChain(RenderContext* context);
[[nodiscard]] Result<void> presentFrame(RenderContext* context);
// Colour reads are B8G8R8A8 whatever the swapchain's format; false when that format cannot
// be converted (the reads then give nothing).
bool colorScreenshotSupported(const RenderContext* context);
std::optional<ScreenshotBuffer> readColorScreenshot(RenderContext* context, std::uint64_t frame);
std::optional<ScreenshotBuffer> readDepthScreenshot(RenderContext* context, std::uint64_t frame);
// The depth capture as one grey byte a pixel, made in place by `to_grey` on the first such
// read of the capture, so that every later read gives the same picture.
std::optional<ScreenshotBuffer> readDepthScreenshotGrey(RenderContext* context,
                                                        std::uint64_t frame,
                                                        screenshot::DepthToGrey to_grey);

} // namespace lib::linux::renderer
