#include "document/depth_maps.h"

DepthMaps::DepthMaps() : Asset(object_type::DepthMaps) {
    setLoaded(true);
    setModified(true, 0);
}

DepthMaps::~DepthMaps() = default;
