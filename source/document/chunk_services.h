#pragma once

// What chunk operations ask of engines above the document library. The engines register their providers at
// start-up; an operation that needs a provider nobody registered fails before it changes anything.

#include <functional>
#include <memory>

#include "core/progress_callback.h"
#include "document/object_key.h"

class Asset;
class Chunk;
class Frame;

namespace chunk_services {

// Gives the listed point clouds an absolute placement without their component (point cloud storage).
using PointCloudDetacher =
    std::function<void(const std::shared_ptr<Chunk>& chunk, const KeySet& pointCloudKeys, const ProgressCallback&)>;
void setPointCloudDetacher(PointCloudDetacher detacher);
bool hasPointCloudDetacher();
// Throws std::runtime_error "No point cloud detaching available" without a provider (for a non-empty set).
void detachPointClouds(const std::shared_ptr<Chunk>& chunk, const KeySet& pointCloudKeys,
                       const ProgressCallback& progress);

// Clears the patches of an orthomosaic (the orthomosaic asset registers it).
using PatchClearer = std::function<void(Asset& orthomosaic)>;
void setOrthomosaicPatchClearer(PatchClearer clearer);
void clearOrthomosaicPatches(Asset& orthomosaic);

// The typical spacing of the tie points of a frame in the chunk's transformed units (tie point matching);
// 0 without a provider.
using TiePointResolution = std::function<double(Frame& frame, const ProgressCallback& progress)>;
void setTiePointResolution(TiePointResolution provider);
double tiePointResolution(Frame& frame, const ProgressCallback& progress);

}  // namespace chunk_services
