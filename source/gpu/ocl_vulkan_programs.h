#pragma once

// The registry of the compute layer's programs: every program of the Vulkan engines by name, in
// registration order, with the keyed tables through which engines pick the variant of a step that matches
// their images. A program whose module is not part of this build is registered all the same and fails,
// naming itself, when a pipeline is first made from it.

#include <cstdint>
#include <string>
#include <vector>

#include "core/data_type.h"
#include "gpu/tvk2_kernel.h"

namespace tvk2 {

// Every registered program, in registration order (dense ids).
const std::vector<const SpirvProgram*>& registeredPrograms();
// The names of the engine groups and the number of programs of each, in registration order.
std::vector<std::pair<std::string, size_t>> registeredGroups();

// The variant of a family keyed by pixel type ("8U", "16U", "32F"): uint8, uint16 and float32 only.
const SpirvProgram& programForPixelType(const std::string& family, DataType type);
// The variant keyed by channel count and pixel type ("3x16U").
const SpirvProgram& programForChannelsAndType(const std::string& family, uint64_t channels, DataType type);
// The enblend fragment variant keyed by pyramid level count (1 to 5) and channel count ("2x4").
const SpirvProgram& programForLevelsAndChannels(uint64_t levels, uint64_t channels);

}  // namespace tvk2
