#pragma once

// Laser scan grids rendered into cameras: every grid point is projected into the camera, the grid cells
// become triangles whose depth follows a plane fitted to their neighbourhood, and the triangles are drawn
// with a depth test into depth, intensity, colour and coverage images of the camera's size. Grid points of
// no triangle are drawn as single pixels.

#include <set>

#include "camera/calibration.h"
#include "geom/matrix.h"
#include "image/scan/scan_image_set.h"

// Renders the set's grid into the camera (pose: camera to scan coordinates, axes as columns, possibly
// scaled); afterwards depth, intensity, colour and coverage are in the camera's geometry and the grid
// points stay. Rethrows an abort of the progress function once the parallel passes have ended.
bool projectScanToCamera(ScanImageSet& set, const matrix4x4<double>& pose, const Calibration& calibration,
                         const ProgressFunction& progress = {});
// Into an equirectangular camera of 2 x rows by rows pixels at the grid's own angular resolution.
bool renderScanSpherical(ScanImageSet& set, const matrix4x4<double>& pose, const ProgressFunction& progress = {});
// The same at the fixed station orientation.
bool renderScanStation(ScanImageSet& set, const ProgressFunction& progress = {});
// From a point cloud: grid, equirectangular rendering and hole filling.
bool renderScanSpherical(ScanPointSource& cloud, ScanImageSet& set, const matrix4x4<double>& pose,
                         const std::set<int>& classes, const ProgressFunction& progress = {});
// From a point cloud into a given camera, rescaled to the grid's angular resolution.
bool renderScanToCamera(ScanPointSource& cloud, ScanImageSet& set, const matrix4x4<double>& pose,
                        const Calibration& calibration, const std::set<int>& classes,
                        const ProgressFunction& progress = {});
