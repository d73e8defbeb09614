/*
 * Gives the three backends their display names, with an empty string for any other value, and
 * builds the positioned failure text that is thrown as a gpu_exception.
 */
#include "gpu/gpu_errors.h"

#include "gpu/backend.h"

namespace gpu {

const char* backendName(Backend backend) {
    switch (backend) {
        case Backend::CUDA:
            return "CUDA";
        case Backend::OpenCL:
            return "OpenCL";
        case Backend::Vulkan:
            return "Vulkan";
        default:
            return "";
    }
}

void throwFailure(const std::string& file, int line, const std::string& message) {
    std::string text = "Failure at " + file + ":" + std::to_string(line);
    if (!message.empty()) text += ": " + message;
    throw gpu_exception(text);
}

}  // namespace gpu
