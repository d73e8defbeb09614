/*
 * Ties a group to its asset by a weak link, so that the group does not keep the asset alive.
 */
#include "document/shape_group.h"

#include "document/frame.h"
#include "document/shapes.h"

namespace {

// No owner, or an owner without a frame, gives an empty chunk link rather than a failure.
std::weak_ptr<Chunk> chunkOf(const std::shared_ptr<Shapes>& owner) {
    const std::shared_ptr<Frame> frame = owner ? owner->frame() : nullptr;
    return frame ? frame->chunk() : std::shared_ptr<Chunk>();
}

}  // namespace

ShapeGroup::ShapeGroup(const std::shared_ptr<Shapes>& owner, key_t key)
    : Group(object_type::ShapeGroup, key, chunkOf(owner)), owner_(owner) {}

// An expired owner gives false.
bool ShapeGroup::isDefault() const {
    const std::shared_ptr<Shapes> owner = shapes();
    return owner && owner->defaultGroup().get() == this;
}

ShapeStyle ShapeGroup::style() const {
    ShapeStyle result;
    result.fromAttributes(meta());
    return result;
}

void ShapeGroup::setModified(bool modified, int flags) {
    if (const std::shared_ptr<Shapes> owner = shapes()) owner->setModified(true, 0);
    ChunkObject::setModified(modified, flags);
}
