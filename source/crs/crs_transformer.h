#pragma once

// The precomputed conversion from a chunk's internal coordinates to a product's output coordinates: the
// internal-to-world matrix, the world system, the target projection and an output matrix applied last, with
// the operation chain that does the whole conversion, built once.

#include "crs/coordinate_system.h"
#include "crs/gl_viewpoint.h"
#include "crs/operation_chain.h"
#include "crs/ortho_projection.h"
#include "geom/bbox.h"
#include "geom/oriented_bbox.h"
#include "geom/matrix.h"

class CrsTransformer {
public:
    CrsTransformer();
    explicit CrsTransformer(const matrix4x4<double>& matrix);
    CrsTransformer(const matrix4x4<double>& matrix, const CoordinateSystem& crs, const OrthoProjection& projection,
                   const matrix4x4<double>& outputMatrix, const GeoidContextPtr& context = nullptr);

    // Internal coordinates to world coordinates only.
    void init(const matrix4x4<double>& matrix);
    // The full conversion. On a failure the transformer is left as it was.
    void init(const matrix4x4<double>& matrix, const CoordinateSystem& crs, const OrthoProjection& projection,
              const matrix4x4<double>& outputMatrix, const GeoidContextPtr& context = nullptr);
    // A matrix applied to internal coordinates before everything else.
    void preTransform(const matrix4x4<double>& m);
    // A matrix applied to the output after everything else.
    void applyMatrix(const matrix4x4<double>& m);

    const matrix4x4<double>& matrix() const { return matrix_; }
    const CoordinateSystem& crs() const { return crs_; }
    CoordinateSystem& crs() { return crs_; }
    const OrthoProjection& projection() const { return projection_; }
    OrthoProjection& projection() { return projection_; }
    const matrix4x4<double>& outputMatrix() const { return outputMatrix_; }
    bool hasProjection() const { return hasProjection_; }
    const OperationChain& chain() const { return chain_; }

    vector3<double> toCrs(const vector3<double>& point) const;
    vector3<double> fromCrs(const vector3<double>& point) const;
    matrix4x4<double> jacobian(const vector3<double>& point) const;
    bool isAffine() const;
    bool isIdentity() const;
    // Unit directions of the internal axes in output coordinates at an internal point.
    matrix3x3<double> localFrame(const vector3<double>& point) const;
    GLViewpoint transformViewpoint(const GLViewpoint& viewpoint) const;
    // Output bounds of an internal region or box; the empty box for a region of zero size or an inverted box.
    bbox3<double> regionBounds(const oriented_bbox3<double>& region) const;
    bbox3<double> boxBounds(const bbox3<double>& box) const;
    // The internal region that covers an output box.
    oriented_bbox3<double> regionFromCrsBox(const bbox3<double>& box) const;

private:
    bbox3<double> projectedRegionBounds(const oriented_bbox3<double>& region) const;

    matrix4x4<double> matrix_;
    CoordinateSystem crs_;
    OrthoProjection projection_;
    matrix4x4<double> outputMatrix_;
    bool hasProjection_ = false;
    OperationChain chain_;
};
