#include "document/shapes.h"

Shapes::Shapes() : Asset(object_type::Shapes) {
    setLoaded(true);
    setModified(true, 0);
}

Shapes::~Shapes() = default;
