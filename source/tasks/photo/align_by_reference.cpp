// Alignment by reference: cameras placed on their reference positions without any image matching, for the
// GUI command and the scripting method.

#include <cmath>
#include <map>
#include <vector>

#include "camera/euler_angles.h"
#include "core/exceptions.h"
#include "crs/coordinate_system.h"
#include "document/camera_base.h"
#include "document/camera_group.h"
#include "document/chunk.h"
#include "document/sensor.h"
#include "tasks/photo/pose_math.h"
#include "tasks/photo/task_align_cameras.h"

using namespace pose_math;

namespace {

// Degrees per radian: atan2 gives radians, while ypr2mat is given degrees.
constexpr double kDegrees = 180.0 / 3.14159265358979323846;

bool locationEnabled(const CameraBase::Reference& reference) {
    return reference.hasLocation && reference.locationEnabled;
}

bool rotationEnabled(const CameraBase::Reference& reference) {
    return reference.hasRotation && reference.rotationEnabled;
}

}  // namespace

// Works in three steps: give a chunk without a scale a transform, derive headings for cameras
// without a rotation, then place the requested cameras. Reference locations are in crs, poses are
// composed in world, and the result is stored relative to the chunk's transform.
void alignCamerasByReference(const std::shared_ptr<Chunk>& chunk,
                             const std::map<Object::key_t, std::shared_ptr<CameraBase>, KeyLess>& cameras) {
    if (!chunk) throw null_chunk("Null chunk");
    const CoordinateSystem crs = chunk->cameraCrs();
    const CoordinateSystem world = chunk->worldCrs();
    const int convention = chunk->eulerAngles();
    // Both transformFrame calls below must get the same flag, or headings and final rotations
    // would refer to different axes.
    const bool gridAligned = convention == EulerAnglesOPK || convention == EulerAnglesPOK;

    // Taken from the whole chunk and not from the cameras passed in, so the origin and the
    // headings do not depend on the selection.
    const std::vector<std::shared_ptr<CameraBase>> candidates =
        chunk->cameras(camera_filter::Master | camera_filter::Regular | camera_filter::NoLaserScan);

    Transform transform = chunk->transform();
    // A chunk that has a scale keeps its transform; otherwise a new one is built at the mean of
    // the enabled locations.
    if (!transform.hasScale) {
        vector3<double> sum{};
        std::size_t count = 0;
        for (const auto& camera : candidates) {
            const CameraBase::Reference reference = camera->reference();
            if (!locationEnabled(reference)) continue;
            sum = sum + reference.location;
            ++count;
        }
        // Without one enabled location there is nothing to place, and the mean below would divide
        // by zero.
        if (count == 0) return;
        const vector3<double> mean = sum * (1.0 / double(count));
        const vector3<double> origin = CoordinateSystem::transform(mean, crs, world);
        const matrix4x4<double> frame = CoordinateSystem::localFrame(origin, world, crs, false);
        transform = Transform();
        transform.translationValue = origin;
        transform.hasTranslation = true;
        // The transpose of a rotation is its inverse: it turns the world-to-local frame into the
        // local-to-world rotation that the chunk's transform holds.
        transform.rotationValue = rotationPart(frame).transposed();
        transform.hasRotation = true;
        transform.scaleValue = 1.0;
        transform.hasScale = true;
        chunk->setTransform(transform);
    }

    // Headings from the neighbours along each camera group's key order, for cameras without a rotation.
    std::map<std::shared_ptr<CameraGroup>, std::map<Object::key_t, std::shared_ptr<CameraBase>, KeyLess>> groups;
    // Cameras whose group is null share one entry and are treated as neighbours of each other.
    for (const auto& camera : candidates) groups[camera->group()][camera->key()] = camera;
    std::map<Object::key_t, matrix3x3<double>> headings;
    for (const auto& [group, members] : groups) {
        std::vector<std::shared_ptr<CameraBase>> ordered;
        for (const auto& entry : members) ordered.push_back(entry.second);
        for (std::size_t i = 0; i < ordered.size(); ++i) {
            const CameraBase::Reference reference = ordered[i]->reference();
            // A camera that has a rotation needs no heading, but it still serves as a neighbour
            // for others.
            if (!locationEnabled(reference) || rotationEnabled(reference)) continue;
            const vector3<double> here = CoordinateSystem::transform(reference.location, crs, world);
            bool hasPrevious = false, hasNext = false;
            vector3<double> previous{}, next{};
            // Only the direct neighbour counts; one without an enabled location is not skipped to
            // reach the camera beyond it.
            if (i > 0 && locationEnabled(ordered[i - 1]->reference())) {
                previous = CoordinateSystem::transform(ordered[i - 1]->reference().location, crs, world);
                hasPrevious = true;
            }
            if (i + 1 < ordered.size() && locationEnabled(ordered[i + 1]->reference())) {
                next = CoordinateSystem::transform(ordered[i + 1]->reference().location, crs, world);
                hasNext = true;
            }
            vector3<double> d{};
            if (hasPrevious && hasNext) {
                const vector3<double> back = here - previous, ahead = next - here;
                // The shorter step wins, which avoids following a jump to a distant neighbour:
                // with 10 back and 50 ahead, the step back is used. Equal lengths also take the
                // step back.
                d = ahead.norm() < back.norm() ? ahead : back;
            } else if (hasNext) {
                d = next - here;
            } else if (hasPrevious) {
                d = here - previous;
            } else {
                continue;
            }
            const matrix4x4<double> frame = CoordinateSystem::transformFrame(world, crs, reference.location, gridAligned);
            const vector3<double> e1{frame(0, 0), frame(0, 1), frame(0, 2)};
            const vector3<double> e2{frame(1, 0), frame(1, 1), frame(1, 2)};
            // The rows of the frame are local axes in world coordinates, so the dot products are
            // the parts of d along the first and second axis. The angle runs from the second axis
            // towards the first: equal parts give 45 degrees, a step along the first axis alone
            // gives 90. Tilt is unknown and set to zero.
            const double heading = std::atan2(e1.dot(d), e2.dot(d)) * kDegrees;
            headings[ordered[i]->key()] = ypr2mat(heading, 0, 0);
        }
    }

    const double scale = transform.hasScale ? transform.scaleValue : 1.0;
    const matrix4x4<double> toChunk = inverse(chunk->transform().matrix());
    for (const auto& [key, camera] : cameras) {
        if (!camera) continue;
        const std::shared_ptr<Sensor> sensor = camera->sensor();
        if (sensor && sensor->isSlave()) {
            const Sensor::Reference reference = sensor->reference();
            const std::shared_ptr<Sensor> master = sensor->master() ? sensor->master() : sensor;
            // The transposed axes turn the reference offset into the master sensor's own axes, and
            // dividing by the scale gives chunk units: an offset of 2 at scale 4 becomes 0.5.
            const matrix3x3<double> A = master->axesMatrix();
            // A plane location or rotation that is already set is kept; the reference only fills a
            // gap.
            if (!sensor->hasPlaneLocation() && reference.locationInUse())
                sensor->setPlaneLocation(A.transposed() * reference.location * (1.0 / scale), matrix3x3<double>());
            if (!sensor->hasPlaneRotation() && reference.rotationInUse()) {
                const matrix3x3<double> R = opk2mat(reference.rotation[0], reference.rotation[1], reference.rotation[2]);
                sensor->setPlaneRotation(A.transposed() * R * sensor->axesMatrix(), matrix3x3<double>());
            }
        }

        // A slave camera has its master placed instead, even if the master is not among the
        // cameras passed in. A master that is already aligned is left alone.
        const std::shared_ptr<CameraBase> master = camera->master() ? camera->master() : camera;
        const std::shared_ptr<Sensor> masterSensor = master->sensor();
        const CameraBase::Reference reference = master->reference();
        if (!masterSensor || master->isAligned(false) || !locationEnabled(reference)) continue;
        matrix3x3<double> localRotation;
        if (rotationEnabled(reference)) {
            localRotation = euler2mat(reference.rotation, unsigned(convention));
        } else if (const auto found = headings.find(master->key()); found != headings.end()) {
            localRotation = found->second;
        } else {
            // With neither an enabled rotation nor a heading from a neighbour the orientation is
            // unknown, so the camera stays unplaced.
            continue;
        }
        const matrix4x4<double> frame = CoordinateSystem::transformFrame(world, crs, reference.location, gridAligned);
        const matrix3x3<double> rotation = rotationPart(frame).transposed() * localRotation;
        const vector3<double> centre = CoordinateSystem::transform(reference.location, crs, world);
        const matrix4x4<double> antenna = antennaTransform(*masterSensor);
        // Read from the right: camera to antenna, antenna to world at the reference location,
        // world to chunk. The antenna step is needed because the reference describes the antenna
        // and not the camera centre.
        matrix4x4<double> local = multiply(toChunk, multiply(pose(rotation, centre), inverse(antenna)));
        const double w = local(3, 3) != 0 ? local(3, 3) : 1.0;
        // The chunk's scale must not stay in a camera pose. Unit columns and the division by w
        // remove it whether it sits in the upper rows or in the last element; a column of length
        // 0.25 becomes 1.
        for (int j = 0; j < 3; ++j) {
            const double length = std::sqrt(local(0, j) * local(0, j) + local(1, j) * local(1, j) + local(2, j) * local(2, j));
            if (length > 0)
                for (int i = 0; i < 3; ++i) local(i, j) /= length;
        }
        for (int i = 0; i < 3; ++i) local(i, 3) /= w;
        local(3, 0) = local(3, 1) = local(3, 2) = 0;
        local(3, 3) = 1;
        master->setTransform(local);
    }
}
