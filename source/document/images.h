#pragma once

// The camera images a frame keeps inside the project, for cameras whose picture has no file of its own
// (the scanner images of laser scans): one encoded image file per camera key, grouped into blocks. Every
// block is a container file of its own (data0.zip, data1.zip, ...) that is written once; images stored
// since the last save collect in one unsaved block that the next save writes as a new block file. The
// asset's own container, images.zip, is the index of the blocks and the keys each holds.
//
// The object mutex (shared by every Images) guards the block list; one process-wide block lock guards the
// entries and keys of every block. File reads and writes run outside both.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "document/asset.h"
#include "document/asset_edits.h"
#include "document/image_entry.h"

class ZipReader;

class ImagesBlock : public std::enable_shared_from_this<ImagesBlock> {
public:
    // An unsaved block in memory: loaded and dirty, no file.
    ImagesBlock();
    // The block of a file with these keys, read on first use.
    ImagesBlock(const std::string& path, const KeySet& keys);

    bool contains(Object::key_t key) const;
    KeySet keys() const;
    // The new-entry value when the block has none for the key.
    ImageEntry entry(Object::key_t key) const;
    ImageEntries entries() const;
    shared_buffer image(Object::key_t key, ZipReader* reader = nullptr) const;
    shared_buffer readStored(const ImageEntry& entry, ZipReader* reader = nullptr) const;
    // Loads the block first when it is not loaded; the key joins the block.
    void setImage(Object::key_t key, const shared_buffer& bytes);
    void removeKeys(const KeySet& keys);
    // Keys the map does not hold are dropped; of two old keys with one new key the later wins.
    void remapKeys(const KeyMap& map);
    std::int64_t byteSize() const;
    void swapEntries(ImagesBlock& other);

    // Reads the block file's document once.
    void load(const ProgressCallback& progress);
    // Writes the block to the target when it differs from the block's file or the block holds unsaved
    // images; the block takes the new file once the running save commits.
    void save(const std::string& target, const ProgressCallback& progress);
    // A new block on the file written at `path` (keys renumbered by the map), or in memory for an empty path.
    std::shared_ptr<ImagesBlock> writeTo(const std::string& path, const KeyMap* keyMap,
                                         const ProgressCallback& progress) const;
    std::shared_ptr<ImagesBlock> copyInMemory(const KeyMap* keyMap, const ProgressCallback& progress) const;

    std::string path() const;
    bool isLoaded() const { return loaded_.load(); }
    bool isDirty() const { return dirty_.load(); }
    // True when the block holds bytes that no block file holds.
    bool needsWriting() const;
    // Makes the next save write the block again, also to its own file.
    void markDirty();

private:
    ImageEntries entries_;
    KeySet keys_;
    std::string path_;
    std::atomic<bool> loaded_{true};
    std::atomic<bool> dirty_{true};
};

class Images : public Asset {
public:
    // A new asset in memory: loaded and modified.
    Images();
    // The asset a frame document names, read on first use.
    explicit Images(const std::string& path);
    ~Images() override;

    bool hasImage(key_t key) const;
    // Empty when the asset holds no image for the camera.
    shared_buffer image(key_t key, ZipReader* reader = nullptr) const;
    // The bytes go to the unsaved block as they are.
    void setImage(key_t key, const shared_buffer& bytes);
    void removeImage(key_t key);
    std::vector<std::shared_ptr<ImagesBlock>> blocks() const;

    void load(const ProgressCallback& progress) override;
    void store(const ProgressCallback& progress) override;
    void storeAs(const std::string& path, const ProgressCallback& progress);
    std::shared_ptr<Asset> copy(const std::shared_ptr<Frame>& target, key_t key,
                                const ProgressCallback& progress) override;
    std::shared_ptr<Asset> copyTransformed(const std::shared_ptr<Frame>& target, key_t key, const KeyMap* cameraKeys,
                                           const matrix4x4<double>* matrix, const ProgressCallback& progress) override;
    // Progress weights: the bytes of the blocks (plus one), and of the blocks that need writing.
    std::int64_t fileCount() const override;
    std::int64_t modifiedCount() const override;
    std::set<std::string> files() const override;
    void removeCameras(const KeySet& cameraKeys, const ProgressCallback& progress) override;
    // Renumbers every block; blocks of a file are loaded and rewritten by the next save, so that the files
    // carry the new keys.
    void remapCameras(const KeyMap& cameraKeys) override;

    void setModified(bool modified, int flags) override;

private:
    AssetEdits edits_;
    std::vector<std::shared_ptr<ImagesBlock>> blocks_;
};
