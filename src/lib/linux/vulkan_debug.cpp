// Validation layer discovery and the debug messenger: messages go straight to
// standard error, never through the log ring, so they appear at once.
#include "lib/linux/vulkan_debug.hpp"

#include <array>

#include "lib/linux/bindings/unistd.hpp"
#include "lib/telemetry.hpp"

namespace lib::linux::vulkan_debug {

namespace {

// Only warnings and errors of the general and validation kinds are requested, so info, verbose and
// performance messages never reach the callback; pUserData stays null because the callback ignores
// its last argument.
constexpr VkDebugUtilsMessengerCreateInfoEXT messenger_description{
    .sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT,
    .pNext = nullptr,
    .flags = 0,
    .messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                       VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT,
    .messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                   VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT,
    .pfnUserCallback = debugUtilsMessengerCallback,
    .pUserData = nullptr,
};

} // namespace

// Kept out of line: inlined against the short constant name, the compiler flags the
// 257th-byte test that only a 256-byte match reaches.
[[gnu::noinline]] bool layerNamesMatch(const char (&layer_name)[VK_MAX_EXTENSION_NAME_SIZE],
                                       const char* expected) {
    // At most 256 bytes of either string are read, and the loop stops at the terminator of
    // `expected`. A longer name that shares the prefix, such as "VK_LAYER_KHRONOS_validation_x",
    // fails at index 27, where layer_name holds '_' and not '\0'.
    for (std::size_t i = 0; i < VK_MAX_EXTENSION_NAME_SIZE; ++i) {
        if (expected[i] == '\0') {
            return layer_name[i] == '\0';
        }
        if (layer_name[i] != expected[i]) {
            return false;
        }
    }
    // Reached only when all 256 bytes agreed and `expected` had no terminator among them.
    return expected[VK_MAX_EXTENSION_NAME_SIZE] == '\0';
}

bool isValidationLayerAvailable() {
    std::uint32_t count = 0;
    // The first call asks only for the count; with zero layers there is nothing to search.
    if (vkEnumerateInstanceLayerProperties(&count, nullptr) != VK_SUCCESS || count == 0) {
        return false;
    }
    std::array<VkLayerProperties, max_layer_count> layers{};
    // The request is capped at the array's 32 entries: with 40 layers installed, 32 are asked for.
    std::uint32_t listed = count < max_layer_count ? count : max_layer_count;
    // More layers than the array holds come back as VK_INCOMPLETE: then not installed.
    if (vkEnumerateInstanceLayerProperties(&listed, layers.data()) != VK_SUCCESS) {
        return false;
    }
    // `listed` now holds the number of entries actually written, which may be below the first
    // count.
    for (std::uint32_t i = 0; i < listed; ++i) {
        if (layerNamesMatch(layers[i].layerName, validation_layer_name)) {
            return true;
        }
    }
    return false;
}

// Both the compile-time switch and a fresh loader query must agree. The returned pointer is the
// constant itself.
std::optional<const char*> validationLayerName() {
    if (enabled && isValidationLayerAvailable()) {
        return validation_layer_name;
    }
    return std::nullopt;
}

// These entry points are fetched through the instance; the result is null when the instance does
// not provide them.
PFN_vkCreateDebugUtilsMessengerEXT loadCreateMessengerProc(VkInstance instance) {
    return reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
}

PFN_vkDestroyDebugUtilsMessengerEXT loadDestroyMessengerProc(VkInstance instance) {
    return reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
}

VkDebugUtilsMessengerEXT createMessenger(VkInstance instance) {
    // Validation off or missing gives a null handle without touching the instance.
    if (!validationLayerName()) {
        return VK_NULL_HANDLE;
    }
    const PFN_vkCreateDebugUtilsMessengerEXT create = loadCreateMessengerProc(instance);
    if (create == nullptr) {
        lib::telemetry::log("vk validation messenger unavailable");
        return VK_NULL_HANDLE;
    }
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    // The callback and the severity and type filters all come from messenger_description.
    if (create(instance, &messenger_description, nullptr, &messenger) != VK_SUCCESS) {
        lib::telemetry::log("vk validation messenger create failed");
        return VK_NULL_HANDLE;
    }
    return messenger;
}

void destroyMessenger(VkInstance instance, VkDebugUtilsMessengerEXT messenger) {
    // This is looked up again on each call and not cached; when it is unavailable nothing is
    // destroyed.
    const PFN_vkDestroyDebugUtilsMessengerEXT destroy = loadDestroyMessengerProc(instance);
    if (destroy != nullptr) {
        destroy(instance, messenger, nullptr);
    }
}

std::size_t nullTerminatedLength(const char* text) {
    std::size_t length = 0;
    while (text[length] != '\0') {
        ++length;
    }
    return length;
}

VKAPI_ATTR VkBool32 VKAPI_CALL debugUtilsMessengerCallback(
    VkDebugUtilsMessageSeverityFlagBitsEXT, VkDebugUtilsMessageTypeFlagsEXT,
    const VkDebugUtilsMessengerCallbackDataEXT* callback_data, void*) {
    if (callback_data == nullptr) {
        return VK_FALSE;
    }
    const char* message = callback_data->pMessage;
    // A null or empty message still produces the newline, so each callback ends one line of
    // output.
    const std::size_t length = message == nullptr ? 0 : nullTerminatedLength(message);
    if (length > 0) {
        (void)bindings::unistd::write(bindings::unistd::STDERR_FILENO_, message, length);
    }
    (void)bindings::unistd::write(bindings::unistd::STDERR_FILENO_, &newline_byte, 1);
    // VK_FALSE lets the Vulkan call that produced the message continue; VK_TRUE would ask for it
    // to be aborted.
    return VK_FALSE;
}

} // namespace lib::linux::vulkan_debug
