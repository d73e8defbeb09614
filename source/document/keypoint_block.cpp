/*
 * Keeps sets of key points in zip archives and reads them in two stages: first the index
 * "doc.xml", which gives each set's place and size, then a single set when it is asked for. Sets
 * put in from memory stay there until the block is written to a temporary file that replaces the
 * target; after the commit the block takes over the new path and places. The tie point asset holds
 * a list of such blocks and answers a query by going through them, loading each index before it
 * looks. One lock covers the lists, another the entries of the blocks, and pooled locks keep two
 * threads from reading the same index or set at once.
 */
#include "document/keypoint_block.h"

#include <iostream>
#include <stdexcept>
#include <sys/time.h>

#include "core/doc_node.h"
#include "core/exceptions.h"
#include "core/file_contents.h"
#include "core/file_system.h"
#include "core/mutex_pool.h"
#include "core/path_names.h"
#include "core/zip_reader.h"
#include "core/zip_writer.h"
#include "document/asset_container.h"
#include "document/save_commit.h"
#include "document/tie_points.h"

namespace {

std::mutex& factoryMutex() {
    static std::mutex mutex;
    return mutex;
}

KeypointSetFactory& factory() {
    static KeypointSetFactory instance;
    return instance;
}

// The type taken for granted for an owner: write leaves it out of the index and load puts it back.
std::int32_t ownerDefaultType(std::int32_t ownerType) {
    return static_cast<std::int32_t>(defaultKeypointType(ownerType));
}

// The owner types that memberPrefix has a letter for. Sets of other owners can live in memory, but
// write skips them.
bool storedOwner(std::int32_t ownerType) {
    return ownerType == object_type::Camera || ownerType == object_type::PointCloud;
}

// This is wall-clock time, which can be set back between two readings, so a difference may come
// out negative.
double secondsNow() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) * 1e-6;
}

}  // namespace

void setKeypointSetFactory(KeypointSetFactory maker) {
    std::lock_guard<std::mutex> lock(factoryMutex());
    factory() = std::move(maker);
}

// The result is never null: a missing factory and a factory that returns nothing end in the same
// error. The factory is copied under the lock and called outside it, so it may take its time or
// register another.
std::shared_ptr<KeypointSet> makeKeypointSet() {
    KeypointSetFactory maker;
    {
        std::lock_guard<std::mutex> lock(factoryMutex());
        maker = factory();
    }
    if (!maker) throw std::runtime_error("No keypoint reader is registered");
    std::shared_ptr<KeypointSet> set = maker();
    if (!set) throw std::runtime_error("No keypoint reader is registered");
    return set;
}

// Guards the block lists of the tie point objects, one lock for them all. The blocks' contents
// have their own lock below.
std::mutex& keypointListMutex() {
    static std::mutex mutex;
    return mutex;
}

// Guards the entries of every block, not of one, so copyTo can also lock a source's entries with
// it. It is not recursive: code that holds it must not call keys(), keypoints() or another method
// that takes it.
std::mutex& keypointBlockMutex() {
    static std::mutex mutex;
    return mutex;
}

// A block made without a path exists only in memory. It counts as loaded, so load never looks for
// an archive, and as modified, so store writes it even when it has no sets.
KeypointBlock::KeypointBlock() {
    loaded_.store(true);
    modified_.store(true);
}

// Nothing is read here; the index waits for the first load.
KeypointBlock::KeypointBlock(const std::string& path) : path_(path) {}

// Returns a copy made under the lock, because adoptStored can replace the path while another
// thread reads.
std::string KeypointBlock::path() const {
    std::lock_guard<std::mutex> lock(pathMutex_);
    return path_;
}

// The letter and the owner's number make the member name: camera 12 gives "c12.kpt", or "s12.kpt"
// for preselection, and point cloud 3 gives "d3.kpt" or "t3.kpt". The key point type is not part
// of the name, which is why setKeypoints allows one type per owner and preselection.
std::string KeypointBlock::memberPrefix(std::int32_t ownerType, bool preselection) {
    if (ownerType == object_type::Camera) return preselection ? "s" : "c";
    if (ownerType == object_type::PointCloud) return preselection ? "t" : "d";
    return std::string();
}

// Reads the index only, and returns false when the root element is not the expected one, with the
// entries left as they were.
bool KeypointBlock::load() {
    if (loaded_.load()) return true;
    std::lock_guard<std::mutex> guard(globalMutexPool().mutexFor(this));
    // Asked again under the lock, since another thread may have finished loading while this one
    // waited.
    if (loaded_.load()) return true;
    const std::string archivePath = path();
    ZipReader reader;
    reader.open(archivePath, true);
    std::string text;
    reader.readMember("doc.xml", text);
    const std::unique_ptr<DocNode> root = parseXml(text);
    if (root->name() != "keypoint_block") return false;
    std::map<KeypointKey, KeypointEntry> entries;
    for (const DocNode* node : root->findChildren("keypoints")) {
        const int cameraId = node->attributeVariant("camera_id", Variant(-1)).toInt32();
        const int cloudId = node->attributeVariant("dense_cloud_id", Variant(-1)).toInt32();
        const int type = node->attributeVariant("keypoint_type", Variant(-1)).toInt32();
        const bool preselection = node->attributeVariant("preselection", Variant(false)).toBool();
        const std::string member = node->attribute("path");
        KeypointKey key;
        // A missing id reads as -1. The camera id wins if both are present, and a node with
        // neither is skipped.
        if (cameraId >= 0) {
            key.ownerType = object_type::Camera;
            key.ownerKey = static_cast<std::uint32_t>(cameraId);
        } else if (cloudId >= 0) {
            key.ownerType = object_type::PointCloud;
            key.ownerKey = static_cast<std::uint32_t>(cloudId);
        } else {
            continue;
        }
        if (member.empty()) continue;
        // Only 1 and 2 are accepted as stored types. A missing attribute reads as -1 and becomes
        // the owner's default, which matches what write leaves out.
        key.keypointType = (type == 1 || type == 2) ? type : ownerDefaultType(key.ownerType);
        key.preselection = preselection;
        KeypointEntry entry;
        // Only size and offset are noted; keypoints() reads the set later. If two nodes give the
        // same key, the later one replaces the earlier.
        reader.stat(member, entry.memberSize, entry.memberOffset);
        entries[key] = entry;
    }
    {
        // The map is built aside and swapped in, so other threads see either the old entries or
        // the complete new ones, and the shared lock is not held during the file access.
        std::lock_guard<std::mutex> lock(keypointBlockMutex());
        entries_.swap(entries);
    }
    // Set after the swap, because a thread that sees this flag goes straight to the entries
    // without waiting for the loading lock.
    loaded_.store(true);
    modified_.store(false);
    return true;
}

void KeypointBlock::ensureLoaded(const ProgressCallback&) {
    if (!load()) throw project_io_error("Can't read keypoints: " + path());
}

// Looks only among the entries already known, so the index must be loaded first; an unknown key
// gives null and a failed read throws. Without `cache` the entry stays unread and the next call
// reads the archive again. A caller that fetches many sets can pass one reader for them.
std::shared_ptr<KeypointSet> KeypointBlock::keypoints(const KeypointKey& key, bool cache, ZipReader* reader) {
    const void* slot = nullptr;
    std::uint64_t offset = 0;
    {
        std::lock_guard<std::mutex> lock(keypointBlockMutex());
        const auto it = entries_.find(key);
        if (it == entries_.end()) return nullptr;
        if (it->second.loaded) return it->second.keypoints;
        // The entry's address serves only as the identity to lock on and is not dereferenced. A
        // std::map does not move its entries when others are added, so threads asking for the same
        // set arrive at the same mutex.
        slot = &it->second;
    }
    std::lock_guard<std::mutex> guard(globalMutexPool().mutexFor(slot));
    {
        // Looked up again because the thread that held the mutex before may have cached the set by
        // now.
        std::lock_guard<std::mutex> lock(keypointBlockMutex());
        const auto it = entries_.find(key);
        if (it == entries_.end()) return nullptr;
        if (it->second.loaded) return it->second.keypoints;
        offset = it->second.memberOffset;
    }
    const std::string archivePath = path();
    ZipReader own;
    ZipReader& archive = reader ? *reader : own;
    archive.open(archivePath, false);
    std::shared_ptr<KeypointSet> set = makeKeypointSet();
    set->clear();
    std::istream& in = archive.openMemberAt(offset);
    if (!set->read(in)) throw project_io_error("Can't read keypoints: " + archivePath);
    if (cache) {
        std::lock_guard<std::mutex> lock(keypointBlockMutex());
        const auto it = entries_.find(key);
        // The entry may have been filled by setKeypoints during the read. That newer set is kept,
        // and this caller still gets the one it read.
        if (it != entries_.end() && !it->second.loaded) {
            it->second.keypoints = set;
            it->second.loaded = true;
        }
    }
    return set;
}

void KeypointBlock::loadKeypoints(const std::set<KeypointKey>& keys) {
    ZipReader reader;
    // Keys this block does not hold yield null and are passed over, so one list of keys can be
    // given to several blocks.
    for (const KeypointKey& key : keys) keypoints(key, true, &reader);
}

void KeypointBlock::loadAllKeypoints() {
    // Without a path the sets are in memory already.
    if (path().empty()) return;
    ensureLoaded(ProgressCallback());
    loadKeypoints(keys());
}

// Adds a set or replaces the one under the same key. If camera 5 has a set of type 1, one of type
// 2 is refused, since both would be stored as "c5.kpt". The check runs before the entry is
// touched, so a refusal leaves the block unchanged.
void KeypointBlock::setKeypoints(const KeypointKey& key, const std::shared_ptr<KeypointSet>& keypoints) {
    std::lock_guard<std::mutex> lock(keypointBlockMutex());
    for (const auto& [other, entry] : entries_)
        if (other.ownerType == key.ownerType && other.ownerKey == key.ownerKey &&
            other.preselection == key.preselection && other.keypointType != key.keypointType)
            throw std::runtime_error("Keypoints of another type are in this block");
    KeypointEntry& entry = entries_[key];
    entry.keypoints = keypoints;
    // The place in the old archive describes the previous set, so it is cleared; adoptStored fills
    // in the new one after saving.
    entry.memberSize = 0;
    entry.memberOffset = 0;
    entry.loaded = true;
    entry.modified = true;
}

std::set<KeypointKey> KeypointBlock::keys() const {
    std::lock_guard<std::mutex> lock(keypointBlockMutex());
    std::set<KeypointKey> result;
    for (const auto& entry : entries_) result.insert(entry.first);
    return result;
}

bool KeypointBlock::hasKeypoints(const KeypointKey& key) const {
    std::lock_guard<std::mutex> lock(keypointBlockMutex());
    return entries_.count(key) != 0;
}

namespace {

// A set in memory reports its own size, an unread one the size of its archive member, so the
// figure can change once the set is read.
std::uint64_t entrySize(const KeypointEntry& entry) {
    return entry.keypoints ? entry.keypoints->dataSize() : entry.memberSize;
}

}  // namespace

std::uint64_t KeypointBlock::keypointsDataSize(const KeypointKey& key) const {
    std::lock_guard<std::mutex> lock(keypointBlockMutex());
    const auto it = entries_.find(key);
    return it == entries_.end() ? 0 : entrySize(it->second);
}

std::uint64_t KeypointBlock::dataSize() const {
    std::lock_guard<std::mutex> lock(keypointBlockMutex());
    std::uint64_t total = 0;
    for (const auto& entry : entries_) total += entrySize(entry.second);
    return total;
}

// Writes the block to `target` and leaves its path, offsets and flags alone; adoptStored changes
// those once the file is in place. Only known entries are written, so the index of a block with an
// archive must be loaded before.
void KeypointBlock::write(const std::string& target, const ProgressCallback& progress) {
    const std::string source = path();
    ZipReader old;
    ZipWriter writer;
    writer.open(target);
    std::vector<KeypointKey> written;
    bool newerLayout = false;
    {
        // Held for the whole pass, so the entries cannot change between the members. The progress
        // callback runs under it too and must not call back into a block's entries.
        std::lock_guard<std::mutex> lock(keypointBlockMutex());
        const std::size_t total = entries_.size();
        std::size_t done = 0;
        for (const auto& [key, entry] : entries_) {
            if (!storedOwner(key.ownerType)) continue;
            const bool inMemory = entry.keypoints != nullptr;
            // A set still in the archive is carried over byte for byte, so that rewriting a block never
            // drops the sets that nobody read.
            const bool onDisk = !inMemory && entry.memberSize > 0 && !source.empty();
            if (!inMemory && !onDisk) continue;
            const std::string member =
                memberPrefix(key.ownerType, key.preselection) + std::to_string(key.ownerKey) + ".kpt";
            if (inMemory) {
                std::ostream& out = writer.createFile(member, false);
                entry.keypoints->write(out);
                writer.closeMember();
            } else {
                old.open(source, false);
                old.openMemberAt(entry.memberOffset);
                std::string bytes;
                old.readString(bytes, entry.memberSize);
                writer.addFile(member, bytes, false);
            }
            // The index is made from this list, so it names only members that were really put into
            // the archive.
            written.push_back(key);
            if (key.keypointType != ownerDefaultType(key.ownerType)) newerLayout = true;
            ++done;
            // The total includes skipped entries: with four entries of which one is skipped, the
            // last report is 75.
            progress.progress(static_cast<double>(done) * 100.0 / static_cast<double>(total));
        }
    }
    auto root = makeDocNode("keypoint_block");
    // A single set of a type other than its owner's default raises the version; a block holding
    // only default types keeps the lower one.
    root->setAttribute("version", newerLayout ? "2.3.0" : "1.2.0");
    for (const KeypointKey& key : written) {
        DocNode* node = root->addChild("keypoints");
        node->setAttribute(key.ownerType == object_type::Camera ? "camera_id" : "dense_cloud_id",
                           std::to_string(key.ownerKey));
        if (key.preselection) node->setAttribute("preselection", "true");
        if (key.keypointType != ownerDefaultType(key.ownerType))
            node->setAttribute("keypoint_type", std::to_string(key.keypointType));
        node->setAttribute("path",
                           memberPrefix(key.ownerType, key.preselection) + std::to_string(key.ownerKey) + ".kpt");
    }
    writer.addFile("doc.xml", writeXml(*root), true);
    writer.close();
}

// Does nothing when the block already lies at `target` and neither the block nor a set in it has
// changed. Another target is written in any case.
void KeypointBlock::store(const std::string& target, const ProgressCallback& progress) {
    if (target == path()) {
        bool changed = modified_.load();
        if (!changed && loaded_.load()) {
            std::lock_guard<std::mutex> lock(keypointBlockMutex());
            for (const auto& entry : entries_) changed = changed || (entry.second.loaded && entry.second.modified);
        }
        if (!changed) return;
    }
    // Without the index the entries would be empty and the new archive would lose the stored sets.
    if (!path().empty()) ensureLoaded(progress);
    filesystem::createDirectory(filesystem::parentPath(target));
    // The archive is completed under another name first, so a failure during writing leaves the
    // file at `target` as it was.
    const std::string temporary = target + ".tmp";
    filesystem::RemovalList cleanup;
    cleanup.addFile(temporary);
    write(temporary, progress);
    asset_container::replaceFile(target, temporary);
    cleanup.clear();
    // The shared pointer keeps the block alive until the commit, so the block has to be owned by a
    // std::shared_ptr. Path and offsets change together in adoptStored, as an offset is only valid
    // in its own archive.
    std::shared_ptr<KeypointBlock> self = shared_from_this();
    SaveCommit::runAfterCommit([self, target]() { self->adoptStored(target); });
}

void KeypointBlock::adoptStored(const std::string& target) {
    // The sets now lie in the new archive: read their places there, so that later reads find them.
    ZipReader reader;
    reader.open(target, true);
    {
        std::lock_guard<std::mutex> lock(keypointBlockMutex());
        for (auto& [key, entry] : entries_) {
            const std::string member =
                memberPrefix(key.ownerType, key.preselection) + std::to_string(key.ownerKey) + ".kpt";
            // An entry whose member is not in the new archive, such as one with an owner type that
            // is not stored, keeps its old values.
            if (reader.contains(member)) reader.stat(member, entry.memberSize, entry.memberOffset);
            if (entry.loaded) entry.modified = false;
        }
    }
    {
        std::lock_guard<std::mutex> lock(pathMutex_);
        path_ = target;
    }
    modified_.store(false);
}

// Takes one of two ways: the archive is copied whole when each owner keeps its key, otherwise a
// new block is built set by set. An empty target gives a block that lives in memory. Load the
// source's index beforehand, since keys() sees only known entries.
std::shared_ptr<KeypointBlock> KeypointBlock::copyTo(const std::shared_ptr<KeypointBlock>& source,
                                                     const std::string& target, const ObjectKeyMap* remapping,
                                                     const ProgressCallback& progress) {
    const std::set<KeypointKey> keys = source->keys();
    bool asFile = !target.empty();
    if (asFile && remapping)
        for (const KeypointKey& key : keys) {
            const auto it = remapping->find(key.owner());
            // One owner that is missing from the map or gets another key is enough to rule out the
            // plain copy: 3 to 3 and 4 to 4 allow it, 4 to 9 does not.
            if (it == remapping->end() || it->second != key.owner()) {
                asFile = false;
                break;
            }
        }
    if (asFile) {
        // A block with unsaved sets is written, not copied: its archive does not hold them yet.
        bool unsaved = source->path().empty() || source->isModified();
        {
            std::lock_guard<std::mutex> lock(keypointBlockMutex());
            for (const auto& entry : source->entries_) unsaved = unsaved || entry.second.modified;
        }
        if (unsaved) {
            source->write(target, progress);
        } else if (!filesystem::copyFile(source->path(), target, progress)) {
            throw file_io_error("Can't copy file: " + target);
        }
        return std::make_shared<KeypointBlock>(target);
    }
    auto rebuilt = std::make_shared<KeypointBlock>();
    ZipReader reader;
    std::size_t index = 0;
    for (const KeypointKey& key : keys) {
        progress.progress(static_cast<double>(index++) * 100.0 / static_cast<double>(keys.size()));
        KeypointKey mapped = key;
        if (remapping) {
            const auto it = remapping->find(key.owner());
            // Owners without a counterpart in the map are left out of the copy.
            if (it == remapping->end()) continue;
            mapped.ownerType = it->second.type;
            mapped.ownerKey = static_cast<std::uint32_t>(it->second.key);
        }
        // Read without caching, so copying does not fill the source's memory. A set the source
        // already holds is shared with the new block, not duplicated.
        const std::shared_ptr<KeypointSet> set = source->keypoints(key, false, &reader);
        if (set) rebuilt->setKeypoints(mapped, set);
    }
    if (!target.empty()) {
        rebuilt->write(target, ProgressCallback());
        // The block is replaced by one that knows only the path, which drops its hold on the sets;
        // they are read again on demand.
        rebuilt = std::make_shared<KeypointBlock>(target);
    }
    progress.progress(100);
    return rebuilt;
}

// ---- The block list of a tie point asset.

void TiePoints::addKeypointBlock(const std::shared_ptr<KeypointBlock>& block) {
    std::lock_guard<std::mutex> lock(keypointListMutex());
    keypointBlocks_.push_back(block);
}

// Compares pointers, not contents; a block that is not in the list changes nothing.
void TiePoints::removeKeypointBlock(const std::shared_ptr<KeypointBlock>& block) {
    std::lock_guard<std::mutex> lock(keypointListMutex());
    keypointBlocks_.erase(std::remove(keypointBlocks_.begin(), keypointBlocks_.end(), block), keypointBlocks_.end());
}

void TiePoints::clearKeypointBlocks() {
    std::lock_guard<std::mutex> lock(keypointListMutex());
    keypointBlocks_.clear();
}

bool TiePoints::keypointBlocksEmpty() const {
    std::lock_guard<std::mutex> lock(keypointListMutex());
    return keypointBlocks_.empty();
}

// Returns a copy of the list, so callers can go through it without the lock while others add or
// remove blocks, and the blocks they hold stay alive.
std::vector<std::shared_ptr<KeypointBlock>> TiePoints::keypointBlocks() const {
    std::lock_guard<std::mutex> lock(keypointListMutex());
    return keypointBlocks_;
}

// The indexes are read after the list lock is released. One unreadable block makes the whole call
// throw.
std::vector<std::shared_ptr<KeypointBlock>> TiePoints::loadedKeypointBlocks() const {
    const std::vector<std::shared_ptr<KeypointBlock>> blocks = keypointBlocks();
    for (const auto& block : blocks) block->ensureLoaded(ProgressCallback());
    return blocks;
}

// The first block in list order that yields the set wins, and later blocks are not even loaded.
// The set is not cached, so repeated calls may read it again; use loadKeypoints first when many
// reads follow.
std::shared_ptr<KeypointSet> TiePoints::keypoints(const KeypointKey& key) const {
    for (const auto& block : keypointBlocks()) {
        block->ensureLoaded(ProgressCallback());
        if (std::shared_ptr<KeypointSet> set = block->keypoints(key, false, nullptr)) return set;
    }
    return nullptr;
}

bool TiePoints::hasKeypoints(const KeypointKey& key) const {
    for (const auto& block : keypointBlocks()) {
        block->ensureLoaded(ProgressCallback());
        if (block->hasKeypoints(key)) return true;
    }
    return false;
}

std::set<KeypointKey> TiePoints::keypointKeys() const {
    std::set<KeypointKey> keys;
    for (const auto& block : loadedKeypointBlocks()) {
        const std::set<KeypointKey> more = block->keys();
        keys.insert(more.begin(), more.end());
    }
    return keys;
}

std::uint64_t TiePoints::keypointsDataSize(const KeypointKey& key) const {
    // A size of 0 counts as not found and the search goes on, so 0 as the result can also mean an
    // empty set.
    for (const auto& block : loadedKeypointBlocks())
        if (const std::uint64_t size = block->keypointsDataSize(key)) return size;
    return 0;
}

std::uint64_t TiePoints::keypointBlocksDataSize() const {
    std::uint64_t total = 0;
    for (const auto& block : loadedKeypointBlocks()) total += block->dataSize();
    return total;
}

// Answers true when no projection matches the type and owners, and stops at the first projected
// owner without a set.
bool TiePoints::projectionsHaveKeypoints(const ObjectKeySet& owners, std::int32_t keypointType) {
    for (const ProjectionKey& key : projectionKeys()) {
        if (static_cast<std::int32_t>(key.keypointType) != keypointType || !owners.count(key.owner)) continue;
        KeypointKey wanted;
        wanted.ownerType = key.owner.type;
        wanted.ownerKey = static_cast<std::uint32_t>(key.owner.key);
        wanted.keypointType = keypointType;
        if (!hasKeypoints(wanted)) return false;
    }
    return true;
}

bool TiePoints::projectionsOfTypeHaveKeypoints(std::int32_t keypointType) {
    return projectionsHaveKeypoints(projectedObjectsOfType(static_cast<std::uint32_t>(keypointType)), keypointType);
}

// Paths are noted before the list is emptied, as they can no longer be reached afterwards. The
// files are not deleted here, only listed for removedKeypointFiles(), and a block that was never
// saved has none to list.
void TiePoints::removeKeypoints() {
    for (const auto& block : loadedKeypointBlocks()) {
        const std::string file = block->path();
        if (!file.empty()) {
            std::lock_guard<std::mutex> lock(mutex());
            removedKeypointFiles_.push_back(file);
        }
    }
    clearKeypointBlocks();
    markAndNotify();
}

// Works on whole blocks: one set of the type is enough to remove a block together with its other
// sets.
void TiePoints::removeKeypointBlocksOfType(std::int32_t keypointType) {
    for (const auto& block : loadedKeypointBlocks()) {
        bool ofType = false;
        for (const KeypointKey& key : block->keys()) ofType = ofType || key.keypointType == keypointType;
        if (!ofType) continue;
        // Safe during the loop because the loop goes over a copy of the list.
        removeKeypointBlock(block);
        const std::string file = block->path();
        if (!file.empty()) {
            std::lock_guard<std::mutex> lock(mutex());
            removedKeypointFiles_.push_back(file);
        }
    }
    markAndNotify();
}

// Reads the given sets and keeps them in their blocks, so later calls of keypoints() are served
// from memory.
void TiePoints::loadKeypoints(const std::set<KeypointKey>& keys) {
    const double start = secondsNow();
    for (const auto& block : keypointBlocks()) {
        block->ensureLoaded(ProgressCallback());
        block->loadKeypoints(keys);
    }
    const double elapsed = secondsNow() - start;
    // A clock set back during the loading would give a negative time, which is shown as 0.
    std::cout << "loaded keypoints in " << (elapsed < 0 ? 0.0 : elapsed) << " sec" << std::endl;
}

std::vector<std::string> TiePoints::removedKeypointFiles() const {
    std::lock_guard<std::mutex> lock(mutex());
    return removedKeypointFiles_;
}
