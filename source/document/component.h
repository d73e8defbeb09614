#pragma once

// One independently aligned part of a chunk: the cameras and point clouds aligned together share its
// transform (their coordinate frame in the chunk) and its region. The chunk's own transform and region
// mirror those of the active component. The partition groups the component's objects as alignment built it.

#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "document/chunk_object.h"
#include "document/transform.h"
#include "geom/oriented_bbox.h"

namespace component_flags {
constexpr int Transform = 0x100;
constexpr int Region = 0x200;
}  // namespace component_flags

class Component : public ChunkObject {
public:
    // The objects of one part (type 6 cameras, 22 point clouds) and its sub-parts.
    struct Partition {
        ObjectKeySet items;
        std::vector<Partition> children;

        bool operator==(const Partition& other) const { return items == other.items && children == other.children; }
    };

    Component(const std::weak_ptr<Chunk>& chunk, key_t key);
    ~Component() override;

    Transform transform() const;
    // Refuses non-finite numbers; the active component passes the value on to its chunk.
    void setTransform(const Transform& transform);
    void resetTransform();
    oriented_bbox3<double> region() const;
    void setRegion(const oriented_bbox3<double>& region);
    Partition partition() const;
    // No announcement and no modification of the chunk.
    void setPartition(const Partition& partition);

    bool isActive() const;
    // Bit 1 active only, bit 2 selected only.
    bool matchesFilter(int mask) const;
    // Attributes, transform, region and partition; no announcement.
    void copyFrom(const Component& other);

private:
    Transform transform_;
    oriented_bbox3<double> region_;
    Partition partition_;
};

// Throws "Infinite values in transform are not allowed" unless every number of the transform is finite.
void requireFiniteTransform(const Transform& transform);
// Throws "Infinite values in region are not allowed" unless every number of the region is finite.
void requireFiniteRegion(const oriented_bbox3<double>& region);
