#pragma once

// One small preview image per camera of a frame, kept as encoded image files (JPEG, PNG or TIFF bytes) in
// "thumbnails.zip". Loading records only where each image lies in the archive; an image is read when it is
// asked for, with one seek to its recorded place.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/shared_buffer.h"
#include "document/asset.h"
#include "image/any_image.h"

class ZipReader;

struct ThumbnailEntry {
    // 0: in the container and not read; 1: read from it (data equals the member); 2: set in memory.
    enum State : int { Stored = 0, Read = 1, InMemory = 2 };

    shared_buffer data;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    int state = InMemory;
};

class Thumbnails : public Asset {
public:
    // A new empty asset in memory: loaded and modified.
    Thumbnails();
    // A stored asset to be read from the container on first use: neither loaded nor modified.
    explicit Thumbnails(const std::string& path);
    ~Thumbnails() override;

    bool hasThumbnail(key_t cameraKey) const;
    // An empty entry in state 2 for a camera without one.
    ThumbnailEntry entry(key_t cameraKey) const;
    // The encoded image of the camera, read from the container when needed (kept in memory with keep); an
    // empty buffer for a camera without one.
    shared_buffer thumbnail(key_t cameraKey, bool keep = true, ZipReader* reader = nullptr);
    void setThumbnail(key_t cameraKey, const shared_buffer& encoded);
    KeySet cameraKeys() const;
    void removeCamera(key_t cameraKey);

    // JPEG for 8-bit gray and RGB, PNG for 8-bit images with alpha, TIFF for everything else; an empty
    // buffer for an image without pixels.
    static shared_buffer encodeImage(const any_image& image);

    // Writes the container at the path when needed (another path, or a change since the last write).
    void saveTo(const std::string& path, const ProgressCallback& progress);
    shared_buffer readStored(const ThumbnailEntry& entry, ZipReader* reader) const;
    void cacheRead(key_t cameraKey, const shared_buffer& bytes);

    void load(const ProgressCallback& progress) override;
    void store(const ProgressCallback& progress) override;
    std::shared_ptr<Asset> copy(const std::shared_ptr<Frame>& target, key_t key,
                                const ProgressCallback& progress) override;
    std::shared_ptr<Asset> copyTransformed(const std::shared_ptr<Frame>& target, key_t key, const KeyMap* cameraKeys,
                                           const matrix4x4<double>* matrix, const ProgressCallback& progress) override;
    // Bytes of the images: in memory where read or set, in the archive where not.
    std::uint64_t dataSize() const;
    std::uint64_t unsavedSize() const;
    std::int64_t fileCount() const override { return static_cast<std::int64_t>(dataSize()); }
    std::int64_t modifiedCount() const override { return static_cast<std::int64_t>(unsavedSize()); }
    void removeCameras(const KeySet& cameraKeys, const ProgressCallback& progress) override;
    void remapCameras(const KeyMap& cameraKeys) override;

private:
    void writeContainer(const std::string& path, const ProgressCallback& progress);

    std::map<key_t, ThumbnailEntry, KeyLess> thumbnails_;
};
