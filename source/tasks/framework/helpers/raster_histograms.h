#pragma once

// Distributions of a raster calculator expression over a whole orthomosaic (read at a reduced level) or over
// all camera thumbnails, and the colour-infrared correction derived from two of them.

#include <memory>
#include <string>

#include "core/histogram.h"
#include "image/image_histogram.h"

class Chunk;
class CirCalibration;
class Orthomosaic;
class ProgressCallback;
class Thumbnails;

// The empty histogram (quantiles 1) when the expression does not parse.
Histogram histogramOfOrthomosaic(const Orthomosaic& orthomosaic, const ColorMatrix& matrix,
                                 const std::string& expression, const ProgressCallback& progress);
Histogram histogramOfOrthomosaic(const Orthomosaic& orthomosaic, const std::string& expression,
                                 const ProgressCallback& progress);
// Cameras in ascending key order; those without a stored thumbnail still count for progress.
Histogram histogramOfThumbnails(Thumbnails& thumbnails, const ColorMatrix& matrix, const std::string& expression,
                                const ProgressCallback& progress);
Histogram histogramOfThumbnails(Thumbnails& thumbnails, const std::string& expression,
                                const ProgressCallback& progress);

// B1' = p1 B1 - B3, B2' = p2 B2 - B3 with p1, p2 the 0.999 quantiles of B3/B1 and B3/B2 over the active
// frame's orthomosaic. null_chunk, null_frame or null_orthomosaic leave the calibration as it was.
void calibrateCir(const std::shared_ptr<CirCalibration>& calibration, const std::shared_ptr<Chunk>& chunk,
                  const ProgressCallback& progress);
