#include <mutex>

#include "document/chunk.h"
#include "document/frame.h"

void Chunk::removeFrames(const KeySet& keys) {
    key_t active;
    bool activeChanged = false;
    // Released after the mutex: a frame's destructor reaches back into its chunk.
    ObjectCollection<Frame>::List dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        // The active frame passes to the first frame after it that stays, else to the last one looked at.
        active = frames_.activeKey();
        const std::size_t position = frames_.indexOf(active);
        if (position < frames_.size()) {
            for (std::size_t i = position; i < frames_.size(); ++i) {
                active = frames_.at(i)->key();
                if (!keys.count(active)) break;
            }
        }
        for (const auto& frame : frames_.itemsByKeys(keys)) {
            const std::string folder = frame->parentFolder();
            if (!folder.empty()) {
                std::lock_guard<std::mutex> pending(pendingMutex_);
                pendingRemovedPaths_.push_back(folder);
            }
        }
        dropped = frames_.removeKeys(keys);
        if (!frames_.contains(active)) active = frames_.empty() ? kNoKey : frames_.at(frames_.size() - 1)->key();
        if (active != frames_.activeKey()) {
            frames_.setActiveKey(active);
            activeChanged = true;
        }
    }
    setModified(true, chunk_flags::Frames);
    if (activeChanged) setModified(true, chunk_flags::ActiveFrame);
}

void Chunk::removeFrame(key_t key) {
    removeFrames(KeySet{key});
}
