#pragma once

// What chunk operations ask of engines above the document library. The engines register their providers at
// start-up; an operation that needs a provider nobody registered fails before it changes anything.

#include <functional>
#include <memory>
#include <vector>

#include "core/progress_callback.h"
#include "document/object_key.h"
#include "geom/vector.h"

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

// Drops the orthomosaic's patches bound to those shapes (the orthomosaic asset registers it).
using PatchRemover = std::function<void(Asset& orthomosaic, const KeySet& shapeKeys)>;
void setOrthomosaicPatchRemover(PatchRemover remover);
void removeOrthomosaicPatches(Asset& orthomosaic, const KeySet& shapeKeys);

// Per origin (a camera's ray origin), whether the point is seen unobstructed (point cloud processing).
// Without a provider every origin counts as seeing it.
using PointVisibility = std::function<std::vector<bool>(Frame& frame, const std::vector<vector3<double>>& origins,
                                                        const vector3<double>& point)>;
void setPointVisibility(PointVisibility provider);
std::vector<bool> pointVisibility(Frame& frame, const std::vector<vector3<double>>& origins,
                                  const vector3<double>& point);

// The typical spacing of the tie points of a frame in the chunk's transformed units (tie point matching);
// 0 without a provider.
using TiePointResolution = std::function<double(Frame& frame, const ProgressCallback& progress)>;
void setTiePointResolution(TiePointResolution provider);
double tiePointResolution(Frame& frame, const ProgressCallback& progress);

}  // namespace chunk_services
