#pragma once

// The thumbnails of a frame's cameras, by camera key.

#include <map>
#include <mutex>

#include "document/asset.h"
#include "image/any_image.h"

class Thumbnails : public Asset {
public:
    // A new empty asset in memory: loaded and modified.
    Thumbnails();
    ~Thumbnails() override;

    // An empty image when the camera has none.
    any_image thumbnail(key_t cameraKey) const;
    void setThumbnail(key_t cameraKey, const any_image& image);

private:
    mutable std::mutex mutex_;
    std::map<key_t, any_image, KeyLess> thumbnails_;
};
