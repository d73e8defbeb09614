#pragma once

// Keypoint blocks: ZIP archives beside a tie point container that keep the keypoints of the matching for
// later runs, one set per owner (camera or point cloud) and an index "doc.xml". A block reads its index on
// first use and each set only when asked for.
//
// Keypoint sets belong to the feature detection library, which sits above the document. The document
// handles them through the small `KeypointSet` interface; the feature library registers the factory that
// makes its sets at start-up (setKeypointSetFactory).

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/progress_callback.h"
#include "document/object_key.h"

class ZipReader;

class KeypointSet {
public:
    virtual ~KeypointSet() = default;
    // Back to an empty set.
    virtual void clear() = 0;
    // Fills the set from its stored form; false for a stream it does not understand or that ends early.
    virtual bool read(std::istream& in) = 0;
    // The stored form, which `read` reads back.
    virtual void write(std::ostream& out) const = 0;
    // Bytes the set holds in memory.
    virtual std::uint64_t dataSize() const = 0;
};

using KeypointSetFactory = std::function<std::shared_ptr<KeypointSet>()>;
// Installs the maker of empty sets (an empty function removes it).
void setKeypointSetFactory(KeypointSetFactory factory);
// A new empty set; std::runtime_error "No keypoint reader is registered" when no factory is installed.
std::shared_ptr<KeypointSet> makeKeypointSet();

struct KeypointKey {
    std::int32_t ownerType = 0;
    std::uint32_t ownerKey = 0;
    std::int32_t keypointType = 0;
    bool preselection = false;

    ObjectKey owner() const { return ObjectKey{ownerType, static_cast<Object::key_t>(ownerKey)}; }

    friend bool operator==(const KeypointKey& a, const KeypointKey& b) {
        return a.ownerType == b.ownerType && a.ownerKey == b.ownerKey && a.keypointType == b.keypointType &&
               a.preselection == b.preselection;
    }
    friend bool operator<(const KeypointKey& a, const KeypointKey& b) {
        if (a.ownerType != b.ownerType) return a.ownerType < b.ownerType;
        if (a.ownerKey != b.ownerKey) return a.ownerKey < b.ownerKey;
        if (a.keypointType != b.keypointType) return a.keypointType < b.keypointType;
        return a.preselection < b.preselection;
    }
};

struct KeypointEntry {
    std::shared_ptr<KeypointSet> keypoints;
    std::uint64_t memberSize = 0;
    std::uint64_t memberOffset = 0;
    bool loaded = false;
    bool modified = false;
};

// Guards the block lists of all tie point assets.
std::mutex& keypointListMutex();
// Guards the entries of all blocks.
std::mutex& keypointBlockMutex();

class KeypointBlock : public std::enable_shared_from_this<KeypointBlock> {
public:
    using ObjectKeyMap = std::map<ObjectKey, ObjectKey>;

    // A block made in memory: no path, loaded and modified.
    KeypointBlock();
    // A block of an existing archive: neither loaded nor modified.
    explicit KeypointBlock(const std::string& path);

    std::string path() const;
    bool isLoaded() const { return loaded_.load(); }
    bool isModified() const { return modified_.load(); }

    // Reads the index once; false when its root is not "keypoint_block".
    bool load();
    // load, with project_io_error "Can't read keypoints: " + the path when it gives false.
    void ensureLoaded(const ProgressCallback& progress);

    // The set of the key, read from the archive when it is not in memory (kept with cache); null without
    // such an entry.
    std::shared_ptr<KeypointSet> keypoints(const KeypointKey& key, bool cache, ZipReader* reader);
    void loadKeypoints(const std::set<KeypointKey>& keys);
    // Sets of different keypoint types of one owner would be written under one member name, so one block
    // never holds both: std::runtime_error "Keypoints of another type are in this block" then.
    void setKeypoints(const KeypointKey& key, const std::shared_ptr<KeypointSet>& keypoints);
    std::set<KeypointKey> keys() const;
    bool hasKeypoints(const KeypointKey& key) const;
    std::uint64_t keypointsDataSize(const KeypointKey& key) const;
    std::uint64_t dataSize() const;

    // Writes the block at the path when needed (always for another path; at its own path only when it or a
    // loaded entry is modified), through a temporary file handed to the save commit.
    void store(const std::string& path, const ProgressCallback& progress);
    // Writes the archive at the path: the sets in memory and the index.
    void write(const std::string& path, const ProgressCallback& progress);
    // Reads every set of the block into it, so that it can be written elsewhere whole.
    void loadAllKeypoints();

    // A copy of the block at the target (in memory when the target is empty): the archive copied as a file
    // when nothing is renumbered, else rebuilt with the owners mapped (owners the map lacks are dropped).
    static std::shared_ptr<KeypointBlock> copyTo(const std::shared_ptr<KeypointBlock>& source,
                                                 const std::string& target, const ObjectKeyMap* remapping,
                                                 const ProgressCallback& progress);

    // The member name prefix of an owner ("c", "s", "d", "t"), empty for owners that are not stored.
    static std::string memberPrefix(std::int32_t ownerType, bool preselection);

private:
    void adoptStored(const std::string& path);

    std::map<KeypointKey, KeypointEntry> entries_;
    std::string path_;
    std::atomic<bool> loaded_{false};
    std::atomic<bool> modified_{false};
    mutable std::mutex pathMutex_;
};
