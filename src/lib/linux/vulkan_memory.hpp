// Device memory for the renderer and the screenshot ring: the memory-type searches, buffers
// and images bound to memory of their own, and their release.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <vulkan/vulkan.h>

#include "lib/error.hpp"

namespace lib::linux::vulkan_memory {

// Told of each failed call by its step name: the renderer logs it, the ring stays silent.
using FailureReport = void (*)(std::string_view step, std::int32_t result);

enum class BufferMemory : std::uint8_t { device_local = 0, host_visible = 1 };

// The lowest type allowed by `type_filter` whose flags hold every wanted bit.
std::optional<std::uint32_t> memoryTypeIndex(const VkPhysicalDeviceMemoryProperties& properties,
                                             std::uint32_t type_filter,
                                             std::uint32_t properties_wanted);
std::optional<std::uint32_t> findMemoryType(VkPhysicalDevice physical_device,
                                            std::uint32_t type_filter,
                                            std::uint32_t properties_wanted);
// Host-visible and coherent when there is such a type, else host-visible alone.
std::optional<std::uint32_t> findHostVisibleMemoryType(VkPhysicalDevice physical_device,
                                                       std::uint32_t type_filter);

// Allocates memory of `type` for a freshly made image or buffer and binds it at offset 0. On
// any failure (no type included) the object is destroyed here: the callers write their
// outputs only on success. InvalidRendererContext.
[[nodiscard]] Result<VkDeviceMemory> bindNewMemory(VkDevice device, VkImage image,
                                                   const VkMemoryRequirements& requirements,
                                                   std::optional<std::uint32_t> type,
                                                   FailureReport report);
[[nodiscard]] Result<VkDeviceMemory> bindNewMemory(VkDevice device, VkBuffer buffer,
                                                   const VkMemoryRequirements& requirements,
                                                   std::optional<std::uint32_t> type,
                                                   FailureReport report);

// An exclusive buffer with memory of its own, bound; the outputs are written only on
// success, and nothing is left behind on failure. InvalidRendererContext.
[[nodiscard]] Result<void> createBuffer(VkDevice device, VkPhysicalDevice physical_device,
                                        std::uint64_t size, std::uint32_t usage,
                                        BufferMemory memory_kind, FailureReport report,
                                        VkBuffer& out_buffer, VkDeviceMemory& out_memory);

// Each releases what exists and clears the handles.
void releaseBuffer(VkDevice device, VkBuffer& buffer, VkDeviceMemory& memory);
void releaseImage(VkDevice device, VkImageView& view, VkImage& image, VkDeviceMemory& memory);

} // namespace lib::linux::vulkan_memory
