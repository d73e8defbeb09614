/*
 * The constructor copies the state by value, with cameras and sensors filed under their keys, and
 * restore() looks each one up again by key and writes the copy back. Absence is recorded too, as a
 * false flag or an empty optional, so that a value the run added can be removed again. The
 * snapshot holds the chunk by shared pointer and restore() leaves the copies unchanged, so it can
 * be called more than once.
 */
#include "tasks/photo/alignment_snapshot.h"

#include "document/camera_base.h"
#include "document/sensor.h"

AlignmentSnapshot::AlignmentSnapshot(const std::shared_ptr<Chunk>& chunk)
    : chunk_(chunk), transform_(chunk->transform()), region_(chunk->region()), meta_(chunk->meta()) {
    for (const std::shared_ptr<CameraBase>& camera : chunk->cameras()) {
        CameraState state;
        state.aligned = camera->hasTransform();
        if (state.aligned) state.transform = camera->transform();
        state.component = camera->component();
        cameras_.emplace(camera->key(), state);
    }
    for (const std::shared_ptr<Sensor>& sensor : chunk->sensorList()) {
        SensorState state;
        if (sensor->hasCalibration()) state.calibration = sensor->storedCalibration();
        if (sensor->hasCovariance()) state.covariance = sensor->covariance();
        if (sensor->hasPlaneLocation()) {
            state.planeLocation = sensor->planeLocation();
            state.planeLocationCovariance = sensor->planeLocationCovariance();
        }
        if (sensor->hasPlaneRotation()) {
            state.planeRotation = sensor->planeRotation();
            state.planeRotationCovariance = sensor->planeRotationCovariance();
        }
        sensors_.emplace(sensor->key(), state);
    }
}

void AlignmentSnapshot::restore() const {
    for (const auto& [key, state] : cameras_) {
        const std::shared_ptr<CameraBase> camera = chunk_->camera(key);
        // A camera removed since the snapshot has no counterpart to write to and is passed over.
        if (!camera) continue;
        // A recorded pose is written back unconditionally; a camera that had none loses the one it
        // has gained, and one that still has none is left untouched.
        if (state.aligned)
            camera->setTransform(state.transform);
        else if (camera->hasTransform())
            camera->resetTransform();
        if (camera->component() != state.component) camera->setComponent(state.component);
    }
    for (const auto& [key, state] : sensors_) {
        const std::shared_ptr<Sensor> sensor = chunk_->sensor(key);
        if (!sensor) continue;
        if (state.calibration)
            sensor->setCalibration(*state.calibration);
        else if (sensor->hasCalibration())
            sensor->resetCalibration();
        if (state.covariance)
            sensor->setCovariance(*state.covariance);
        else if (sensor->hasCovariance())
            sensor->resetCovariance();
        // The covariance has no flag of its own: it was read together with the location and goes
        // back in the same call.
        if (state.planeLocation)
            sensor->setPlaneLocation(*state.planeLocation, state.planeLocationCovariance);
        else if (sensor->hasPlaneLocation())
            sensor->resetPlaneLocation();
        if (state.planeRotation)
            sensor->setPlaneRotation(*state.planeRotation, state.planeRotationCovariance);
        else if (sensor->hasPlaneRotation())
            sensor->resetPlaneRotation();
    }
    chunk_->setTransform(transform_);
    chunk_->setRegion(region_);
    chunk_->setMeta(meta_);
}
