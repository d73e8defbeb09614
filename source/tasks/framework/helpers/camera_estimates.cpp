/*
 * Turns a camera's adjusted pose into the location, angles, deviations and errors shown beside its
 * reference values. An aligned camera is carried through the chunk transform and the sensor's
 * antenna into the world system, and from there into the camera reference system and its local
 * frame. The location part runs first because the orientation frame is taken at the resulting
 * point. The errors come last and read the estimate slots, so slots that were not computed here
 * count with whatever the caller passed in.
 */
#include "tasks/framework/helpers/camera_estimates.h"

#include "camera/euler_angles.h"
#include "core/exceptions.h"
#include "crs/coordinate_system.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/sensor.h"
#include "tasks/framework/helpers/pose_matrix_ops.h"

using namespace pose_ops;

namespace {

// An estimate counts only if it exists and the part is not fixed; otherwise the reference bias
// applies.
vector3<double> biasInForce(const Antenna::Part& part) {
    return !part.hasEstimate || part.fixed ? part.reference : part.estimate;
}

void setValue(ReferenceVector& slot, const vector3<double>& value) {
    slot.value = value;
    slot.valid = true;
}

// Cross-product matrices of the unit axes.
matrix3x3<double> axisCross(int axis) {
    matrix3x3<double> m;
    if (axis == 0) {
        m(1, 2) = -1;
        m(2, 1) = 1;
    } else if (axis == 1) {
        m(0, 2) = 1;
        m(2, 0) = -1;
    } else {
        m(0, 1) = -1;
        m(1, 0) = 1;
    }
    return m;
}

// Earth-fixed: its coordinates reach a geocentric system through a datum (a local system does not).
bool hasGeocentricBase(const CoordinateSystem& crs) {
    const CrsDefinition& base = crs.baseGeodetic();
    return base.isValid() && base.kind != CrsLocal && !crs.hasLocalDatum();
}

// Takes off at most one turn, which is enough for angles within one turn of each other: 359
// against 1 gives 358, which becomes -2. Exactly 180 and -180 stay as they are.
double wrapDifference(double delta) {
    if (delta > 180) delta -= 360;
    if (delta < -180) delta += 360;
    return delta;
}

}  // namespace

void computeCameraEstimates(CameraEstimates& estimates, const std::shared_ptr<CameraBase>& camera) {
    const std::shared_ptr<Chunk> chunk = camera ? camera->chunk() : nullptr;
    if (!chunk) throw null_chunk();
    const CoordinateSystem worldCrs = chunk->worldCrs();
    const CoordinateSystem cameraCrs = chunk->cameraCrs();
    const CameraBase::Reference reference = camera->reference();

    if (camera->isAligned(false)) {
        const std::shared_ptr<Sensor> sensor = camera->sensor();
        const Transform chunkTransform = chunk->transform();
        const matrix4x4<double> Tk = chunkTransform.matrix();
        const matrix4x4<double> M = Tk * camera->transform();
        const bool complete = chunkTransform.isComplete();
        const bool hasRotation = chunkTransform.hasRotation;
        const matrix3x3<double> rotM = rotationOf(M);

        vector3<double> p;
        matrix4x4<double> A = matrix4x4<double>::identity();
        if (sensor) A = sensor->antenna().matrix(sensor->axesMatrix());
        if (complete) {
            p = translationOf(M);
            // The antenna offset turns with the camera but keeps its own metric length.
            if (sensor) p += rotM * translationOf(A);
        }

        // With a rotation but no complete transform there is no location to report, yet the angles
        // still have a meaning if the reference system is tied to the earth.
        const bool orientation = complete || (hasRotation && hasGeocentricBase(cameraCrs));
        matrix3x3<double> B;
        // Without a sensor the camera's y and z axes are simply reversed; with one, the antenna
        // rotation replaces this.
        B(0, 0) = 1;
        B(1, 1) = -1;
        B(2, 2) = -1;
        if (sensor) B = rotationOf(A);
        const matrix3x3<double> Rb = rotM * B;

        if (complete) {
            // The frame is taken before the bias is added, since the bias is given along its axes.
            // The transposed rotation turns it back into world axes.
            const matrix4x4<double> F = CoordinateSystem::localFrame(p, worldCrs, cameraCrs, true);
            // The bias is measured along the local grid axes.
            if (sensor) p += rotationOf(F).transposed() * biasInForce(sensor->antenna().bias);
            setValue(estimates.estimatedLocation, CoordinateSystem::transform(p, worldCrs, cameraCrs));

            // Chains the chunk transform and the local frame, so the covariance kept in chunk
            // coordinates comes out along the local axes.
            const matrix4x4<double> G = F * Tk;
            const matrix3x3<double> S = evenlyScaled(upper3x3(G));
            const vector3<double> sigma = propagatedDeviations(S, camera->locationCovariance());
            // All-zero deviations leave the slot invalid, so a camera without a covariance shows
            // no value instead of a perfect one.
            if (!allZero(sigma)) setValue(estimates.locationVariance, sigma);
        }

        if (orientation) {
            const unsigned convention = static_cast<unsigned>(chunk->eulerAngles());
            // Only these two conventions measure their angles against the grid axes, so the frame
            // is built again here instead of reusing the one from the location part.
            const bool gridAxes = convention == EulerAnglesOPK || convention == EulerAnglesPOK;
            const matrix3x3<double> L =
                rotationOf(CoordinateSystem::localFrame(p, worldCrs, cameraCrs, gridAxes));
            const vector3<double> angles = mat2euler(L * Rb, convention);

            const matrix3x3<double> Q = L * rotM;
            const matrix3x3<double> QB = Q * B;
            // Column k holds the change of the three angles for a small turn about the camera's
            // own axis k. The cross matrix stands between Q and B because the turn acts before Q
            // and after the axis change B.
            matrix3x3<double> J;
            for (int k = 0; k < 3; ++k) {
                const vector3<double> column = dmat2euler(QB, Q * axisCross(k) * B, convention);
                for (int i = 0; i < 3; ++i) J(i, k) = column[i];
            }
            const vector3<double> sigma = propagatedDeviations(J, camera->rotationCovariance());
            setValue(estimates.estimatedRotation, angles);
            if (!allZero(sigma)) setValue(estimates.rotationVariance, sigma);
        }
    }

    // The reference takes part whether or not it is enabled: a disabled reference is a check value.
    if (reference.hasLocation && estimates.estimatedLocation.valid) {
        const vector3<double> r = CoordinateSystem::transform(reference.location, cameraCrs, worldCrs);
        // Both points are compared in the world system, where a difference is a length even if the
        // reference system counts in degrees. The frame at the estimated point then turns estimate
        // minus reference into local axes, and unitColumns keeps its scale out of the result.
        const vector3<double> e = CoordinateSystem::transform(estimates.estimatedLocation.value, cameraCrs, worldCrs);
        const matrix4x4<double> F = CoordinateSystem::localFrame(e, worldCrs, cameraCrs, true);
        setValue(estimates.locationError, unitColumns(upper3x3(F)) * (e - r));
    }
    if (reference.hasRotation && estimates.estimatedRotation.valid) {
        const vector3<double>& estimated = estimates.estimatedRotation.value;
        setValue(estimates.rotationError, {wrapDifference(estimated.x - reference.rotation.x),
                                           wrapDifference(estimated.y - reference.rotation.y),
                                           wrapDifference(estimated.z - reference.rotation.z)});
    }
}

void computeCameraEstimates(CameraEstimates& estimates, const std::shared_ptr<Camera>& camera) {
    // A null camera becomes a null base, which the other overload answers with null_chunk.
    computeCameraEstimates(estimates, camera ? camera->cameraBase() : std::shared_ptr<CameraBase>());
}
