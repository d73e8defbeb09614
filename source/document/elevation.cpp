#include "document/elevation.h"

Elevation::Elevation() : Asset(object_type::Elevation) {
    setLoaded(true);
    setModified(true, 0);
}

Elevation::~Elevation() = default;
