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

bool Block::align(const Params&, Progress*) { notBuilt("align"); }
bool Block::alignMerged(const Params&, Progress*) { notBuilt("alignMerged"); }
void Block::optimize(int32_t, int32_t, bool, bool, bool, double, double, int32_t, Progress*) { notBuilt("optimize"); }
void Block::computeCovariances(bool) { notBuilt("computeCovariances"); }
void Block::optimizeComponentTransforms() { notBuilt("optimizeComponentTransforms"); }
void Block::updateComponentTransforms() { notBuilt("updateComponentTransforms"); }
void Block::optimizeWithFiltering(int32_t, int32_t, int32_t, bool, bool, bool, const Params&, Progress*) {
    notBuilt("optimizeWithFiltering");
}
void Block::refine(const Params&, Progress*) { notBuilt("refine"); }
void Block::retriangulate(const Params&) { notBuilt("retriangulate"); }
bool Block::resect(const Params&, std::vector<int32_t>&, uint64_t&, int32_t) { notBuilt("resect"); }
bool Block::resectAll(const Params&) { notBuilt("resectAll"); }
uint64_t Block::triangulatePoints(const ResidualThresholds&) { notBuilt("triangulatePoints"); }
int64_t Block::addPoints(const Params&, const ResidualThresholds&) { notBuilt("addPoints"); }
uint64_t Block::removePoints(const Params&, const ResidualThresholds&) { notBuilt("removePoints"); }
uint64_t Block::removeUnconstrainedPoints() { notBuilt("removeUnconstrainedPoints"); }
void Block::removeUnsupportedEntities(bool) { notBuilt("removeUnsupportedEntities"); }
double Block::pointResolution(const Point&) const { notBuilt("pointResolution"); }
void Block::updateResolutions() { notBuilt("updateResolutions"); }
void Block::initControlPoints(bool) { notBuilt("initControlPoints"); }
double Block::controlPointResolution(const ControlPoint&) const { notBuilt("controlPointResolution"); }
bool Block::estimateReferenceTransform(uint64_t) { notBuilt("estimateReferenceTransform"); }
void Block::transformComponent(uint64_t, const matrix4x4<double>&, bool) { notBuilt("transformComponent"); }
void Block::transform(const matrix4x4<double>&) { notBuilt("transform"); }
void Block::mergeAntennas() { notBuilt("mergeAntennas"); }
void Block::mergeSensors() { notBuilt("mergeSensors"); }
void Block::mergeSensorRecords(const std::vector<uint64_t>&, std::vector<Sensor>&) const {
    notBuilt("mergeSensorRecords");
}
void Block::foldComponentGroups(const std::vector<std::set<uint32_t>>&) { notBuilt("foldComponentGroups"); }
void Block::printCalibration(const Sensor&) const { notBuilt("printCalibration"); }
bool Block::alignInitialPair(const Params&, std::vector<int32_t>&, Progress*) { notBuilt("alignInitialPair"); }

void traceStage(int32_t, const Block&, const char*, int32_t, int32_t) {}

}  // namespace SFM
