// Memory-type searches and memory-backed buffers and images, shared by the renderer and the
// screenshot ring.
#include "lib/linux/vulkan_memory.hpp"

namespace lib::linux::vulkan_memory {

namespace {

// These overloads let bindNewMemoryTo pick the matching destroy call, bind call and step name from
// the handle type alone.
void destroyObject(VkDevice device, VkImage image) { vkDestroyImage(device, image, nullptr); }
void destroyObject(VkDevice device, VkBuffer buffer) { vkDestroyBuffer(device, buffer, nullptr); }

VkResult bindMemory(VkDevice device, VkImage image, VkDeviceMemory memory) {
    return vkBindImageMemory(device, image, memory, 0);
}
VkResult bindMemory(VkDevice device, VkBuffer buffer, VkDeviceMemory memory) {
    return vkBindBufferMemory(device, buffer, memory, 0);
}
constexpr std::string_view bindStep(VkImage) { return "bind_img"; }
constexpr std::string_view bindStep(VkBuffer) { return "bind_buf"; }

// A failed call: reported when someone listens, and InvalidRendererContext either way.
[[nodiscard]]
Result<void> checked(FailureReport report, std::string_view step, VkResult result) {
    // On success the report is never called.
    if (result == VK_SUCCESS) {
        return {};
    }
    if (report != nullptr) {
        // The report receives the raw VkResult along with the step name.
        report(step, result);
    }
    return std::unexpected(Error::InvalidRendererContext);
}

template <typename Handle>
[[nodiscard]]
Result<VkDeviceMemory> bindNewMemoryTo(VkDevice device, Handle object,
                                       const VkMemoryRequirements& requirements,
                                       std::optional<std::uint32_t> type, FailureReport report) {
    // No suitable type: the object is destroyed before any allocation, and the report is not
    // called because no Vulkan call failed.
    if (!type) {
        destroyObject(device, object);
        return std::unexpected(Error::InvalidRendererContext);
    }
    // The size comes from the requirements, which may exceed the size the object was created with.
    const VkMemoryAllocateInfo allocate{
        .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
        .pNext = nullptr,
        .allocationSize = requirements.size,
        .memoryTypeIndex = *type,
    };
    VkDeviceMemory memory = VK_NULL_HANDLE;
    if (auto ok =
            checked(report, "alloc_mem", vkAllocateMemory(device, &allocate, nullptr, &memory));
        !ok) {
        // Allocation failed, so `memory` is still null and only the object needs destroying.
        destroyObject(device, object);
        return std::unexpected(ok.error());
    }
    if (auto ok = checked(report, bindStep(object), bindMemory(device, object, memory)); !ok) {
        destroyObject(device, object);
        // Both the object and its memory are released, so the caller has nothing to clean up.
        vkFreeMemory(device, memory, nullptr);
        return std::unexpected(ok.error());
    }
    return memory;
}

} // namespace

// The loop is bounded by both the reported count and VK_MAX_MEMORY_TYPES, so `1u << i` never
// shifts by 32 and the array index stays in range. Example: type_filter 0b0110 with types 1 and 2
// both host-visible, wanting host-visible, returns 1.
std::optional<std::uint32_t> memoryTypeIndex(const VkPhysicalDeviceMemoryProperties& properties,
                                             std::uint32_t type_filter,
                                             std::uint32_t properties_wanted) {
    for (std::uint32_t i = 0; i < properties.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; ++i) {
        // Bit i of type_filter allows type i. The flags must contain every wanted bit and may hold
        // more.
        if ((type_filter & (1u << i)) != 0 &&
            (properties.memoryTypes[i].propertyFlags & properties_wanted) == properties_wanted) {
            return i;
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> findMemoryType(VkPhysicalDevice physical_device,
                                            std::uint32_t type_filter,
                                            std::uint32_t properties_wanted) {
    VkPhysicalDeviceMemoryProperties memory{};
    // The device's properties are queried afresh on every call.
    vkGetPhysicalDeviceMemoryProperties(physical_device, &memory);
    return memoryTypeIndex(memory, type_filter, properties_wanted);
}

std::optional<std::uint32_t> findHostVisibleMemoryType(VkPhysicalDevice physical_device,
                                                       std::uint32_t type_filter) {
    // Coherent memory is preferred because host writes to it need no explicit flush; the fallback
    // type is host-visible only.
    const std::optional<std::uint32_t> coherent =
        findMemoryType(physical_device, type_filter,
                       VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    if (coherent) {
        return coherent;
    }
    return findMemoryType(physical_device, type_filter, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
}

Result<VkDeviceMemory> bindNewMemory(VkDevice device, VkImage image,
                                     const VkMemoryRequirements& requirements,
                                     std::optional<std::uint32_t> type, FailureReport report) {
    return bindNewMemoryTo(device, image, requirements, type, report);
}

Result<VkDeviceMemory> bindNewMemory(VkDevice device, VkBuffer buffer,
                                     const VkMemoryRequirements& requirements,
                                     std::optional<std::uint32_t> type, FailureReport report) {
    return bindNewMemoryTo(device, buffer, requirements, type, report);
}

Result<void> createBuffer(VkDevice device, VkPhysicalDevice physical_device, std::uint64_t size,
                          std::uint32_t usage, BufferMemory memory_kind, FailureReport report,
                          VkBuffer& out_buffer, VkDeviceMemory& out_memory) {
    // Exclusive sharing means no queue family list is given.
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
    if (auto ok = checked(report, "create_buf", vkCreateBuffer(device, &info, nullptr, &buffer));
        !ok) {
        // Creation failed, so nothing exists to clean up; checked has already reported the
        // failure.
        return ok;
    }
    VkMemoryRequirements requirements{};
    vkGetBufferMemoryRequirements(device, buffer, &requirements);
    // host_visible takes the coherent-preferring search; otherwise only device-local memory is
    // accepted. On failure bindNewMemory has already destroyed the buffer.
    const Result<VkDeviceMemory> memory = bindNewMemory(
        device, buffer, requirements,
        memory_kind == BufferMemory::host_visible
            ? findHostVisibleMemoryType(physical_device, requirements.memoryTypeBits)
            : findMemoryType(physical_device, requirements.memoryTypeBits,
                             VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT),
        report);
    if (!memory) {
        return std::unexpected(memory.error());
    }
    // The outputs are written only here, after both the buffer and its memory exist.
    out_buffer = buffer;
    out_memory = *memory;
    return {};
}

namespace {

// A null handle is skipped and a freed one is cleared, so repeated releases do nothing.
void releaseMemory(VkDevice device, VkDeviceMemory& memory) {
    if (memory != VK_NULL_HANDLE) {
        vkFreeMemory(device, memory, nullptr);
        memory = VK_NULL_HANDLE;
    }
}

} // namespace

// The buffer is destroyed before the memory bound to it is freed.
void releaseBuffer(VkDevice device, VkBuffer& buffer, VkDeviceMemory& memory) {
    if (buffer != VK_NULL_HANDLE) {
        vkDestroyBuffer(device, buffer, nullptr);
        buffer = VK_NULL_HANDLE;
    }
    releaseMemory(device, memory);
}

// The view, which refers to the image, goes first, then the image, then its memory. Each handle is
// checked on its own, so a partly built set releases only what exists.
void releaseImage(VkDevice device, VkImageView& view, VkImage& image, VkDeviceMemory& memory) {
    if (view != VK_NULL_HANDLE) {
        vkDestroyImageView(device, view, nullptr);
        view = VK_NULL_HANDLE;
    }
    if (image != VK_NULL_HANDLE) {
        vkDestroyImage(device, image, nullptr);
        image = VK_NULL_HANDLE;
    }
    releaseMemory(device, memory);
}

} // namespace lib::linux::vulkan_memory
