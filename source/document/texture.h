#pragma once

// One texture of a mesh model: its kind (diffuse, normals, occlusion, displacement, two delighting maps),
// its key within the model, a label and the element type and band names of its colour values. The model
// holds the pages (encoded image files); the texture refers back to its model weakly.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/signal.h"
#include "image/metadata/object.h"

class Chunk;
class MeshModel;

class Texture : public Object {
public:
    enum Type : std::int32_t {
        Diffuse = 0,
        Normals = 1,
        Occlusion = 2,
        DelightingShadow = 3,
        DelightingMaterial = 4,
        Displacement = 5,
    };

    Texture(const std::weak_ptr<MeshModel>& model, key_t key);

    // Null once the model is gone.
    std::shared_ptr<MeshModel> model() const;
    // The chunk of the model; null once the model or its chunk is gone.
    std::shared_ptr<Chunk> chunk() const;
    std::string label() const;
    void setLabel(const std::string& label);
    int type() const { return type_; }
    void setType(int type) { type_ = type; }
    int dataType() const { return dataType_; }
    void setDataType(int type) { dataType_ = type; }
    std::vector<std::string> bands() const;
    // Bands named "alpha" (any case) are dropped.
    void setBands(const std::vector<std::string>& bands);
    // Metadata, label, type, data type and bands; no notification.
    void copyFrom(const Texture& other);

    // "diffuse", "normals", "occlusion", "delighting/shadow", "delighting/material", "displacement".
    static std::string typeName(int type);
    // False, with `type` unchanged, for another text.
    static bool parseTypeName(const std::string& text, int& type);

    // Pages of a texture were stored or removed.
    static sigslot::signal<Texture*, std::set<std::uint64_t>> pagesChanged;

private:
    std::weak_ptr<MeshModel> model_;
    std::string label_;
    int type_ = Diffuse;
    int dataType_ = 0;
    std::vector<std::string> bands_;
};

// The band names without any named "alpha", whatever its case; the order of the others is kept.
std::vector<std::string> dropAlphaBands(const std::vector<std::string>& bands);
