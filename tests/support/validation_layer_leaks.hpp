// The Khronos validation layer keeps allocations of its own past vkDestroyInstance; under
// the sanitizer build's leak check they would fail every program that runs validated.
// Only those are excused: the layer stays mapped (so its frames keep its module name at
// exit) and the one suppression names that module. Include in exactly one file of a
// program, the one with main.
#pragma once

#include <dlfcn.h>

extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libVkLayer_khronos_validation.so\n";
}

// Standard error is where validation messages are read from: keep the list of used
// suppressions off it.
extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_options() {
    return "print_suppressions=0";
}

namespace test_support {

// Call in the process that brings Vulkan up, before the first instance.
inline void keepValidationLayerLoaded() {
    (void)dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_NODELETE);
}

} // namespace test_support
