/*
 * Finds the sensors that belong to a photo's layers, or creates them and fills them from metadata.
 * sensorsForLayers turns the layers into an identity list and looks it up in sensors_; on a miss
 * it adds sensors to chunk_, runs setupSensor on each, ties them to the first as master and
 * registers the list for the next photo. reset must supply a chunk before a miss can be served,
 * and it seeds the map from the cameras already there. In setupSensor the order of steps carries
 * meaning, since later sources replace earlier ones or fill only what is still zero.
 */
#include "document/sensor_matcher.h"

#include <cmath>
#include <locale>
#include <sstream>

#include "camera/calibration.h"
#include "camera/euler_angles.h"
#include "camera/formats/opencv_calibration.h"
#include "camera/formats/pix4d_calibration.h"
#include "camera/vignetting.h"
#include "core/exceptions.h"
#include "core/number_text.h"
#include "core/text_utils.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/photo.h"
#include "document/sensor.h"
#include "image/metadata/photo_bands.h"
#include "image/metadata/photo_geometry.h"

namespace {

// Expects the plain Exif model: SensorIdentity::read appends " L" or " R" to these names, and an
// identity's model would then fail this test.
bool isStereoModel(const std::string& model) {
    return model == "FinePix REAL 3D W1" || model == "FinePix REAL 3D W3";
}

// Calibrations from metadata pass this test before they reach a sensor; a zero, negative or
// non-finite focal length drops the whole calibration.
bool usable(const Calibration& calibration) {
    return std::isfinite(calibration.f) && calibration.f > 0.0;
}

double number(const MetaData& meta, const std::string& key, const std::string& fallback = "0") {
    return finiteMetaNumber(meta.value(key, fallback));
}

// The values after the first ";" of a DJI lens text, split at ","; empty values read as 0.
std::vector<double> dewarpValues(const std::string& text) {
    // "a;1,,2" gives {1, 0, 2}: an empty value keeps its place, so the callers can check the count
    // and read by position. Text without ";" leaves nothing to split.
    const size_t cut = text.find(';');
    const std::string rest = cut == std::string::npos ? std::string() : text.substr(cut + 1);
    std::vector<double> values;
    for (const std::string& part : split(rest, ",", true)) {
        const double v = parseDouble(part);
        values.push_back(std::isfinite(v) ? v : 0.0);
    }
    return values;
}

// Writes out only when it returns true. The result may still have a negative focal length, which
// the caller rejects with usable.
bool djiCalibration(const MetaData& meta, std::uint64_t W, std::uint64_t H, Calibration& out) {
    if (meta.contains("DJI/DewarpData")) {
        const std::vector<double> v = dewarpValues(meta.value("DJI/DewarpData"));
        // The first value is not used. Positions 6 and 7 go to p2 and then p1, the reverse of the
        // K6 form below, so the two lists can't share one reader.
        if (v.size() == 9) {
            Calibration c(static_cast<int>(SensorType::Frame), W, H);
            c.f = v[1];
            c.cx = v[2];
            c.cy = v[3];
            c.k1 = v[4];
            c.k2 = v[5];
            c.p2 = v[6];
            c.p1 = v[7];
            c.k3 = v[8];
            c.b1 = 0.0;
            // A zero focal length falls through to the K6 form instead of failing.
            if (c.f != 0.0) {
                out = c;
                return true;
            }
        }
    }
    // The K6 form stands in when the plain one gives nothing.
    if (!meta.contains("DJI/DewarpDataK6")) return false;
    const std::vector<double> v = dewarpValues(meta.value("DJI/DewarpDataK6"));
    if (v.size() != 12) return false;
    OpenCVCalibration record;
    record.width = W;
    record.height = H;
    record.fx = v[0];
    record.fy = v[1];
    // The text gives an offset from the image centre while this record takes a position in pixels:
    // with W = 4000 and an offset of 12, cx is 2012. The plain form above stores its offset
    // unchanged.
    record.cx = double(W) / 2 + v[2];
    record.cy = double(H) / 2 + v[3];
    record.k1 = v[4];
    record.k2 = v[5];
    record.p1 = v[6];
    record.p2 = v[7];
    record.k3 = v[8];
    record.k4 = v[9];
    record.k5 = v[10];
    record.k6 = v[11];
    // F, Cx, Cy, K1-K3, P1, P2.
    const Calibration c = record.toCalibration(3527);
    if (c.f == 0.0) return false;
    out = c;
    return true;
}

// One key out of three is enough. triple then reads the absent ones as 0, so a file with only a
// yaw gives (yaw, 0, 0).
bool anyKey(const MetaData& meta, const char* const (&keys)[3]) {
    return meta.contains(keys[0]) || meta.contains(keys[1]) || meta.contains(keys[2]);
}

vector3<double> triple(const MetaData& meta, const char* const (&keys)[3]) {
    return vector3<double>(number(meta, keys[0]), number(meta, keys[1]), number(meta, keys[2]));
}

void applyAntennaOffsets(Sensor& sensor, const MetaData& meta) {
    static const char* const kRotation[3] = {"Camera/GPSINSOffsetYaw", "Camera/GPSINSOffsetPitch",
                                             "Camera/GPSINSOffsetRoll"};
    static const char* const kLocation[3] = {"C-Astral/C3P_GpsInsOffset_X", "C-Astral/C3P_GpsInsOffset_Y",
                                             "C-Astral/C3P_GpsInsOffset_Z"};
    static const char* const kLocationAccuracy[3] = {"C-Astral/C3P_AccuracyGpsInsOffset_X",
                                                     "C-Astral/C3P_AccuracyGpsInsOffset_Y",
                                                     "C-Astral/C3P_AccuracyGpsInsOffset_Z"};
    static const char* const kCastralRotation[3] = {"C-Astral/C3P_GpsInsOffset_Yaw", "C-Astral/C3P_GpsInsOffset_Pitch",
                                                    "C-Astral/C3P_GpsInsOffset_Roll"};
    static const char* const kRotationAccuracy[3] = {"C-Astral/C3P_AccuracyGpsInsOffset_Yaw",
                                                     "C-Astral/C3P_AccuracyGpsInsOffset_Pitch",
                                                     "C-Astral/C3P_AccuracyGpsInsOffset_Roll"};
    // Without this return, a photo with none of these keys would still write the antenna back to
    // the sensor.
    if (!anyKey(meta, kRotation) && !anyKey(meta, kLocation) && !anyKey(meta, kLocationAccuracy) &&
        !anyKey(meta, kCastralRotation) && !anyKey(meta, kRotationAccuracy))
        return;
    // Works on a copy of the current antenna, so the parts for which the photo has no keys keep
    // their values.
    Antenna antenna = sensor.antenna();
    if (anyKey(meta, kRotation)) {
        antenna.rotation.reference = triple(meta, kRotation);
        antenna.rotation.hasReference = true;
    }
    if (anyKey(meta, kLocation)) {
        antenna.location.reference = triple(meta, kLocation);
        antenna.location.hasReference = true;
    }
    // An accuracy alone doesn't set hasReference; only the offsets themselves do.
    if (anyKey(meta, kLocationAccuracy)) antenna.location.accuracy = triple(meta, kLocationAccuracy);
    // The C-Astral angles win over the generic ones.
    if (anyKey(meta, kCastralRotation)) {
        antenna.rotation.reference = triple(meta, kCastralRotation);
        antenna.rotation.hasReference = true;
    }
    if (anyKey(meta, kRotationAccuracy)) antenna.rotation.accuracy = triple(meta, kRotationAccuracy);
    sensor.setAntenna(antenna);
}

void applyPixelFallbacks(Sensor& sensor, const MetaData& meta) {
    const auto positive = [](double v) { return std::isfinite(v) && v > 0.0; };
    // A lambda rather than a stored flag, because the first fallback may set the pixel size and
    // the second must then see it and stay out. C-Astral values therefore win over Hexagon ones.
    const auto noPixelSize = [&] { return sensor.pixelWidth() == 0.0 && sensor.pixelHeight() == 0.0; };
    if (noPixelSize() && meta.contains("C-Astral/C3P_PixelSize")) {
        const double p = number(meta, "C-Astral/C3P_PixelSize");
        if (positive(p)) sensor.setPixelSize(p, p);
    }
    if (sensor.focalLength() == 0.0 && meta.contains("C-Astral/C3P_FocalLength")) {
        const double f = number(meta, "C-Astral/C3P_FocalLength");
        if (positive(f)) sensor.setFocalLength(f);
    }
    if (noPixelSize() && meta.contains("Hexagon/PixelSize")) {
        // Scaled here but not in the C-Astral case: a stored 0.005 becomes a pixel size of 5.
        const double p = number(meta, "Hexagon/PixelSize") * 1000.0;
        if (positive(p)) sensor.setPixelSize(p, p);
    }
    if (sensor.focalLength() == 0.0 && meta.contains("Hexagon/CameraConstantX")) {
        const double f = number(meta, "Hexagon/CameraConstantX");
        if (positive(f)) sensor.setFocalLength(f);
    }
}

void applyVignetting(Sensor& sensor, const MetaData& meta) {
    const VignettingChannels channels = vignettingFromMetaData(meta);
    if (channels.empty()) return;
    Vignetting record;
    for (const VignettingPolynomial& polynomial : channels) {
        // One non-finite coefficient in one channel drops the vignetting of all channels, and the
        // sensor keeps what it had.
        for (double c : polynomial)
            if (!std::isfinite(c)) return;
        Vignetting::ChannelTransform band;
        band.setExponentCoefficients(polynomial);
        record.bands.push_back(band);
    }
    // One polynomial stands for every band of the sensor.
    const size_t bandCount = sensor.bands().size();
    // Needs the sensor's bands to be set already. With one polynomial and five bands the record
    // grows to five equal entries; with several polynomials it is stored as it is, whatever the
    // band count.
    if (record.bands.size() == 1 && bandCount > 1) record.bands.resize(bandCount, record.bands.front());
    sensor.setVignetting(record);
}

// A default stream keeps six significant digits, so 4096.123 becomes "4096.12".
std::string sixDigits(double value) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

// Later sources replace earlier ones. The black level comes from Exif, then Pix4D/BlackCurrent,
// then the second part of Pix4D/SensorModel; the sensitivity comes from Pix4D/SensorModel, then
// from the MicaSense calibration.
void applyRadiometry(Sensor& sensor, const MetaData& meta) {
    double sensitivity = 0.0;
    double black = number(meta, "Exif/BlackLevel");
    // The Exif value is passed as the fallback text, so a missing key keeps it, rounded to six
    // digits.
    black = number(meta, "Pix4D/BlackCurrent", sixDigits(black));
    if (meta.contains("Pix4D/SensorModel")) {
        const std::vector<std::string> parts = splitList(meta.value("Pix4D/SensorModel"));
        if (parts.size() >= 3) {
            double q = finiteMetaNumber(parts[0]);
            black = finiteMetaNumber(parts[1]);
            // Large values are brought down by a factor of 1000 first: 6000000 becomes 6000, and
            // the sensitivity is 6000 * 100 / 65535, about 9.16.
            if (q > 5000000.0) q *= 0.001;
            sensitivity = q * 100.0 / 65535.0;
        }
    }
    if (meta.contains("MicaSense/RadiometricCalibration")) {
        const std::vector<std::string> parts = splitList(meta.value("MicaSense/RadiometricCalibration"));
        if (parts.size() >= 3) {
            const double c = finiteMetaNumber(parts[0]);
            const double N = number(meta, "Exif/FNumber", "1");
            // With an f-number of 2 and c = 0.5 the sensitivity is 8. A missing f-number counts as
            // 1, and c = 0 leaves the Pix4D value in place.
            if (c != 0.0) sensitivity = N * N / c;
        }
    }
    // Zero stands for "nothing found" in both values, so the sensor's existing black level and
    // sensitivity survive a photo that has none.
    if (black != 0.0) sensor.setBlackLevel({black});
    if (sensitivity != 0.0 && std::isfinite(sensitivity)) sensor.setSensitivity({sensitivity});
}

}  // namespace

void SensorMatcher::setupSensor(Sensor& sensor, const MetaData& meta, const std::string& suffix) const {
    // Has to come first: the calibrations below read the sensor's size and pixel size, and the
    // fallbacks look for values that this step left at zero.
    applySensorIdentity(sensor, SensorIdentity(meta), suffix);

    const std::vector<std::string> names = photoBandNames(meta);
    // Names are taken only when there is one for each band; otherwise the names set by the caller
    // stay.
    if (!names.empty() && names.size() == sensor.bands().size()) sensor.setBands(names);

    if (isStereoModel(meta.value("Exif/Model"))) {
        const InitialCalibration initial = initialCalibration(meta);
        Calibration stereo(initial.type, std::uint64_t(initial.width), std::uint64_t(initial.height));
        stereo.f = initial.f;
        stereo.cx = initial.cx;
        if (usable(stereo)) sensor.setUserCalibration(stereo);
    }

    bool calibrationKeys = loadXmpCalibration;
    bool antennaKeys = loadXmpAntenna;
    if (meta.value("Camera/CameraType") == "tls") {
        // Laser scanners get both groups of keys whatever the loader options say. The label below
        // is used only if model, lens, suffix and focal length gave no text.
        calibrationKeys = antennaKeys = true;
        if (sensor.label().empty()) sensor.setLabel("Terrestrial Laser Scanner");
    }
    if (sensor.label().empty()) sensor.setLabel("unknown");

    if (calibrationKeys) {
        if (meta.contains("Camera/ProjectionType") && meta.value("Camera/ProjectionType") == "equirectangular")
            sensor.setType(static_cast<int>(SensorType::Spherical));
        if (meta.contains("Pix4D/ModelType") || meta.contains("Pix4D/PrincipalPoint")) {
            // A principal point without a model type counts as perspective, so it also sets the
            // type to Frame, even after the equirectangular case above. A model name other than
            // the two known ones leaves the type alone.
            const std::string model = meta.value("Pix4D/ModelType", "perspective");
            if (model == "perspective") sensor.setType(static_cast<int>(SensorType::Frame));
            if (model == "fisheye") sensor.setType(static_cast<int>(SensorType::EquidistantFisheye));
            if (meta.contains("Pix4D/PrincipalPoint")) {
                Pix4DCalibration record;
                record.width = sensor.width();
                record.height = sensor.height();
                // Starts at the image centre, 2000 for a width of 4000, before the metadata text
                // is applied.
                record.Px = double(record.width) / 2;
                record.Py = double(record.height) / 2;
                const vector2<double> pixel(sensor.pixelWidth(), sensor.pixelHeight());
                record.setModelType(model);
                record.setPrincipalPoint(meta.value("Pix4D/PrincipalPoint"), pixel);
                if (model == "perspective") {
                    record.setFocalLength(meta.value("Pix4D/PerspectiveFocalLength"), pixel);
                    record.setPerspectiveDistortion(meta.value("Pix4D/PerspectiveDistortion"));
                } else if (model == "fisheye") {
                    record.setFisheyeAffineMatrix(meta.value("Pix4D/FisheyeAffineMatrix"));
                    record.setFisheyePolynomial(meta.value("Pix4D/FisheyePolynomial"));
                }
                const Calibration converted = record.toCalibration();
                if (usable(converted)) sensor.setUserCalibration(converted);
            }
        }
        // Runs after the Pix4D block, so a usable DJI calibration replaces the one set there.
        Calibration dji;
        if (isDjiDewarpApplicable(meta) && djiCalibration(meta, sensor.width(), sensor.height(), dji) &&
            usable(dji))
            sensor.setUserCalibration(dji);
    }

    if (antennaKeys) applyAntennaOffsets(sensor, meta);
    // Kept after the calibrations, so the pixel size handed to the Pix4D record above is the one
    // from the sensor identity, not a fallback.
    applyPixelFallbacks(sensor, meta);
    applyVignetting(sensor, meta);
    applyRadiometry(sensor, meta);

    // The sensor keeps the keys that tell cameras apart, because cameraIdentities later combines
    // this metadata with the photo's to rebuild the identity. Keys already in the sensor's
    // metadata and not listed here are left in it.
    MetaData own = sensor.meta();
    for (const char* key : {"Exif/Make", "Exif/Model", "Exif/LensModel", "Exif/Software", "Exif/BodySerialNumber",
                            "Exif/LensSerialNumber"})
        MetaData::copyValue(own, meta, key);
    if (!own.contains("Exif/BodySerialNumber")) MetaData::copyValue(own, meta, "Sony/InternalSerialNumber");
    // The lens text is part of the compared identity, so it is kept only when it applies and
    // calibration keys are in use.
    if (calibrationKeys && isDjiDewarpApplicable(meta)) MetaData::copyValue(own, meta, "DJI/DewarpData");
    sensor.setMeta(own);
}

void SensorMatcher::setupSensorFromLayer(Sensor& sensor, const ImageInfo& layer) const {
    MetaData meta;
    meta.setImageInfo(layer, true);
    // Bands go in before setupSensor, which compares their count with the metadata's names and
    // spreads a single vignetting polynomial over them.
    sensor.setBands(layerBandNames(layer));
    sensor.setDataType(static_cast<int>(layer.type));
    setupSensor(sensor, meta, std::string());
}

// ---- Matching.

void SensorMatcher::reset(const std::shared_ptr<Chunk>& chunk) {
    sensors_.clear();
    // Stored even when null: known identities can't be found then, as the map is empty, and
    // sensorsForLayers throws for a photo with layers.
    chunk_ = chunk;
    if (!chunk) return;
    const std::shared_ptr<Frame> frame = chunk->frame();
    if (!frame) return;
    for (const std::shared_ptr<Camera>& camera : frame->cameras(camera_filter::Regular)) {
        const std::shared_ptr<CameraBase> base = camera->cameraBase();
        const std::shared_ptr<Sensor> sensor = base ? base->sensor() : nullptr;
        // A rig is registered once, through its master's camera.
        if (!sensor || sensor->planeIndex() != 0) continue;
        registerSensors(cameraIdentities(*camera), sensor->planes());
    }
}

SensorMatcher::SensorList SensorMatcher::findSensors(const std::vector<SensorIdentity>& identities) const {
    const auto found = sensors_.find(identities);
    return found == sensors_.end() ? SensorList() : found->second;
}

void SensorMatcher::registerSensors(const std::vector<SensorIdentity>& identities, const SensorList& sensors) {
    // A repeated list replaces the earlier entry, so when several cameras in reset have equal
    // identities the last one's sensors are handed out.
    sensors_[identities] = sensors;
}

SensorMatcher::SensorList SensorMatcher::sensorsForLayers(const std::vector<ImageInfo>& layers) {
    // The one list serves as lookup key, as source of the band names and as registration key, so
    // the next photo with equal layers finds these sensors.
    const std::vector<SensorIdentity> ids = layerIdentities(layers);
    SensorList found = findSensors(ids);
    if (!found.empty()) return found;
    const size_t n = layers.size();
    SensorList sensors(n);
    if (n >= 1) {
        // Thrown before the first addSensor, so the failure leaves no sensors behind. An empty
        // layer list doesn't need a chunk.
        if (!chunk_) throw null_chunk();
        std::vector<Sensor::Reference> relative(n);
        for (size_t i = 0; i < n; ++i) {
            MetaData meta;
            meta.setImageInfo(layers[i], true);
            sensors[i] = chunk_->addSensor();
            Sensor& sensor = *sensors[i];
            sensor.setBands(ids[i].bands);
            sensor.setDataType(static_cast<int>(layers[i].type));
            // Tells the sensors of a rig of single-band layers apart by label, as in "X5, Red" and
            // "X5, NIR". Layers with several bands, and single-layer photos, get no suffix.
            const std::string suffix = ids[i].bands.size() == 1 && n >= 2 ? ids[i].bands.front() : std::string();
            setupSensor(sensor, meta, suffix);
            // The first layer's sensor is the master. The others are bound to it with a rotation
            // that is free to be adjusted.
            if (i > 0) {
                sensor.setMaster(sensors[0]);
                sensor.setFixedRotation(false);
                if (sensor.isCalibrationFixed()) sensor.setCalibrationFixed(false);
            }
            if (meta.contains("Pix4D/RigRelatives")) {
                const std::vector<std::string> parts = splitList(meta.value("Pix4D/RigRelatives"));
                if (parts.size() >= 3) {
                    // The second and third angles change sign: "1, 2, 3" is stored as (1, -2, -3).
                    relative[i].rotation = vector3<double>(finiteMetaNumber(parts[0]), -finiteMetaNumber(parts[1]),
                                                           -finiteMetaNumber(parts[2]));
                    relative[i].hasRotation = true;
                }
            }
        }
        // Waits until the loop is done because setupSensor may still rename bands, and the indices
        // are assigned by comparing band lists.
        assignLayerIndices(sensors);
        const auto rotationOf = [](const Sensor::Reference& r) {
            return opk2mat(r.rotation.x, r.rotation.y, r.rotation.z);
        };
        // Starts at 1: the master's angles serve only as the base for the others and are not
        // stored as its own reference.
        for (size_t i = 1; i < n; ++i) {
            if (!relative[i].hasRotation) continue;
            matrix3x3<double> R = rotationOf(relative[i]);
            // Relative to the master's own mounting when the file gives one.
            if (relative[0].hasRotation) R = rotationOf(relative[0]).transposed() * R;
            // Reads the whole reference, changes the rotation and writes it back, so its other
            // values are kept.
            Sensor::Reference reference = sensors[i]->reference();
            reference.rotation = mat2opk(R);
            reference.hasRotation = true;
            reference.hasRotationAccuracy = true;
            sensors[i]->setReference(reference);
        }
    }
    registerSensors(ids, sensors);
    return sensors;
}

std::shared_ptr<Sensor> SensorMatcher::sensorForLayer(const ImageInfo& layer) {
    // Makes a list of one, and lists of different length never match, so this can't return a
    // sensor registered as part of a larger rig.
    const SensorList sensors = sensorsForLayers({layer});
    return sensors.empty() ? nullptr : sensors.front();
}

// ---- Identity lists.

std::vector<SensorIdentity> cameraIdentities(const Camera& camera) {
    const std::vector<std::shared_ptr<Camera>> cameras = camera.planes();
    std::vector<SensorIdentity> result(cameras.size());
    for (size_t i = 0; i < cameras.size(); ++i) {
        const std::shared_ptr<Photo> photo = cameras[i]->photo();
        // All or nothing: a list with a gap would stand for a different rig, so one plane without
        // a photo or without metadata empties the result.
        if (!photo) return {};
        const std::shared_ptr<CameraBase> base = cameras[i]->cameraBase();
        const std::shared_ptr<Sensor> sensor = base ? base->sensor() : nullptr;
        MetaData meta = sensor ? sensor->meta() : MetaData();
        meta.merge(photo->meta());
        if (meta.size() == 0) return {};
        SensorIdentity& identity = result[i];
        SensorIdentity::read(identity, meta);
        // Replaces what read derived from the camera type. The sensor's own flags count, and
        // without a sensor both are false.
        identity.hasDepth = sensor && sensor->hasDepth();
        identity.hasIntensity = sensor && sensor->hasIntensity();
        if (sensor) {
            identity.bands = sensor->bands();
            identity.dataType = sensor->dataType();
        }
    }
    return result;
}

// Fills the label but not make, model, serials or lens text, so these identities compare by label,
// size and the other values the sensor holds itself.
std::vector<SensorIdentity> sensorIdentities(const Sensor& sensor) {
    std::vector<SensorIdentity> result;
    for (const std::shared_ptr<Sensor>& s : sensor.planes()) {
        SensorIdentity identity;
        identity.width = s->width();
        identity.height = s->height();
        identity.label = s->label();
        identity.focalLength = s->focalLength();
        identity.pixelWidth = s->pixelWidth();
        identity.pixelHeight = s->pixelHeight();
        identity.hasDepth = s->hasDepth();
        identity.hasIntensity = s->hasIntensity();
        identity.bands = s->bands();
        identity.dataType = s->dataType();
        result.push_back(std::move(identity));
    }
    return result;
}

std::vector<SensorIdentity> layerIdentities(const std::vector<ImageInfo>& layers) {
    std::vector<SensorIdentity> result(layers.size());
    std::vector<std::string> metaNames;
    bool tetracam = false;
    if (!layers.empty()) {
        // The first layer decides for the whole photo; without this tag no default band names are
        // given.
        const auto make = layers.front().tags.find(13);
        tetracam = make != layers.front().tags.end() && make->second.toString() == "TETRACAM INC.";
    }
    for (size_t i = 0; i < layers.size(); ++i) {
        MetaData meta;
        // A band name stored in the file replaces this default.
        if (tetracam) meta.setValue("Pix4D/BandName", "Band " + std::to_string(i + 1));
        meta.setImageInfo(layers[i], true);
        SensorIdentity::read(result[i], meta);
        std::vector<std::string> names = layerBandNames(layers[i]);
        const std::vector<std::string> fromMeta = photoBandNames(meta);
        metaNames.insert(metaNames.end(), fromMeta.begin(), fromMeta.end());
        // With three bands in the layout and one name in the metadata, the layout's names stay for
        // now. The names from all layers are collected as well, so that redistributeBandNames can
        // try again over the whole photo.
        if (names.size() == fromMeta.size()) names = fromMeta;
        result[i].bands = names;
        result[i].dataType = static_cast<std::int32_t>(layers[i].type);
    }
    // Helps when one layer lists the names for all: four names on the first layer and none on the
    // second still fit layers of one and three bands.
    redistributeBandNames(result, metaNames);
    return result;
}

void redistributeBandNames(std::vector<SensorIdentity>& identities, const std::vector<std::string>& names) {
    if (identities.empty()) return;
    size_t total = 0;
    for (const SensorIdentity& identity : identities) total += identity.bands.size();
    if (total != names.size()) return;
    size_t next = 0;
    // Names are dealt in order: bands counting 1 and 3 with the names a, b, c, d become {a} and
    // {b, c, d}. The equal totals checked above keep next within the list.
    for (SensorIdentity& identity : identities)
        for (std::string& band : identity.bands) band = names[next++];
}

void assignLayerIndices(const std::vector<std::shared_ptr<Sensor>>& sensors) {
    std::map<std::vector<std::string>, int> indices;
    for (const std::shared_ptr<Sensor>& sensor : sensors) {
        // The size is read before the insertion, so the first list gets 0. For a list already
        // present emplace changes nothing and returns the old entry: lists A, B, A give 0, 1, 0.
        const auto inserted = indices.emplace(sensor->bands(), int(indices.size()));
        sensor->setLayerIndex(inserted.first->second);
    }
}
