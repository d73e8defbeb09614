#pragma once

// How the Vulkan compute layer reports failures. A Vulkan or allocator call whose result the layer tests
// itself goes through wrappedCall: it leaves a crash note naming the call while it runs, echoes the call in
// GPU debug mode, and throws vk_bad_alloc for exhausted device memory and vk_exception for every other
// non-zero result.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>

#include "core/crash_context.h"
#include "core/exceptions.h"
#include "gpu/gpu_errors.h"

// Process-wide GPU switches, loaded by the application with its other GPU settings: the call echo
// ("main/gpu_debug_mode") and the device blacklist ("main/gpu_enable_blacklist").
extern std::atomic<bool> gpu_debug_mode;
extern std::atomic<bool> gpu_enable_blacklist;

namespace tvk2 {

// The Vulkan-Hpp name of a result ("ErrorOutOfDeviceMemory"), or "invalid ( <hex> )" outside its table.
std::string resultName(int64_t result);

// Returns when `result` is 0; otherwise throws with the message
// <prefix><name> (<result>) with code <code> at line <line>[ (<detail>)].
void checkVkResult(int64_t result, uint64_t code, int line, const std::string& prefix, const std::string& detail);

template <class... Args>
std::string concatText(const Args&... args) {
    std::ostringstream out;
    (out << ... << args);
    return out.str();
}

// Keeps the calling thread's crash note for the life of one wrapped call.
class CallNote {
public:
    CallNote(const char* expression, uint64_t code, int line);
    ~CallNote();
    CallNote(const CallNote&) = delete;
    CallNote& operator=(const CallNote&) = delete;

private:
    std::size_t mark_;
};

// Runs `call` (returning a VkResult or vk::Result) as the layer's wrapped call.
template <class Call>
void wrappedCall(const char* expression, uint64_t code, int line, const std::string& detail, Call&& call) {
    CallNote note(expression, code, line);
    const auto result = call();
    checkVkResult(int64_t(result), code, line, std::string(expression) + ": ", detail);
}

}  // namespace tvk2
