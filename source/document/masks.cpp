/*
 * Keeps encoded masks by camera key under the asset's mutex; decoding is left to decodeMask(), so
 * storing a mask does not check its bytes.
 */
#include "document/masks.h"

#include "image/image_io.h"

Masks::Masks() : Asset(object_type::Masks) {
    setLoaded(true);
    setModified(true, 0);
}

Masks::~Masks() = default;

bool Masks::hasMask(key_t cameraKey) const {
    std::lock_guard<std::mutex> lock(mutex());
    return entries_.count(cameraKey) != 0;
}

// A camera without an entry and one stored with an empty buffer both give an empty result;
// hasMask() tells them apart.
shared_buffer Masks::mask(key_t cameraKey) const {
    std::lock_guard<std::mutex> lock(mutex());
    const auto found = entries_.find(cameraKey);
    return found == entries_.end() ? shared_buffer() : found->second;
}

void Masks::setMask(key_t cameraKey, const shared_buffer& bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        entries_[cameraKey] = bytes;
    }
    setModified(true, 0);
}

void Masks::removeMask(key_t cameraKey) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        entries_.erase(cameraKey);
    }
    setModified(true, 0);
}

typed_image<uint8_t> decodeMask(const shared_buffer& bytes) {
    // Returns early so that the decoder never receives an empty buffer.
    if (bytes.empty()) return typed_image<uint8_t>();
    ImageTagMap tags;
    return typed_image<uint8_t>(decompressImage(bytes, ChannelLayout::fromFormat(ChannelLayout::Gray), DT_UINT8, tags));
}
