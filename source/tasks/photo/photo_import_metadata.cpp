/*
 * Transfers what photo headers and metadata say about optics and position to cameras, sensors and
 * the chunk. Per-photo values go straight onto a camera, while rig offsets and RPC models are
 * worked out plane by plane from lists that run in parallel. Rig offsets depend on the first
 * plane, whose pose is the origin for the later ones. RPC models can also change the chunk's
 * coordinate system, which the following planes then read.
 */
#include "tasks/photo/photo_import_metadata.h"

#include <cmath>
#include <iostream>

#include "camera/calibration.h"
#include "camera/euler_angles.h"
#include "camera/rolling_shutter.h"
#include "camera/rpc_model.h"
#include "crs/coordinate_system.h"
#include "crs/crs_definition.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/sensor.h"
#include "image/formats/image_tags.h"
#include "image/metadata/photo_bands.h"
#include "tasks/photo/photo_reference.h"
#include "tasks/photo/pose_math.h"

using namespace pose_math;

namespace {

MetaData metaOf(const ImageInfo& header) {
    MetaData meta;
    meta.setImageInfo(header, false);
    return meta;
}

}  // namespace

// All or nothing: one coefficient that is not finite discards the bands already gathered too, so a
// photo never gets a partial set.
Vignetting photoCalibrationParams(const MetaData& meta) {
    Vignetting params;
    for (const VignettingPolynomial& polynomial : micaSenseRowGradient(meta)) {
        for (double c : polynomial)
            if (!std::isfinite(c)) return Vignetting();
        Vignetting::ChannelTransform band;
        band.setExponentCoefficients(polynomial);
        params.bands.push_back(band);
    }
    return params;
}

void applyPhotoMetadata(const MetaData& meta, bool loadShutter, CameraBase& camera, Camera& frameCamera) {
    const Vignetting params = photoCalibrationParams(meta);
    if (params.hasBands()) frameCamera.setPhotoCalibrationParams(params);
    if (loadShutter) {
        const RollingShutterMotion motion = rollingShutterFromImu(meta);
        const RollingShutter shutter(motion.rotation, motion.translation);
        // A motion of zero in both parts is not stored, and the camera keeps the rolling shutter
        // it had.
        if (shutter.rotationVector != vector3<double>() || shutter.translation != vector3<double>())
            camera.setRollingShutter(shutter);
    }
    const std::string distance = meta.value("DJI/LRFTargetDistance");
    if (!distance.empty()) {
        const double value = parseRational(distance);
        // Zero and non-finite distances are dropped, so an existing "subject_distance" is not
        // overwritten by them.
        if (value != 0 && std::isfinite(value)) frameCamera.setMetaValue("subject_distance", toStringDouble(value));
    }
}

void applyRenderedRigOffsets(const std::vector<std::shared_ptr<CameraBase>>& cameras,
                             const std::vector<ImageInfo>& headers) {
    matrix4x4<double> first = matrix4x4<double>::identity();
    for (std::size_t j = 0; j < cameras.size() && j < headers.size(); ++j) {
        const std::shared_ptr<Sensor> sensor = cameras[j]->sensor();
        if (!sensor) continue;
        // Orientation is asked for because the offset needs a full pose; accuracies play no part
        // in it.
        const CameraBase::Reference reference = referenceFromMeta(metaOf(headers[j]), true, false);
        if (!reference.hasLocation && !reference.hasRotation) {
            if (j == 0) return;
            continue;
        }
        const matrix3x3<double> R = ypr2mat(reference.rotation[0], reference.rotation[1], reference.rotation[2]);
        // The metadata pose is taken as sensor pose times antenna offset, so multiplying by the
        // inverse offset on the right leaves the pose of the sensor itself.
        const matrix4x4<double> P = multiply(pose(R, reference.location), inverse(antennaTransform(*sensor)));
        if (j == 0) {
            first = P;
            continue;
        }
        // Expresses this plane in the first plane's frame. With unrotated planes at (10, 0, 0) and
        // (10, 0, 2), the location becomes (0, 0, 2).
        const matrix4x4<double> Q = multiply(inverse(first), P);
        const double w = Q(3, 3) == 0 ? 1.0 : Q(3, 3);
        const vector3<double> location(Q(0, 3) / w, Q(1, 3) / w, Q(2, 3) / w);
        matrix3x3<double> rotation = rotationPart(Q);
        // Each column is scaled to unit length, which removes any scale left in the product: (0,
        // 0, 2) becomes (0, 0, 1). A zero column stays zero instead of being divided by zero.
        for (int c = 0; c < 3; ++c) {
            const double length = std::sqrt(rotation(0, c) * rotation(0, c) + rotation(1, c) * rotation(1, c) +
                                            rotation(2, c) * rotation(2, c));
            for (int r = 0; r < 3; ++r) rotation(r, c) = length == 0 ? 0.0 : rotation(r, c) / length;
        }
        sensor->setPlaneLocation(location, matrix3x3<double>());
        sensor->setPlaneRotation(rotation, matrix3x3<double>());
        sensor->setFixedLocation(true);
        sensor->setFixedRotation(true);
    }
}

void applyRpcModels(const std::shared_ptr<Chunk>& chunk, const std::vector<std::shared_ptr<CameraBase>>& cameras,
                    const std::vector<ImageInfo>& headers, const std::vector<std::string>& paths,
                    bool loadSideFiles) {
    for (std::size_t j = 0; j < cameras.size() && j < headers.size() && j < paths.size(); ++j) {
        const std::shared_ptr<CameraBase>& camera = cameras[j];
        const std::shared_ptr<Sensor> sensor = camera->sensor();
        if (!sensor) continue;
        RPCModel model;
        const auto tag = headers[j].tags.find(ImageTag::RpcCoefficient);
        if (tag != headers[j].tags.end()) {
            const std::vector<double> values = tag->second.toDoubleArray();
            // An array of another length is ignored; the model then stays invalid and the side
            // file, if allowed, gets its turn. A valid tag wins over the side file.
            if (values.size() == 92) model.setFromArray(values);
        }
        if (loadSideFiles && !model.isValid()) model.loadForImage(paths[j]);
        if (!model.isValid()) continue;

        const double width = double(camera->sensorWidth()), height = double(camera->sensorHeight());
        Calibration calibration(8, camera->sensorWidth(), camera->sensorHeight());
        // Failure here is reported but does not stop the plane from receiving its model.
        if (!model.normalizeToImage(0, 0, width, height))
            std::cerr << "Warning: failed to normalize RPC model: " << paths[j] << std::endl;
        // Read anew for each plane, because an earlier plane may have changed the chunk's system
        // at the end of this loop.
        const CoordinateSystem cameraCrs = chunk->cameraCrs();
        // A model is expressed in geographic coordinates; a chunk whose camera system is not a plain
        // geographic one takes EPSG 4326 for it.
        const bool replace = !cameraCrs.isGeographic() || cameraCrs.kind == CrsCompound;
        // Moves the image offset's origin from the corner to the image centre: at width 4000 an x
        // offset of 2010 becomes 10. This has to follow the normalization, which is given the
        // image as 0 to width and 0 to height.
        model.setImageOffset(vector2<double>(model.imageOffset.x - width / 2, model.imageOffset.y - height / 2));
        // Models are given on WGS 84; the reference system's own ellipsoid needs a refitted one, whose object
        // offset is also the camera's reference position in that system.
        const CoordinateSystem modelCrs = replace ? CoordinateSystem(4326) : cameraCrs;
        const Ellipsoid& ellipsoid = modelCrs.baseDatum().ellipsoid;
        model = model.adaptToEllipsoid(ellipsoid.semiMajorAxis, ellipsoid.flattening());
        CameraBase::Reference reference;
        // Must come after the ellipsoid change, since the refitted model's object offset is the
        // one that belongs to modelCrs.
        reference.location = model.objectOffset;
        reference.hasLocation = true;
        reference.locationEnabled = true;
        reference.rotation = vector3<double>();
        reference.hasRotation = true;
        reference.rotationEnabled = true;
        calibration.rpcForWrite() = model;
        sensor->setType(8);
        sensor->setFixedParams(63);
        camera->setCalibration(calibration);
        camera->setReference(reference);
        if (replace) {
            const CoordinateSystem wgs84(4326);
            // A chunk with a valid, non-local system keeps it and changes just the camera system;
            // otherwise EPSG 4326 becomes the chunk's own system.
            if (chunk->crs().isValid() && chunk->crs().kind != CrsLocal)
                chunk->setCameraCrs(wgs84);
            else
                chunk->setCrs(wgs84, CoordinateSystem());
        }
    }
}
