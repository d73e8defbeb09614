#pragma once

// The image masks of a frame's cameras: one encoded one-channel 8-bit image per camera key (0 masked).

#include <map>
#include <mutex>

#include "core/shared_buffer.h"
#include "document/asset.h"
#include "image/any_image.h"

class Masks : public Asset {
public:
    // A new asset in memory: loaded and modified.
    Masks();
    ~Masks() override;

    bool hasMask(key_t cameraKey) const;
    // The encoded bytes, empty when the camera has none.
    shared_buffer mask(key_t cameraKey) const;
    void setMask(key_t cameraKey, const shared_buffer& bytes);
    void removeMask(key_t cameraKey);

private:
    std::map<key_t, shared_buffer, KeyLess> entries_;
};

// One 8-bit intensity channel from encoded mask bytes; an empty 8-bit image for an empty buffer.
typed_image<uint8_t> decodeMask(const shared_buffer& bytes);
