#pragma once

// One vector shape of a Shapes asset: its geometry, label, group and attributes.

#include <cstdint>
#include <memory>
#include <string>

#include "document/object_key.h"
#include "image/metadata/object.h"

class ShapeGroup;

class Shape : public Object {
public:
    // Whether a polygon bounds what lies inside it (outer) or cuts it out (inner).
    enum class BoundaryType : std::int32_t { NoBoundary = 0, InnerBoundary = 1, OuterBoundary = 2 };

    explicit Shape(key_t key) : Object(object_type::Shape, key) {}

    std::shared_ptr<ShapeGroup> group() const { return group_; }
    void setGroup(const std::shared_ptr<ShapeGroup>& group) { group_ = group; }

private:
    std::shared_ptr<ShapeGroup> group_;
};
