/*
 * Keeps what describes a texture apart from its pages: kind, label, element type and band names,
 * plus the fixed text for each kind. Label and bands are read and written under the object's
 * mutex, and band names set through setBands() pass dropAlphaBands() first. The model is held
 * weakly, so a texture does not keep its model alive.
 */
#include "document/texture.h"

#include <algorithm>
#include <cctype>

#include "document/chunk.h"
#include "document/mesh_model.h"
#include "document/object_key.h"

sigslot::signal<Texture*, std::set<std::uint64_t>> Texture::pagesChanged;

namespace {

// Indexed by the Type value, so the order must follow the enum; typeName() and parseTypeName()
// both rely on exactly 6 entries.
const char* const kTypeNames[] = {"diffuse",           "normals",      "occlusion", "delighting/shadow",
                                  "delighting/material", "displacement"};

}  // namespace

std::vector<std::string> dropAlphaBands(const std::vector<std::string>& bands) {
    std::vector<std::string> result;
    for (const std::string& band : bands) {
        std::string lower = band;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower != "alpha") result.push_back(band);
    }
    return result;
}

Texture::Texture(const std::weak_ptr<MeshModel>& model, key_t key)
    : Object(object_type::Texture, key), model_(model) {}

std::shared_ptr<MeshModel> Texture::model() const {
    return model_.lock();
}

std::shared_ptr<Chunk> Texture::chunk() const {
    const std::shared_ptr<MeshModel> owner = model();
    return owner ? owner->chunk() : nullptr;
}

std::string Texture::label() const {
    std::lock_guard<std::mutex> lock(mutex());
    return label_;
}

void Texture::setLabel(const std::string& label) {
    std::lock_guard<std::mutex> lock(mutex());
    label_ = label;
}

std::vector<std::string> Texture::bands() const {
    std::lock_guard<std::mutex> lock(mutex());
    return bands_;
}

void Texture::setBands(const std::vector<std::string>& bands) {
    // Filtered before locking, so the mutex is held just for the swap.
    std::vector<std::string> kept = dropAlphaBands(bands);
    std::lock_guard<std::mutex> lock(mutex());
    bands_.swap(kept);
}

void Texture::copyFrom(const Texture& other) {
    copyMetaFrom(other);
    // Read through the accessors of `other` before this mutex is taken: the two locks are not held
    // together, and copying a texture onto itself does not deadlock.
    const std::string label = other.label();
    const std::vector<std::string> bands = other.bands();
    setType(other.type());
    setDataType(other.dataType());
    std::lock_guard<std::mutex> lock(mutex());
    label_ = label;
    bands_ = bands;
}

std::string Texture::typeName(int type) {
    return type >= 0 && type < 6 ? kTypeNames[type] : std::string();
}

bool Texture::parseTypeName(const std::string& text, int& type) {
    for (int i = 0; i < 6; ++i)
        if (text == kTypeNames[i]) {
            type = i;
            return true;
        }
    return false;
}
