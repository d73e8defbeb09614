#pragma once

// The two samplers of the texturing engine: linear or nearest filtering, clamped to the edge, one level.

#include <cstdint>
#include <memory>

#include "gpu/tvk2_vulkan.h"

namespace tvk {

class Context;

// The values are the VkFilter values they stand for.
enum class SamplerType : int32_t { Nearest = 0, Linear = 1 };

class Sampler {
public:
    Sampler(const std::shared_ptr<Context>& context, SamplerType type);
    ~Sampler();
    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;

    VkSampler handle() const { return sampler_; }
    // The parameters both kinds share; only the filters differ.
    static VkSamplerCreateInfo createInfo(SamplerType type);

private:
    std::shared_ptr<Context> context_;
    VkSampler sampler_ = VK_NULL_HANDLE;
};

}  // namespace tvk
