// Conversions between two coordinate systems through operation chains built per call: points, boxes,
// local linear approximations, local metric frames, and the matrices between datums.

#include <GeographicLib/Geocentric.hpp>

#include <cmath>
#include <stdexcept>

#include "crs/coordinate_operation.h"
#include "crs/coordinate_system.h"
#include "crs/matrix_ops.h"
#include "crs/operation_chain.h"

namespace {

// Forces direction 0, so that the order of source and target alone decides which way a conversion
// runs, whatever the caller left in the options.
OperationOptions forwardOptions(const OperationOptions& options) {
    OperationOptions o = options;
    o.direction = 0;
    return o;
}

}  // namespace

vector3<double> CoordinateSystem::transform(const vector3<double>& point, const CoordinateSystem& source,
                                            const CoordinateSystem& target, const OperationOptions& options,
                                            const Context& context) {
    // With an invalid system the point comes back unchanged, and the caller gets no other sign
    // that nothing was converted.
    if (!source.isValid() || !target.isValid()) return point;
    // The chain is built anew for this one point. For many points between the same two systems,
    // building it once and applying it repeatedly saves that work.
    const OperationChain chain = makeSystemChain(source, target, context);
    return applyOperationChainWithOptions(chain, point, forwardOptions(options));
}

vector2<double> CoordinateSystem::transform2D(const vector2<double>& point, const CoordinateSystem& source,
                                              const CoordinateSystem& target, const Context& context) {
    if (!source.isValid() || !target.isValid()) return point;
    return applyOperationChain2D(makeSystemChain(source, target, context), point, 0);
}

bbox3<double> CoordinateSystem::transformBox(const bbox3<double>& box, const CoordinateSystem& source,
                                             const CoordinateSystem& target, const Context& context) {
    bbox3<double> out;
    // The result bounds the images of the eight corners, each converted by a separate call.
    for (int i = 0; i < 8; ++i) out.add(transform(box.corner(i), source, target, {}, context));
    return out;
}

bbox2<double> CoordinateSystem::transformBox2D(const bbox2<double>& box, const CoordinateSystem& source,
                                               const CoordinateSystem& target, const Context& context) {
    bbox2<double> out;
    for (int i = 0; i < 4; ++i) {
        out.add(transform2D(box.corner(i), source, target, context));
    }
    return out;
}

matrix4x4<double> CoordinateSystem::transformationMatrix(const vector3<double>& point, const CoordinateSystem& source,
                                                         const CoordinateSystem& target,
                                                         const OperationOptions& options, const Context& context) {
    // The matrix holds at the given point, in source coordinates, and is an approximation
    // elsewhere unless the conversion is affine. The validity check made by transform is not
    // repeated here.
    return linearizeOperationChain(makeSystemChain(source, target, context), point, forwardOptions(options));
}

matrix4x4<double> CoordinateSystem::inverseTransformationMatrix(const CoordinateSystem& a, const CoordinateSystem& b,
                                                                const vector3<double>& point,
                                                                const OperationOptions& options,
                                                                const Context& context) {
    // The point is in coordinates of b. The chain from b to a is linearised there and then
    // inverted, giving a matrix from a to b without first converting the point to a.
    return crsmath::inv(transformationMatrix(point, b, a, options, context));
}

// Gives a matrix from world coordinates to a frame centred on p, with axes along those of crs and
// lengths in world units. The point p is in coordinates of crs.
matrix4x4<double> CoordinateSystem::crsAxesFrame(const CoordinateSystem& world, const CoordinateSystem& crs,
                                                 const vector3<double>& p, const OperationOptions& options,
                                                 const Context& context) {
    const matrix4x4<double> a = inverseTransformationMatrix(world, crs, p, options, context);
    const matrix4x4<double> b = crsmath::inv(a);
    // Column i of b is the world displacement for one unit along axis i of crs, so its length
    // turns crs units into world lengths. With degrees over a world in metres, a degree of
    // latitude scales by roughly 111000.
    const matrix4x4<double> s =
        crsmath::diagonal(crsmath::columnLength(b, 0), crsmath::columnLength(b, 1), crsmath::columnLength(b, 2), 1.0);
    const matrix4x4<double> t = crsmath::translation(-p);
    // Read from the right: a goes from world to crs, t moves p to the origin, s rescales the axes.
    // Scaling before the shift would put the origin in the wrong place.
    return crsmath::mul(crsmath::mul(s, t), a);
}

matrix4x4<double> CoordinateSystem::localFrame(const vector3<double>& worldPoint, const CoordinateSystem& world,
                                               const CoordinateSystem& crs, bool useCrsAxes,
                                               const OperationOptions& options, const Context& context) {
    if (useCrsAxes) {
        // crsAxesFrame expects its point in crs coordinates, so the world point is converted
        // first.
        const vector3<double> q = transform(worldPoint, world, crs, options, context);
        return crsAxesFrame(world, crs, q, options, context);
    }
    const CrsDefinition& g = crs.baseGeodetic();
    // Without a geodetic datum there is no ellipsoid to define east, north and up, so the frame is
    // only moved to the point.
    if (g.datum.type != DatumGeodetic) return crsmath::translation(-worldPoint);
    const matrix4x4<double> m = datumMatrix(world, crs);
    // The datum matrix and the Reverse call below both take the world point as geocentric.
    const vector3<double> q = crsmath::apply(m, worldPoint);
    double lat = 0.0, lon = 0.0, h = 0.0;
    try {
        GeographicLib::Geocentric earth(g.datum.ellipsoid.semiMajorAxis, g.datum.ellipsoid.flattening());
        earth.Reverse(q.x, q.y, q.z, lat, lon, h);
    } catch (const GeographicLib::GeographicErr&) {
        // topocentricFrame meets the same unusable ellipsoid and falls back to a pure rotation,
        // here the one for latitude 0 and longitude 0.
        lat = lon = h = 0.0;
    }
    return crsmath::mul(g.datum.topocentricFrame(lat, lon, h), m);
}

matrix4x4<double> CoordinateSystem::transformFrame(const CoordinateSystem& world, const CoordinateSystem& crs,
                                                   const vector3<double>& crsPoint, bool useCrsAxes,
                                                   const OperationOptions& options, const Context& context) {
    // The point is already in crs coordinates, as crsAxesFrame needs it. The other branch converts
    // it to world coordinates for localFrame.
    if (useCrsAxes) return crsAxesFrame(world, crs, crsPoint, options, context);
    const vector3<double> q = transform(crsPoint, crs, world, options, context);
    return localFrame(q, world, crs, false, options, context);
}

matrix4x4<double> CoordinateSystem::towgs84Matrix(const CoordinateSystem& system) {
    if (!system.towgs84Set) throw unsupported_datum_transform();
    return system.towgs84.matrix();
}

matrix4x4<double> CoordinateSystem::towgs84Shift(const CoordinateSystem& a, const CoordinateSystem& b) {
    if (!b.towgs84Set) throw unsupported_datum_transform();
    // Goes from a to WGS 84 and back out to b. With plain shifts of dx = 100 for a and dx = 30 for
    // b, the result moves x by 70. Only b is checked here; datumMatrix has already checked a.
    return crsmath::mul(crsmath::inv(b.towgs84.matrix()), a.towgs84.matrix());
}

matrix4x4<double> CoordinateSystem::datumMatrix(const CoordinateSystem& a, const CoordinateSystem& b) {
    // Equal datums need no shift, so this test comes before the ones that can throw for a missing
    // shift.
    if (datumsEqual(a.baseGeodetic().datum, b.baseGeodetic().datum)) return matrix4x4<double>::identity();
    if (a.towgs84Set) return towgs84Shift(a, b);
    throw unsupported_datum_transform();
}

matrix4x4<double> CoordinateSystem::datumTransform(const CoordinateSystem& source, const CoordinateSystem& target) {
    // A single matrix can stand for the whole conversion only between Cartesian systems. There the
    // linearisation is the same at every point, so the origin serves below; other pairs throw, as
    // their matrix would depend on the point.
    const bool cartesian = (source.kind == CrsGeocentric || source.hasLocalDatum()) &&
                           (target.kind == CrsGeocentric || target.hasLocalDatum());
    if (!cartesian) throw std::runtime_error("Unspecified origin for non-linear transformation");
    return transformationMatrix({0.0, 0.0, 0.0}, source, target, {}, nullptr);
}

vector3<double> CoordinateSystem::scaleFactors(const CoordinateSystem& system, const vector3<double>& point) {
    return axisScales(system, point, nullptr);
}

vector3<double> CoordinateSystem::scaleFactors(const CoordinateSystem& system, const vector2<double>& point) {
    // A two-dimensional point is taken at height zero.
    return axisScales(system, {point.x, point.y, 0.0}, nullptr);
}

vector2<double> CoordinateSystem::scaleFactors2D(const CoordinateSystem& system, const vector3<double>& point) {
    const vector3<double> s = scaleFactors(system, point);
    return {s.x, s.y};
}

vector2<double> CoordinateSystem::scaleFactors2D(const CoordinateSystem& system, const vector2<double>& point) {
    const vector3<double> s = scaleFactors(system, point);
    return {s.x, s.y};
}

double CoordinateSystem::distance(const CoordinateSystem& system, const vector3<double>& p1, const vector3<double>& p2,
                                  const Context& context) {
    return geocentricDistance(system, p1, p2, context);
}
