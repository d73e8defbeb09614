/*
 * Builds a matrix that takes world coordinates to a plane or cylinder projection and wraps it,
 * with the chunk's world system, in an OrthoProjection. localAxes supplies unit directions and an
 * origin, the preset picks two directions from them, from the region or from the view, and
 * rowsMatrix completes the frame with their cross product. Plane presets may then be turned by
 * quarter turns, while cylinders also receive a type and a radius. projectionFromPreset routes the
 * presets that need neither a view nor a matrix, so the identity and default arguments it passes
 * on go unread.
 */
#include "tasks/framework/helpers/projection_presets.h"

#include "core/exceptions.h"
#include "crs/coordinate_system.h"
#include "document/chunk.h"
#include "document/transform.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace {

using V3 = vector3<double>;

// The defaults, world axes at the zero point, are also the result for a chunk without a transform.
struct LocalAxes {
    V3 e[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    V3 origin{0, 0, 0};
};

V3 transformPoint(const matrix4x4<double>& m, const V3& p) {
    const double x = m.m[0] * p.x + m.m[1] * p.y + m.m[2] * p.z + m.m[3];
    const double y = m.m[4] * p.x + m.m[5] * p.y + m.m[6] * p.z + m.m[7];
    const double z = m.m[8] * p.x + m.m[9] * p.y + m.m[10] * p.z + m.m[11];
    const double w = m.m[12] * p.x + m.m[13] * p.y + m.m[14] * p.z + m.m[15];
    // The division by w lets matrices with a general last row work too; w must not be zero for the
    // point.
    return {x / w, y / w, z / w};
}

// The chunk's local axes in world coordinates (rows of the normalised local frame at the chunk origin) and
// the point that frame maps to zero.
LocalAxes localAxes(const Chunk& chunk) {
    LocalAxes axes;
    if (!chunk.hasTransform()) return axes;
    const matrix4x4<double> M = chunk.transform().matrix();
    const V3 p = transformPoint(M, {0, 0, 0});
    const matrix4x4<double> L = CoordinateSystem::localFrame(p, chunk.worldCrs(), chunk.crs(), true);
    for (int c = 0; c < 3; ++c) {
        // Dividing by the column length strips the scale from the frame: a column (0, 2, 0)
        // becomes (0, 1, 0). A zero column stays zero instead of dividing by zero.
        const double length = std::sqrt(L.m[c] * L.m[c] + L.m[4 + c] * L.m[4 + c] + L.m[8 + c] * L.m[8 + c]);
        for (int r = 0; r < 3; ++r) {
            const double v = length > 0 ? L.m[4 * r + c] / length : 0.0;
            (r == 0 ? axes.e[0] : r == 1 ? axes.e[1] : axes.e[2])[c] = v;
        }
    }
    double inverse[16];
    // The last column of the inverse is the image of (0, 0, 0), so after division by its w it is
    // the world point with local coordinates zero. When the frame cannot be inverted the origin
    // stays at zero.
    if (invertMatrix4x4(L.m, inverse)) axes.origin = {inverse[3] / inverse[15], inverse[7] / inverse[15], inverse[11] / inverse[15]};
    return axes;
}

// Rows (a, -a.o), (b, -b.o), (a x b, -(a x b).o), (0, 0, 0, 1).
matrix4x4<double> rowsMatrix(const V3& a, const V3& b, const V3& o) {
    const V3 n = a.cross(b);
    matrix4x4<double> m = matrix4x4<double>::identity();
    const V3 rows[3] = {a, b, n};
    for (int r = 0; r < 3; ++r) {
        m.m[4 * r + 0] = rows[r].x;
        m.m[4 * r + 1] = rows[r].y;
        m.m[4 * r + 2] = rows[r].z;
        // The offset makes o project to zero: with row (1, 0, 0) and o = (5, 0, 0) it is -5, so a
        // point at x = 7 lands at 2.
        m.m[4 * r + 3] = -rows[r].dot(o);
    }
    return m;
}

V3 column(const matrix3x3<double>& m, int j) { return {m(0, j), m(1, j), m(2, j)}; }

[[noreturn]] void unsupported() { throw std::runtime_error("Unsupported projection type"); }

}  // namespace

// The third row is x cross y, so the sign of one direction decides which way the plane faces: e[0]
// and e[1] give e[2] for TopXY, e[0] and -e[1] give -e[2] for BottomXY.
OrthoProjection planarProjection(const std::shared_ptr<Chunk>& chunk, int preset, int rotation,
                                 const matrix4x4<double>& matrix, const GLViewpoint& viewpoint) {
    if (!chunk) throw null_chunk();
    if (preset < projection_preset::CurrentView || preset > projection_preset::Markers) unsupported();
    const LocalAxes axes = localAxes(*chunk);
    const V3* e = axes.e;
    V3 x, y;
    switch (preset) {
    case projection_preset::CurrentView: x = column(viewpoint.rot, 0); y = column(viewpoint.rot, 1); break;
    case projection_preset::TopXY: x = e[0]; y = e[1]; break;
    case projection_preset::BottomXY: x = e[0]; y = e[1] * -1.0; break;
    case projection_preset::FrontXZ: x = e[0]; y = e[2]; break;
    case projection_preset::BackXZ: x = e[0] * -1.0; y = e[2]; break;
    case projection_preset::LeftYZ: x = e[1] * -1.0; y = e[2]; break;
    case projection_preset::RightYZ: x = e[1]; y = e[2]; break;
    // Markers ends up here; it needs no directions because the caller's matrix replaces m below.
    default: break;
    }
    matrix4x4<double> m = rowsMatrix(x, y, axes.origin);
    if (preset >= projection_preset::TopXY && preset <= projection_preset::RightYZ) {
        // Both rows are copied first because the loop overwrites them. The offsets move along with
        // the rows, so the origin still projects to zero, and the third row stays valid since y
        // cross -x equals x cross y.
        double first[4], second[4];
        std::copy_n(m.m, 4, first);
        std::copy_n(m.m + 4, 4, second);
        for (int k = 0; k < 4; ++k) {
            // A point at (3, 1) moves to (1, -3) for 90, (-3, -1) for 180 and (-1, 3) for 270.
            if (rotation == 90) {
                m.m[k] = second[k];
                m.m[4 + k] = -first[k];
            } else if (rotation == 180) {
                m.m[k] = -first[k];
                m.m[4 + k] = -second[k];
            } else if (rotation == 270) {
                m.m[k] = -second[k];
                m.m[4 + k] = first[k];
            }
        }
    }
    if (preset == projection_preset::Markers) m = matrix;
    return OrthoProjection(chunk->worldCrs(), m);
}

OrthoProjection cylindricalProjection(const std::shared_ptr<Chunk>& chunk, int preset, const matrix4x4<double>& matrix,
                                      const GLViewpoint& viewpoint, double radius) {
    if (preset < projection_preset::CylinderRegion || preset > projection_preset::CylinderZ) unsupported();
    if (!chunk) throw null_chunk();
    const LocalAxes axes = localAxes(*chunk);
    const V3* e = axes.e;
    const matrix4x4<double> M = chunk->transform().matrix();
    double scale[3];
    matrix3x3<double> Mn;
    for (int c = 0; c < 3; ++c) {
        // The column length is the local-to-world scale along local axis c. It turns the region's
        // local sizes into world lengths, and dividing by it leaves the pure directions in Mn.
        scale[c] = std::sqrt(M.m[c] * M.m[c] + M.m[4 + c] * M.m[4 + c] + M.m[8 + c] * M.m[8 + c]);
        for (int r = 0; r < 3; ++r) Mn(r, c) = scale[c] > 0 ? M.m[4 * r + c] / scale[c] : 0.0;
    }
    const oriented_bbox3<double> region = chunk->region();
    const double sx = region.size.x * scale[0], sy = region.size.y * scale[1], sz = region.size.z * scale[2];
    V3 origin = transformPoint(M, region.center);
    // Half the shortest side: world sizes 6, 4 and 1 give 0.5.
    double r = 0.5 * std::min({sx, sy, sz});
    V3 a, b;
    switch (preset) {
    case projection_preset::CylinderX: a = e[1]; b = e[2]; break;
    case projection_preset::CylinderY: a = e[0]; b = e[2]; break;
    case projection_preset::CylinderZ: a = e[0]; b = e[1]; break;
    // ry cross -rx equals rx cross ry, so the cylinder runs along the box's own third axis. That
    // side therefore does not limit the radius: sizes 6, 4 and 1 give 2 here.
    case projection_preset::CylinderRegion: {
        const V3 rx = Mn * column(region.rotation, 0), ry = Mn * column(region.rotation, 1);
        a = ry;
        b = rx * -1.0;
        r = 0.5 * std::min(sx, sy);
        break;
    }
    case projection_preset::CylinderView:
        a = column(viewpoint.rot, 1) * -1.0;
        b = column(viewpoint.rot, 0);
        // The axis passes through the viewpoint's centre, but the radius still comes from the
        // region.
        origin = viewpoint.coo;
        break;
    default: break;
    }
    matrix4x4<double> m = rowsMatrix(a, b, origin);
    if (preset == projection_preset::CylinderMarkers) {
        m = matrix;
        r = radius;
    }
    OrthoProjection projection(chunk->worldCrs(), m);
    projection.setType(1);
    projection.setRadius(r);
    return projection;
}

OrthoProjection projectionFromPreset(const std::shared_ptr<Chunk>& chunk, int preset, int rotation) {
    if (preset >= projection_preset::TopXY && preset <= projection_preset::RightYZ)
        return planarProjection(chunk, preset, rotation, matrix4x4<double>::identity(), GLViewpoint());
    if (preset == projection_preset::CylinderRegion ||
        (preset >= projection_preset::CylinderX && preset <= projection_preset::CylinderZ))
        return cylindricalProjection(chunk, preset, matrix4x4<double>::identity(), GLViewpoint(), 0);
    // Presets 0, 1, 8, 10 and 11 and values outside the list arrive here. The call does not
    // return, so no result is needed after it.
    unsupported();
}
