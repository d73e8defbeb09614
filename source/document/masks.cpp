#include "document/masks.h"

Masks::Masks() : Asset(object_type::Masks) {
    setLoaded(true);
    setModified(true, 0);
}

Masks::~Masks() = default;
