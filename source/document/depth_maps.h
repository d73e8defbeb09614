#pragma once

// The depth maps of a frame's cameras, in block archives. The container "depth_maps.zip" lists the block
// archives and carries the metadata; each block archive (data0.zip, data1.zip, ...) holds the depth and
// confidence images of some cameras. A later block shadows an earlier one for the same camera and level, so
// new results go into one new block without rewriting older archives. Nothing is read before it is used.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "camera/calibration.h"
#include "document/asset.h"
#include "document/depth_maps_block.h"

class Camera;
class ZipReader;

class DepthMaps : public Asset {
public:
    // A new asset in memory: loaded and modified.
    DepthMaps();
    // A stored set, read from its container on first use.
    explicit DepthMaps(const std::string& path);
    ~DepthMaps() override;

    void load(const ProgressCallback& progress) override;
    void store(const ProgressCallback& progress) override;
    std::shared_ptr<Asset> copy(const std::shared_ptr<Frame>& target, key_t key,
                                const ProgressCallback& progress) override;
    // Cameras renumbered by the map (those absent from it are left out); depths scaled by the mean scale of
    // the matrix's 3x3 part (rotation and translation do not change depths in the camera's own frame).
    std::shared_ptr<Asset> copyTransformed(const std::shared_ptr<Frame>& target, key_t key, const KeyMap* cameraKeys,
                                           const matrix4x4<double>* matrix, const ProgressCallback& progress) override;
    std::int64_t fileCount() const override { return static_cast<std::int64_t>(dataSize()); }
    std::int64_t modifiedCount() const override { return static_cast<std::int64_t>(modifiedDataSize()); }
    std::set<std::string> files() const override;
    // Removed depth maps stay removed after the next save: the blocks that lost records are rewritten.
    void removeCameras(const KeySet& cameraKeys, const ProgressCallback& progress) override;
    // Only level 0 survives; cameras absent from the map lose their depth maps.
    void remapCameras(const KeyMap& cameraKeys) override;

    std::uint64_t dataSize() const;
    std::uint64_t modifiedDataSize() const;

    std::vector<std::shared_ptr<DepthMapsBlock>> blocks() const;
    // The blocks with their directories read.
    std::vector<std::shared_ptr<DepthMapsBlock>> loadedBlocks() const;
    void addBlock(const std::shared_ptr<DepthMapsBlock>& block);
    void addBlock(const std::string& path);

    bool hasDepthMap(key_t cameraKey) const;
    // The newest record of the camera and level with its bytes in memory, or null.
    std::shared_ptr<DepthMap> depthMap(key_t cameraKey, std::uint64_t level = 0, bool inPlace = false,
                                       ZipReader* reader = nullptr) const;
    // Levels 0, 1, ... up to the first missing one.
    std::vector<std::shared_ptr<DepthMap>> depthMapLevels(key_t cameraKey, bool inPlace = false) const;
    // The newest calibration with a focal length other than 0; the default one when none has.
    Calibration calibration(key_t cameraKey, std::uint64_t level = 0) const;
    KeySet cameraKeys() const;
    std::uint64_t levelCount() const;
    // Into the in-memory block, which the next store writes as a new block archive.
    void setDepthMap(key_t cameraKey, std::uint64_t level, const std::shared_ptr<DepthMap>& depthMap);
    void setDepthMapLevels(key_t cameraKey, const std::vector<std::shared_ptr<DepthMap>>& levels);
    void removeCamera(key_t cameraKey);

    // The metadata with the keys of older projects renamed; the asset's own is left alone.
    MetaData migratedMeta() const;

    // Writes the blocks that need it and the container at the path.
    void write(const std::string& path, const ProgressCallback& progress);

private:
    void markForSave();

    std::vector<std::shared_ptr<DepthMapsBlock>> blocks_;
};
