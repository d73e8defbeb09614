/*
 * Derives display numbers for a marker from its chunk-space position, its measurements and its
 * reference location. Positions arrive as homogeneous four-vectors, are divided by their last
 * component and, where world coordinates are needed, taken through the chunk transform to meet
 * converted reference locations. The estimate and projection-error functions fill different fields
 * of one MarkerEstimates, whose two flags must be set beforehand because they choose which
 * position is requested. The remaining functions return their answer directly.
 */
#include "tasks/framework/helpers/marker_estimates.h"

#include <cmath>

#include "camera/euler_angles.h"
#include "core/exceptions.h"
#include "core/text_utils.h"
#include "crs/coordinate_system.h"
#include "document/asset_base.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/marker.h"
#include "document/marker_base.h"
#include "document/sensor.h"
#include "tasks/framework/helpers/pose_matrix_ops.h"

using namespace pose_ops;

namespace {

void setValue(ReferenceVector& slot, const vector3<double>& value) {
    slot.value = value;
    slot.valid = true;
}

vector3<double> dehomogenised(const std::array<double, 4>& p) {
    vector3<double> v(p[0], p[1], p[2]);
    if (p[3] != 0) v = v / p[3];
    return v;
}

MarkerBase::Reference markerReference(const Marker& marker) {
    const auto base = marker.markerBase();
    return base ? base->reference() : MarkerBase::Reference();
}

}  // namespace

// The two input flags go back to false as well, so set them after this call.
void initMarkerEstimates(MarkerEstimates& estimates) {
    estimates = MarkerEstimates();
}

// Sets each result only when it can be derived and never clears one. A reused struct would keep
// old valid results, for instance after the early return for a marker without a position, so call
// initMarkerEstimates first.
void markerEstimates(MarkerEstimates& estimates, const std::shared_ptr<Marker>& marker) {
    const std::shared_ptr<Chunk> chunk = marker ? marker->chunk() : nullptr;
    if (!chunk) throw null_chunk();
    const CoordinateSystem worldCrs = chunk->worldCrs();
    const CoordinateSystem markerCrs = chunk->markerCrs();
    const bool hasTransform = chunk->hasTransform();
    const matrix4x4<double> M = chunk->transform().matrix();
    if (!marker->hasPosition(estimates.pinnedOnly)) return;

    const vector3<double> p = dehomogenised(marker->position(estimates.pinnedOnly, estimates.projectionsOnly));
    matrix3x3<double> A = upper3x3(M);
    if (hasTransform) {
        const vector3<double> w = applyProjective(M, p);
        setValue(estimates.estimated, CoordinateSystem::transform(w, worldCrs, markerCrs));
        const matrix4x4<double> L = CoordinateSystem::localFrame(w, worldCrs, markerCrs, true);
        // Disabled references are check points: their error is shown all the same.
        const MarkerBase::Reference reference = markerReference(*marker);
        if (reference.hasLocation) {
            const vector3<double> r = CoordinateSystem::transform(reference.location, markerCrs, worldCrs);
            // Subtracting in world coordinates and then rotating into the local frame gives
            // offsets along local axes, even when the reference system itself is in degrees. Unit
            // columns take out any scale of L.
            setValue(estimates.error, unitColumns(upper3x3(L)) * (w - r));
        }
        // The deviation needs the chunk transform and the local frame combined; without a
        // transform A stays the plain block of M.
        A = upper3x3(L * M);
    }

    matrix3x3<double> covariance;
    const std::array<double, 9> stored = marker->positionCovariance();
    for (int i = 0; i < 9; ++i) covariance[i] = stored[i];
    // With a scale of 2, a variance of 0.01 along each axis gives a deviation of 2 * sqrt(0.01) =
    // 0.2.
    const vector3<double> sigma = propagatedDeviations(evenlyScaled(A), covariance);
    if (!allZero(sigma)) setValue(estimates.deviation, sigma);
}

// Invalid entries, unaligned cameras or clouds and points the camera model cannot handle are
// skipped without being counted. Only the projection fields are written, so this can run before or
// after markerEstimates.
void markerProjectionError(MarkerEstimates& estimates, const std::shared_ptr<Marker>& marker) {
    const std::shared_ptr<Frame> frame = marker ? marker->frame() : nullptr;
    if (!frame) throw null_frame();
    estimates.projectionCount = 0;
    estimates.projectionError = 0;
    estimates.projectionErrorValid = false;
    if (!marker->hasPosition(estimates.pinnedOnly) && !marker->hasSingleObservation()) return;

    const vector3<double> p = dehomogenised(marker->position(estimates.pinnedOnly, estimates.projectionsOnly));
    const std::shared_ptr<Chunk> chunk = frame->chunk();
    double sum = 0;
    int count = 0;
    for (const auto& [key, projection] : marker->projections()) {
        if (!projection.valid) continue;
        double squared = 0;
        if (key.type == object_type::Camera) {
            const std::shared_ptr<Camera> camera = frame->camera(key.key);
            const std::shared_ptr<CameraBase> base = camera ? camera->cameraBase() : nullptr;
            if (!base || !base->isAligned(false)) continue;
            vector2<double> residual;
            if (!camera->cameraModel().error(p, vector2<double>(projection.x, projection.y), residual)) continue;
            if (projection.dx == 0 && projection.dy == 0 && projection.dz == 0) {
                squared = residual.x * residual.x + residual.y * residual.y;
            } else {
                // A line measurement: only the offset across the line counts.
                const double n = std::sqrt(double(projection.dx) * projection.dx + double(projection.dy) * projection.dy);
                // Direction (3, 4) and residual (5, 0) give n = 5 and across = 0.2 * (4 * 5 - 3 *
                // 0) = 4. A direction without length in the image gives k = 0, which adds nothing
                // to the sum but is still counted.
                const double k = n < 1e-20 ? 0.0 : 1.0 / n;
                const double across = k * (projection.dy * residual.x - projection.dx * residual.y);
                squared = across * across;
            }
        } else if (key.type == object_type::PointCloud) {
            const std::shared_ptr<AssetBase> cloud = chunk ? chunk->pointCloudBase(key.key) : nullptr;
            if (!cloud || !cloud->isAligned(false)) continue;
            // The point is taken into the cloud's own coordinates and its offset divided by the
            // measurement's size: 0.06 at size 0.02 counts as 3.
            const matrix4x4<double> inverse = inverseOrZero(cloud->toChunk());
            double q[4];
            for (int i = 0; i < 4; ++i)
                q[i] = inverse(i, 0) * p.x + inverse(i, 1) * p.y + inverse(i, 2) * p.z + inverse(i, 3);
            const double size = projection.size;
            const double rx = (q[0] / q[3] - projection.x) / size;
            const double ry = (q[1] / q[3] - projection.y) / size;
            const double rz = (q[2] / q[3] - projection.z) / size;
            squared = rx * rx + ry * ry + rz * rz;
        }
        sum += squared;
        ++count;
    }
    estimates.projectionCount = count;
    estimates.projectionError = count ? std::sqrt(sum / count) : 0.0;
    // Also set when nothing was counted; the error is then 0, and only projectionCount tells this
    // from a perfect fit.
    estimates.projectionErrorValid = true;
}

bool markerWorldPoint(const std::shared_ptr<ChunkObject>& object, const std::shared_ptr<Marker>& marker,
                      bool projectionsOnly, vector3<double>& out) {
    if (!object || !marker) return false;
    std::shared_ptr<Chunk> chunk = std::dynamic_pointer_cast<Chunk>(object);
    if (!chunk) chunk = object->chunk();
    if (!chunk) return false;
    const std::array<double, 4> p = marker->position(false, projectionsOnly);
    if (p[3] != 0) {
        out = applyProjective(chunk->transform().matrix(), dehomogenised(p));
        return true;
    }
    const MarkerBase::Reference reference = markerReference(*marker);
    // The reference stands in only while the chunk has no transform, and unlike in markerEstimates
    // it must be enabled.
    if (!chunk->hasTransform() && reference.hasLocation && reference.enabled) {
        out = CoordinateSystem::transform(reference.location, chunk->markerCrs(), chunk->worldCrs());
        return true;
    }
    return false;
}

bool projectMarkerReference(const std::shared_ptr<Marker>& marker, const std::shared_ptr<Camera>& camera,
                            vector2<double>& out) {
    if (!marker || !camera) return false;
    const std::shared_ptr<CameraBase> base = camera->cameraBase();
    if (!base) return false;
    const CameraBase::Reference reference = base->reference();
    const MarkerBase::Reference target = markerReference(*marker);
    if (!reference.hasLocation || !reference.hasRotation || !target.hasLocation) return false;
    const std::shared_ptr<Sensor> sensor = base->sensor();
    const std::shared_ptr<Chunk> chunk = base->chunk();
    if (!sensor || !chunk) return false;

    const CoordinateSystem worldCrs = chunk->worldCrs();
    const CoordinateSystem cameraCrs = chunk->cameraCrs();
    const unsigned convention = static_cast<unsigned>(chunk->eulerAngles());
    const matrix3x3<double> R = euler2mat(reference.rotation, convention);
    const bool gridAxes = convention == EulerAnglesOPK || convention == EulerAnglesPOK;
    const matrix4x4<double> F =
        CoordinateSystem::transformFrame(worldCrs, cameraCrs, reference.location, gridAxes);
    // The transpose undoes the rotation of F, turning R from the axes at the camera's reference
    // location to world axes, the system t and q are also in.
    const matrix3x3<double> Q = unitColumns(upper3x3(F)).transposed() * R;
    const vector3<double> t = CoordinateSystem::transform(reference.location, cameraCrs, worldCrs);

    matrix4x4<double> P = matrix4x4<double>::identity();
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) P(i, j) = Q(i, j);
        P(i, 3) = t[i];
    }
    const matrix4x4<double> H = sensor->antenna().matrix(sensor->axesMatrix());
    CameraTransform model = camera->cameraModel();
    // P is the pose given by the reference; multiplying by the inverse of the antenna offset H
    // moves it to the camera itself.
    model.setTransform(P * inverseOrZero(H));

    const vector3<double> q = CoordinateSystem::transform(target.location, chunk->markerCrs(), worldCrs);
    vector2<double> pixel;
    if (!model.project(q, pixel)) return false;
    // The negated test makes NaN coordinates fail too. The upper bounds are exclusive: at width
    // 4000, 3999.5 passes and 4000 does not.
    if (!(pixel.x >= 0 && pixel.y >= 0 && pixel.x < double(model.width()) && pixel.y < double(model.height())))
        return false;
    out = pixel;
    return true;
}

// Missing objects or bases sort as an empty label.
bool frameObjectLabelLess(const std::shared_ptr<FrameObject>& a, const std::shared_ptr<FrameObject>& b) {
    const auto baseA = a ? a->base() : nullptr;
    const auto baseB = b ? b->base() : nullptr;
    const std::string labelA = baseA ? baseA->label() : std::string();
    const std::string labelB = baseB ? baseB->label() : std::string();
    return naturalCompare(labelA.c_str(), labelB.c_str()) < 0;
}
