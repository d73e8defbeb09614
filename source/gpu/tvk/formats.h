#pragma once

// The program's pixel data types and the Vulkan formats of the engine's images.

#include <cstdint>
#include <string>

#include "core/data_type.h"
#include "gpu/tvk2_vulkan.h"

namespace tvk {

// The single-channel format of an image of `type` (normalised for 8- and 16-bit integers); UNDEFINED for
// types without one.
VkFormat toVkFormat(DataType type);
// The format compute shaders read and write for `type` and 1, 2 or 4 channels (unsigned integer or float
// components); UNDEFINED for anything else.
VkFormat toVkStorageFormat(DataType type, uint32_t channels);
// The sample type of a format; std::runtime_error "Unsupported format: <name>" outside the table.
DataType toDataType(VkFormat format);
// The format's name as Vulkan-Hpp spells it ("R16Uint").
std::string formatName(VkFormat format);

}  // namespace tvk
