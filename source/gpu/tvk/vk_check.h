#pragma once

// The rendering engine's checked call. Every Vulkan and allocator call goes through VK_CHECK: while the call
// runs, the calling thread's crash note names it with its source line, so a crash inside a driver points at
// the call; any result but success (status codes such as VK_TIMEOUT or VK_INCOMPLETE included) becomes a
// std::runtime_error "VK Error : VkResult is "<name>" at line <line>". Calls without a result are only noted.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "core/crash_context.h"
#include "gpu/tvk2_vulkan.h"

namespace defines {
// The limit of every fence wait of the rendering engine, in nanoseconds.
constexpr uint64_t global_timelimit = 10000000000ull;
}  // namespace defines

namespace tvk {

// Process-wide switches of the engine, loaded with the other settings ("main/vk_verbose", "main/vk_experimental",
// "main/vk_validation", "main/vk_time_kernels"); all off by default.
extern std::atomic<bool> vk_verbose;
extern std::atomic<bool> vk_experimental;
extern std::atomic<bool> vk_validation;
extern std::atomic<bool> vk_time_kernels;
// "main/vk_rdoc_frames": frame capture through an injected RenderDoc, on one device.
extern std::atomic<bool> vk_rdoc_frames;

// The Vulkan name of a result without its VK_ prefix ("TIMEOUT"); "UNKNOWN_ERROR" outside the name table.
std::string resultToString(VkResult result);

namespace detail {

// Holds the annotation "<call> at line <line>" in the thread's crash note for one call.
class CallAnnotation {
public:
    CallAnnotation(const char* call, int line);
    ~CallAnnotation();
    CallAnnotation(const CallAnnotation&) = delete;
    CallAnnotation& operator=(const CallAnnotation&) = delete;

private:
    std::size_t mark_;
};

[[noreturn]] void throwCheckedCallError(const std::string& result_name, int line);

template <class Call>
void checkedCall(const char* text, int line, Call&& call) {
    CallAnnotation annotation(text, line);
    using Result = decltype(call());
    if constexpr (std::is_void_v<Result>) {
        call();
    } else if constexpr (std::is_same_v<Result, vk::Result>) {
        const vk::Result result = call();
        if (result != vk::Result::eSuccess) throwCheckedCallError(vk::to_string(result), line);
    } else {
        const VkResult result = call();
        if (result != VK_SUCCESS) throwCheckedCallError(resultToString(result), line);
    }
}

}  // namespace detail
}  // namespace tvk

// The call's own source line.
#define VK_CHECK(call) ::tvk::detail::checkedCall(#call, __LINE__, [&]() { return call; })
// A fixed line number, for the calls whose line is part of their reported text.
#define VK_CHECK_AT(line, call) ::tvk::detail::checkedCall(#call, line, [&]() { return call; })
