#pragma once

// Orthographic cameras that look at a rectangle of a view frame, for overview pictures.

#include <cstdint>

#include "camera/calibration.h"
#include "camera/camera_transform.h"
#include "geom/matrix.h"
#include "geom/vector.h"

// A parallel-projection calibration of w x h pixels that maps camera-space corner a to pixel (0, 0) and
// corner b to (w, h).
void makeOrthoCalibration(Calibration& calibration, std::uint64_t width, std::uint64_t height,
                          const vector2<double>& a, const vector2<double>& b);

// A camera that sees the view frame of V (x right, y up, looking along -z) with view point corner0 at the
// top-left image corner and corner1 at the bottom-right one.
void makeOrthoCamera(CameraTransform& camera, const matrix4x4<double>& view, std::uint64_t width,
                     std::uint64_t height, const vector2<double>& corner0, const vector2<double>& corner1);
