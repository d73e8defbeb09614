#pragma once

// What a SPIR-V module declares: its descriptor bindings (type, array size, image format, read-only), the
// size of its push-constant block and the work-group size of its entry point. Descriptor types follow the
// Vulkan numbering: 1 combined image sampler, 3 storage image, 7 storage buffer; the launches bind no other
// kind, so a module declaring another is refused.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/data_type.h"

namespace tvk2 {

struct ReflectedBinding {
    uint32_t set = 0;
    uint32_t binding = 0;
    uint32_t descriptor_type = 0;
    // 0 for a plain binding, else the element count of its array.
    uint32_t array_size = 0;
    bool read_only = false;
    bool arrayed_image = false;
    // The image's declared format as a pixel type and channel count (DT_UNDEFINED, 1 when it has none).
    DataType image_type = DT_UNDEFINED;
    uint32_t image_channels = 1;
};

class ShaderModuleInfo {
public:
    // Refuses modules that cannot be reflected, with the program's name in the message.
    ShaderModuleInfo(const std::vector<uint32_t>& code, const std::string& name);

    const std::string& name() const { return name_; }
    // One entry per binding number of the set up to the highest declared: (descriptor type, declared).
    std::vector<std::pair<uint32_t, bool>> descriptorSetBindings(uint32_t set) const;
    // The array sizes of the set's bindings in the same numbering; 0 for a plain binding.
    std::vector<uint32_t> descriptorArraySizes(uint32_t set) const;
    std::vector<uint32_t> descriptorSetNumbers() const;
    bool hasBinding(uint32_t set, uint32_t binding) const;
    const ReflectedBinding& binding(uint32_t set, uint32_t binding) const;
    const std::vector<ReflectedBinding>& bindings() const { return bindings_; }
    uint32_t pushConstantSize() const { return push_constant_size_; }
    std::array<uint64_t, 3> localSize() const { return local_size_; }
    uint32_t samplerCount() const;

private:
    std::string name_;
    std::vector<ReflectedBinding> bindings_;
    uint32_t push_constant_size_ = 0;
    std::array<uint64_t, 3> local_size_ = {1, 1, 1};
};

}  // namespace tvk2
