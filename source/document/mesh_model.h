#pragma once

// The mesh model of a frame with its textures.

#include <cstdint>

#include "document/asset.h"

class MeshModel : public Asset {
public:
    // The role of a texture page set of the model.
    enum class TextureType : std::int32_t { DiffuseMap = 0, NormalMap = 1, OcclusionMap = 2, DisplacementMap = 5 };

    // A new asset in memory: loaded and modified.
    MeshModel();
    ~MeshModel() override;
};
