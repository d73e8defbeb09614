#include "algorithm/sfm/chunk_loader.h"

#include <stdexcept>
#include <string>

namespace SFM {

namespace {
[[noreturn]] void notBuilt(const char* name) {
    throw std::logic_error(std::string(name) + ": not built yet");
}
}  // namespace

ObjectSelection chunkSelection(Chunk& chunk, int cameraMask, unsigned pointCloudMask) {
    notBuilt("chunkSelection");
}

void loadChunk(Block& block, Chunk& chunk, const ObjectSelection& selection, const Params& params) {
    notBuilt("loadChunk");
}

void loadObjects(Block& block, Chunk& chunk, const ObjectSelection& selection, const Params& params) {
    notBuilt("loadObjects");
}

void loadControlPoints(Block& block, Chunk& chunk) {
    notBuilt("loadControlPoints");
}

void loadTiePoints(Block& block, Chunk& chunk, const Params& params) {
    notBuilt("loadTiePoints");
}

void finishExpansion(Block& block, Chunk& chunk, uint32_t firstNewCamera, uint32_t firstNewStation) {
    notBuilt("finishExpansion");
}

void normalizeComponentMembers(Block& block) {
    notBuilt("normalizeComponentMembers");
}

void expand(Block& block, Chunk& chunk, const CandidatePairs& pairs, const Params& params) {
    notBuilt("expand");
}

ObjectSelection expansionSelection(const Block& block, const CandidatePairs& pairs, Chunk& chunk) {
    notBuilt("expansionSelection");
}

void compactPoints(Block& block) {
    notBuilt("compactPoints");
}

void printPxVx(std::ostream& out, const ResidualThresholds& thresholds) {
    notBuilt("printPxVx");
}

}  // namespace SFM
