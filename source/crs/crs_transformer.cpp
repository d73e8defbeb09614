/*
 * Carries points, frames, viewpoints and bounds between internal and output coordinates. Points
 * and derivatives go through the operation chain, while viewpoints and bounds also use the
 * matrices and the projection kept beside it. The two therefore describe the same conversion, and
 * each method that changes a matrix also changes the chain. Without a projection the output matrix
 * stays the identity and matrix_ holds the whole conversion.
 */
#include "crs/crs_transformer.h"

#include <cmath>

#include "crs/matrix_ops.h"

namespace {

// A zero length gives 0, so a collapsed axis stays a zero vector instead of turning into
// infinities.
double reciprocal(double length) {
    return length == 0.0 ? 0.0 : 1.0 / length;
}

double columnNorm(const matrix3x3<double>& m, int c) {
    const double s = m(0, c) * m(0, c) + m(1, c) * m(1, c) + m(2, c) * m(2, c);
    return s > 0.0 ? std::sqrt(s) : s;
}

vector3<double> column(const matrix3x3<double>& m, int c) {
    return {m(0, c), m(1, c), m(2, c)};
}

}  // namespace

CrsTransformer::CrsTransformer()
    : matrix_(matrix4x4<double>::identity()), outputMatrix_(matrix4x4<double>::identity()) {}

CrsTransformer::CrsTransformer(const matrix4x4<double>& m) : CrsTransformer() {
    init(m);
}

CrsTransformer::CrsTransformer(const matrix4x4<double>& m, const CoordinateSystem& crs,
                               const OrthoProjection& projection, const matrix4x4<double>& output,
                               const GeoidContextPtr& context)
    : CrsTransformer() {
    init(m, crs, projection, output, context);
}

void CrsTransformer::init(const matrix4x4<double>& m) {
    matrix_ = m;
    outputMatrix_ = matrix4x4<double>::identity();
    // crs_ and projection_ keep their earlier values; this flag is what makes the viewpoint and
    // bounds methods ignore them.
    hasProjection_ = false;
    clearOperationChain(chain_);
    appendAffineStep(chain_, m);
}

void CrsTransformer::init(const matrix4x4<double>& m, const CoordinateSystem& crs, const OrthoProjection& projection,
                          const matrix4x4<double>& output, const GeoidContextPtr& context) {
    // The chain is built first, so that a conversion that does not exist leaves the transformer usable.
    OperationChain chain;
    appendAffineStep(chain, m);
    // The world side enters as a projection of crs with an identity matrix, so the steps run
    // internal, world, target projection, output.
    buildOperationChain(chain, OrthoProjection(crs, matrix4x4<double>::identity()), projection, context);
    appendAffineStep(chain, output);
    matrix_ = m;
    outputMatrix_ = output;
    crs_ = crs;
    projection_ = projection;
    hasProjection_ = true;
    chain_ = std::move(chain);
}

void CrsTransformer::preTransform(const matrix4x4<double>& m) {
    // Points are column vectors, so the factor on the right acts first, matching the step put at
    // the front of the chain.
    matrix_ = crsmath::mul(matrix_, m);
    prependAffineStep(chain_, m);
}

void CrsTransformer::applyMatrix(const matrix4x4<double>& m) {
    // With a projection the new matrix has to act after it and goes into outputMatrix_. Without
    // one it can be folded into matrix_.
    if (hasProjection_) {
        outputMatrix_ = crsmath::mul(m, outputMatrix_);
    } else {
        matrix_ = crsmath::mul(m, matrix_);
    }
    appendAffineStep(chain_, m);
}

vector3<double> CrsTransformer::toCrs(const vector3<double>& p) const {
    return applyOperationChain(chain_, p, 0);
}

vector3<double> CrsTransformer::fromCrs(const vector3<double>& p) const {
    return applyOperationChain(chain_, p, 1);
}

matrix4x4<double> CrsTransformer::jacobian(const vector3<double>& p) const {
    return linearizeOperationChain(chain_, p, OperationOptions());
}

bool CrsTransformer::isAffine() const {
    return isAffineChain(chain_);
}

bool CrsTransformer::isIdentity() const {
    return isEmptyChain(chain_);
}

matrix3x3<double> CrsTransformer::localFrame(const vector3<double>& p) const {
    const matrix4x4<double> j = jacobian(p);
    const matrix3x3<double> w = crsmath::upper3x3(crsmath::inv(j));
    matrix3x3<double> k = crsmath::upper3x3(j);
    // Column r of w is the internal displacement for one output unit along axis r. Multiplying row
    // r by its length puts axes of different units on one scale: if a degree spans 111320 internal
    // units, an entry of 1/111320 becomes 1.
    for (int r = 0; r < 3; ++r) {
        const double n = columnNorm(w, r);
        for (int c = 0; c < 3; ++c) k(r, c) *= n;
    }
    for (int c = 0; c < 3; ++c) {
        const double inv = reciprocal(column(k, c).norm());
        for (int r = 0; r < 3; ++r) k(r, c) *= inv;
    }
    return k;
}

GLViewpoint CrsTransformer::transformViewpoint(const GLViewpoint& v) const {
    GLViewpoint out = v;
    if (!hasProjection_) {
        out.transform(crsmath::inv(matrix_));
        return out;
    }
    out.rot = localFrame(v.coo) * v.rot;
    out.coo = toCrs(v.coo);
    // The magnification grows by the root mean square of the column lengths of the combined
    // matrix. A uniform scale of 2 gives a sum of 12 and a factor of sqrt(12 / 3) = 2.
    const matrix4x4<double> total = crsmath::mul(outputMatrix_, matrix_);
    double sum = 0.0;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) sum += total(r, c) * total(r, c);
    out.mag = v.mag * (sum > 0.0 ? std::sqrt(sum / 3.0) : 0.0);
    return out;
}

bbox3<double> CrsTransformer::projectedRegionBounds(const oriented_bbox3<double>& g) const {
    // Splits the matrix into axis lengths a and unit directions n, since an oriented box keeps
    // size and rotation apart. A column (0, 2, 0) gives length 2 and direction (0, 1, 0). Both
    // callers have checked hasProjection_.
    matrix3x3<double> n = crsmath::upper3x3(matrix_);
    vector3<double> a;
    for (int k = 0; k < 3; ++k) {
        a[static_cast<std::size_t>(k)] = column(n, k).norm();
        const double inv = reciprocal(a[static_cast<std::size_t>(k)]);
        for (int r = 0; r < 3; ++r) n(r, k) *= inv;
    }
    oriented_bbox3<double> world;
    world.rotation = n * g.rotation;
    world.center = crsmath::apply(matrix_, g.center);
    world.size = {a.x * g.size.x, a.y * g.size.y, a.z * g.size.z};
    const bbox3<double> b = projection_.regionBounds(world, crs_, nullptr);
    bbox3<double> out;
    // The output matrix may rotate, so all eight corners are carried over and bounded again.
    for (int i = 0; i < 8; ++i) out.add(crsmath::apply(outputMatrix_, b.corner(i)));
    return out;
}

bbox3<double> CrsTransformer::regionBounds(const oriented_bbox3<double>& g) const {
    // Only a region with all three sizes zero counts as empty; a flat one still has bounds.
    if (g.size.x == 0.0 && g.size.y == 0.0 && g.size.z == 0.0) return bbox3<double>();
    if (hasProjection_) return projectedRegionBounds(g);
    bbox3<double> out;
    for (const vector3<double>& corner : g.corners()) out.add(toCrs(corner));
    return out;
}

bbox3<double> CrsTransformer::boxBounds(const bbox3<double>& box) const {
    if (box.max.x < box.min.x || box.max.y < box.min.y || box.max.z < box.min.z) return bbox3<double>();
    if (!hasProjection_) {
        bbox3<double> out;
        for (int i = 0; i < 8; ++i) out.add(toCrs(box.corner(i)));
        return out;
    }
    oriented_bbox3<double> g;
    g.center = (box.min + box.max) * 0.5;
    g.size = box.max - box.min;
    return projectedRegionBounds(g);
}

oriented_bbox3<double> CrsTransformer::regionFromCrsBox(const bbox3<double>& box) const {
    oriented_bbox3<double> region;
    // The negated comparisons also send a box with NaN limits back with the default region.
    if (!(box.min.x <= box.max.x) || !(box.min.y <= box.max.y) || !(box.min.z <= box.max.z)) return region;
    const vector3<double> c = (box.min + box.max) * 0.5;
    const vector3<double> q = fromCrs(c);
    // The inverse of the linearised chain at q carries output coordinates to internal ones near
    // the box centre.
    const matrix4x4<double> w = crsmath::inv(linearizeOperationChain(chain_, q, OperationOptions()));
    const matrix3x3<double> w3 = crsmath::upper3x3(w);
    matrix3x3<double> u = w3;
    for (int k = 0; k < 3; ++k) {
        const double inv = reciprocal(column(u, k).norm());
        for (int r = 0; r < 3; ++r) u(r, k) *= inv;
    }
    const vector3<double> e = w3 * (box.max - box.min);
    region.rotation = u;
    region.center = crsmath::apply(w, c);
    // Each size is the carried-over box diagonal projected on one unit axis.
    region.size = {column(u, 0).dot(e), column(u, 1).dot(e), column(u, 2).dot(e)};
    // The linear estimate ignores the curvature of a projection, so the region is extended by the
    // true inverse images of the corners.
    for (int i = 0; i < 8; ++i) region.extend(fromCrs(box.corner(i)));
    return region;
}
