#pragma once

// The camera images a frame stores itself (for cameras without a photo file): one encoded image file per
// camera key, kept as the file's bytes.

#include <map>
#include <mutex>

#include "core/shared_buffer.h"
#include "document/asset.h"

class Images : public Asset {
public:
    // A new asset in memory: loaded and modified.
    Images();
    ~Images() override;

    bool hasImage(key_t cameraKey) const;
    // The encoded bytes, empty when the camera has none.
    shared_buffer image(key_t cameraKey) const;
    // Takes the bytes as they are and marks the asset modified.
    void setImage(key_t cameraKey, const shared_buffer& bytes);
    void removeImage(key_t cameraKey);

private:
    std::map<key_t, shared_buffer, KeyLess> entries_;
};
