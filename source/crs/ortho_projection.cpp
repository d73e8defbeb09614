/*
 * Converts points, boxes and local frames between orthographic views, each made of a coordinate
 * system, a matrix from that system to the view's plane and a planar, cylindrical or spherical
 * surface. Conversions share one operation chain: undo the source surface, undo the source matrix,
 * cross between the coordinate systems, then apply the target matrix and surface. Point and box
 * methods run the chain itself, while the matrix methods take its affine approximation at a point.
 * Scales and distances instead go back to the view's own system and measure geocentric metres
 * there.
 */
#include "crs/ortho_projection.h"

#include <cmath>
#include <numbers>

#include "core/parallel_exception_holder.h"
#include "crs/coordinate_operation.h"
#include "crs/matrix_ops.h"
#include "crs/projection_surface.h"

namespace {

OrthoProjection plain(const CoordinateSystem& crs) {
    return OrthoProjection(crs, matrix4x4<double>::identity());
}

// Built chains are read-only, so points convert on all cores; the first error is passed on.
template <class Work>
void convertInParallel(std::size_t count, const Work& work) {
    ParallelExceptionHolder errors;
    const long n = static_cast<long>(count);
#pragma omp parallel for schedule(static) if (n > 4096)
    for (long i = 0; i < n; ++i) {
        // An OpenMP loop can't be left with break, so after a failure the remaining iterations are
        // skipped one by one.
        if (errors.failed()) continue;
        try {
            work(static_cast<std::size_t>(i));
        } catch (...) {
            // An exception that escaped the parallel region would end the program, so it is held
            // here and rethrown after the loop.
            errors.capture(std::current_exception());
        }
    }
    errors.rethrowIfFailed();
}

// Compares exactly, without a tolerance. A NaN entry makes a matrix unequal even to itself.
bool sameMatrix(const matrix4x4<double>& a, const matrix4x4<double>& b) {
    for (int i = 0; i < 16; ++i)
        if (!(a[static_cast<std::size_t>(i)] == b[static_cast<std::size_t>(i)])) return false;
    return true;
}

}  // namespace

OrthoProjection::OrthoProjection() {
    setMatrix(matrix4x4<double>::identity());
}

OrthoProjection::OrthoProjection(const CoordinateSystem& system, const matrix4x4<double>& m) : crs(system) {
    setMatrix(m);
}

// Keeps the inverse and the flag in step with the matrix. Assigning the matrix alone would leave
// conversions undoing the old one, or skipping the affine step when the flag is still false.
void OrthoProjection::setMatrix(const matrix4x4<double>& m) {
    matrix = m;
    inverse = crsmath::inv(m);
    nonIdentity = !crsmath::isIdentity(m);
}

// The surface type supplies the name only for a valid system that is neither geographic nor
// projected.
std::string OrthoProjection::name() const {
    if (!crs.isValid()) return {};
    if (crs.isGeographic() || crs.isProjected()) return crs.name;
    switch (type) {
        case Cylindrical: return "Cylindrical";
        case Spherical: return "Spherical";
        default: return "Planar";
    }
}

bool OrthoProjection::sameAs(const OrthoProjection& other) const {
    return CoordinateSystem::compare(crs, other.crs) == 0 && sameMatrix(matrix, other.matrix) && type == other.type &&
           radius == other.radius && interior == other.interior;
}

bool OrthoProjection::isCompatible(const OrthoProjection& other) const {
    if (sameAs(other)) return true;
    return crsmath::isIdentity(matrix) && crsmath::isIdentity(other.matrix) &&
           CoordinateSystem::datumsCompatible(crs, other.crs);
}

// Appends to whatever the chain already holds and doesn't simplify it. With one shared system, a
// source matrix scaling by 20 and a target matrix scaling by 10, x = 100 becomes 5 in the system
// and then 50 in the target.
void buildOperationChain(OperationChain& chain, const OrthoProjection& from, const OrthoProjection& to,
                         const GeoidContextPtr& context) {
    using CoordinateOperation::SurfaceTransform;
    // The surface step runs forward from the plane to the surface, so the source view needs it
    // inverted, and before its matrix is undone.
    if (from.type != OrthoProjection::Planar)
        appendStep(chain, std::make_shared<SurfaceTransform>(from.type, from.radius, from.interior), true);
    if (from.nonIdentity) appendAffineStep(chain, from.inverse);
    appendSystemChain(chain, from.crs, to.crs, context);
    if (to.nonIdentity) appendAffineStep(chain, to.matrix);
    if (to.type != OrthoProjection::Planar)
        appendStep(chain, std::make_shared<SurfaceTransform>(to.type, to.radius, to.interior), false);
}

OperationChain makeOperationChain(const OrthoProjection& from, const OrthoProjection& to,
                                  const GeoidContextPtr& context) {
    OperationChain chain;
    buildOperationChain(chain, from, to, context);
    // Both halves of the chain may pass through the same grid; cancelling such pairs saves the
    // lookups.
    simplifyOperationChain(chain);
    return chain;
}

vector3<double> OrthoProjection::transformPoint3(const vector3<double>& point, const OrthoProjection& from,
                                                 const OrthoProjection& to, const GeoidContextPtr& context) {
    return applyOperationChain(makeOperationChain(from, to, context), point);
}

vector2<double> OrthoProjection::transformPoint2(const vector2<double>& point, const OrthoProjection& from,
                                                 const OrthoProjection& to, const GeoidContextPtr& context) {
    // Identical views return the point bit for bit, without the rounding of a trip through the
    // chain.
    if (from.sameAs(to)) return point;
    return applyOperationChain2D(makeOperationChain(from, to, context), point);
}

std::vector<vector3<double>> OrthoProjection::transformPoints3(const std::vector<vector3<double>>& points,
                                                               const OrthoProjection& from, const OrthoProjection& to,
                                                               const GeoidContextPtr& context) {
    // The chain is built once and shared by all iterations. Each iteration writes only its own
    // preallocated element, so the output needs no lock and keeps the input order.
    const OperationChain chain = makeOperationChain(from, to, context);
    std::vector<vector3<double>> out(points.size());
    convertInParallel(points.size(), [&](std::size_t i) { out[i] = applyOperationChain(chain, points[i]); });
    return out;
}

std::vector<vector2<double>> OrthoProjection::transformPoints2(const std::vector<vector2<double>>& points,
                                                               const OrthoProjection& from, const OrthoProjection& to,
                                                               const GeoidContextPtr& context) {
    const OperationChain chain = makeOperationChain(from, to, context);
    std::vector<vector2<double>> out(points.size());
    convertInParallel(points.size(), [&](std::size_t i) { out[i] = applyOperationChain2D(chain, points[i]); });
    return out;
}

bbox3<double> OrthoProjection::transformBox3(const bbox3<double>& box, const OrthoProjection& from,
                                             const OrthoProjection& to, const GeoidContextPtr& context) {
    bbox3<double> out;
    // A box inverted on any axis counts as empty and gives a default box; a flat one, with min
    // equal to max, is still converted.
    if (box.min.x > box.max.x || box.min.y > box.max.y || box.min.z > box.max.z) return out;
    for (int i = 0; i < 8; ++i) out.add(transformPoint3(box.corner(i), from, to, context));
    return out;
}

bbox2<double> OrthoProjection::transformBox2(const bbox2<double>& box, const OrthoProjection& from,
                                             const OrthoProjection& to, const GeoidContextPtr& context) {
    bbox2<double> out;
    if (box.isEmpty()) return out;
    for (int i = 0; i < 4; ++i) {
        out.add(transformPoint2(box.corner(i), from, to, context));
    }
    return out;
}

matrix4x4<double> OrthoProjection::transformationMatrix(const vector3<double>& point, const OrthoProjection& from,
                                                        const OrthoProjection& to, const GeoidContextPtr& context) {
    // The point is in coordinates of the source view, and the matrix is accurate only near it.
    return linearizeOperationChain(makeOperationChain(from, to, context), point, OperationOptions());
}

// Maps the target view back to the source view, yet the point is still given in source
// coordinates, because the forward matrix is built there and then inverted.
matrix4x4<double> OrthoProjection::inverseTransformationMatrix(const OrthoProjection& to, const OrthoProjection& from,
                                                               const vector3<double>& point,
                                                               const GeoidContextPtr& context) {
    return crsmath::inv(transformationMatrix(point, from, to, context));
}

vector3<double> OrthoProjection::unitScale(const vector3<double>& o) const {
    const vector3<double> c = surfaceToCartesian(o, type, interior, radius);
    const vector3<double> q = crsmath::apply(inverse, c);
    // The scale is taken at height 0 whatever the height of the point.
    const vector3<double> s = axisScales(crs, {q.x, q.y, 0.0}, nullptr);
    vector3<double> out;
    for (int k = 0; k < 3; ++k) {
        // Column k of the inverse is the move in system coordinates for one unit along view axis
        // k. Weighting it by metres per system axis and taking the length gives metres per view
        // unit: an entry of 0.05 at 1 metre per unit gives 0.05.
        const double a = s.x * inverse(0, k), b = s.y * inverse(1, k), d = s.z * inverse(2, k);
        const double sum = a * a + b * b + d * d;
        // Zero and NaN sums pass through unchanged.
        out[static_cast<std::size_t>(k)] = sum > 0.0 ? std::sqrt(sum) : sum;
    }
    return out;
}

vector3<double> OrthoProjection::unitScale(const vector2<double>& p) const {
    return unitScale(vector3<double>{p.x, p.y, 0.0});
}

vector2<double> OrthoProjection::unitScale2(const vector3<double>& p) const {
    const vector3<double> s = unitScale(p);
    return {s.x, s.y};
}

vector2<double> OrthoProjection::unitScale2(const vector2<double>& p) const {
    const vector3<double> s = unitScale(vector3<double>{p.x, p.y, 0.0});
    return {s.x, s.y};
}

// Measures the straight line between the geocentric positions, not a path along the ground or the
// view's surface.
double OrthoProjection::distance(const vector3<double>& p1, const vector3<double>& p2,
                                 const GeoidContextPtr& context) const {
    const vector3<double> a = crsmath::apply(inverse, surfaceToCartesian(p1, type, interior, radius));
    const vector3<double> b = crsmath::apply(inverse, surfaceToCartesian(p2, type, interior, radius));
    return geocentricDistance(crs, a, b, context);
}

bbox3<double> OrthoProjection::regionBounds(const oriented_bbox3<double>& region, const CoordinateSystem& regionCrs,
                                            const GeoidContextPtr& context) const {
    bbox3<double> out;
    // Only a region with all three sizes zero counts as unset; one that is flat along a single
    // axis still gets bounds.
    if (region.size.x == 0.0 && region.size.y == 0.0 && region.size.z == 0.0) return out;
    const OrthoProjection source = plain(regionCrs);
    for (int i = 0; i < 8; ++i) {
        // The bits of i choose the sign per axis: i = 5 sets bits 1 and 4, giving (-x/2, +y/2,
        // -z/2). The offset is rotated before the centre is added, since sizes are measured along
        // the region's own axes.
        const vector3<double> d{(i & 1) ? -region.size.x / 2 : region.size.x / 2,
                                (i & 2) ? -region.size.y / 2 : region.size.y / 2,
                                (i & 4) ? -region.size.z / 2 : region.size.z / 2};
        out.add(transformPoint3(region.rotation * d + region.center, source, *this, context));
    }
    // A cylinder always gets its full turn in x, whatever the corners gave: radius 2 yields about
    // -6.28 to 6.28.
    if (type == Cylindrical) {
        out.min.x = -std::numbers::pi * radius;
        out.max.x = std::numbers::pi * radius;
    }
    return out;
}

matrix4x4<double> OrthoProjection::localFrame(const CoordinateSystem& system, const vector3<double>& p,
                                              bool orthoAligned, const GeoidContextPtr& context) const {
    if (!orthoAligned) {
        const vector3<double> q = transformPoint3(p, *this, plain(system), context);
        return localFrameAtCrsPoint(q, system, false, context);
    }
    // Here l maps system coordinates to the view near p, and w maps the view back to the system.
    const matrix4x4<double> l = inverseTransformationMatrix(plain(system), *this, p, context);
    const matrix4x4<double> w = crsmath::inv(l);
    matrix4x4<double> out = l;
    for (int i = 0; i < 3; ++i) {
        // The length of column i of w is the number of system units per view unit along axis i.
        const double s = crsmath::columnLength(w, i);
        // Moves the origin to p, then rescales each row to system units. With l(0, 0) = 20, no
        // offset and p.x = 100, the scale is 0.05 and the row becomes x - 5, which is zero at the
        // system point x = 5 that lands on p.
        for (int c = 0; c < 4; ++c) out(i, c) = (l(i, c) - p[static_cast<std::size_t>(i)] * l(3, c)) * s;
    }
    return out;
}

// This and localFrame hand over to each other only to convert the point: the unaligned case ends
// here and the aligned one ends there, so the calls can't loop.
matrix4x4<double> OrthoProjection::localFrameAtCrsPoint(const vector3<double>& q, const CoordinateSystem& system,
                                                        bool orthoAligned, const GeoidContextPtr& context) const {
    if (!orthoAligned) return CoordinateSystem::transformFrame(crs, system, q, false, {}, context);
    const vector3<double> p = transformPoint3(q, plain(system), *this, context);
    return localFrame(system, p, true, context);
}
