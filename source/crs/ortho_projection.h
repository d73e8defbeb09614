#pragma once

// The coordinates in which an orthomosaic, an elevation model, shapes or the ortho view lie: a base
// coordinate system, a matrix from it into a Cartesian working frame, and an optional unrolling of that frame
// onto a cylinder or a sphere. Conversions between two projections run through operation chains framed by
// the matrix and surface steps.

#include <cstdint>
#include <string>
#include <vector>

#include "crs/coordinate_system.h"
#include "crs/operation_chain.h"
#include "geom/bbox.h"
#include "geom/oriented_bbox.h"
#include "geom/matrix.h"
#include "geom/vector.h"

class OrthoProjection {
public:
    enum Type : std::int32_t { Planar = 0, Cylindrical = 1, Spherical = 2 };

    CoordinateSystem crs;
    // Base-system points into the frame, as columns (x, y, z, 1) with a projective divide.
    matrix4x4<double> matrix;
    // All zeros when the matrix is singular.
    matrix4x4<double> inverse;
    bool nonIdentity = false;
    std::int32_t type = Planar;
    double radius = 1.0;
    bool interior = false;

    // An invalid system and the identity matrix.
    OrthoProjection();
    OrthoProjection(const CoordinateSystem& crs, const matrix4x4<double>& matrix);

    void setMatrix(const matrix4x4<double>& m);
    void setCrs(const CoordinateSystem& system) { crs = system; }
    void setType(std::int32_t value) { type = value; }
    void setRadius(double value) { radius = value; }
    void setInterior(bool value) { interior = value; }

    bool isValid() const { return crs.isValid(); }
    // Ortho coordinates are base-system coordinates.
    bool isIdentity() const { return type == Planar && !nonIdentity; }
    // The system's name for geographic and projected systems, else the surface type's name; empty for an
    // invalid system.
    std::string name() const;
    // Equal in every field, or both with identity matrices on compatible datums.
    bool isCompatible(const OrthoProjection& other) const;
    // Every field equal (no datum leniency).
    bool sameAs(const OrthoProjection& other) const;
    bool operator==(const OrthoProjection& other) const { return sameAs(other); }

    // Conversions between projections; a null context means the effective lookup context.
    static vector3<double> transformPoint3(const vector3<double>& point, const OrthoProjection& from,
                                           const OrthoProjection& to, const GeoidContextPtr& context = nullptr);
    static vector2<double> transformPoint2(const vector2<double>& point, const OrthoProjection& from,
                                           const OrthoProjection& to, const GeoidContextPtr& context = nullptr);
    static std::vector<vector3<double>> transformPoints3(const std::vector<vector3<double>>& points,
                                                         const OrthoProjection& from, const OrthoProjection& to,
                                                         const GeoidContextPtr& context = nullptr);
    static std::vector<vector2<double>> transformPoints2(const std::vector<vector2<double>>& points,
                                                         const OrthoProjection& from, const OrthoProjection& to,
                                                         const GeoidContextPtr& context = nullptr);
    // The empty box for an empty input.
    static bbox3<double> transformBox3(const bbox3<double>& box, const OrthoProjection& from,
                                       const OrthoProjection& to, const GeoidContextPtr& context = nullptr);
    static bbox2<double> transformBox2(const bbox2<double>& box, const OrthoProjection& from,
                                       const OrthoProjection& to, const GeoidContextPtr& context = nullptr);
    static matrix4x4<double> transformationMatrix(const vector3<double>& point, const OrthoProjection& from,
                                                  const OrthoProjection& to, const GeoidContextPtr& context = nullptr);
    // The inverse of transformationMatrix(point, from, to); the target comes first.
    static matrix4x4<double> inverseTransformationMatrix(const OrthoProjection& to, const OrthoProjection& from,
                                                         const vector3<double>& point,
                                                         const GeoidContextPtr& context = nullptr);

    // A vector geometry tree converted node by node: children first, then the node's own coordinates (with
    // heights when the geometry carries them, else as x and y with z 0), type and height flag kept. Written
    // for the shapes' geometry value (type, is3d, coordinates, geometries and their setters), which lives
    // with the vector shapes.
    template <class GeometryValue>
    static GeometryValue transformGeometry(const GeometryValue& geometry, const OrthoProjection& from,
                                           const OrthoProjection& to, const GeoidContextPtr& context = nullptr) {
        std::vector<GeometryValue> children;
        children.reserve(geometry.geometries().size());
        for (const GeometryValue& child : geometry.geometries())
            children.push_back(transformGeometry(child, from, to, context));
        GeometryValue out;
        out.setType(geometry.type());
        if (geometry.is3d()) {
            out.setCoordinates(transformPoints3(geometry.coordinates(), from, to, context));
        } else {
            std::vector<vector2<double>> flat;
            flat.reserve(geometry.coordinates().size());
            for (const vector3<double>& p : geometry.coordinates()) flat.push_back({p.x, p.y});
            out.setCoordinates2d(transformPoints2(flat, from, to, context));
        }
        out.setGeometries(children);
        out.setIs3d(geometry.is3d());
        return out;
    }

    // Ground length of one projection unit along each projection axis at an ortho point.
    vector3<double> unitScale(const vector3<double>& point) const;
    vector3<double> unitScale(const vector2<double>& point) const;
    vector2<double> unitScale2(const vector3<double>& point) const;
    vector2<double> unitScale2(const vector2<double>& point) const;
    // Straight-line geocentric distance between two ortho points.
    double distance(const vector3<double>& p1, const vector3<double>& p2, const GeoidContextPtr& context = nullptr) const;
    // Bounds in this projection of a region given in regionCrs; the empty box for a region of zero size.
    bbox3<double> regionBounds(const oriented_bbox3<double>& region, const CoordinateSystem& regionCrs,
                               const GeoidContextPtr& context = nullptr) const;
    // A frame at an ortho point: along the ortho axes in crs units (orthoAligned), or the geodetic
    // east-north-up frame of crs from this projection's base system.
    matrix4x4<double> localFrame(const CoordinateSystem& crs, const vector3<double>& point, bool orthoAligned,
                                 const GeoidContextPtr& context = nullptr) const;
    matrix4x4<double> localFrameAtCrsPoint(const vector3<double>& crsPoint, const CoordinateSystem& crs,
                                           bool orthoAligned, const GeoidContextPtr& context = nullptr) const;
};

// The chain between two projections: surface and matrix steps around the chain between their systems.
OperationChain makeOperationChain(const OrthoProjection& from, const OrthoProjection& to,
                                  const GeoidContextPtr& context = nullptr);
void buildOperationChain(OperationChain& chain, const OrthoProjection& from, const OrthoProjection& to,
                         const GeoidContextPtr& context = nullptr);
