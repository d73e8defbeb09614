#pragma once

// Side files of BLK3D devices next to their photos: the camera parameter file of a photo folder
// ("cam_par_00.xml", calibration and rig offset of the camera) and the sensor measurements of the captures
// ("additional_sensors/sensor_measurements.xml" beside the photo folder: GPS position and attitude), which go
// into the photo's metadata under the keys the reference loading reads.

#include <memory>
#include <string>
#include <vector>

#include "camera/calibration.h"
#include "geom/matrix.h"
#include "geom/vector.h"
#include "image/metadata/meta_data.h"

class CameraBase;
class Chunk;

// True for an "opencv_storage" file with image size, camera constants and pixel size; the calibration is set
// only then, the position and rotation whenever the root matches. Parse errors are thrown.
bool readCameraParameterFile(const std::string& path, Calibration& calibration, vector3<double>& position,
                             matrix3x3<double>& rotation);
// True for an "AdditionalSensorData" file, with or without a frame of the capture number.
bool readSensorMeasurements(const std::string& path, int capture, MetaData::Data& meta);
// The capture number of a photo file: the digits after the last "_" of its stem (0 without digits).
int blk3dCaptureNumber(const std::string& path);
// Never throws: a missing or broken side file only skips its step for that camera.
void applyBlk3dSideFiles(const std::shared_ptr<Chunk>& chunk, const std::vector<std::shared_ptr<CameraBase>>& cameras);
