// The optional Khronos validation layer and the debug messenger that writes its warnings
// and errors to standard error. Nothing here can make bring-up fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <vulkan/vulkan.h>

namespace lib::linux::vulkan_debug {

inline constexpr bool enabled = true;
inline constexpr std::uint32_t max_layer_count = 32;
inline constexpr std::uint8_t newline_byte = 10;
inline constexpr const char* validation_layer_name = "VK_LAYER_KHRONOS_validation";

// Asks the loader afresh on every call.
bool isValidationLayerAvailable();
// Exact, case-sensitive comparison of a layer description's 256-byte name field.
bool layerNamesMatch(const char (&layer_name)[VK_MAX_EXTENSION_NAME_SIZE], const char* expected);
std::optional<const char*> validationLayerName();

// A null handle when validation is off or no messenger can be made; never an error.
VkDebugUtilsMessengerEXT createMessenger(VkInstance instance);
void destroyMessenger(VkInstance instance, VkDebugUtilsMessengerEXT messenger);
PFN_vkCreateDebugUtilsMessengerEXT loadCreateMessengerProc(VkInstance instance);
PFN_vkDestroyDebugUtilsMessengerEXT loadDestroyMessengerProc(VkInstance instance);

VKAPI_ATTR VkBool32 VKAPI_CALL debugUtilsMessengerCallback(
    VkDebugUtilsMessageSeverityFlagBitsEXT message_severity,
    VkDebugUtilsMessageTypeFlagsEXT message_types,
    const VkDebugUtilsMessengerCallbackDataEXT* callback_data, void* user_data);

std::size_t nullTerminatedLength(const char* text);

} // namespace lib::linux::vulkan_debug
