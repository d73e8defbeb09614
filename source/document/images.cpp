/*
 * Keeps a frame's encoded images in a map by camera key, with each access to the map made under
 * the asset's mutex.
 */
#include "document/images.h"

Images::Images() : Asset(object_type::Images) {
    setLoaded(true);
    setModified(true, 0);
}

Images::~Images() = default;

bool Images::hasImage(key_t cameraKey) const {
    std::lock_guard<std::mutex> lock(mutex());
    return entries_.count(cameraKey) != 0;
}

shared_buffer Images::image(key_t cameraKey) const {
    std::lock_guard<std::mutex> lock(mutex());
    const auto found = entries_.find(cameraKey);
    return found == entries_.end() ? shared_buffer() : found->second;
}

void Images::setImage(key_t cameraKey, const shared_buffer& bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        entries_[cameraKey] = bytes;
    }
    // Called after the inner block has released the mutex, so the modification mark is not set
    // while this function holds the lock.
    setModified(true, 0);
}

void Images::removeImage(key_t cameraKey) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        entries_.erase(cameraKey);
    }
    setModified(true, 0);
}
