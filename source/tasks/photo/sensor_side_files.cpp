/*
 * Reads two kinds of XML side files and carries their values into sensors and photo metadata.
 * applyBlk3dSideFiles drives the work: it picks cameras by the photo's model, calibrates the
 * sensor from the parameter file in the photo's folder, and then, for master cameras, merges the
 * measurements of the capture into the photo's metadata. The two readers return false for a file
 * of another kind and let parse errors through as exceptions. The driver catches these separately
 * for each step, so a failed calibration does not stop the measurements.
 */
#include "tasks/photo/sensor_side_files.h"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <tuple>

#include "core/doc_node.h"
#include "core/path_names.h"
#include "core/variant.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/photo.h"
#include "document/sensor.h"

namespace {

constexpr double kPi = 3.141592653589793;

// A missing element counts as 0, and text that does not convert gives NaN, so the two cases stay
// distinguishable for the caller.
double number(const DocNode* node) {
    if (!node) return 0;
    Variant value(node->text());
    if (!value.convertInPlace(Variant::Double)) return std::nan("");
    return value.value<double>();
}

// Reading stops at the first token that is not a number, so the result can be shorter than
// expected and callers check its size before indexing.
std::vector<double> numbers(const DocNode* node) {
    std::vector<double> values;
    if (!node) return values;
    std::istringstream text(node->text());
    // The files use a decimal point, so the stream must not follow the program's global locale.
    text.imbue(std::locale::classic());
    double v = 0;
    while (text >> v) values.push_back(v);
    return values;
}

}  // namespace

bool readCameraParameterFile(const std::string& path, Calibration& calibration, vector3<double>& position,
                             matrix3x3<double>& rotation) {
    const std::unique_ptr<DocNode> root = parseXmlFile(path);
    if (!root || root->name() != "opencv_storage") return false;
    // Both outputs get defaults before any check, so a file without these elements, or one
    // rejected further down, leaves a zero position and an identity rotation.
    position = vector3<double>{};
    rotation = matrix3x3<double>::identity();
    // A repeated element overrides the earlier one: the last of each name counts.
    auto last = [&](const char* name) -> const DocNode* {
        const std::vector<DocNode*> found = root->findChildren(name);
        return found.empty() ? nullptr : found.back();
    };
    const double W = number(last("ImageWidth")), H = number(last("ImageHeight"));
    const double cX = number(last("CameraConstantX")), cY = number(last("CameraConstantY"));
    const double ppX = number(last("PrincipalPointX")), ppY = number(last("PrincipalPointY"));
    const double s = number(last("PixelSize"));
    const std::vector<double> p = numbers(last("CameraPosition"));
    // Fewer than three numbers keep the zero position, and extra ones are ignored; the rotation
    // below needs nine in the same way.
    if (p.size() >= 3) position = vector3<double>{p[0], p[1], p[2]};
    const std::vector<double> r = numbers(last("CameraRotationMatrix"));
    if (r.size() >= 9)
        for (int i = 0; i < 9; ++i) rotation.m[i] = r[std::size_t(i)];
    // Missing elements arrive here as 0. The pixel size must not be zero because the steps below
    // divide by it.
    if (W == 0 || H == 0 || cX == 0 || cY == 0 || s == 0) return false;
    // Written as a negated range so that NaN fails as well; the bounds also keep the conversion to
    // integer sizes valid.
    if (!(W > 0 && W < 1e9 && H > 0 && H < 1e9)) return false;

    // The pixel model (focal lengths in pixels, principal point from the top-left corner) in this system's
    // frame calibration: f along y, b1 the difference of x, principal point from the image centre.
    const double fx = cX / s, fy = cY / s;
    // With W = 4000, ppX = 0.02 and s = 0.002 the offset is 10 pixels, so cx is 2010.5 here and
    // 10.5 once half the width is taken off again.
    const double cx = 0.5 * W + ppX / s + 0.5, cy = 0.5 * H + ppY / s + 0.5;
    Calibration result(int(SensorType::Frame), std::uint64_t(W), std::uint64_t(H));
    result.f = fy;
    // For cX = 8.02, cY = 8 and s = 0.002, fx is 4010 and fy is 4000, which gives f = 4000 and b1
    // = 10.
    result.b1 = fx - fy;
    result.cx = cx - 0.5 * W;
    result.cy = cy - 0.5 * H;
    result.k1 = number(last("RadDistortion1"));
    result.k2 = number(last("RadDistortion2"));
    result.k3 = number(last("RadDistortion3"));
    result.p1 = number(last("TanDistortion1"));
    result.p2 = number(last("TanDistortion2"));
    calibration = result;
    return true;
}

bool readSensorMeasurements(const std::string& path, int capture, MetaData::Data& meta) {
    const std::unique_ptr<DocNode> root = parseXmlFile(path);
    if (!root || root->name() != "AdditionalSensorData") return false;
    for (const DocNode* frame : root->findChildren("Frame")) {
        Variant id(frame->attribute("id"));
        // A frame whose id is not an integer is passed over like one of another capture. The loop
        // goes on after a match, so with repeated ids the later frame's values win.
        if (!id.convertInPlace(Variant::Int32) || id.value<std::int32_t>() != capture) continue;
        const DocNode* additional = frame->findChild("additional");
        if (!additional) continue;
        if (const DocNode* gps = additional->findChild("gps")) {
            const std::pair<const char*, const char*> keys[] = {{"longitude", "Exif/GPSLongitude"},
                                                                {"latitude", "Exif/GPSLatitude"},
                                                                {"altitude", "Exif/GPSAltitude"},
                                                                {"accuracy", "Leica/GPSAccuracy"}};
            // Only elements that are present overwrite a key; the photo's own value survives for
            // the others.
            for (const auto& [name, key] : keys)
                if (const DocNode* value = gps->findChild(name)) meta[key] = toStringDouble(number(value));
        }
        if (const DocNode* orientation = additional->findChild("orientation")) {
            // The factors turn radians into degrees, and the pitch also changes sign: a pitch of
            // 0.5 is stored as about -28.65.
            const std::tuple<const char*, const char*, double> keys[] = {{"azimuth", "Leica/Azimuth", 180.0 / kPi},
                                                                         {"pitch", "Leica/Pitch", -180.0 / kPi},
                                                                         {"roll", "Leica/Roll", 180.0 / kPi}};
            for (const auto& [name, key, factor] : keys)
                if (const DocNode* value = orientation->findChild(name))
                    meta[key] = toStringDouble(number(value) * factor);
        }
    }
    return true;
}

int blk3dCaptureNumber(const std::string& path) {
    const std::string stem = filesystem::stem(path);
    const std::size_t cut = stem.rfind('_');
    const std::string tail = cut == std::string::npos ? stem : stem.substr(cut + 1);
    // Base 10 is given so that leading zeros are not taken as octal: "IMG_0012.jpg" gives the tail
    // "0012" and the number 12. A stem without "_" is parsed whole.
    return int(std::strtol(tail.c_str(), nullptr, 10));
}

void applyBlk3dSideFiles(const std::shared_ptr<Chunk>& chunk, const std::vector<std::shared_ptr<CameraBase>>& cameras) {
    if (!chunk || chunk->frameCount() == 0) return;
    const std::shared_ptr<Frame> frame = chunk->frame();
    if (!frame) return;
    KeySet keys;
    for (const auto& camera : cameras) keys.insert(camera->key());
    for (const std::shared_ptr<Camera>& camera : frame->camerasByKeys(keys)) {
        const std::shared_ptr<Photo> photo = camera->photo();
        const std::shared_ptr<CameraBase> base = camera->cameraBase();
        if (!photo || !base || photo->meta().value("Exif/Model") != "BLK3D") continue;
        const std::shared_ptr<Sensor> sensor = base->sensor();
        if (!sensor) continue;
        const std::string folder = filesystem::parentPath(photo->path());
        try {
            Calibration calibration;
            vector3<double> position{};
            matrix3x3<double> rotation = matrix3x3<double>::identity();
            // The test comes first, so a sensor that already has a user calibration is left alone
            // and the file is not read. Cameras that share a sensor therefore calibrate it once,
            // from the first of them that succeeds.
            if (!sensor->hasUserCalibration() &&
                readCameraParameterFile(folder + "/cam_par_00.xml", calibration, position, rotation)) {
                sensor->setUserCalibration(calibration);
                // The master sensor is the origin of the rig, so it gets a fixed antenna with zero
                // offset; the position and rotation from the file are used only for the other
                // sensors.
                if (sensor->isMaster()) {
                    Antenna antenna = sensor->antenna();
                    antenna.location.reference = vector3<double>{};
                    antenna.location.hasReference = true;
                    antenna.rotation.reference = vector3<double>{90, 0, 0};
                    antenna.rotation.hasReference = true;
                    antenna.location.fixed = true;
                    antenna.rotation.fixed = true;
                    sensor->setAntenna(antenna);
                } else {
                    const matrix3x3<double>& R = rotation;
                    // The angles come from reading R as a turn about x by a, then y by b, then z
                    // by c, where R(0,2) is sin b. The clamp keeps asin from returning NaN when
                    // rounding gives a value such as 1.0000001.
                    double a = std::atan2(-R(1, 2), R(2, 2)), b = std::asin(std::max(-1.0, std::min(1.0, R(0, 2))));
                    double c = std::atan2(-R(0, 1), R(0, 0));
                    // At b = ±90 degrees the x and z turns act about the same axis and cannot be
                    // told apart, so a is set to 0 and c takes the whole turn.
                    if (std::abs(R(0, 2)) >= 1) {
                        a = 0;
                        c = std::atan2(R(1, 0), R(1, 1));
                    }
                    Sensor::Reference reference = sensor->reference();
                    reference.location = vector3<double>{position[0], -position[1], -position[2]};
                    reference.locationAccuracy = vector3<double>{0.001, 0.001, 0.001};
                    reference.hasLocation = reference.hasLocationAccuracy = reference.locationEnabled = true;
                    // Negating the y and z axes, as done for the location, leaves a turn about x
                    // alone and reverses turns about y and z. Hence a keeps its sign while b and c
                    // change theirs, and b = 0.1 becomes about -5.73 degrees.
                    reference.rotation = vector3<double>{a * 180 / kPi, -b * 180 / kPi, -c * 180 / kPi};
                    reference.rotationAccuracy = vector3<double>{0.001, 0.001, 0.001};
                    reference.hasRotation = reference.hasRotationAccuracy = reference.rotationEnabled = true;
                    sensor->setReference(reference);
                    sensor->setFixedLocation(false);
                    sensor->setFixedRotation(false);
                    sensor->resetPlaneLocation();
                    sensor->resetPlaneRotation();
                }
            }
        } catch (const std::exception&) {
            // A missing or broken parameter file leaves the sensor as it was.
        }
        // The measurements belong to the capture as a whole, so only the photo of the master
        // camera receives them.
        if (!base->isMaster()) continue;
        try {
            // The reader works on a copy that is stored only on success, so an exception halfway
            // leaves no partly merged metadata in the photo.
            MetaData meta = photo->meta();
            if (readSensorMeasurements(folder + "/../additional_sensors/sensor_measurements.xml",
                                       blk3dCaptureNumber(photo->path()), meta.data()))
                photo->setMeta(meta);
        } catch (const std::exception&) {
            // No measurements: the photo keeps its own metadata.
        }
    }
}
