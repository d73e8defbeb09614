// Moving the chunk's scale into its internal coordinates: the geometry is multiplied by the scale and the
// chunk transform keeps its rotation and translation, so world positions stay where they were.

#include "document/chunk_scale.h"

#include <cmath>
#include <iostream>

#include "crs/matrix_ops.h"
#include "document/asset.h"
#include "document/asset_base.h"
#include "document/asset_group.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/component.h"
#include "document/frame.h"
#include "geom/dense_solvers.h"

matrix4x4<double> orthonormalizeTransform(const matrix4x4<double>& input) {
    matrix4x4<double> m = input;
    if (m(3, 3) != 0.0 || std::isnan(m(3, 3))) {
        // Copied first because m(3, 3) is itself among the values divided; reading it inside the
        // loop would change the divisor on the way.
        const double w = m(3, 3);
        for (double& value : m.m) value /= w;
    }
    double a[9], w[3], uT[9], vT[9], work[6];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) a[3 * r + c] = m(std::size_t(r), std::size_t(c));
    matrix4x4<double> out = matrix4x4<double>::identity();
    // Leaving out the singular values w removes scale and shear: twice a rotation R gives back R.
    // If the decomposition fails, the rotation part stays the identity and the translation is
    // still kept.
    if (decomposeDense(a, 3, 3, 3, w, uT, 3, vT, 3, work)) {
        // U V^T = sum over k of (column k of U) (row k of V^T).
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                double sum = 0.0;
                for (int k = 0; k < 3; ++k) sum += uT[3 * k + r] * vT[3 * k + c];
                out(std::size_t(r), std::size_t(c)) = sum;
            }
    }
    for (std::size_t r = 0; r < 3; ++r) out(r, 3) = m(r, 3);
    return out;
}

namespace {

// The corner element stays 1, so multiplying from the left scales both the 3x3 block and the
// translation of a transform.
matrix4x4<double> scaleMatrix(double c) {
    matrix4x4<double> s = matrix4x4<double>::identity();
    s(0, 0) = s(1, 1) = s(2, 2) = c;
    return s;
}

oriented_bbox3<double> scaled(oriented_bbox3<double> box, double c) {
    box.center = box.center * c;
    // A negative factor mirrors the centre but must not give a negative extent: with c = -2 a
    // centre of 1 becomes -2 and a size of 3 becomes 6.
    box.size = box.size * std::fabs(c);
    return box;
}

}  // namespace

// With scale 2, an internal coordinate of 3 becomes 6 while the chunk's scale becomes 1, so the
// product, and with it the world position, is unchanged. Georeferenced objects are skipped because
// their placement does not pass through the chunk's scale.
void Chunk::normalizeScale() {
    Transform t = transform();
    const double c = t.scale();
    // A scale of 0 (or one that is not a number) would collapse or poison the geometry: nothing to move.
    if (c == 1.0 || !(c != 0.0) || !std::isfinite(c)) return;
    std::cout << "Normalizing chunk scale" << std::endl;
    const matrix4x4<double> s = scaleMatrix(c);
    for (const auto& group : allAssetGroups()) {
        if (!group->isFixed() || !group->hasTransform() || group->referenceCrs().isValid()) continue;
        const matrix4x4<double> p = crsmath::mul(s, group->transform());
        // Root mean square length of the three columns, without the translation. A rotation scaled
        // by 2 has squares that sum to 12, so the length is the root of 12 / 3, which is 2.
        double sum = 0.0;
        for (std::size_t r = 0; r < 3; ++r)
            for (std::size_t k = 0; k < 3; ++k) sum += p(r, k) * p(r, k);
        const double length = std::sqrt(sum / 3.0);
        if (!(length > 0.0) || !std::isfinite(length)) continue;
        group->setTransform(orthonormalizeTransform(crsmath::mul(scaleMatrix(1.0 / length), p)));
    }
    for (const auto& base : assetBases(object_type::PointCloud, 0)) {
        const auto group = base->group();
        // Clouds in a fixed group are placed by the group's transform, which was handled above;
        // moving them here as well would count the scale twice.
        if (group && group->isFixed()) continue;
        if (!base->hasTransform() || base->crs().isValid()) continue;
        matrix4x4<double> m = crsmath::mul(s, base->transform());
        // A laser scan keeps its own size: the factor is removed from the rotation block, while
        // the translation stays multiplied. Other clouds carry the factor in their matrix.
        if (AssetBase::isLaserScanMeta(*base)) m = orthonormalizeTransform(m);
        base->setTransform(m);
    }
    for (const auto& camera : cameras(0)) {
        // The camera of a scan is left out because the scan has already been moved.
        if (camera->hasPointCloud()) continue;
        if (camera->isAligned(false)) camera->transformBy(s);
    }
    // Point cloud assets are excluded since their transforms were updated through the asset bases
    // above.
    for (const auto& frame : frames())
        for (const auto& asset : frame->allAssets())
            if (asset->kind() != object_type::PointCloud) asset->applyTransform(s);
    {
        // The lock ends before the components are touched, because the active one calls back into
        // the chunk from setRegion.
        std::lock_guard<std::mutex> lock(mutex());
        region_ = scaled(region_, c);
    }
    for (const auto& component : components(0)) component->setRegion(scaled(component->region(), c));
    setModified(true, chunk_flags::Region);
    // The scale is cleared on the copy taken at the start and written back last, once the geometry
    // has absorbed it.
    t.setScale(1.0);
    setTransform(t);
}
