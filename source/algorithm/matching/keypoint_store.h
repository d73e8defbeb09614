#pragma once

// The keypoint block list of a matching run. A run works on a copy of the list a frame's tie points hold:
// new blocks are appended to the copy, and the list reaches the document only with the finished tie points.
// The document keeps keypoint sets through its small KeypointSet interface; StoredKeypoints is the
// implementation over the feature library's Keypoints, registered as the document's factory.

#include <cstdint>
#include <memory>
#include <vector>

#include "algorithm/features/keypoints.h"
#include "document/keypoint_block.h"

class TiePoints;

class StoredKeypoints : public KeypointSet {
public:
    StoredKeypoints();
    explicit StoredKeypoints(std::shared_ptr<Keypoints> keypoints);

    void clear() override;
    bool read(std::istream& in) override;
    void write(std::ostream& out) const override;
    std::uint64_t dataSize() const override;

    std::shared_ptr<Keypoints> keypoints;
};

// Installs the StoredKeypoints factory in the document once (later calls do nothing).
void registerKeypointSetFactory();

class KeypointStore {
public:
    KeypointStore() = default;
    // A copy of the tie points' list (empty without tie points), every block's index read.
    explicit KeypointStore(const std::shared_ptr<TiePoints>& tiePoints);

    void append(const std::shared_ptr<KeypointBlock>& block);
    bool isEmpty() const { return blocks.empty(); }
    // The first block in list order that holds the key wins; null when none does.
    std::shared_ptr<Keypoints> find(const KeypointKey& key) const;
    bool contains(const KeypointKey& key) const;

    std::vector<std::shared_ptr<KeypointBlock>> blocks;
};

// Key of an item's set: part 0 the matching set, part 1 the preselection set.
KeypointKey keypointKey(int32_t type, int32_t key, int32_t kind, int part);

// Stores a set in a block under the key (an existing entry is replaced).
void storeKeypoints(KeypointBlock& block, const KeypointKey& key, const std::shared_ptr<Keypoints>& keypoints);
