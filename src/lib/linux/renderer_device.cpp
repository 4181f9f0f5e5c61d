// Renderer bring-up and shutdown: instance, surface, physical and logical device, queues,
// command pool, sync objects and surface format, and the checks every tested Vulkan result
// goes through (vkOk and vkOkInit write the one line of a failed call).
#include "lib/linux/renderer_internal.hpp"

#include <vulkan/vulkan_xcb.h>

#include "lib/debug.hpp"
#include "lib/linux/vulkan_debug.hpp"
#include "lib/linux/vulkan_memory.hpp"
#include "lib/linux/window.hpp"
#include "lib/telemetry.hpp"

namespace lib::linux::renderer {

namespace {

// Bring-up found no Vulkan device it can use (foundNoUsableDevice).
bool no_usable_device = false;

constexpr std::uint32_t max_physical_devices = 8;
constexpr std::uint32_t max_queue_families = 16;
constexpr std::uint32_t max_surface_formats = 32;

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

// Writes one telemetry line per failed call: the step name, the label and the raw code. For
// example, an out-of-memory result at "create_dev" logs "vk create_dev DEV_OOM" followed by its
// number.
void vkLog(std::string_view step, std::int32_t result) {
    lib::telemetry::logf<"vk {s} {s} {d}">(step, vkLabel(result), result);
}

// Only VK_SUCCESS passes. Every other code, including positive ones such as VK_INCOMPLETE or
// VK_SUBOPTIMAL_KHR, is logged and reported as VulkanCallFailed.
Result<void> vkOk(std::string_view step, std::int32_t result) {
    if (result == VK_SUCCESS) {
        return {};
    }
    vkLog(step, result);
    return std::unexpected(Error::VulkanCallFailed);
}

// Makes the same check and writes the same log line as vkOk, but reports the failure as
// InvalidRendererContext. Every bring-up step therefore fails with one error kind, whichever call
// went wrong.
Result<void> vkOkInit(std::string_view step, std::int32_t result) {
    if (!vkOk(step, result)) {
        return std::unexpected(Error::InvalidRendererContext);
    }
    return {};
}

// At acquire, a suboptimal swapchain still hands out a usable image, so that frame goes ahead and
// nothing is logged. Out-of-date asks for a rebuild, and every other code is a failure.
VkFrameStatus vkAcquireStatus(std::int32_t result) {
    if (result == VK_SUCCESS || result == VK_SUBOPTIMAL_KHR) {
        return VkFrameStatus::ready;
    }
    vkLog("acquire", result);
    return result == VK_ERROR_OUT_OF_DATE_KHR ? VkFrameStatus::out_of_date
                                              : VkFrameStatus::failed;
}

// At present, unlike at acquire, suboptimal is treated like out-of-date, so the swapchain is
// rebuilt after an image has already been shown. Only VK_SUCCESS counts as ready.
VkFrameStatus vkPresentStatus(std::int32_t result) {
    if (result == VK_SUCCESS) {
        return VkFrameStatus::ready;
    }
    vkLog("present", result);
    return result == VK_SUBOPTIMAL_KHR || result == VK_ERROR_OUT_OF_DATE_KHR
               ? VkFrameStatus::out_of_date
               : VkFrameStatus::failed;
}

// Succeeds without touching Vulkan when the renderer is not available. The device handle is only
// needed, and checked by require, when the renderer is running.
Result<void> waitForDeviceIdle(RenderContext* context) {
    if (!context->available) {
        return {};
    }
    return vkOk("idle", vkDeviceWaitIdle(require(context->device)));
}

// --- Bring-up ----------------------------------------------------------------------------

RenderContext freshContext(size2d::Size2D surface_size,
                           client::render::raster::RasterContext raster_context) {
    // Value-initialisation leaves every handle VK_NULL_HANDLE and every flag false. The teardown
    // functions rely on exactly that to tell what was made, so a partly built context can be
    // unwound.
    RenderContext context{};
    context.screenshot = screenshot::resetResources();
    context.surface_size = surface_size;
    context.raster_context = raster_context;
    return context;
}

// Gives the verdict of the most recent bring-up. Three places set it: createInstance (on every
// call), selectPhysicalDevice and createLogicalDevice. The value is file-global and outlives the
// context.
bool foundNoUsableDevice() { return no_usable_device; }

Result<void> createInstance(RenderContext* context) {
    // A missing validation layer is only logged; bring-up continues without it.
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
    // When no layer is found, this array holds nullptr, but the layer count below is then 0, so
    // the entry is never read.
    const char* layers[] = {layer.value_or(nullptr)};
    // The debug-utils extension is kept last so that a count of 2 drops it when there is no
    // validation layer. It is only requested alongside the layer.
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
    // The flag is assigned, not just raised, so a later successful bring-up clears an earlier "no
    // device" verdict.
    VkInstance instance = VK_NULL_HANDLE;
    const VkResult created = vkCreateInstance(&info, nullptr, &instance);
    // The loader found no driver for this API version: no device to choose from.
    no_usable_device = created == VK_ERROR_INCOMPATIBLE_DRIVER;
    if (auto ok = vkOkInit("create_inst", created); !ok) {
        return ok;
    }
    // The instance is stored only after success. The debug messenger is then made from it;
    // teardown destroys the messenger before the instance.
    context->instance = instance;
    context->debug_messenger = vulkan_debug::createMessenger(instance);
    return {};
}

Result<void> createSurface(RenderContext* context, const window::WindowContext& window) {
    // Binds the surface to the window's XCB connection and window id. Device selection tests queue
    // families against this surface, so it must exist before that step.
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

// Returns the first family, in index order, that has the graphics bit and passes the presentation
// test. The test arrives as a function pointer plus an opaque context, so the rule itself never
// calls Vulkan. An empty span gives nullopt.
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

// Carries what surfaceSupports needs through the opaque context pointer of chooseQueueFamily.
struct SurfaceQuery {
    VkPhysicalDevice physical_device;
    VkSurfaceKHR surface;
};

// If the support query fails, the failure is logged and the family is treated as unable to
// present, so the search moves on to the next family instead of aborting.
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

// Uses the usual two-call pattern: first the count, then the data into a fixed array. The count is
// clamped, so a device reporting 20 families has only its first 16 examined. A device with no
// families yields nullopt.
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
    // The query lives on this stack frame and is only read during the chooseQueueFamily call
    // below.
    const SurfaceQuery query{physical_device, surface};
    return chooseQueueFamily(std::span(families.data(), count), &query, surfaceSupports);
}

// Accepts the first enumerated device with a graphics family that can present to the surface;
// there is no ranking by type or capability. Finding no devices, or none that can present, sets
// the no-usable-device flag.
Result<void> selectPhysicalDevice(RenderContext* context) {
    const VkInstance instance = require(context->instance);
    std::uint32_t count = 0;
    if (auto ok = vkOkInit("enum_devs", vkEnumeratePhysicalDevices(instance, &count, nullptr));
        !ok) {
        return ok;
    }
    if (count == 0) {
        lib::telemetry::log("vulkan device missing");
        no_usable_device = true;
        return std::unexpected(Error::InvalidRendererContext);
    }
    std::array<VkPhysicalDevice, max_physical_devices> devices{};
    // At most 8 devices are listed; the clamped count is passed back in as the array size.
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
    // Devices there are, but none that draws to this window.
    lib::telemetry::log("vulkan queue family missing");
    no_usable_device = true;
    return std::unexpected(Error::InvalidRendererContext);
}

Result<void> createLogicalDevice(RenderContext* context) {
    // A single queue at full priority. It serves both drawing and presentation, since the chosen
    // family does both.
    const float priority = 1.0f;
    const VkDeviceQueueCreateInfo queue_info{
        .sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .queueFamilyIndex = context->queue_family_index,
        .queueCount = 1,
        .pQueuePriorities = &priority,
    };
    // The same validation layer as the instance is also listed for the device, when it exists.
    const std::optional<const char*> layer = vulkan_debug::validationLayerName();
    const char* layers[] = {layer.value_or(nullptr)};
    // This must run before the feature query, which needs a real physical device.
    if (context->physical_device == VK_NULL_HANDLE) {
        return std::unexpected(Error::InvalidRendererContext);
    }
    // The Vulkan 1.2 feature struct is chained under VkPhysicalDeviceFeatures2, so one query fills
    // both. The same chain is then passed as pNext at device creation, which enables every feature
    // reported as supported.
    VkPhysicalDeviceVulkan12Features features12{};
    features12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    VkPhysicalDeviceFeatures2 features{};
    features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    features.pNext = &features12;
    vkGetPhysicalDeviceFeatures2(context->physical_device, &features);
    // Both descriptor indexing and non-uniform indexing of sampled-image arrays are required. The
    // fragment shader selects its texture by the index pushed in drawVertexRange.
    if (features12.descriptorIndexing != VK_TRUE ||
        features12.shaderSampledImageArrayNonUniformIndexing != VK_TRUE) {
        // A device too old for the renderer is as good as none.
        lib::telemetry::log("vk descriptor indexing unsupported");
        no_usable_device = true;
        return std::unexpected(Error::InvalidRendererContext);
    }
    const char* extensions[] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
    // pEnabledFeatures must stay null here, because the features are supplied through the
    // VkPhysicalDeviceFeatures2 chained in pNext.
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
    // Fetches queue 0, the only queue requested in queue_info, from the chosen family.
    vkGetDeviceQueue(device, context->queue_family_index, 0, &context->queue);
    return {};
}

Result<void> createCommandPool(RenderContext* context) {
    const VkDevice device = require(context->device);
    // RESET_COMMAND_BUFFER_BIT allows beginFrame to reset each frame's buffer on its own, without
    // resetting the whole pool.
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
    // The pool is stored before buffer allocation, so if allocation fails, partial teardown can
    // still destroy it.
    context->command_pool = pool;
    // Allocates one primary buffer per frame in flight, straight into context->command_buffers.
    // That array must hold at least max_frames_in_flight entries.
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
    // Fences are created signalled, so the first wait on each slot in beginFrame returns at once.
    const VkFenceCreateInfo fence_info{.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO,
                                       .pNext = nullptr,
                                       .flags = VK_FENCE_CREATE_SIGNALED_BIT};
    // Each handle is stored as soon as it is created. If creation fails partway, teardown finds
    // everything made up to that point.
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

// Prefers B8G8R8A8_UNORM if the surface lists it anywhere; otherwise takes the first listed
// format. For example, a list of {A2R10G10B10_UNORM_PACK32, B8G8R8A8_SRGB} yields the 10-bit
// format. Callers must pass a non-empty span; pickSurfaceFormat rejects a count of 0 first.
std::uint32_t chooseSurfaceFormat(std::span<const VkSurfaceFormatKHR> formats) {
    for (const VkSurfaceFormatKHR& format : formats) {
        if (format.format == VK_FORMAT_B8G8R8A8_UNORM) {
            return VK_FORMAT_B8G8R8A8_UNORM;
        }
    }
    return static_cast<std::uint32_t>(formats[0].format);
}

// Queries the count first, then up to 32 formats into a fixed array. The choice is stored as a
// plain integer in swapchain_format.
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

// Each step reads handles written by earlier steps, so the order is fixed: the surface before
// device selection, the device before the pool and sync objects, and the format before the render
// pass and swapchain. The first failure stops the sequence, and the caller unwinds whatever was
// already made.
[[nodiscard]]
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
    // Runs only when a swapchain was built, because the screenshot ring is sized from its extent
    // and format.
    initializeScreenshotResources(context);
    return {};
}

// Destroys the instance's children (the debug messenger, then the surface) before the instance
// itself. Every handle is nulled, so a second call returns at the first check.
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

// Rejects an empty vertex span before creating anything. On failure, whatever bring-up made is
// torn down and only the error is returned.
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
    // Both flags are set only after full success. Until then, shutdown treats the context as never
    // initialised.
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

// Used when bring-up fails, at which point available is still false. Rendering teardown runs
// whenever a device or pool exists, and the instance objects are always unwound afterwards.
void destroyPartialContext(RenderContext* context) {
    if (context->available || context->device != VK_NULL_HANDLE ||
        context->command_pool != VK_NULL_HANDLE) {
        destroyRenderingResources(context);
    }
    destroyInstanceObjects(context);
}

// Does nothing for a context that never finished initialising. If waiting for idle fails, the
// failure is logged and teardown carries on anyway.
void shutdown(RenderContext* context) {
    if (!context->initialized) {
        return;
    }
    if (context->available) {
        if (auto idle = waitForDeviceIdle(context); !idle) {
            lib::telemetry::logf<"vk shutdown idle {s}">(errorName(idle.error()));
        }
        // The screenshot ring is released while the device still exists, because
        // destroyRenderingResources destroys the device.
        destroyScreenshotResources(context);
        destroyRenderingResources(context);
    }
    destroyInstanceObjects(context);
    // Both flags are cleared, so a repeated shutdown returns at the first check.
    context->initialized = false;
    context->available = false;
}

// Tears down in roughly reverse order of creation and destroys the device last, because every
// other object here belongs to it. A null device means nothing was made, so the function returns
// at once.
void destroyRenderingResources(RenderContext* context) {
    const VkDevice device = context->device;
    if (device == VK_NULL_HANDLE) {
        return;
    }
    destroySwapchainResources(context);
    destroyVertexBuffer(context);
    // Memory must be unmapped before releaseBuffer frees it. The null pointer also marks the
    // mapping as gone.
    if (context->uniform_buffer_mapped != nullptr) {
        vkUnmapMemory(device, context->uniform_buffer_memory);
        context->uniform_buffer_mapped = nullptr;
    }
    vulkan_memory::releaseBuffer(device, context->uniform_buffer, context->uniform_buffer_memory);
    vulkan_memory::releaseImage(device, context->white_texture_view, context->white_texture_image,
                                context->white_texture_memory);
    if (context->pipeline != VK_NULL_HANDLE) {
        vkDestroyPipeline(device, context->pipeline, nullptr);
        context->pipeline = VK_NULL_HANDLE;
    }
    if (context->pipeline_layout != VK_NULL_HANDLE) {
        vkDestroyPipelineLayout(device, context->pipeline_layout, nullptr);
        context->pipeline_layout = VK_NULL_HANDLE;
    }
    // Descriptor sets are freed together with their pool, so the set handle is only nulled.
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
    // Destroying a VK_NULL_HANDLE is a no-op in Vulkan, so slots whose creation never happened are
    // harmless here.
    for (std::uint32_t slot = 0; slot < max_frames_in_flight; ++slot) {
        vkDestroySemaphore(device, context->image_available_semaphores[slot], nullptr);
        vkDestroySemaphore(device, context->render_finished_semaphores[slot], nullptr);
        vkDestroyFence(device, context->in_flight_fences[slot], nullptr);
    }
    if (context->command_pool != VK_NULL_HANDLE) {
        vkDestroyCommandPool(device, context->command_pool, nullptr);
        context->command_pool = VK_NULL_HANDLE;
    }
    // The physical device is cleared as well. initializeScreenshotResources and bring-up then see
    // no device until the next initialize.
    vkDestroyDevice(device, nullptr);
    context->device = VK_NULL_HANDLE;
    context->queue = VK_NULL_HANDLE;
    context->physical_device = VK_NULL_HANDLE;
}

} // namespace lib::linux::renderer
