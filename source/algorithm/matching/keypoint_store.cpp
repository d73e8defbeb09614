/*
 * Connects the Keypoints sets of the matching code with the keypoint blocks of the document.
 * StoredKeypoints wraps a set in the form a block can hold, read and write; KeypointStore searches
 * a list of blocks for a key and unwraps what it finds.
 */
#include "algorithm/matching/keypoint_store.h"

#include <istream>
#include <mutex>

#include "document/tie_points.h"

StoredKeypoints::StoredKeypoints() : keypoints(std::make_shared<Keypoints>()) {}

StoredKeypoints::StoredKeypoints(std::shared_ptr<Keypoints> set) : keypoints(std::move(set)) {
    // A null set becomes an empty one, because the methods below dereference the pointer
    // unchecked.
    if (!keypoints) keypoints = std::make_shared<Keypoints>();
}

void StoredKeypoints::clear() { keypoints->clear(); }

bool StoredKeypoints::read(std::istream& in) { return keypoints->read(in); }

void StoredKeypoints::write(std::ostream& out) const { keypoints->write(out); }

std::uint64_t StoredKeypoints::dataSize() const { return keypoints->streamSize(); }

void registerKeypointSetFactory() {
    // The factory is installed once per process, however many threads call this.
    static std::once_flag once;
    std::call_once(once, [] { setKeypointSetFactory([] { return std::make_shared<StoredKeypoints>(); }); });
}

KeypointStore::KeypointStore(const std::shared_ptr<TiePoints>& tiePoints) {
    if (tiePoints) blocks = tiePoints->loadedKeypointBlocks();
}

void KeypointStore::append(const std::shared_ptr<KeypointBlock>& block) {
    std::lock_guard<std::mutex> lock(keypointListMutex());
    blocks.push_back(block);
}

std::shared_ptr<Keypoints> KeypointStore::find(const KeypointKey& key) const {
    // The factory has to be in place before a block loads a set, or the cast below could not
    // recognise it.
    registerKeypointSetFactory();
    for (const auto& block : blocks) {
        if (!block || !block->hasKeypoints(key)) continue;
        const auto set = block->keypoints(key, true, nullptr);
        if (const auto stored = std::dynamic_pointer_cast<StoredKeypoints>(set)) return stored->keypoints;
        // The first block that has the key decides: a set of another type gives null, and later
        // blocks are not tried.
        return nullptr;
    }
    return nullptr;
}

bool KeypointStore::contains(const KeypointKey& key) const {
    for (const auto& block : blocks)
        if (block && block->hasKeypoints(key)) return true;
    return false;
}

KeypointKey keypointKey(int32_t type, int32_t key, int32_t kind, int part) {
    KeypointKey k;
    k.ownerType = type;
    k.ownerKey = static_cast<std::uint32_t>(key);
    k.keypointType = kind;
    // Any nonzero part selects the preselection set.
    k.preselection = part != 0;
    return k;
}

void storeKeypoints(KeypointBlock& block, const KeypointKey& key, const std::shared_ptr<Keypoints>& keypoints) {
    block.setKeypoints(key, std::make_shared<StoredKeypoints>(keypoints));
}
