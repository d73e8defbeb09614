#include "document/shape_group.h"

#include "document/shapes.h"

void ShapeGroup::setModified(bool modified, int flags) {
    if (const std::shared_ptr<Shapes> owner = shapes()) owner->setModified(true, 0);
    ChunkObject::setModified(modified, flags);
}
