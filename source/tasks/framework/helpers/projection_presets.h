#pragma once

// Plane and cylinder projections of orthomosaics and elevation models chosen from presets: the faces of the
// chunk's local axes, the current view, a matrix from markers, or a cylinder around an axis, the region or
// the view. The result maps world coordinates (the chunk's world system) to projection coordinates.

#include <cstdint>
#include <memory>

#include "crs/gl_viewpoint.h"
#include "crs/ortho_projection.h"
#include "geom/matrix.h"

class Chunk;

namespace projection_preset {
constexpr int Geographic = 0, CurrentView = 1, TopXY = 2, BottomXY = 3, FrontXZ = 4, BackXZ = 5, LeftYZ = 6,
              RightYZ = 7, Markers = 8, CylinderRegion = 9, CylinderView = 10, CylinderMarkers = 11, CylinderX = 12,
              CylinderY = 13, CylinderZ = 14;
}

// The commands' entry, without view or markers: presets 2-7 (with the plane rotation in degrees: 90, 180
// or 270 turn the plane, anything else leaves it) and 9, 12-14. Others: "Unsupported projection type".
OrthoProjection projectionFromPreset(const std::shared_ptr<Chunk>& chunk, int preset, int rotation);
// Presets 1-8; `matrix` serves preset 8, `viewpoint` preset 1, `rotation` presets 2-7.
OrthoProjection planarProjection(const std::shared_ptr<Chunk>& chunk, int preset, int rotation,
                                 const matrix4x4<double>& matrix, const GLViewpoint& viewpoint);
// Presets 9-14; `matrix` and `radius` serve preset 11, `viewpoint` preset 10.
OrthoProjection cylindricalProjection(const std::shared_ptr<Chunk>& chunk, int preset, const matrix4x4<double>& matrix,
                                      const GLViewpoint& viewpoint, double radius);
