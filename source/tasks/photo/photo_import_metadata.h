#pragma once

// What the metadata of newly added photos gives their cameras beyond the reference: the radiometric
// parameters, rolling shutter motion and laser range finder distance of a photo, the rig plane offsets of the
// program's own renderings (which carry the pose of every plane), and the RPC models of satellite images with
// their reference position.

#include <memory>
#include <string>
#include <vector>

#include "camera/vignetting.h"
#include "image/formats/image_info.h"
#include "image/metadata/meta_data.h"

class Camera;
class CameraBase;
class Chunk;

// A rendering of a laser scan or depth sensor that this program wrote (its software tag and camera type): one
// photo whatever number of pages it holds, and its pose metadata gives rig offsets.
bool isOwnScanImage(const ImageInfo& header);

// The radiometric parameters of one shot: the row gradient of a MicaSense band photo, which depends on its
// exposure time. No bands when the metadata gives none (or only numbers that are not finite).
Vignetting photoCalibrationParams(const MetaData& meta);

// The photo's own radiometric parameters on the per-frame camera, the rolling shutter from the IMU keys (only
// when asked) and "DJI/LRFTargetDistance" as "subject_distance".
void applyPhotoMetadata(const MetaData& meta, bool loadShutter, CameraBase& camera, Camera& frameCamera);

// The offset of every plane after the first from the first, from the poses in the planes' metadata; a first
// plane without pose ends the step, a later one is skipped.
void applyRenderedRigOffsets(const std::vector<std::shared_ptr<CameraBase>>& cameras,
                             const std::vector<ImageInfo>& headers);

// Planes whose header holds a 92-value RPC tag (or, with loadSideFiles, whose image has an RPC side file) get an
// RPC calibration and the model's position as enabled reference; the chunk takes EPSG 4326 where its camera
// system cannot hold the model.
void applyRpcModels(const std::shared_ptr<Chunk>& chunk, const std::vector<std::shared_ptr<CameraBase>>& cameras,
                    const std::vector<ImageInfo>& headers, const std::vector<std::string>& paths,
                    bool loadSideFiles);
