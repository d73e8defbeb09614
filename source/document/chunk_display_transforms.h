#pragma once

// The colour-infrared calibration and the raster transform (band arithmetic with its palette) that a chunk
// may apply to the photos it shows. Their arithmetic belongs to the raster transform library, which
// registers it at start-up; a chunk whose enabled transform finds nothing registered fails with
// std::logic_error "Raster transforms are not registered".

#include <memory>

#include "image/any_image.h"

class CirCalibration;
class ColorTransform;

class ChunkDisplayTransforms {
public:
    virtual ~ChunkDisplayTransforms() = default;
    // The image with its colours transformed.
    virtual any_image applyCir(const CirCalibration& calibration, const any_image& image) const = 0;
    // The transformed 8-bit image.
    virtual any_image applyRaster(const ColorTransform& transform, const any_image& image) const = 0;
};

// Installs the implementation (an empty pointer removes it). Thread-safe.
void setChunkDisplayTransforms(std::shared_ptr<const ChunkDisplayTransforms> transforms);
