/*
 * The pieces behind wrappedCall: its CallNote goes up before the call, the result is checked while
 * the note still stands, and the destructor pops it on return and on throw alike.
 */
#include "gpu/tvk2_errors.h"

#include <iostream>

#include "gpu/tvk2_vulkan.h"

std::atomic<bool> gpu_debug_mode{false};
std::atomic<bool> gpu_enable_blacklist{true};

namespace tvk2 {

std::string resultName(int64_t result) {
    // Vulkan-Hpp's own table; its fallback text is the one messages use for unknown values.
    return vk::to_string(vk::Result(int32_t(result)));
}

void checkVkResult(int64_t result, uint64_t code, int line, const std::string& prefix, const std::string& detail) {
    // Positive status codes throw as well: VK_INCOMPLETE, which is 5, is an exception here.
    if (result == 0) return;
    std::ostringstream message;
    message << prefix << resultName(result) << " (" << result << ") with code " << code << " at line " << line;
    if (!detail.empty()) message << " (" << detail << ")";
    if (result == VK_ERROR_OUT_OF_DEVICE_MEMORY) throw vk_bad_alloc(message.str());
    throw vk_exception(message.str());
}

CallNote::CallNote(const char* expression, uint64_t code, int line) {
    if (gpu_debug_mode.load()) {
        std::cerr << expression << "\n";
        // Flushed before the call runs, so the echo is already out if the driver crashes.
        std::cerr.flush();
    }
    mark_ = crashContextPush(concatText(expression, " with code ", code, " at line ", line).c_str());
}

CallNote::~CallNote() {
    crashContextPop(mark_);
}

}  // namespace tvk2
