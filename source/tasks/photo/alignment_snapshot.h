#pragma once

// What an alignment run may change in a chunk, taken before the run so that a failed or cancelled run can put
// the chunk back as it was: camera poses and components, sensor calibrations and rig offsets, the chunk's
// transform, region and metadata.

#include <map>
#include <memory>
#include <optional>

#include "camera/calibration.h"
#include "document/chunk.h"
#include "document/object_key.h"
#include "document/transform.h"
#include "geom/matrix.h"
#include "geom/oriented_bbox.h"
#include "image/metadata/meta_data.h"

class AlignmentSnapshot {
public:
    explicit AlignmentSnapshot(const std::shared_ptr<Chunk>& chunk);
    // Puts every recorded value back; objects added since are left alone.
    void restore() const;

private:
    struct CameraState {
        bool aligned = false;
        matrix4x4<double> transform;
        std::shared_ptr<Component> component;
    };
    struct SensorState {
        std::optional<Calibration> calibration;
        std::optional<Calibration::Covariance> covariance;
        std::optional<vector3<double>> planeLocation;
        matrix3x3<double> planeLocationCovariance;
        std::optional<matrix3x3<double>> planeRotation;
        matrix3x3<double> planeRotationCovariance;
    };

    std::shared_ptr<Chunk> chunk_;
    std::map<Object::key_t, CameraState> cameras_;
    std::map<Object::key_t, SensorState> sensors_;
    Transform transform_;
    oriented_bbox3<double> region_;
    MetaData meta_;
};
