#pragma once

// The masks of a frame's cameras: one 8-bit single-channel image per camera key, held as encoded image
// bytes (PNG when made by encodeMask), in one container, masks.zip. A save writes every mask of the asset
// into a new masks.zip, reading the unchanged ones from the old file, and keeps the bytes it held in memory.
//
// The object mutex (shared by every Masks) guards the entries; file reads and writes run outside it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "document/asset.h"
#include "document/asset_edits.h"
#include "document/image_entry.h"
#include "image/any_image.h"

class ZipReader;

class Masks : public Asset {
public:
    // A new asset in memory: loaded and modified.
    Masks();
    // The asset a frame document names, read on first use.
    explicit Masks(const std::string& path);
    ~Masks() override;

    bool hasMask(key_t key) const;
    // Empty when the camera has no mask. `reader` may be an open reader shared by many reads.
    shared_buffer mask(key_t key, ZipReader* reader = nullptr) const;
    // The bytes are taken as they are.
    void setMask(key_t key, const shared_buffer& bytes);
    void removeMask(key_t key);
    KeySet keys() const;
    typed_image<std::uint8_t> maskImage(key_t key) const;

    void load(const ProgressCallback& progress) override;
    void store(const ProgressCallback& progress) override;
    void storeAs(const std::string& path, const ProgressCallback& progress);
    std::shared_ptr<Asset> copy(const std::shared_ptr<Frame>& target, key_t key,
                                const ProgressCallback& progress) override;
    std::shared_ptr<Asset> copyTransformed(const std::shared_ptr<Frame>& target, key_t key, const KeyMap* cameraKeys,
                                           const matrix4x4<double>* matrix, const ProgressCallback& progress) override;
    // Progress weights: the bytes of every mask, and of every mask when the asset is modified.
    std::int64_t fileCount() const override;
    std::int64_t modifiedCount() const override;
    void removeCameras(const KeySet& cameraKeys, const ProgressCallback& progress) override;
    void remapCameras(const KeyMap& cameraKeys) override;

    void setModified(bool modified, int flags) override;

private:
    ImageEntry entry(key_t key) const;

    AssetEdits edits_;
    ImageEntries entries_;
};

// PNG bytes of a mask image; empty for an image without pixels.
shared_buffer encodeMask(const any_image& image);
// One 8-bit channel; empty for empty bytes, std::bad_cast for bytes that decode to another type.
typed_image<std::uint8_t> decodeMask(const shared_buffer& bytes);
// Every sample replaced by 255 minus it; empty for empty bytes.
shared_buffer invertMask(const shared_buffer& bytes);
