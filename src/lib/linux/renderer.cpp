// Renderer bring-up, checks, swapchain and targets, pipeline, uploads, the renderer side of
// the screenshot ring and the frame path. Every tested Vulkan result goes through vkOk or
// vkOkInit, which write the one line of a failed call.
#include "lib/linux/renderer.hpp"

#include <cstring>

#include "lib/debug.hpp"
#include "lib/linux/vulkan_debug.hpp"
#include "lib/linux/window.hpp"
#include "lib/mesh_constants.hpp"
#include "lib/telemetry.hpp"

#include <vulkan/vulkan_xcb.h>

namespace lib::linux::renderer {

namespace {

constexpr std::uint32_t max_physical_devices = 8;
constexpr std::uint32_t max_queue_families = 16;
constexpr std::uint32_t max_surface_formats = 32;
// Room for a shader whose bytes do not start on a 4-byte boundary.
constexpr std::size_t max_shader_words = 65536;

alignas(4) std::array<std::uint32_t, max_shader_words> shader_copy;

// A capture reuses a ring slot only after as many later captures as there are frame slots,
// by when the fence waited on before recording covers the frame that filled it.
static_assert(screenshot::slot_count >= max_frames_in_flight,
              "screenshot ring smaller than the frames in flight");

template <typename Handle>
Handle require(Handle handle) {
    if (handle == VK_NULL_HANDLE) {
        debug::fail("renderer: required handle missing");
    }
    return handle;
}

} // namespace

// --- Result checks and log lines ---------------------------------------------------------

std::string_view vkLabel(std::int32_t result) {
    switch (result) {
    case VK_SUCCESS:
        return "OK";
    case VK_NOT_READY:
        return "NOT_READY";
    case VK_TIMEOUT:
        return "TIMEOUT";
    case VK_SUBOPTIMAL_KHR:
        return "SUBOPTIMAL";
    case VK_ERROR_OUT_OF_DATE_KHR:
        return "OUT_OF_DATE";
    case VK_ERROR_SURFACE_LOST_KHR:
        return "SURFACE_LOST";
    case VK_ERROR_DEVICE_LOST:
        return "DEVICE_LOST";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
        return "DEV_OOM";
    case VK_ERROR_OUT_OF_HOST_MEMORY:
        return "HOST_OOM";
    default:
        return "ERR";
    }
}

void vkLog(std::string_view step, std::int32_t result) {
    lib::telemetry::logf<"vk {s} {s} {d}">(step, vkLabel(result), result);
}

Result<void> vkOk(std::string_view step, std::int32_t result) {
    if (result == VK_SUCCESS) {
        return {};
    }
    vkLog(step, result);
    return std::unexpected(Error::VulkanCallFailed);
}

Result<void> vkOkInit(std::string_view step, std::int32_t result) {
    if (!vkOk(step, result)) {
        return std::unexpected(Error::InvalidRendererContext);
    }
    return {};
}

VkFrameStatus vkAcquireStatus(std::int32_t result) {
    if (result == VK_SUCCESS || result == VK_SUBOPTIMAL_KHR) {
        return VkFrameStatus::ready;
    }
    vkLog("acquire", result);
    return result == VK_ERROR_OUT_OF_DATE_KHR ? VkFrameStatus::out_of_date
                                              : VkFrameStatus::failed;
}

VkFrameStatus vkPresentStatus(std::int32_t result) {
    if (result == VK_SUCCESS) {
        return VkFrameStatus::ready;
    }
    vkLog("present", result);
    return result == VK_SUBOPTIMAL_KHR || result == VK_ERROR_OUT_OF_DATE_KHR
               ? VkFrameStatus::out_of_date
               : VkFrameStatus::failed;
}

Result<void> waitForDeviceIdle(RenderContext* context) {
    if (!context->available) {
        return {};
    }
    return vkOk("idle", vkDeviceWaitIdle(require(context->device)));
}

// --- Bring-up ----------------------------------------------------------------------------

RenderContext freshContext(size2d::Size2D surface_size,
                           client::render::raster::RasterContext raster_context) {
    RenderContext context{};
    context.screenshot = screenshot::resetResources();
    context.surface_size = surface_size;
    context.raster_context = raster_context;
    return context;
}

Result<void> createInstance(RenderContext* context) {
    const std::optional<const char*> layer = vulkan_debug::validationLayerName();
    if (!layer) {
        lib::telemetry::log("vk validation layer missing");
    }
    const VkApplicationInfo application{
        .sType = VK_STRUCTURE_TYPE_APPLICATION_INFO,
        .pNext = nullptr,
        .pApplicationName = "game",
        .applicationVersion = 1,
        .pEngineName = nullptr,
        .engineVersion = 0,
        .apiVersion = VK_API_VERSION_1_2,
    };
    const char* layers[] = {layer.value_or(nullptr)};
    const char* extensions[] = {VK_KHR_SURFACE_EXTENSION_NAME, VK_KHR_XCB_SURFACE_EXTENSION_NAME,
                                VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
    const VkInstanceCreateInfo info{
        .sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .pApplicationInfo = &application,
        .enabledLayerCount = layer ? 1u : 0u,
        .ppEnabledLayerNames = layer ? layers : nullptr,
        .enabledExtensionCount = layer ? 3u : 2u,
        .ppEnabledExtensionNames = extensions,
    };
    VkInstance instance = VK_NULL_HANDLE;
    if (auto ok = vkOkInit("create_inst", vkCreateInstance(&info, nullptr, &instance)); !ok) {
        return ok;
    }
    context->instance = instance;
    context->debug_messenger = vulkan_debug::createMessenger(instance);
    return {};
}

Result<void> createSurface(RenderContext* context, const window::WindowContext& window) {
    const VkXcbSurfaceCreateInfoKHR info{
        .sType = VK_STRUCTURE_TYPE_XCB_SURFACE_CREATE_INFO_KHR,
        .pNext = nullptr,
        .flags = 0,
        .connection = window::xcbConnection(window),
        .window = window::windowId(window),
    };
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    if (auto ok = vkOkInit("create_surf", vkCreateXcbSurfaceKHR(require(context->instance), &info,
                                                                nullptr, &surface));
        !ok) {
        return ok;
    }
    context->surface = surface;
    return {};
}

std::optional<std::uint32_t> chooseQueueFamily(std::span<const VkQueueFamilyProperties> families,
                                               const void* context,
                                               PresentSupportQuery can_present) {
    for (std::uint32_t i = 0; i < families.size(); ++i) {
        if ((families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0 && can_present(context, i)) {
            return i;
        }
    }
    return std::nullopt;
}

namespace {

struct SurfaceQuery {
    VkPhysicalDevice physical_device;
    VkSurfaceKHR surface;
};

bool surfaceSupports(const void* context, std::uint32_t family_index) {
    const auto* query = static_cast<const SurfaceQuery*>(context);
    VkBool32 supported = VK_FALSE;
    const VkResult result = vkGetPhysicalDeviceSurfaceSupportKHR(
        query->physical_device, family_index, query->surface, &supported);
    if (result != VK_SUCCESS) {
        vkLog("surf_support", result);
        return false;
    }
    return supported == VK_TRUE;
}

} // namespace

std::optional<std::uint32_t> findQueueFamily(VkPhysicalDevice physical_device,
                                             VkSurfaceKHR surface) {
    std::uint32_t count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical_device, &count, nullptr);
    if (count == 0) {
        return std::nullopt;
    }
    std::array<VkQueueFamilyProperties, max_queue_families> families{};
    count = count < max_queue_families ? count : max_queue_families;
    vkGetPhysicalDeviceQueueFamilyProperties(physical_device, &count, families.data());
    const SurfaceQuery query{physical_device, surface};
    return chooseQueueFamily(std::span(families.data(), count), &query, surfaceSupports);
}

Result<void> selectPhysicalDevice(RenderContext* context) {
    const VkInstance instance = require(context->instance);
    std::uint32_t count = 0;
    if (auto ok = vkOkInit("enum_devs", vkEnumeratePhysicalDevices(instance, &count, nullptr));
        !ok) {
        return ok;
    }
    if (count == 0) {
        lib::telemetry::log("vulkan device missing");
        return std::unexpected(Error::InvalidRendererContext);
    }
    std::array<VkPhysicalDevice, max_physical_devices> devices{};
    count = count < max_physical_devices ? count : max_physical_devices;
    if (auto ok = vkOkInit("enum_devs", vkEnumeratePhysicalDevices(instance, &count, devices.data()));
        !ok) {
        return ok;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::optional<std::uint32_t> family = findQueueFamily(devices[i], context->surface);
        if (family) {
            context->physical_device = devices[i];
            context->queue_family_index = *family;
            lib::telemetry::log("vulkan device loaded");
            return {};
        }
    }
    lib::telemetry::log("vulkan queue family missing");
    return std::unexpected(Error::InvalidRendererContext);
}

Result<void> createLogicalDevice(RenderContext* context) {
    const float priority = 1.0f;
    const VkDeviceQueueCreateInfo queue_info{
        .sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .queueFamilyIndex = context->queue_family_index,
        .queueCount = 1,
        .pQueuePriorities = &priority,
    };
    const std::optional<const char*> layer = vulkan_debug::validationLayerName();
    const char* layers[] = {layer.value_or(nullptr)};
    if (context->physical_device == VK_NULL_HANDLE) {
        return std::unexpected(Error::InvalidRendererContext);
    }
    VkPhysicalDeviceVulkan12Features features12{};
    features12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    VkPhysicalDeviceFeatures2 features{};
    features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    features.pNext = &features12;
    vkGetPhysicalDeviceFeatures2(context->physical_device, &features);
    if (features12.descriptorIndexing != VK_TRUE ||
        features12.shaderSampledImageArrayNonUniformIndexing != VK_TRUE) {
        lib::telemetry::log("vk descriptor indexing unsupported");
        return std::unexpected(Error::InvalidRendererContext);
    }
    const char* extensions[] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
    const VkDeviceCreateInfo info{
        .sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO,
        .pNext = &features,
        .flags = 0,
        .queueCreateInfoCount = 1,
        .pQueueCreateInfos = &queue_info,
        .enabledLayerCount = layer ? 1u : 0u,
        .ppEnabledLayerNames = layer ? layers : nullptr,
        .enabledExtensionCount = 1,
        .ppEnabledExtensionNames = extensions,
        .pEnabledFeatures = nullptr,
    };
    VkDevice device = VK_NULL_HANDLE;
    if (auto ok = vkOkInit("create_dev",
                           vkCreateDevice(context->physical_device, &info, nullptr, &device));
        !ok) {
        return ok;
    }
    context->device = device;
    vkGetDeviceQueue(device, context->queue_family_index, 0, &context->queue);
    return {};
}

Result<void> createCommandPool(RenderContext* context) {
    const VkDevice device = require(context->device);
    const VkCommandPoolCreateInfo info{
        .sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO,
        .pNext = nullptr,
        .flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT,
        .queueFamilyIndex = context->queue_family_index,
    };
    VkCommandPool pool = VK_NULL_HANDLE;
    if (auto ok = vkOkInit("create_pool", vkCreateCommandPool(device, &info, nullptr, &pool));
        !ok) {
        return ok;
    }
    context->command_pool = pool;
    const VkCommandBufferAllocateInfo allocate{
        .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
        .pNext = nullptr,
        .commandPool = pool,
        .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
        .commandBufferCount = max_frames_in_flight,
    };
    return vkOkInit("alloc_cb",
                    vkAllocateCommandBuffers(device, &allocate, context->command_buffers.data()));
}

Result<void> createSyncObjects(RenderContext* context) {
    const VkDevice device = require(context->device);
    const VkSemaphoreCreateInfo semaphore_info{
        .sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, .pNext = nullptr, .flags = 0};
    const VkFenceCreateInfo fence_info{.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO,
                                       .pNext = nullptr,
                                       .flags = VK_FENCE_CREATE_SIGNALED_BIT};
    for (std::uint32_t slot = 0; slot < max_frames_in_flight; ++slot) {
        VkSemaphore available = VK_NULL_HANDLE;
        if (auto ok = vkOkInit("create_sem",
                               vkCreateSemaphore(device, &semaphore_info, nullptr, &available));
            !ok) {
            return ok;
        }
        context->image_available_semaphores[slot] = available;
        VkSemaphore finished = VK_NULL_HANDLE;
        if (auto ok = vkOkInit("create_sem",
                               vkCreateSemaphore(device, &semaphore_info, nullptr, &finished));
            !ok) {
            return ok;
        }
        context->render_finished_semaphores[slot] = finished;
        VkFence fence = VK_NULL_HANDLE;
        if (auto ok = vkOkInit("create_fence", vkCreateFence(device, &fence_info, nullptr, &fence));
            !ok) {
            return ok;
        }
        context->in_flight_fences[slot] = fence;
    }
    return {};
}

std::uint32_t chooseSurfaceFormat(std::span<const VkSurfaceFormatKHR> formats) {
    for (const VkSurfaceFormatKHR& format : formats) {
        if (format.format == VK_FORMAT_B8G8R8A8_UNORM) {
            return VK_FORMAT_B8G8R8A8_UNORM;
        }
    }
    return static_cast<std::uint32_t>(formats[0].format);
}

Result<void> pickSurfaceFormat(RenderContext* context) {
    const VkPhysicalDevice physical_device = require(context->physical_device);
    std::uint32_t count = 0;
    if (auto ok = vkOkInit("surf_fmt", vkGetPhysicalDeviceSurfaceFormatsKHR(
                                           physical_device, context->surface, &count, nullptr));
        !ok) {
        return ok;
    }
    if (count == 0) {
        return std::unexpected(Error::InvalidRendererContext);
    }
    std::array<VkSurfaceFormatKHR, max_surface_formats> formats{};
    count = count < max_surface_formats ? count : max_surface_formats;
    if (auto ok = vkOkInit("surf_fmt", vkGetPhysicalDeviceSurfaceFormatsKHR(
                                           physical_device, context->surface, &count,
                                           formats.data()));
        !ok) {
        return ok;
    }
    context->swapchain_format = chooseSurfaceFormat(std::span(formats.data(), count));
    return {};
}

namespace {

Result<void> bringUp(RenderContext* context, const window::WindowContext& window,
                     std::span<const vertex::Vertex> vertices,
                     std::span<const std::uint8_t> vertex_shader,
                     std::span<const std::uint8_t> pixel_shader) {
    if (auto ok = createInstance(context); !ok) return ok;
    if (auto ok = createSurface(context, window); !ok) return ok;
    if (auto ok = selectPhysicalDevice(context); !ok) return ok;
    if (auto ok = createLogicalDevice(context); !ok) return ok;
    if (auto ok = createCommandPool(context); !ok) return ok;
    if (auto ok = createSyncObjects(context); !ok) return ok;
    if (auto ok = pickSurfaceFormat(context); !ok) return ok;
    if (auto ok = createRenderPass(context); !ok) return ok;
    if (auto ok = createDescriptorResources(context); !ok) return ok;
    if (auto ok = createPipeline(context, vertex_shader, pixel_shader); !ok) return ok;
    if (auto ok = createUniformBuffer(context); !ok) return ok;
    if (auto ok = createWhiteTexture(context); !ok) return ok;
    if (auto ok = createVertexBuffer(context, vertices); !ok) return ok;
    if (auto ok = createSwapchainResources(context); !ok) {
        // A window too large for the device comes up without a swapchain; the frame path
        // builds one once the window fits.
        return ok.error() == Error::FrameSkipped ? Result<void>{} : ok;
    }
    initializeScreenshotResources(context);
    return {};
}

void destroyInstanceObjects(RenderContext* context) {
    if (context->instance == VK_NULL_HANDLE) {
        return;
    }
    destroyDebugMessenger(context, context->instance);
    if (context->surface != VK_NULL_HANDLE) {
        vkDestroySurfaceKHR(context->instance, context->surface, nullptr);
        context->surface = VK_NULL_HANDLE;
    }
    vkDestroyInstance(context->instance, nullptr);
    context->instance = VK_NULL_HANDLE;
}

} // namespace

Result<RenderContext> initialize(const window::WindowContext& window,
                                 std::span<const vertex::Vertex> vertices,
                                 std::span<const std::uint8_t> vertex_shader,
                                 std::span<const std::uint8_t> pixel_shader,
                                 client::render::raster::RasterContext raster_context) {
    // The shell never hands over an empty scene; refuse one before anything is made.
    if (vertices.empty()) {
        return std::unexpected(Error::InvalidMesh);
    }
    RenderContext context = freshContext(window.size, raster_context);
    if (auto ok = bringUp(&context, window, vertices, vertex_shader, pixel_shader); !ok) {
        destroyPartialContext(&context);
        return std::unexpected(ok.error());
    }
    context.available = true;
    context.initialized = true;
    lib::telemetry::log("vulkan renderer initialized");
    return context;
}

void destroyDebugMessenger(RenderContext* context, VkInstance instance) {
    if (context->debug_messenger != VK_NULL_HANDLE) {
        vulkan_debug::destroyMessenger(instance, context->debug_messenger);
        context->debug_messenger = VK_NULL_HANDLE;
    }
}

void destroyPartialContext(RenderContext* context) {
    if (context->available || context->device != VK_NULL_HANDLE ||
        context->command_pool != VK_NULL_HANDLE) {
        destroyRenderingResources(context);
    }
    destroyInstanceObjects(context);
}

void shutdown(RenderContext* context) {
    if (!context->initialized) {
        return;
    }
    if (context->available) {
        if (auto idle = waitForDeviceIdle(context); !idle) {
            lib::telemetry::logf<"vk shutdown idle {s}">(errorName(idle.error()));
        }
        destroyScreenshotResources(context);
        destroyRenderingResources(context);
    }
    destroyInstanceObjects(context);
    context->initialized = false;
    context->available = false;
}

namespace {

// Each releases what exists of an object, its view and its memory, and clears the handles.
void releaseImage(VkDevice device, VkImageView& view, VkImage& image, VkDeviceMemory& memory) {
    if (view != VK_NULL_HANDLE) {
        vkDestroyImageView(device, view, nullptr);
        view = VK_NULL_HANDLE;
    }
    if (image != VK_NULL_HANDLE) {
        vkDestroyImage(device, image, nullptr);
        image = VK_NULL_HANDLE;
    }
    if (memory != VK_NULL_HANDLE) {
        vkFreeMemory(device, memory, nullptr);
        memory = VK_NULL_HANDLE;
    }
}

void releaseBuffer(VkDevice device, VkBuffer& buffer, VkDeviceMemory& memory) {
    if (buffer != VK_NULL_HANDLE) {
        vkDestroyBuffer(device, buffer, nullptr);
        buffer = VK_NULL_HANDLE;
    }
    if (memory != VK_NULL_HANDLE) {
        vkFreeMemory(device, memory, nullptr);
        memory = VK_NULL_HANDLE;
    }
}

} // namespace

void destroyRenderingResources(RenderContext* context) {
    const VkDevice device = context->device;
    if (device == VK_NULL_HANDLE) {
        return;
    }
    destroySwapchainResources(context);
    destroyVertexBuffer(context);
    if (context->uniform_buffer_mapped != nullptr) {
        vkUnmapMemory(device, context->uniform_buffer_memory);
        context->uniform_buffer_mapped = nullptr;
    }
    releaseBuffer(device, context->uniform_buffer, context->uniform_buffer_memory);
    releaseImage(device, context->white_texture_view, context->white_texture_image,
                 context->white_texture_memory);
    if (context->pipeline != VK_NULL_HANDLE) {
        vkDestroyPipeline(device, context->pipeline, nullptr);
        context->pipeline = VK_NULL_HANDLE;
    }
    if (context->pipeline_layout != VK_NULL_HANDLE) {
        vkDestroyPipelineLayout(device, context->pipeline_layout, nullptr);
        context->pipeline_layout = VK_NULL_HANDLE;
    }
    if (context->descriptor_pool != VK_NULL_HANDLE) {
        vkDestroyDescriptorPool(device, context->descriptor_pool, nullptr);
        context->descriptor_pool = VK_NULL_HANDLE;
        context->descriptor_set = VK_NULL_HANDLE;
    }
    if (context->descriptor_set_layout != VK_NULL_HANDLE) {
        vkDestroyDescriptorSetLayout(device, context->descriptor_set_layout, nullptr);
        context->descriptor_set_layout = VK_NULL_HANDLE;
    }
    if (context->sampler != VK_NULL_HANDLE) {
        vkDestroySampler(device, context->sampler, nullptr);
        context->sampler = VK_NULL_HANDLE;
    }
    if (context->render_pass != VK_NULL_HANDLE) {
        vkDestroyRenderPass(device, context->render_pass, nullptr);
        context->render_pass = VK_NULL_HANDLE;
    }
    for (std::uint32_t slot = 0; slot < max_frames_in_flight; ++slot) {
        vkDestroySemaphore(device, context->image_available_semaphores[slot], nullptr);
        vkDestroySemaphore(device, context->render_finished_semaphores[slot], nullptr);
        vkDestroyFence(device, context->in_flight_fences[slot], nullptr);
    }
    if (context->command_pool != VK_NULL_HANDLE) {
        vkDestroyCommandPool(device, context->command_pool, nullptr);
        context->command_pool = VK_NULL_HANDLE;
    }
    vkDestroyDevice(device, nullptr);
    context->device = VK_NULL_HANDLE;
    context->queue = VK_NULL_HANDLE;
    context->physical_device = VK_NULL_HANDLE;
}

// --- Swapchain and render targets --------------------------------------------------------

std::uint32_t swapchainImageCount(const VkSurfaceCapabilitiesKHR& capabilities) {
    std::uint32_t count = capabilities.minImageCount > max_swapchain_images
                              ? capabilities.minImageCount
                              : max_swapchain_images;
    if (capabilities.maxImageCount != 0 && capabilities.maxImageCount < count) {
        count = capabilities.maxImageCount;
    }
    return count;
}

VkExtent2D extentFor(const VkSurfaceCapabilitiesKHR& capabilities, size2d::Size2D surface_size) {
    if (capabilities.currentExtent.width != max_u32) {
        return capabilities.currentExtent;
    }
    return VkExtent2D{surface_size.x > 0 ? surface_size.x : 1u,
                      surface_size.y > 0 ? surface_size.y : 1u};
}

bool extentWithinLimits(VkExtent2D extent, const VkPhysicalDeviceLimits& limits) {
    return extent.width <= limits.maxImageDimension2D &&
           extent.height <= limits.maxImageDimension2D &&
           extent.width <= limits.maxFramebufferWidth &&
           extent.height <= limits.maxFramebufferHeight;
}

Result<void> createSwapchainResources(RenderContext* context) {
    const VkDevice device = require(context->device);
    VkSurfaceCapabilitiesKHR capabilities{};
    if (auto ok = vkOkInit("surf_caps", vkGetPhysicalDeviceSurfaceCapabilitiesKHR(
                                            context->physical_device, context->surface,
                                            &capabilities));
        !ok) {
        return ok;
    }
    // The extent comes from the query made right before creation: the window may have been
    // resized by another client since any earlier one, and the swapchain must match the
    // surface as it is now.
    const VkExtent2D extent = extentFor(capabilities, context->surface_size);
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(context->physical_device, &properties);
    if (!extentWithinLimits(extent, properties.limits)) {
        // Nothing the device could draw into: no swapchain until the window shrinks, and
        // frames are skipped as for a zero-size window.
        if (!context->surface_too_large_logged) {
            lib::telemetry::logf<"vk surface too large {d}x{d} limit {d}">(
                extent.width, extent.height, properties.limits.maxImageDimension2D);
            context->surface_too_large_logged = true;
        }
        return std::unexpected(Error::FrameSkipped);
    }
    context->surface_too_large_logged = false;
    context->swapchain_extent = extent;
    const VkSwapchainCreateInfoKHR info{
        .sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR,
        .pNext = nullptr,
        .flags = 0,
        .surface = context->surface,
        .minImageCount = swapchainImageCount(capabilities),
        .imageFormat = static_cast<VkFormat>(context->swapchain_format),
        .imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR,
        .imageExtent = context->swapchain_extent,
        .imageArrayLayers = 1,
        .imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
        .imageSharingMode = VK_SHARING_MODE_EXCLUSIVE,
        .queueFamilyIndexCount = 0,
        .pQueueFamilyIndices = nullptr,
        .preTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR,
        .compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR,
        .presentMode = VK_PRESENT_MODE_FIFO_KHR,
        .clipped = VK_TRUE,
        .oldSwapchain = VK_NULL_HANDLE,
    };
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    if (auto ok = vkOkInit("create_sc", vkCreateSwapchainKHR(device, &info, nullptr, &swapchain));
        !ok) {
        return ok;
    }
    context->swapchain = swapchain;
    std::uint32_t count = 0;
    if (auto ok = vkOkInit("sc_imgs", vkGetSwapchainImagesKHR(device, swapchain, &count, nullptr));
        !ok) {
        return ok;
    }
    if (count > max_swapchain_images) {
        return std::unexpected(Error::InvalidRendererContext);
    }
    if (auto ok = vkOkInit("sc_imgs", vkGetSwapchainImagesKHR(device, swapchain, &count,
                                                              context->swapchain_images.data()));
        !ok) {
        return ok;
    }
    context->swapchain_image_count = count;
    if (auto ok = createDepthResources(context); !ok) {
        return ok;
    }
    return createOffscreenResources(context);
}

namespace {

// A swapchain-sized render target and its view. Each handle is stored as soon as it exists, so
// a later failure leaves it to the usual teardown.
Result<void> createRenderTarget(RenderContext* context, std::uint32_t format, std::uint32_t usage,
                                std::uint32_t aspect, VkImage& out_image,
                                VkDeviceMemory& out_memory, VkImageView& out_view) {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    if (auto ok = createDeviceLocalImage(context, context->swapchain_extent.width,
                                         context->swapchain_extent.height, format, usage, image,
                                         memory);
        !ok) {
        return ok;
    }
    out_image = image;
    out_memory = memory;
    const Result<VkImageView> view = createImageView(context, image, format, aspect);
    if (!view) {
        return std::unexpected(view.error());
    }
    out_view = *view;
    return {};
}

} // namespace

Result<void> createDepthResources(RenderContext* context) {
    return createRenderTarget(
        context, depth_format,
        VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
        VK_IMAGE_ASPECT_DEPTH_BIT, context->depth_image, context->depth_image_memory,
        context->depth_image_view);
}

Result<void> createOffscreenResources(RenderContext* context) {
    if (auto ok = createRenderTarget(
            context, context->swapchain_format,
            VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
            VK_IMAGE_ASPECT_COLOR_BIT, context->offscreen_color_image,
            context->offscreen_color_memory, context->offscreen_color_view);
        !ok) {
        return ok;
    }
    const VkImageView attachments[] = {context->offscreen_color_view,
                                       require(context->depth_image_view)};
    const VkFramebufferCreateInfo info{
        .sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .renderPass = require(context->render_pass),
        .attachmentCount = 2,
        .pAttachments = attachments,
        .width = context->swapchain_extent.width,
        .height = context->swapchain_extent.height,
        .layers = 1,
    };
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    if (auto ok = vkOkInit("create_offscreen_fb",
                           vkCreateFramebuffer(context->device, &info, nullptr, &framebuffer));
        !ok) {
        return ok;
    }
    context->offscreen_framebuffer = framebuffer;
    return {};
}

namespace {

void destroyObject(VkDevice device, VkImage image) { vkDestroyImage(device, image, nullptr); }
void destroyObject(VkDevice device, VkBuffer buffer) { vkDestroyBuffer(device, buffer, nullptr); }

Result<void> bindMemory(VkDevice device, VkImage image, VkDeviceMemory memory) {
    return vkOkInit("bind_img", vkBindImageMemory(device, image, memory, 0));
}
Result<void> bindMemory(VkDevice device, VkBuffer buffer, VkDeviceMemory memory) {
    return vkOkInit("bind_buf", vkBindBufferMemory(device, buffer, memory, 0));
}

// Allocates memory of the chosen type for a freshly made image or buffer and binds it. The
// callers write their outputs only on success, so on failure the object is destroyed here.
template <typename Handle>
Result<VkDeviceMemory> bindNewMemory(VkDevice device, Handle object,
                                     const VkMemoryRequirements& requirements,
                                     std::optional<std::uint32_t> type) {
    if (!type) {
        destroyObject(device, object);
        return std::unexpected(Error::InvalidRendererContext);
    }
    const VkMemoryAllocateInfo allocate{
        .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
        .pNext = nullptr,
        .allocationSize = requirements.size,
        .memoryTypeIndex = *type,
    };
    VkDeviceMemory memory = VK_NULL_HANDLE;
    if (auto ok = vkOkInit("alloc_mem", vkAllocateMemory(device, &allocate, nullptr, &memory));
        !ok) {
        destroyObject(device, object);
        return std::unexpected(ok.error());
    }
    if (auto ok = bindMemory(device, object, memory); !ok) {
        destroyObject(device, object);
        vkFreeMemory(device, memory, nullptr);
        return std::unexpected(ok.error());
    }
    return memory;
}

} // namespace

Result<void> createDeviceLocalImage(RenderContext* context, std::uint32_t width,
                                    std::uint32_t height, std::uint32_t format,
                                    std::uint32_t usage, VkImage& out_image,
                                    VkDeviceMemory& out_memory) {
    const VkDevice device = require(context->device);
    const VkImageCreateInfo info{
        .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .imageType = VK_IMAGE_TYPE_2D,
        .format = static_cast<VkFormat>(format),
        .extent = {width, height, 1},
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = VK_SAMPLE_COUNT_1_BIT,
        .tiling = VK_IMAGE_TILING_OPTIMAL,
        .usage = usage,
        .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
        .queueFamilyIndexCount = 0,
        .pQueueFamilyIndices = nullptr,
        .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
    };
    VkImage image = VK_NULL_HANDLE;
    if (auto ok = vkOkInit("create_img", vkCreateImage(device, &info, nullptr, &image)); !ok) {
        return ok;
    }
    VkMemoryRequirements requirements{};
    vkGetImageMemoryRequirements(device, image, &requirements);
    const Result<VkDeviceMemory> memory = bindNewMemory(
        device, image, requirements,
        findMemoryType(context, requirements.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT));
    if (!memory) {
        return std::unexpected(memory.error());
    }
    out_image = image;
    out_memory = *memory;
    return {};
}

Result<VkImageView> createImageView(RenderContext* context, VkImage image, std::uint32_t format,
                                    std::uint32_t aspect) {
    const VkImageViewCreateInfo info{
        .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .image = image,
        .viewType = VK_IMAGE_VIEW_TYPE_2D,
        .format = static_cast<VkFormat>(format),
        .components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                       VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY},
        .subresourceRange = {.aspectMask = aspect, .baseMipLevel = 0, .levelCount = 1,
                             .baseArrayLayer = 0, .layerCount = 1},
    };
    VkImageView view = VK_NULL_HANDLE;
    if (auto ok = vkOkInit("create_iv",
                           vkCreateImageView(require(context->device), &info, nullptr, &view));
        !ok) {
        return std::unexpected(ok.error());
    }
    return view;
}

std::optional<std::uint32_t> memoryTypeIndex(const VkPhysicalDeviceMemoryProperties& properties,
                                             std::uint32_t type_filter,
                                             std::uint32_t properties_wanted) {
    for (std::uint32_t i = 0; i < properties.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; ++i) {
        if ((type_filter & (1u << i)) != 0 &&
            (properties.memoryTypes[i].propertyFlags & properties_wanted) == properties_wanted) {
            return i;
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> findMemoryType(RenderContext* context, std::uint32_t type_filter,
                                            std::uint32_t properties) {
    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(require(context->physical_device), &memory);
    return memoryTypeIndex(memory, type_filter, properties);
}

void destroyOffscreenResources(RenderContext* context) {
    const VkDevice device = context->device;
    if (device == VK_NULL_HANDLE) {
        return;
    }
    if (context->offscreen_framebuffer != VK_NULL_HANDLE) {
        vkDestroyFramebuffer(device, context->offscreen_framebuffer, nullptr);
        context->offscreen_framebuffer = VK_NULL_HANDLE;
    }
    releaseImage(device, context->offscreen_color_view, context->offscreen_color_image,
                 context->offscreen_color_memory);
}

void destroySwapchainResources(RenderContext* context) {
    const VkDevice device = context->device;
    if (device == VK_NULL_HANDLE) {
        return;
    }
    destroyOffscreenResources(context);
    context->swapchain_image_count = 0;
    releaseImage(device, context->depth_image_view, context->depth_image,
                 context->depth_image_memory);
    if (context->swapchain != VK_NULL_HANDLE) {
        vkDestroySwapchainKHR(device, context->swapchain, nullptr);
        context->swapchain = VK_NULL_HANDLE;
    }
}

Result<void> recreateSwapchain(RenderContext* context) {
    if (context->surface_size.x == 0 || context->surface_size.y == 0) {
        return std::unexpected(Error::FrameSkipped);
    }
    if (auto idle = waitForDeviceIdle(context); !idle) {
        lib::telemetry::logf<"vk recreate idle {s}">(errorName(idle.error()));
    }
    destroyScreenshotResources(context);
    destroySwapchainResources(context);
    if (auto ok = createSwapchainResources(context); !ok) {
        return ok;
    }
    initializeScreenshotResources(context);
    return {};
}

Result<void> resize(RenderContext* context, size2d::Size2D size) {
    context->surface_size = size;
    if (!context->available || size.x == 0 || size.y == 0) {
        return {};
    }
    // A surface too large for the device is no failure: frames are skipped until it fits.
    if (auto rebuilt = recreateSwapchain(context);
        !rebuilt && rebuilt.error() != Error::FrameSkipped) {
        return rebuilt;
    }
    return {};
}

// --- Render pass, shaders, descriptors and pipeline --------------------------------------

Result<void> createRenderPass(RenderContext* context) {
    const VkAttachmentDescription attachments[] = {
        {
            .flags = 0,
            .format = static_cast<VkFormat>(context->swapchain_format),
            .samples = VK_SAMPLE_COUNT_1_BIT,
            .loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR,
            .storeOp = VK_ATTACHMENT_STORE_OP_STORE,
            .stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE,
            .stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE,
            .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
            .finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
        },
        {
            .flags = 0,
            .format = depth_format,
            .samples = VK_SAMPLE_COUNT_1_BIT,
            .loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR,
            .storeOp = VK_ATTACHMENT_STORE_OP_STORE,
            .stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE,
            .stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE,
            .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
            .finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
        },
    };
    const VkAttachmentReference color_reference{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    const VkAttachmentReference depth_reference{1,
                                                VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
    const VkSubpassDescription subpass{
        .flags = 0,
        .pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS,
        .inputAttachmentCount = 0,
        .pInputAttachments = nullptr,
        .colorAttachmentCount = 1,
        .pColorAttachments = &color_reference,
        .pResolveAttachments = nullptr,
        .pDepthStencilAttachment = &depth_reference,
        .preserveAttachmentCount = 0,
        .pPreserveAttachments = nullptr,
    };
    constexpr VkPipelineStageFlags attachment_stages =
        VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
        VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
    constexpr VkAccessFlags attachment_writes =
        VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    // Every frame clears and draws the same two images that earlier frames still copy
    // out of and blit from: the clear waits for those transfers and earlier attachment
    // writes, and the copies and the blit after the pass wait for this pass's writes.
    const VkSubpassDependency dependencies[] = {
        {
            .srcSubpass = VK_SUBPASS_EXTERNAL,
            .dstSubpass = 0,
            .srcStageMask = attachment_stages | VK_PIPELINE_STAGE_TRANSFER_BIT,
            .dstStageMask = attachment_stages,
            .srcAccessMask = attachment_writes,
            .dstAccessMask = attachment_writes | VK_ACCESS_COLOR_ATTACHMENT_READ_BIT |
                             VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT,
            .dependencyFlags = 0,
        },
        {
            .srcSubpass = 0,
            .dstSubpass = VK_SUBPASS_EXTERNAL,
            .srcStageMask = attachment_stages,
            .dstStageMask = VK_PIPELINE_STAGE_TRANSFER_BIT,
            .srcAccessMask = attachment_writes,
            .dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT,
            .dependencyFlags = 0,
        },
    };
    const VkRenderPassCreateInfo info{
        .sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .attachmentCount = 2,
        .pAttachments = attachments,
        .subpassCount = 1,
        .pSubpasses = &subpass,
        .dependencyCount = 2,
        .pDependencies = dependencies,
    };
    VkRenderPass render_pass = VK_NULL_HANDLE;
    if (auto ok = vkOkInit("create_rp", vkCreateRenderPass(require(context->device), &info,
                                                           nullptr, &render_pass));
        !ok) {
        return ok;
    }
    context->render_pass = render_pass;
    return {};
}

Result<void> createDescriptorResources(RenderContext* context) {
    const VkDevice device = require(context->device);
    const VkDescriptorSetLayoutBinding bindings[] = {
        {
            .binding = 0,
            .descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC,
            .descriptorCount = 1,
            .stageFlags = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT,
            .pImmutableSamplers = nullptr,
        },
        {
            .binding = 1,
            .descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
            .descriptorCount = max_texture_count,
            .stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT,
            .pImmutableSamplers = nullptr,
        },
    };
    const VkDescriptorSetLayoutCreateInfo layout_info{
        .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .bindingCount = 2,
        .pBindings = bindings,
    };
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    if (auto ok = vkOkInit("create_dsl",
                           vkCreateDescriptorSetLayout(device, &layout_info, nullptr, &layout));
        !ok) {
        return ok;
    }
    context->descriptor_set_layout = layout;
    const VkDescriptorPoolSize sizes[] = {
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1},
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, max_texture_count},
    };
    const VkDescriptorPoolCreateInfo pool_info{
        .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .maxSets = 1,
        .poolSizeCount = 2,
        .pPoolSizes = sizes,
    };
    VkDescriptorPool pool = VK_NULL_HANDLE;
    if (auto ok = vkOkInit("create_desc",
                           vkCreateDescriptorPool(device, &pool_info, nullptr, &pool));
        !ok) {
        return ok;
    }
    context->descriptor_pool = pool;
    const VkDescriptorSetAllocateInfo set_info{
        .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO,
        .pNext = nullptr,
        .descriptorPool = pool,
        .descriptorSetCount = 1,
        .pSetLayouts = &layout,
    };
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (auto ok = vkOkInit("alloc_desc", vkAllocateDescriptorSets(device, &set_info, &set)); !ok) {
        return ok;
    }
    context->descriptor_set = set;
    const VkSamplerCreateInfo sampler_info{
        .sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .magFilter = VK_FILTER_LINEAR,
        .minFilter = VK_FILTER_LINEAR,
        .mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST,
        .addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
        .addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
        .addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
        .mipLodBias = 0.0f,
        .anisotropyEnable = VK_FALSE,
        .maxAnisotropy = 1.0f,
        .compareEnable = VK_FALSE,
        .compareOp = VK_COMPARE_OP_NEVER,
        .minLod = 0.0f,
        .maxLod = 0.0f,
        .borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK,
        .unnormalizedCoordinates = VK_FALSE,
    };
    VkSampler sampler = VK_NULL_HANDLE;
    if (auto ok = vkOkInit("create_samp", vkCreateSampler(device, &sampler_info, nullptr, &sampler));
        !ok) {
        return ok;
    }
    context->sampler = sampler;
    return {};
}

Result<VkShaderModule> createShaderModule(RenderContext* context,
                                          std::span<const std::uint8_t> code) {
    // SPIR-V is a sequence of 32-bit words: refuse a ragged length, and copy bytes that do
    // not start on a word boundary into aligned storage before the driver reads them.
    if (code.empty() || code.size() % 4 != 0 ||
        code.size() > max_shader_words * sizeof(std::uint32_t)) {
        return std::unexpected(Error::InvalidShader);
    }
    const std::uint32_t* words = nullptr;
    if (reinterpret_cast<std::uintptr_t>(code.data()) % alignof(std::uint32_t) == 0) {
        words = reinterpret_cast<const std::uint32_t*>(code.data());
    } else {
        std::memcpy(shader_copy.data(), code.data(), code.size());
        words = shader_copy.data();
    }
    const VkShaderModuleCreateInfo info{
        .sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .codeSize = code.size(),
        .pCode = words,
    };
    VkShaderModule module = VK_NULL_HANDLE;
    if (!vkOk("shader_mod",
              vkCreateShaderModule(require(context->device), &info, nullptr, &module))) {
        return std::unexpected(Error::InvalidShader);
    }
    return module;
}

Result<void> createPipeline(RenderContext* context, std::span<const std::uint8_t> vertex_shader,
                            std::span<const std::uint8_t> pixel_shader) {
    const VkDevice device = require(context->device);
    const Result<VkShaderModule> vertex_module = createShaderModule(context, vertex_shader);
    if (!vertex_module) {
        return std::unexpected(vertex_module.error());
    }
    const Result<VkShaderModule> pixel_module = createShaderModule(context, pixel_shader);
    if (!pixel_module) {
        vkDestroyShaderModule(device, *vertex_module, nullptr);
        return std::unexpected(pixel_module.error());
    }
    const auto destroy_modules = [&] {
        vkDestroyShaderModule(device, *pixel_module, nullptr);
        vkDestroyShaderModule(device, *vertex_module, nullptr);
    };
    const VkPushConstantRange push_range{VK_SHADER_STAGE_FRAGMENT_BIT, 0, 4};
    const VkDescriptorSetLayout set_layout = require(context->descriptor_set_layout);
    const VkPipelineLayoutCreateInfo layout_info{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .setLayoutCount = 1,
        .pSetLayouts = &set_layout,
        .pushConstantRangeCount = 1,
        .pPushConstantRanges = &push_range,
    };
    VkPipelineLayout layout = VK_NULL_HANDLE;
    if (auto ok = vkOkInit("create_pl",
                           vkCreatePipelineLayout(device, &layout_info, nullptr, &layout));
        !ok) {
        destroy_modules();
        return ok;
    }
    context->pipeline_layout = layout;

    const VkPipelineShaderStageCreateInfo stages[] = {
        {.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, .pNext = nullptr,
         .flags = 0, .stage = VK_SHADER_STAGE_VERTEX_BIT, .module = *vertex_module,
         .pName = "main", .pSpecializationInfo = nullptr},
        {.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, .pNext = nullptr,
         .flags = 0, .stage = VK_SHADER_STAGE_FRAGMENT_BIT, .module = *pixel_module,
         .pName = "main", .pSpecializationInfo = nullptr},
    };
    const VkVertexInputBindingDescription binding{0, sizeof(vertex::Vertex),
                                                  VK_VERTEX_INPUT_RATE_VERTEX};
    const VkVertexInputAttributeDescription attributes[] = {
        {0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0},
        {1, 0, VK_FORMAT_R32G32_SFLOAT, 12},
    };
    const VkPipelineVertexInputStateCreateInfo vertex_input{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .vertexBindingDescriptionCount = 1,
        .pVertexBindingDescriptions = &binding,
        .vertexAttributeDescriptionCount = 2,
        .pVertexAttributeDescriptions = attributes,
    };
    const VkPipelineInputAssemblyStateCreateInfo input_assembly{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST,
        .primitiveRestartEnable = VK_FALSE,
    };
    const VkPipelineViewportStateCreateInfo viewport{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .viewportCount = 1,
        .pViewports = nullptr,
        .scissorCount = 1,
        .pScissors = nullptr,
    };
    const VkPipelineRasterizationStateCreateInfo rasterization{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .depthClampEnable = VK_FALSE,
        .rasterizerDiscardEnable = VK_FALSE,
        .polygonMode = VK_POLYGON_MODE_FILL,
        .cullMode = static_cast<VkCullModeFlags>(
            context->raster_context.cull_back_faces ? VK_CULL_MODE_BACK_BIT : VK_CULL_MODE_NONE),
        .frontFace = context->raster_context.front_face ==
                             client::render::raster::FrontFace::counter_clockwise
                         ? VK_FRONT_FACE_COUNTER_CLOCKWISE
                         : VK_FRONT_FACE_CLOCKWISE,
        .depthBiasEnable = VK_FALSE,
        .depthBiasConstantFactor = 0.0f,
        .depthBiasClamp = 0.0f,
        .depthBiasSlopeFactor = 0.0f,
        .lineWidth = 1.0f,
    };
    const VkPipelineMultisampleStateCreateInfo multisample{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .rasterizationSamples = VK_SAMPLE_COUNT_1_BIT,
        .sampleShadingEnable = VK_FALSE,
        .minSampleShading = 0.0f,
        .pSampleMask = nullptr,
        .alphaToCoverageEnable = VK_FALSE,
        .alphaToOneEnable = VK_FALSE,
    };
    const VkPipelineDepthStencilStateCreateInfo depth_stencil{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .depthTestEnable = VK_TRUE,
        .depthWriteEnable = VK_TRUE,
        .depthCompareOp = VK_COMPARE_OP_LESS,
        .depthBoundsTestEnable = VK_FALSE,
        .stencilTestEnable = VK_FALSE,
        .front = {},
        .back = {},
        .minDepthBounds = 0.0f,
        .maxDepthBounds = 0.0f,
    };
    const VkPipelineColorBlendAttachmentState blend_attachment{
        .blendEnable = VK_FALSE,
        .srcColorBlendFactor = VK_BLEND_FACTOR_ZERO,
        .dstColorBlendFactor = VK_BLEND_FACTOR_ZERO,
        .colorBlendOp = VK_BLEND_OP_ADD,
        .srcAlphaBlendFactor = VK_BLEND_FACTOR_ZERO,
        .dstAlphaBlendFactor = VK_BLEND_FACTOR_ZERO,
        .alphaBlendOp = VK_BLEND_OP_ADD,
        .colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                          VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT,
    };
    const VkPipelineColorBlendStateCreateInfo blend{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .logicOpEnable = VK_FALSE,
        .logicOp = VK_LOGIC_OP_CLEAR,
        .attachmentCount = 1,
        .pAttachments = &blend_attachment,
        .blendConstants = {0.0f, 0.0f, 0.0f, 0.0f},
    };
    const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    const VkPipelineDynamicStateCreateInfo dynamic{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .dynamicStateCount = 2,
        .pDynamicStates = dynamic_states,
    };
    const VkGraphicsPipelineCreateInfo info{
        .sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .stageCount = 2,
        .pStages = stages,
        .pVertexInputState = &vertex_input,
        .pInputAssemblyState = &input_assembly,
        .pTessellationState = nullptr,
        .pViewportState = &viewport,
        .pRasterizationState = &rasterization,
        .pMultisampleState = &multisample,
        .pDepthStencilState = &depth_stencil,
        .pColorBlendState = &blend,
        .pDynamicState = &dynamic,
        .layout = layout,
        .renderPass = require(context->render_pass),
        .subpass = 0,
        .basePipelineHandle = VK_NULL_HANDLE,
        .basePipelineIndex = -1,
    };
    VkPipeline pipeline = VK_NULL_HANDLE;
    const auto created = vkOkInit(
        "create_pipe", vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr,
                                                 &pipeline));
    destroy_modules();
    if (!created) {
        return created;
    }
    context->pipeline = pipeline;
    return {};
}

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

std::uint32_t uniformSlotOffset(std::uint32_t frame, std::uint32_t slot) {
    return (frame * constant_buffer_slot_count + slot) * constant_buffer_slot_size;
}

// --- Buffers, memory and uploads ---------------------------------------------------------

namespace {

Result<void> createBuffer(RenderContext* context, std::uint64_t size, std::uint32_t usage,
                          bool host_visible, VkBuffer& out_buffer, VkDeviceMemory& out_memory) {
    const VkDevice device = require(context->device);
    const VkBufferCreateInfo info{
        .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .size = size,
        .usage = usage,
        .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
        .queueFamilyIndexCount = 0,
        .pQueueFamilyIndices = nullptr,
    };
    VkBuffer buffer = VK_NULL_HANDLE;
    if (auto ok = vkOkInit("create_buf", vkCreateBuffer(device, &info, nullptr, &buffer)); !ok) {
        return ok;
    }
    VkMemoryRequirements requirements{};
    vkGetBufferMemoryRequirements(device, buffer, &requirements);
    const Result<VkDeviceMemory> memory = bindNewMemory(
        device, buffer, requirements,
        host_visible ? findHostVisibleMemoryType(context, requirements.memoryTypeBits)
                     : findMemoryType(context, requirements.memoryTypeBits,
                                      VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT));
    if (!memory) {
        return std::unexpected(memory.error());
    }
    out_buffer = buffer;
    out_memory = *memory;
    return {};
}

// Copies bytes into a fresh host-visible staging buffer, runs the copy command built for it
// and releases the staging buffer whatever the outcome.
template <typename BuildCommand>
Result<void> stagedUpload(RenderContext* context, std::uint64_t size, const void* source,
                          std::uint64_t source_size, BuildCommand build_command) {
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
        vkUnmapMemory(context->device, staging_memory);
        result = executeOneTimeCommands(context, build_command(staging));
    }
    vkDestroyBuffer(context->device, staging, nullptr);
    vkFreeMemory(context->device, staging_memory, nullptr);
    return result;
}

} // namespace

Result<void> createHostVisibleBuffer(RenderContext* context, std::uint64_t size,
                                     std::uint32_t usage, VkBuffer& out_buffer,
                                     VkDeviceMemory& out_memory) {
    return createBuffer(context, size, usage, true, out_buffer, out_memory);
}

Result<void> createDeviceLocalBuffer(RenderContext* context, std::uint64_t size,
                                     std::uint32_t usage, VkBuffer& out_buffer,
                                     VkDeviceMemory& out_memory) {
    return createBuffer(context, size, usage, false, out_buffer, out_memory);
}

std::optional<std::uint32_t> findHostVisibleMemoryType(RenderContext* context,
                                                       std::uint32_t type_filter) {
    const std::optional<std::uint32_t> coherent =
        findMemoryType(context, type_filter,
                       VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    if (coherent) {
        return coherent;
    }
    return findMemoryType(context, type_filter, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
}

CopyCommand copyBufferCommand(VkBuffer destination, VkBuffer source, std::uint64_t size) {
    CopyCommand command{};
    command.buffer = {destination, source, size};
    command.kind = CopyKind::buffer;
    return command;
}

CopyCommand copyImageCommand(VkImage image, VkBuffer staging_buffer, std::uint32_t width,
                             std::uint32_t height, std::uint32_t row_length,
                             std::uint64_t image_size) {
    CopyCommand command{};
    command.image = {image, staging_buffer, image_size, width, height, row_length};
    command.kind = CopyKind::image;
    return command;
}

namespace {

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
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_PIPELINE_STAGE_VERTEX_INPUT_BIT, 0, 0, nullptr, 1, &barrier, 0,
                             nullptr);
        return;
    }
    const CopyCommand::Image& image = command.image;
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
    recordImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                       VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                       VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                       VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
}

} // namespace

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
    vkFreeCommandBuffers(device, context->command_pool, 1, &cmd);
    return result;
}

Result<void> uploadBufferData(RenderContext* context, VkBuffer destination, std::uint64_t size,
                              const void* source, std::uint64_t source_size) {
    if (source_size > size) {
        debug::fail("renderer: upload source larger than its buffer");
    }
    return stagedUpload(context, size, source, source_size, [&](VkBuffer staging) {
        return copyBufferCommand(destination, staging, size);
    });
}

Result<void> uploadImageData(RenderContext* context, VkImage image, std::uint32_t width,
                             std::uint32_t height, std::uint32_t row_length,
                             std::span<const std::uint8_t> pixels) {
    return stagedUpload(context, pixels.size(), pixels.data(), pixels.size(),
                        [&](VkBuffer staging) {
                            return copyImageCommand(image, staging, width, height, row_length,
                                                    pixels.size());
                        });
}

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
    context->vertex_count = static_cast<std::uint32_t>(vertices.size());
    return {};
}

void destroyVertexBuffer(RenderContext* context) {
    const VkDevice device = context->device;
    if (device == VK_NULL_HANDLE) {
        return;
    }
    releaseBuffer(device, context->vertex_buffer, context->vertex_buffer_memory);
    context->vertex_count = 0;
}

Result<void> uploadMesh(RenderContext* context, std::span<const vertex::Vertex> vertices) {
    if (!context->available) {
        return {};
    }
    if (vertices.empty()) {
        return std::unexpected(Error::InvalidMesh);
    }
    if (auto idle = waitForDeviceIdle(context); !idle) {
        lib::telemetry::logf<"vk upload idle {s}">(errorName(idle.error()));
    }
    destroyVertexBuffer(context);
    return createVertexBuffer(context, vertices);
}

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
    if (context->uniform_buffer == VK_NULL_HANDLE) {
        return std::unexpected(Error::InvalidRendererContext);
    }
    const VkDescriptorBufferInfo buffer_info{context->uniform_buffer, 0,
                                             constant_buffer_slot_size};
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

// --- Screenshot ring, renderer side ------------------------------------------------------

void initializeScreenshotResources(RenderContext* context) {
    if (context->device == VK_NULL_HANDLE || context->physical_device == VK_NULL_HANDLE) {
        return;
    }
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

void bindScreenshotFenceAfterSubmit(RenderContext* context) {
    if (!context->screenshot.active || !context->screenshot.pending_fence_bind) {
        return;
    }
    screenshot::bindFenceIndex(context->screenshot.slots, context->screenshot.last_slot,
                               context->current_frame);
    context->screenshot.pending_fence_bind = false;
}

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

std::optional<std::uint8_t*> readDepthSlot(screenshot::Resources& resources, std::uint64_t frame,
                                           const void* context,
                                           screenshot::FenceReadyFunction is_fence_ready) {
    return screenshot::readDepth(resources, frame, context, is_fence_ready);
}

std::optional<std::uint8_t*> readRing(RenderContext* context, std::uint64_t frame, RingRead read) {
    if (!context->available || !context->screenshot.active) {
        return std::nullopt;
    }
    const ScreenshotFenceContext fences{context->device, context->in_flight_fences.data()};
    return read(context->screenshot, frame, &fences, isScreenshotFenceReady);
}

} // namespace

bool colorScreenshotSupported(const RenderContext* context) {
    return !context->available || screenshot::colorTexelBytes(context->swapchain_format);
}

std::optional<ScreenshotBuffer> readColorScreenshot(RenderContext* context, std::uint64_t frame) {
    const std::optional<std::uint8_t*> pixels = readRing(context, frame, screenshot::readColor);
    if (!pixels) {
        return std::nullopt;
    }
    const screenshot::Resources& ring = context->screenshot;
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

// --- Frame recording and presentation ----------------------------------------------------

namespace {

bool swapchainComplete(const RenderContext* context) {
    return context->swapchain != VK_NULL_HANDLE && context->swapchain_image_count > 0 &&
           context->offscreen_color_image != VK_NULL_HANDLE &&
           context->depth_image != VK_NULL_HANDLE &&
           context->offscreen_framebuffer != VK_NULL_HANDLE;
}

// What a failed rebuild through resize left behind (no swapchain or no target): try again
// and skip the frame whatever the outcome; a failure leaves it missing for the next frame.
Result<void> retryRebuildAndSkip(RenderContext* context) {
    (void)recreateSwapchain(context);
    return std::unexpected(Error::FrameSkipped);
}

// An out-of-date swapchain: rebuild it and skip the frame; a failed rebuild is the error.
Result<void> rebuildOutOfDate(RenderContext* context) {
    if (auto rebuilt = recreateSwapchain(context); !rebuilt) {
        return rebuilt;
    }
    return std::unexpected(Error::FrameSkipped);
}

VkCommandBuffer frameCommandBuffer(const RenderContext* context) {
    if (context->current_frame >= max_frames_in_flight) {
        debug::fail("renderer: frame slot out of range");
    }
    return require(context->command_buffers[context->current_frame]);
}

} // namespace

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
    if (auto ok = vkOk("wait_fence", vkWaitForFences(device, 1, &fence, VK_TRUE, max_u64)); !ok) {
        return ok;
    }
    std::uint32_t image_index = 0;
    const VkResult acquired =
        vkAcquireNextImageKHR(device, context->swapchain, max_u64,
                              context->image_available_semaphores[slot], VK_NULL_HANDLE,
                              &image_index);
    switch (vkAcquireStatus(acquired)) {
    case VkFrameStatus::failed:
        return std::unexpected(Error::VulkanCallFailed);
    case VkFrameStatus::out_of_date:
        return rebuildOutOfDate(context);
    case VkFrameStatus::ready:
        break;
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
    const VkCommandBuffer cmd = frameCommandBuffer(context);
    (void)vkResetCommandBuffer(cmd, 0);
    const VkCommandBufferBeginInfo begin{
        .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
        .pNext = nullptr,
        .flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT,
        .pInheritanceInfo = nullptr,
    };
    return vkOk("begin_cb", vkBeginCommandBuffer(cmd, &begin));
}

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
    const std::uint32_t offset = uniformSlotOffset(context->current_frame, slot);
    if (context->uniform_buffer_mapped == nullptr) {
        debug::fail("renderer: uniform buffer not mapped");
    }
    std::memcpy(static_cast<std::uint8_t*>(context->uniform_buffer_mapped) + offset, &constants,
                sizeof(constants));
    const VkDescriptorSet set = require(context->descriptor_set);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS,
                            require(context->pipeline_layout), 0, 1, &set, 1, &offset);
    vkCmdPushConstants(cmd, context->pipeline_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                       sizeof(texture_index), &texture_index);
    const VkBuffer vertex_buffer = require(context->vertex_buffer);
    const VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &vertex_buffer, &zero);
    vkCmdDraw(cmd, vertex_count, 1, first_vertex, 0);
    return {};
}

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
    recordImageBarrier(cmd, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                       VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_ACCESS_TRANSFER_WRITE_BIT, 0,
                       VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
}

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
    switch (vkPresentStatus(presented)) {
    case VkFrameStatus::failed:
        return std::unexpected(Error::VulkanCallFailed);
    case VkFrameStatus::out_of_date:
        return rebuildOutOfDate(context);
    case VkFrameStatus::ready:
        break;
    }
    context->current_frame = (context->current_frame + 1) % context->swapchain_image_count;
    return {};
}

} // namespace lib::linux::renderer
