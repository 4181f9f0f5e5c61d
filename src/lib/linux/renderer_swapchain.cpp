// The swapchain and everything sized by it: the offscreen colour and depth targets, their
// framebuffer, and the device-local images and views they are made of.
#include "lib/linux/renderer_internal.hpp"

#include "lib/debug.hpp"
#include "lib/linux/vulkan_memory.hpp"
#include "lib/telemetry.hpp"

namespace lib::linux::renderer {

// --- Swapchain and render targets --------------------------------------------------------

std::uint32_t swapchainImageCount(const VkSurfaceCapabilitiesKHR& capabilities) {
    // The request is the larger of the surface's minimum and max_swapchain_images, then capped by
    // the surface's maximum. For example, a minimum of 2 with a constant of 3 asks for 3, and a
    // surface maximum of 2 lowers that to 2. A minimum above the constant is requested as is, and
    // the image-count check after creation then returns InvalidRendererContext.
    std::uint32_t count = capabilities.minImageCount > max_swapchain_images
                              ? capabilities.minImageCount
                              : max_swapchain_images;
    // In Vulkan a maxImageCount of 0 means the surface sets no upper bound, so the cap applies
    // only when it is non-zero.
    if (capabilities.maxImageCount != 0 && capabilities.maxImageCount < count) {
        count = capabilities.maxImageCount;
    }
    return count;
}

VkExtent2D extentFor(const VkSurfaceCapabilitiesKHR& capabilities, size2d::Size2D surface_size) {
    // Any currentExtent other than the special width max_u32 is the size the swapchain must have,
    // and it is used as given. Only with the special value does the window's own size decide.
    if (capabilities.currentExtent.width != max_u32) {
        return capabilities.currentExtent;
    }
    // A zero dimension is raised to 1 here. A zero extent can therefore only come from
    // currentExtent, as when the surface has no pixels.
    return VkExtent2D{surface_size.x > 0 ? surface_size.x : 1u,
                      surface_size.y > 0 ? surface_size.y : 1u};
}

// The extent sizes both the images (the depth and offscreen targets) and the offscreen
// framebuffer, so it must fit the image-dimension limit and both framebuffer limits.
bool extentWithinLimits(VkExtent2D extent, const VkPhysicalDeviceLimits& limits) {
    return extent.width <= limits.maxImageDimension2D &&
           extent.height <= limits.maxImageDimension2D &&
           extent.width <= limits.maxFramebufferWidth &&
           extent.height <= limits.maxFramebufferHeight;
}

// Every step returns on the first failure. Handles already stored in the context stay there for
// destroySwapchainResources to release. Depth is built before the offscreen target because the
// offscreen framebuffer takes the depth view as its second attachment.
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
    if (extent.width == 0 || extent.height == 0) {
        // A surface with no pixels now (it shrank since the size was last told): no swapchain
        // can have that extent, so frames are skipped as for a zero-size window.
        return std::unexpected(Error::FrameSkipped);
    }
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(context->physical_device, &properties);
    // The device limits are read on every creation, because the extent they are checked against
    // changes with the window.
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
    // Cleared once the surface fits again, so the next time it grows too large it is logged one
    // more time.
    context->surface_too_large_logged = false;
    // Stored before anything is created, because createRenderTarget and the framebuffer take their
    // size from swapchain_extent.
    context->swapchain_extent = extent;
    // FIFO is the one present mode Vulkan requires every surface to support. oldSwapchain stays
    // null because recreateSwapchain destroys the previous swapchain before calling this. The
    // images take transfer writes as well as colour attachment use, which matches the
    // transfer-source usage given to the offscreen colour target.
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
    // Stored at once, so a failure in the image queries or the targets below still leaves the
    // swapchain for teardown.
    context->swapchain = swapchain;
    // Two-call enumeration: the first call only reports how many images there are.
    std::uint32_t count = 0;
    if (auto ok = vkOkInit("sc_imgs", vkGetSwapchainImagesKHR(device, swapchain, &count, nullptr));
        !ok) {
        return ok;
    }
    // Bounds the count before the second call writes that many handles into swapchain_images.
    if (count > max_swapchain_images) {
        return std::unexpected(Error::InvalidRendererContext);
    }
    if (auto ok = vkOkInit("sc_imgs", vkGetSwapchainImagesKHR(device, swapchain, &count,
                                                              context->swapchain_images.data()));
        !ok) {
        return ok;
    }
    // Recorded only once the handles are fetched, so the count never covers unfilled entries.
    context->swapchain_image_count = count;
    if (auto ok = createDepthResources(context); !ok) {
        return ok;
    }
    return createOffscreenResources(context);
}

namespace {

// A swapchain-sized render target and its view. Each handle is stored as soon as it exists, so
// a later failure leaves it to the usual teardown.
[[nodiscard]]
Result<void> createRenderTarget(RenderContext* context, std::uint32_t format, std::uint32_t usage,
                                std::uint32_t aspect, VkImage& out_image,
                                VkDeviceMemory& out_memory, VkImageView& out_view) {
    // Outputs are written only after both the image and its memory exist. A failed view still
    // leaves the image and memory in the context for teardown.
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

// Transfer-source usage lets the depth image be copied into buffers, as the screenshot ring's
// depth copy does.
Result<void> createDepthResources(RenderContext* context) {
    return createRenderTarget(
        context, depth_format,
        VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
        VK_IMAGE_ASPECT_DEPTH_BIT, context->depth_image, context->depth_image_memory,
        context->depth_image_view);
}

// The colour target uses the swapchain format, so its contents match what the swapchain images
// hold.
Result<void> createOffscreenResources(RenderContext* context) {
    if (auto ok = createRenderTarget(
            context, context->swapchain_format,
            VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
            VK_IMAGE_ASPECT_COLOR_BIT, context->offscreen_color_image,
            context->offscreen_color_memory, context->offscreen_color_view);
        !ok) {
        return ok;
    }
    // The views are in the order colour then depth, which must match the attachment order of
    // render_pass. Depth must already exist, which the require call insists on.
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
    // Stored only on success. A failure leaves the colour target for destroyOffscreenResources,
    // which skips a null framebuffer.
    context->offscreen_framebuffer = framebuffer;
    return {};
}

Result<void> createDeviceLocalImage(RenderContext* context, std::uint32_t width,
                                    std::uint32_t height, std::uint32_t format,
                                    std::uint32_t usage, VkImage& out_image,
                                    VkDeviceMemory& out_memory) {
    const VkDevice device = require(context->device);
    // One mip, one layer, one sample, optimal tiling and an undefined starting layout. Callers
    // transition the image before its first use.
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
    // memoryTypeBits restricts which memory types findMemoryType may pick, alongside the
    // device-local property.
    vkGetImageMemoryRequirements(device, image, &requirements);
    const Result<VkDeviceMemory> memory = vulkan_memory::bindNewMemory(
        device, image, requirements,
        vulkan_memory::findMemoryType(require(context->physical_device),
                                      requirements.memoryTypeBits,
                                      VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT),
        vkLog);
    if (!memory) {
        return std::unexpected(memory.error());
    }
    // The outputs change only when both the image and its bound memory succeeded.
    out_image = image;
    out_memory = *memory;
    return {};
}

Result<VkImageView> createImageView(RenderContext* context, VkImage image, std::uint32_t format,
                                    std::uint32_t aspect) {
    // The aspect must suit the format: the depth bit for depth_format and the colour bit for
    // colour formats.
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

// A null device means nothing was created. The framebuffer goes before the colour view it
// references, and the handle is nulled so a second call skips it.
void destroyOffscreenResources(RenderContext* context) {
    const VkDevice device = context->device;
    if (device == VK_NULL_HANDLE) {
        return;
    }
    if (context->offscreen_framebuffer != VK_NULL_HANDLE) {
        vkDestroyFramebuffer(device, context->offscreen_framebuffer, nullptr);
        context->offscreen_framebuffer = VK_NULL_HANDLE;
    }
    vulkan_memory::releaseImage(device, context->offscreen_color_view,
                                context->offscreen_color_image, context->offscreen_color_memory);
}

// The order is offscreen (its framebuffer refers to the depth view), then depth, then the
// swapchain. The image count is zeroed so no stale swapchain image is indexed.
void destroySwapchainResources(RenderContext* context) {
    const VkDevice device = context->device;
    if (device == VK_NULL_HANDLE) {
        return;
    }
    destroyOffscreenResources(context);
    context->swapchain_image_count = 0;
    vulkan_memory::releaseImage(device, context->depth_image_view, context->depth_image,
                                context->depth_image_memory);
    if (context->swapchain != VK_NULL_HANDLE) {
        vkDestroySwapchainKHR(device, context->swapchain, nullptr);
        context->swapchain = VK_NULL_HANDLE;
    }
}

Result<void> recreateSwapchain(RenderContext* context) {
    // A zero-size window keeps the current resources untouched and only skips the frame.
    if (context->surface_size.x == 0 || context->surface_size.y == 0) {
        return std::unexpected(Error::FrameSkipped);
    }
    // A failed idle wait is logged and the rebuild goes on regardless.
    if (auto idle = waitForDeviceIdle(context); !idle) {
        lib::telemetry::logf<"vk recreate idle {s}">(errorName(idle.error()));
    }
    // The screenshot resources come down first and are rebuilt only after a successful creation.
    // When creation fails or skips, they stay destroyed.
    destroyScreenshotResources(context);
    destroySwapchainResources(context);
    if (auto ok = createSwapchainResources(context); !ok) {
        return ok;
    }
    initializeScreenshotResources(context);
    return {};
}

Result<void> resize(RenderContext* context, size2d::Size2D size) {
    // The size is stored even when no rebuild happens, so a later createSwapchainResources uses
    // the latest window size.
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

} // namespace lib::linux::renderer
