#include "algorithm/sfm/component_ops.h"

#include <stdexcept>
#include <string>

namespace SFM {

namespace {
[[noreturn]] void notBuilt(const char* name) {
    throw std::logic_error(std::string(name) + ": not built yet");
}
}  // namespace

void appendBlock(Block& block, const Block& other, const matrix4x4<double>& transform) {
    notBuilt("appendBlock");
}

void mergeBlock(Block& block, const Block& other, const matrix4x4<double>& transform) {
    notBuilt("mergeBlock");
}

void mergeComponents(Block& block) {
    notBuilt("mergeComponents");
}

void resetComponents(Block& block) {
    notBuilt("resetComponents");
}

void uniqueComponentKeys(Block& block) {
    notBuilt("uniqueComponentKeys");
}

std::vector<Sensor> concatSensors(const Block& a, const Block& b) {
    notBuilt("concatSensors");
}

void joinComponentGroups(Block& block, const Params& params, const std::vector<ComponentGroupTransforms>& groups) {
    notBuilt("joinComponentGroups");
}

void splitComponents(Block& block, const Params& params, const std::set<int32_t>& cameras) {
    notBuilt("splitComponents");
}

uint64_t countCommon(const Block& block, const Block& other) {
    notBuilt("countCommon");
}

bool calibrationsAgree(const Block& block, const Block& other) {
    notBuilt("calibrationsAgree");
}

uint64_t alignGroup(const Block& block, const Block& other, matrix4x4<double>& transform, const Params& params,
                    bool estimateScale) {
    notBuilt("alignGroup");
}

uint64_t alignGroupPoints(matrix4x4<double>& transform, const std::vector<vector3<double>>& a,
                          const std::vector<vector3<double>>& b, const std::vector<double>& thresholds,
                          uint64_t controlPairs, bool estimateScale, const Params& params) {
    notBuilt("alignGroupPoints");
}

void imagePairOverlaps(const Block& block, OverlapMap& result) {
    notBuilt("imagePairOverlaps");
}

void cameraPairOverlaps(const Block& block, OverlapMap& result) {
    notBuilt("cameraPairOverlaps");
}

}  // namespace SFM
