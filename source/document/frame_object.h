#pragma once

// The base of the per-frame objects (cameras, markers, scale bars) and of every asset: a weak link to the
// owning frame and a strong one to the chunk-level counterpart, whose key the object carries. A change marks
// the frame modified and is announced on one process-wide signal.

#include <memory>
#include <mutex>

#include "core/signal.h"
#include "document/object_key.h"
#include "image/metadata/object.h"

class Chunk;
class ChunkObject;
class Frame;

class FrameObject : public Object {
public:
    // Key -1, no frame, no counterpart: assets are built this way and attached afterwards.
    explicit FrameObject(int typeId);
    // The key is the counterpart's (-1 without one).
    FrameObject(int typeId, const std::shared_ptr<Frame>& frame, const std::shared_ptr<ChunkObject>& base);
    ~FrameObject() override;

    void setFrame(const std::shared_ptr<Frame>& frame);
    std::shared_ptr<Frame> frame() const;
    // Replaces the counterpart and takes its key.
    void setBase(const std::shared_ptr<ChunkObject>& base);
    std::shared_ptr<ChunkObject> base() const;
    // The chunk of the owning frame, or null.
    std::shared_ptr<Chunk> chunk() const;

    virtual void markModified();
    // Marks the frame modified (whatever `modified` says) and announces non-zero flags unless blocked.
    virtual void setModified(bool modified, int flags);
    // Announces unless blocked; does not touch the frame.
    void notifyChanged(int flags);

    void onChanged() override { markModified(); }

    template <class T>
    std::shared_ptr<T> sharedAs() {
        return std::static_pointer_cast<T>(shared_from_this());
    }

    static sigslot::signal<FrameObject*, int> changed;

private:
    // The links are replaced while other threads read them (an asset moves between frames).
    mutable std::mutex linkMutex_;
    std::shared_ptr<ChunkObject> base_;
    std::weak_ptr<Frame> frame_;
};
