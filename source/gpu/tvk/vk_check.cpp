/*
 * Defines the engine's switches and the out-of-line half of the checked call: an annotation that
 * lives as long as the call, the name table for C results and the throw that reports them.
 */
#include "gpu/tvk/vk_check.h"

#include <cstdio>
#include <stdexcept>

namespace tvk {

std::atomic<bool> vk_verbose{false};
std::atomic<bool> vk_experimental{false};
std::atomic<bool> vk_validation{false};
std::atomic<bool> vk_time_kernels{false};
std::atomic<bool> vk_rdoc_frames{false};

std::string resultToString(VkResult result) {
    // Switching on the plain number lets the labels be literal codes, whether or not the Vulkan
    // headers in use declare an enumerator for them.
    switch (static_cast<int64_t>(result)) {
        case 1: return "NOT_READY";
        case 2: return "TIMEOUT";
        case 3: return "EVENT_SET";
        case 4: return "EVENT_RESET";
        case 5: return "INCOMPLETE";
        case -1: return "ERROR_OUT_OF_HOST_MEMORY";
        case -2: return "ERROR_OUT_OF_DEVICE_MEMORY";
        case -3: return "ERROR_INITIALIZATION_FAILED";
        case -4: return "ERROR_DEVICE_LOST";
        case -5: return "ERROR_MEMORY_MAP_FAILED";
        case -6: return "ERROR_LAYER_NOT_PRESENT";
        case -7: return "ERROR_EXTENSION_NOT_PRESENT";
        case -8: return "ERROR_FEATURE_NOT_PRESENT";
        case -9: return "ERROR_INCOMPATIBLE_DRIVER";
        case -10: return "ERROR_TOO_MANY_OBJECTS";
        case -11: return "ERROR_FORMAT_NOT_SUPPORTED";
        case -1000000000: return "ERROR_SURFACE_LOST_KHR";
        case -1000000001: return "ERROR_NATIVE_WINDOW_IN_USE_KHR";
        case 1000001003: return "SUBOPTIMAL_KHR";
        case -1000001004: return "ERROR_OUT_OF_DATE_KHR";
        case -1000003001: return "ERROR_INCOMPATIBLE_DISPLAY_KHR";
        case -1000011001: return "ERROR_VALIDATION_FAILED_EXT";
        case -1000012000: return "ERROR_INVALID_SHADER_NV";
        default: return "UNKNOWN_ERROR";
    }
}

namespace detail {

CallAnnotation::CallAnnotation(const char* call, int line) {
    // The longest int, -2147483648, takes 11 characters and the terminator, so 16 are enough.
    char number[16];
    std::snprintf(number, sizeof(number), "%d", line);
    mark_ = crashContextPush((std::string(call) + " at line " + number).c_str());
}

// Also runs when checkedCall throws, because the annotation is a local there and unwinding
// destroys it; the note is therefore taken back on both paths.
CallAnnotation::~CallAnnotation() { crashContextPop(mark_); }

void throwCheckedCallError(const std::string& result_name, int line) {
    throw std::runtime_error("VK Error : VkResult is \"" + result_name + "\" at line " + std::to_string(line));
}

}  // namespace detail
}  // namespace tvk
