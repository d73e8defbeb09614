#pragma once

// An overview picture of a tie point cloud: the whole active component seen along -z of a view frame
// through a parallel projection, fitted to the picture with its aspect kept.

#include <memory>

#include "geom/matrix.h"
#include "image/any_image.h"

class ProgressCallback;
class TiePoints;

// An 8-bit colour image of width x height pixels with the coverage as alpha (transparent where no point
// lies). The view matrix maps chunk coordinates to the view frame (x right, y up). Throws "Null tie points"
// for a null cloud and "Invalid preview size" unless both sizes are positive.
any_image renderTiePointsPreview(const std::shared_ptr<TiePoints>& tiePoints, int width, int height,
                                 const matrix4x4<double>& view, int pointSize, const ProgressCallback& progress);
