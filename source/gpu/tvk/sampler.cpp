/*
 * Creates a Vulkan sampler from fixed settings plus a filter choice and destroys it with the
 * object, holding the context so that the device can still be reached at that time.
 */
#include "gpu/tvk/sampler.h"

#include "gpu/tvk/context.h"
#include "gpu/tvk/traced_call.h"

namespace tvk {

VkSamplerCreateInfo Sampler::createInfo(SamplerType type) {
    VkSamplerCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    // The cast needs no table because the enumerators equal VK_FILTER_NEAREST (0) and
    // VK_FILTER_LINEAR (1).
    info.magFilter = VkFilter(type);
    info.minFilter = VkFilter(type);
    info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.mipLodBias = 0.0f;
    info.anisotropyEnable = VK_FALSE;
    info.maxAnisotropy = 1.0f;
    info.compareEnable = VK_FALSE;
    info.compareOp = VK_COMPARE_OP_NEVER;
    // Both bounds at zero pin sampling to the base level, so mipmapMode has no visible effect.
    info.minLod = 0.0f;
    info.maxLod = 0.0f;
    info.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE;
    info.unnormalizedCoordinates = VK_FALSE;
    return info;
}

Sampler::Sampler(const std::shared_ptr<Context>& context, SamplerType type) : context_(context) {
    const VkSamplerCreateInfo info = createInfo(type);
    VK_CHECK(VKF.vkCreateSampler(context_->device(), &info, nullptr, &sampler_));
}

Sampler::~Sampler() {
    try {
        VK_TRACE(VKF.vkDestroySampler(context_->device(), sampler_, nullptr));
    } catch (...) {
        // Without a device set there is nothing left to give back to.
    }
}

}  // namespace tvk
