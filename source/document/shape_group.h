#pragma once

// A group of shapes in a frame's Shapes asset. It is built without a chunk and attached afterwards.

#include <memory>

#include "document/group.h"

class Shapes;

class ShapeGroup : public Group {
public:
    ShapeGroup(const std::weak_ptr<Chunk>& chunk, key_t key) : Group(object_type::ShapeGroup, key, chunk) {}

    std::shared_ptr<Shapes> shapes() const { return shapes_.lock(); }
    void setShapes(const std::weak_ptr<Shapes>& shapes) { shapes_ = shapes; }

    // Marks the shapes asset the group belongs to as modified, then the chunk object behaviour.
    void setModified(bool modified, int flags) override;

private:
    std::weak_ptr<Shapes> shapes_;
};
