#pragma once

// The thumbnails of a frame's cameras, by camera key, kept as encoded image files.

#include <map>
#include <mutex>

#include "core/shared_buffer.h"
#include "document/asset.h"
#include "image/any_image.h"

class Thumbnails : public Asset {
public:
    // A new empty asset in memory: loaded and modified.
    Thumbnails();
    ~Thumbnails() override;

    bool hasThumbnail(key_t cameraKey) const;
    // The encoded bytes, empty when the camera has none.
    shared_buffer thumbnail(key_t cameraKey) const;
    void setThumbnail(key_t cameraKey, const shared_buffer& bytes);
    void removeCamera(key_t cameraKey);

    // The encoded form of a preview image (JPEG for 8-bit images of one or three channels, PNG for other
    // 8-bit and 16-bit images, TIFF otherwise); empty for an empty image.
    static shared_buffer encodeImage(const any_image& image);

private:
    std::map<key_t, shared_buffer, KeyLess> thumbnails_;
};
