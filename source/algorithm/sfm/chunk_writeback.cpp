#include "algorithm/sfm/chunk_writeback.h"

#include <stdexcept>
#include <string>

namespace SFM {

namespace {
[[noreturn]] void notBuilt(const char* name) {
    throw std::logic_error(std::string(name) + ": not built yet");
}
}  // namespace

void saveChunk(const Block& block, Chunk& chunk) {
    notBuilt("saveChunk");
}

void saveComponentTransforms(const Block& block, Chunk& chunk) {
    notBuilt("saveComponentTransforms");
}

void saveTiePoints(const Block& block, Chunk& chunk) {
    notBuilt("saveTiePoints");
}

}  // namespace SFM
