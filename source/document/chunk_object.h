#pragma once

// The base of everything a chunk owns, and of the chunk itself: a label, the enabled and selected states and
// a weak link to the owning chunk. A change of any chunk object marks its chunk modified and is announced
// on three class-wide signals with the object and a mask of change flags, whose meaning depends on the
// object's type id (bits 1 and 2 are the label and "changed somehow" for every type).

#include <atomic>
#include <memory>
#include <string>

#include "core/signal.h"
#include "document/object_key.h"
#include "image/metadata/object.h"

class Chunk;

namespace chunk_flags {
// Shared by every chunk object.
constexpr int Label = 0x1;
constexpr int Changed = 0x2;
// Raised on a chunk.
constexpr int Sensors = 0x100;
constexpr int Cameras = 0x200;
constexpr int CameraGroups = 0x400;
constexpr int CameraTracks = 0x800;
constexpr int Markers = 0x1000;
constexpr int MarkerGroups = 0x2000;
constexpr int Scalebars = 0x4000;
constexpr int ScalebarGroups = 0x8000;
constexpr int Assets = 0x10000;
constexpr int Frames = 0x20000;
constexpr int ActiveFrame = 0x40000;
constexpr int Region = 0x80000;
constexpr int Transform = 0x100000;
constexpr int Crs = 0x200000;
constexpr int PrimaryChannel = 0x400000;
constexpr int Brightness = 0x800000;
constexpr int ColorTransform = 0x1000000;
constexpr int DrawingPlane = 0x2000000;
constexpr int Components = 0x4000000;
constexpr int AssetGroups = 0x8000000;
}  // namespace chunk_flags

class ChunkObject : public Object {
public:
    ChunkObject(int typeId, key_t key, const std::weak_ptr<Chunk>& chunk);
    ~ChunkObject() override;

    // The owning chunk, or null when there is none or it is gone.
    std::shared_ptr<Chunk> chunk() const { return chunk_.lock(); }
    void setChunk(const std::weak_ptr<Chunk>& chunk) { chunk_ = chunk; }

    std::string label() const;
    // Marks the object modified and announces flag 1, also when the label does not change.
    void setLabel(const std::string& label);
    bool enabled() const { return enabled_.load(); }
    bool selected() const { return selected_.load(); }

    // Shares the other object's metadata and copies label, enabled and selected; no announcement.
    void copyFrom(const ChunkObject& other);

    virtual void markModified();
    virtual void setEnabled(bool enabled);
    virtual void setSelected(bool selected);
    // Marks the owning chunk modified (without announcement), then announces the flags unless they are 0
    // or notifications are blocked. Plain chunk objects keep no modified state of their own.
    virtual void setModified(bool modified, int flags);

    // Announces whatever the block flag says.
    void notifyChanged(int flags);
    // Announces unless notifications are blocked; marks nothing modified.
    void notifyIfActive(int flags);

    // Replacing the metadata is a change of the object.
    void onChanged() override { markModified(); }

    template <class T>
    std::shared_ptr<T> sharedAs() {
        return std::static_pointer_cast<T>(shared_from_this());
    }
    template <class T>
    std::shared_ptr<const T> sharedAs() const {
        return std::static_pointer_cast<const T>(shared_from_this());
    }

    static sigslot::signal<ChunkObject*, int> changed;
    static sigslot::signal<ChunkObject*> enabledChanged;
    static sigslot::signal<ChunkObject*> selectionChanged;

private:
    std::string label_;
    std::atomic<bool> enabled_{true};
    std::atomic<bool> selected_{false};
    std::weak_ptr<Chunk> chunk_;
};
