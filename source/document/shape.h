#pragma once

// One vector shape of a Shapes asset: its geometry, label, group and attributes.

#include <memory>
#include <string>

#include "document/object_key.h"
#include "image/metadata/object.h"

class ShapeGroup;

class Shape : public Object {
public:
    explicit Shape(key_t key) : Object(object_type::Shape, key) {}

    std::shared_ptr<ShapeGroup> group() const { return group_; }
    void setGroup(const std::shared_ptr<ShapeGroup>& group) { group_ = group; }

private:
    std::shared_ptr<ShapeGroup> group_;
};
