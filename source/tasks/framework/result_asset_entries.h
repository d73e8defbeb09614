#pragma once

// Document helpers that tasks share when they create results: the chunk entry a new result is stored under
// (recycling entries no frame uses any more), the models a model-consuming task should use, and the carrying
// over of laser-scan stations when a point cloud is copied into a new entry.

#include <memory>
#include <set>
#include <vector>

class AssetBase;
class Chunk;
class Frame;
class MeshModel;

// An entry of the type for a new result: the first one that no frame holds an asset of and whose key is not
// excluded (reset to a blank placement, reference, component, trajectory, group and block), else a new one.
// Calls on one chunk are serialised, so that two tasks never take the same free entry at once.
std::shared_ptr<AssetBase> acquireAssetBase(const std::shared_ptr<Chunk>& chunk, int typeId,
                                            const std::set<int>& excluded);

// With a default model group: the frame's models of that group; else the frame's default model alone.
std::vector<std::shared_ptr<MeshModel>> frameDefaultGroupModels(const std::shared_ptr<Frame>& frame, unsigned filter);

// The cameras linked to `source` (the stations of a laser scan) are copied and the copies linked to
// `target`. Both entries are in one chunk.
void copyLinkedCameras(const std::shared_ptr<AssetBase>& source, const std::shared_ptr<AssetBase>& target);
