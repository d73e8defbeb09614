#include "document/photo.h"

std::string Photo::path() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return path_;
}

void Photo::setPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = path;
}

int Photo::layer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return layer_;
}

MetaData Photo::meta() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return meta_;
}

void Photo::setMeta(const MetaData& meta) {
    std::lock_guard<std::mutex> lock(mutex_);
    meta_ = meta;
}

std::shared_ptr<Photo> Photo::copy() const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto result = std::make_shared<Photo>(path_, layer_);
    result->meta_ = meta_;
    return result;
}
