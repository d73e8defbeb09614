#include "document/thumbnails.h"

Thumbnails::Thumbnails() : Asset(object_type::Thumbnails) {
    setLoaded(true);
    setModified(true, 0);
}

Thumbnails::~Thumbnails() = default;

any_image Thumbnails::thumbnail(key_t cameraKey) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = thumbnails_.find(cameraKey);
    return found == thumbnails_.end() ? any_image() : found->second;
}

void Thumbnails::setThumbnail(key_t cameraKey, const any_image& image) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        thumbnails_[cameraKey] = image;
    }
    setModified(true, 0);
}
