#pragma once

// The record that carries a textured model between the mesh model asset and the model readers and
// writers: the mesh, its texture pages as encoded image files by texture kind and page, the asset's face
// selection and hidden faces, and the number of corners of the source's polygons.

#include <cstdint>
#include <map>
#include <memory>

#include "core/shared_buffer.h"
#include "document/mesh.h"
#include "document/range_set.h"

class Model {
public:
    using FaceRanges = RangeSet<unsigned long>;

    Model() = default;

    // Never null.
    std::shared_ptr<Mesh> mesh = std::make_shared<Mesh>();
    // By texture kind (the values of MeshModel::TextureType), then page.
    std::map<std::int32_t, std::map<std::uint64_t, shared_buffer>> textures;
    std::shared_ptr<FaceRanges> selectedFaces;
    std::shared_ptr<FaceRanges> hiddenFaces;
    std::int32_t meshFaceSize = 3;
};
