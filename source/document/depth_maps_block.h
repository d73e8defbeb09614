#pragma once

// The storage units of a frame's depth maps. A `DepthMapsBlock` holds the depth maps of a set of (camera,
// level) keys in one block archive, or, until the next save, in memory; a `DepthMap` is one record of a
// block: the encoded depth and confidence images, the camera model of the depth image and where the images
// lie in the archive. Records are read lazily: a block's directory when the block is first used, a record's
// bytes when that record is asked for.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "camera/calibration.h"
#include "core/progress_callback.h"
#include "document/object_key.h"
#include "image/any_image.h"
#include "image/image_io.h"

class ZipReader;

class DepthMap {
public:
    // A record made in memory: loaded and modified, no place in an archive.
    DepthMap() = default;

    // Brings both images' bytes into memory from the archive (the reader is reused when given).
    bool loadData(const std::string& archivePath, ZipReader* reader);

    // The depth image over the region (the default region: the whole image); empty when there is no depth.
    // memory_failure "Can't decompress depth" when the bytes do not decode.
    typed_image<float> depthImage(const ImageRegion& region = ImageRegion()) const;
    // The confidence image as 8-bit values; runtime error "Can't decompress confidence" when undecodable.
    typed_image<unsigned char> confidenceImage(const ImageRegion& region = ImageRegion()) const;
    // One float channel, written as tiled PXR24 OpenEXR; an empty image clears the depth. Runtime error
    // "Unexpected channel count" for more channels, std::bad_cast for another element type.
    void setDepthImage(const any_image& image);
    // Written as tiled LZW TIFF; an empty image clears the confidence.
    void setConfidenceImage(const any_image& image);

    // A loaded, modified copy with the same calibration and bytes.
    std::shared_ptr<DepthMap> clone() const;

    std::string depthData;
    std::string confidenceData;
    Calibration calibration;
    std::uint64_t depthSize = 0;
    std::uint64_t depthPosition = 0;
    std::uint64_t confidenceSize = 0;
    std::uint64_t confidencePosition = 0;
    bool loaded = true;
    bool modified = true;

    bool hasDepth() const { return !depthData.empty() || depthSize != 0; }
};

class DepthMapsBlock : public std::enable_shared_from_this<DepthMapsBlock> {
public:
    // (camera key, level), ordered by camera key unsigned, then level.
    struct Key {
        std::uint32_t camera = 0;
        std::uint64_t level = 0;
        bool operator<(const Key& other) const {
            return camera != other.camera ? camera < other.camera : level < other.level;
        }
        bool operator==(const Key& other) const = default;
    };
    using Entries = std::map<Key, std::shared_ptr<DepthMap>>;
    using CameraMap = std::map<std::int32_t, std::int32_t, KeyLess>;

    // An empty block in memory: loaded and modified.
    DepthMapsBlock();
    // The block of an archive, read on first use: neither loaded nor modified.
    explicit DepthMapsBlock(const std::string& path);

    // Reads the archive's directory once.
    void load(const ProgressCallback& progress);
    // Writes the block to the target when its contents are not all there yet, and makes it refer to it.
    void store(const std::string& target, const ProgressCallback& progress);
    // A new block with this block's records, renumbered through the map and with every depth times the scale:
    // a new archive at the target, or in memory when the target is empty.
    std::shared_ptr<DepthMapsBlock> write(const std::string& target, const CameraMap* cameraMap,
                                          const ProgressCallback& progress, double scale);
    std::shared_ptr<DepthMapsBlock> copyInMemory(const CameraMap* cameraMap, const ProgressCallback& progress,
                                                 double scale);

    // The record with its bytes in memory, or null. With inPlace the block's own record keeps the bytes;
    // otherwise the caller gets a private copy and the block's record stays unloaded.
    std::shared_ptr<DepthMap> depthMap(std::uint32_t cameraKey, std::uint64_t level, bool inPlace,
                                       ZipReader* reader = nullptr);
    // The record as held (bytes not loaded), or null.
    std::shared_ptr<DepthMap> find(std::uint32_t cameraKey, std::uint64_t level) const;
    bool contains(std::uint32_t cameraKey, std::uint64_t level = 0) const;
    void setDepthMap(std::uint32_t cameraKey, std::uint64_t level, const std::shared_ptr<DepthMap>& depthMap);
    // Drops every level of those cameras; true when anything was dropped.
    bool removeCameras(const KeySet& keys);
    std::set<Key> keys() const;
    std::set<std::uint32_t> cameraKeys() const;
    std::uint64_t levelCount() const;
    Calibration calibration(std::uint32_t cameraKey, std::uint64_t level) const;
    std::uint64_t dataSize() const;
    std::uint64_t modifiedDataSize() const { return isModified() ? dataSize() : 0; }

    std::string path() const;
    std::string folder() const;
    bool isLoaded() const;
    bool isModified() const;
    void setModified(bool modified);
    // Whether a store to the target would write anything.
    bool needsWrite(const std::string& target) const;

private:
    Entries entries_;
    std::string path_;
    bool loaded_ = true;
    bool modified_ = true;
};

// The "version" of a block archive for the features its records use.
std::string depthMapsArchiveVersion(bool usesLevels, bool hasConfidence, bool hasFisheye);
