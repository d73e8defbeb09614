#include "document/thumbnails.h"

#include <initializer_list>

#include "image/image_io.h"

Thumbnails::Thumbnails() : Asset(object_type::Thumbnails) {
    setLoaded(true);
    setModified(true, 0);
}

Thumbnails::~Thumbnails() = default;

bool Thumbnails::hasThumbnail(key_t cameraKey) const {
    std::lock_guard<std::mutex> lock(mutex());
    return thumbnails_.count(cameraKey) != 0;
}

shared_buffer Thumbnails::thumbnail(key_t cameraKey) const {
    std::lock_guard<std::mutex> lock(mutex());
    const auto found = thumbnails_.find(cameraKey);
    return found == thumbnails_.end() ? shared_buffer() : found->second;
}

void Thumbnails::setThumbnail(key_t cameraKey, const shared_buffer& bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        thumbnails_[cameraKey] = bytes;
    }
    setModified(true, 0);
}

void Thumbnails::removeCamera(key_t cameraKey) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        thumbnails_.erase(cameraKey);
    }
    setModified(true, 0);
}

namespace {

bool rolesWithin(const any_image& image, std::initializer_list<ChannelRole> roles, uint64_t count) {
    for (ChannelRole role : roles)
        if (uint64_t(image.role(role)) >= count) return false;
    return true;
}

}  // namespace

shared_buffer Thumbnails::encodeImage(const any_image& image) {
    if (image.empty()) return shared_buffer();
    ImageFormat format = ImageFormatTIFF;
    if (image.type == DT_UINT8) {
        switch (image.channels) {
        case 1: format = ImageFormatJPEG; break;
        case 2:
            if (rolesWithin(image, {ChannelRole::A}, 2)) format = ImageFormatPNG;
            break;
        case 3:
            if (rolesWithin(image, {ChannelRole::R, ChannelRole::G, ChannelRole::B}, 3)) format = ImageFormatJPEG;
            break;
        case 4:
            if (rolesWithin(image, {ChannelRole::R, ChannelRole::G, ChannelRole::B, ChannelRole::A}, 4))
                format = ImageFormatPNG;
            break;
        default: break;
        }
    }
    return compressImage(image, format);
}
