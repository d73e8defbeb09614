/*
 * Keeps an object's links to its frame and chunk-level counterpart under one mutex and routes
 * changes outward. A change goes from markModified to setModified, which marks the frame and then
 * calls notifyChanged to emit the signal.
 */
#include "document/frame_object.h"

#include "document/chunk_object.h"
#include "document/frame.h"

sigslot::signal<FrameObject*, int> FrameObject::changed;

FrameObject::FrameObject(int typeId) : Object(typeId, kNoKey) {}

FrameObject::FrameObject(int typeId, const std::shared_ptr<Frame>& frame, const std::shared_ptr<ChunkObject>& base)
    : Object(typeId, base ? base->key() : kNoKey), base_(base), frame_(frame) {}

FrameObject::~FrameObject() = default;

void FrameObject::setFrame(const std::shared_ptr<Frame>& frame) {
    std::lock_guard<std::mutex> lock(linkMutex_);
    frame_ = frame;
}

std::shared_ptr<Frame> FrameObject::frame() const {
    std::lock_guard<std::mutex> lock(linkMutex_);
    // Returns a strong pointer, or null once the frame is gone, so callers must test it.
    return frame_.lock();
}

void FrameObject::setBase(const std::shared_ptr<ChunkObject>& base) {
    // Declared outside the locked block so that the last reference to the old counterpart is
    // released after the mutex is unlocked.
    std::shared_ptr<ChunkObject> old;
    {
        std::lock_guard<std::mutex> lock(linkMutex_);
        old.swap(base_);
        base_ = base;
        setKey(base ? base->key() : kNoKey);
    }
}

std::shared_ptr<ChunkObject> FrameObject::base() const {
    std::lock_guard<std::mutex> lock(linkMutex_);
    return base_;
}

std::shared_ptr<Chunk> FrameObject::chunk() const {
    const std::shared_ptr<Frame> owner = frame();
    return owner ? owner->chunk() : std::shared_ptr<Chunk>();
}

void FrameObject::markModified() {
    setModified(true, 1);
}

void FrameObject::setModified(bool, int flags) {
    if (const std::shared_ptr<Frame> owner = frame()) owner->setModifiedSilently(true);
    if (flags != 0 && !flag()) notifyChanged(flags);
}

void FrameObject::notifyChanged(int flags) {
    if (!flag()) changed.emit(this, flags);
}
