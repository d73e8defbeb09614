#pragma once

// Which band names occur at each band position across a chunk, for the dialogs that let the user pick or
// name bands, and the chunk's raster transform settings packed with a transform type for export and
// processing code.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tasks/framework/task_enums.h"

class Chunk;
class ColorTransform;
class CirCalibration;
class ProgressCallback;

// Entry j: every distinct non-empty name seen for band j.
using BandNameTable = std::vector<std::set<std::string>>;

// From the band names the used sensors declare; where one declares none, from the headers of a sample of at
// most 101 photos spread over the chunk. null_chunk without a chunk.
BandNameTable surveyBandNames(const std::shared_ptr<Chunk>& chunk, const ProgressCallback& progress);

struct RasterTransformSettings {
    // The chunk's colour-infrared correction and its band formula transform, shared with the chunk.
    std::shared_ptr<const CirCalibration> colour;
    std::shared_ptr<const ColorTransform> formulas;
    RasterTransformType type{};
};

// Only the type without a chunk.
RasterTransformSettings makeRasterTransform(const std::shared_ptr<Chunk>& chunk, RasterTransformType type);
