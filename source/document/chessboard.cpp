#include "document/chessboard.h"

#include <mutex>

Chessboard::Chessboard() : Asset(object_type::Chessboard) {
    setLoaded(true);
    setModified(true, 0);
}

Chessboard::~Chessboard() = default;

void Chessboard::setProjections(key_t cameraKey, const std::vector<Projection>& projections) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        projections_[cameraKey] = projections;
    }
    setModified(true, 0);
}

std::vector<Chessboard::Projection> Chessboard::projections(key_t cameraKey) const {
    std::lock_guard<std::mutex> lock(mutex());
    const auto found = projections_.find(cameraKey);
    return found == projections_.end() ? std::vector<Projection>() : found->second;
}

bool Chessboard::hasProjections(key_t cameraKey) const {
    std::lock_guard<std::mutex> lock(mutex());
    return projections_.count(cameraKey) != 0;
}

std::vector<Object::key_t> Chessboard::cameraKeys() const {
    std::lock_guard<std::mutex> lock(mutex());
    std::vector<key_t> keys;
    for (const auto& entry : projections_) keys.push_back(entry.first);
    return keys;
}
