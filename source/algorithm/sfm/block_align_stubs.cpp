// Entry points of the incremental alignment that are not built yet: each throws, so that a caller never takes
// an unaligned block for an aligned one. Removed piece by piece as the operations land.

#include "algorithm/sfm/block.h"

#include <stdexcept>

namespace SFM {

namespace {
[[noreturn]] void notBuilt(const char* name) {
    throw std::logic_error(std::string("SFM::Block::") + name + ": not built yet");
}
}  // namespace

void Block::mergeAntennas() { notBuilt("mergeAntennas"); }
void Block::mergeSensors() { notBuilt("mergeSensors"); }
void Block::mergeSensorRecords(const std::vector<uint64_t>&, std::vector<Sensor>&) const {
    notBuilt("mergeSensorRecords");
}
void Block::foldComponentGroups(const std::vector<std::set<uint32_t>>&) { notBuilt("foldComponentGroups"); }

}  // namespace SFM
