#include "document/point_cloud.h"

PointCloud::PointCloud() : Asset(object_type::PointCloud) {
    setLoaded(true);
    setModified(true, 0);
}

PointCloud::PointCloud(const std::string& path) : Asset(object_type::PointCloud) {
    setPath(path);
}

PointCloud::~PointCloud() = default;

std::shared_ptr<PointCloud> PointCloud::detachedCopy(const ProgressCallback&) const {
    // The point data live in memory until the copy is stored in its frame's folder.
    auto copy = std::make_shared<PointCloud>();
    copy->setMeta(meta());
    return copy;
}
