#include "document/point_cloud.h"

PointCloud::PointCloud() : Asset(object_type::PointCloud) {
    setLoaded(true);
    setModified(true, 0);
}

PointCloud::~PointCloud() = default;
