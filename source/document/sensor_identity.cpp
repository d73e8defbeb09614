/*
 * Reduces a photo's metadata or an image layer to a SensorIdentity, orders identities so that they
 * can serve as map keys, and copies their values into a Sensor. Both constructors go through read,
 * which leaves label, bands and data type alone; the layer constructor fills the last two itself.
 * Two identities are the same camera when neither orders before the other, so a field added to the
 * comparison splits cameras that used to share a sensor.
 */
#include "document/sensor_identity.h"

#include <cmath>
#include <locale>
#include <sstream>
#include <tuple>

#include "core/text_utils.h"
#include "document/asset_container.h"
#include "document/sensor.h"
#include "image/metadata/photo_geometry.h"

namespace {

std::string stripped(const std::string& text) {
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    const size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

void appendPart(std::string& text, const std::string& part) {
    if (part.empty()) return;
    if (!text.empty()) text += ", ";
    text += part;
}

double finiteOrZero(double value) {
    // NaN compares neither less nor greater, so one in a key would look equivalent to unequal
    // numbers and break the strict ordering that std::map relies on.
    return std::isfinite(value) ? value : 0.0;
}

}  // namespace

double finiteMetaNumber(const std::string& text) {
    return finiteOrZero(parseRational(text));
}

std::vector<std::string> layerBandNames(const ImageInfo& layer) {
    // Sensors keep no alpha band; an identity with one would never match its own sensor again.
    return removeAlphaBands(bandNamesOfLayout(layer.layout()));
}

SensorIdentity::SensorIdentity(const MetaData& meta) {
    read(*this, meta);
}

SensorIdentity::SensorIdentity(const ImageInfo& layer) {
    MetaData meta;
    meta.setImageInfo(layer, false);
    read(*this, meta);
    bands = layerBandNames(layer);
    dataType = static_cast<std::int32_t>(layer.type);
}

void SensorIdentity::read(SensorIdentity& identity, const MetaData& meta) {
    identity.width = parseUInt64(meta.value("File/ImageWidth", "0"));
    identity.height = parseUInt64(meta.value("File/ImageHeight", "0"));
    identity.focalLength = finiteMetaNumber(meta.value("Exif/FocalLength", "0"));
    const std::pair<double, double> pixel = photoPixelSize(meta);
    identity.pixelWidth = finiteOrZero(pixel.first);
    identity.pixelHeight = finiteOrZero(pixel.second);
    identity.make = meta.value("Exif/Make");
    identity.model = meta.value("Exif/Model");
    identity.lensModel = meta.value("Exif/LensModel");
    identity.bodySerial = meta.value("Exif/BodySerialNumber");
    identity.lensSerial = meta.value("Exif/LensSerialNumber");
    // SensorMatcher::setupSensor copies the same substitute key into the sensor's own metadata
    // when the Exif serial is absent.
    if (identity.bodySerial.empty()) identity.bodySerial = meta.value("Sony/InternalSerialNumber");
    const std::string cameraType = meta.value("Camera/CameraType");
    identity.hasDepth = identity.hasIntensity = cameraType == "tls" || cameraType == "depth_sensor";
    identity.dewarpData = meta.value("DJI/DewarpData");
    // The two eyes of these stereo cameras are two cameras.
    if (identity.model == "FinePix REAL 3D W1" || identity.model == "FinePix REAL 3D W3") {
        // The suffix becomes part of the compared model, which is what keeps the eyes apart.
        // Numbers other than 1 and 2 leave the model as it is.
        const int eye = parseIntOrBool(meta.value("MPF/IndividualNum"));
        if (eye == 1) identity.model += " L";
        if (eye == 2) identity.model += " R";
    }
}

bool SensorIdentity::operator<(const SensorIdentity& o) const {
    const auto key = [](const SensorIdentity& i) {
        // std::tie holds references, so comparing copies no strings. The label counts, so an
        // identity with a label never matches one that read filled from metadata and that has
        // none.
        return std::tie(i.width, i.height, i.make, i.model, i.label, i.bodySerial, i.lensSerial, i.dewarpData,
                        i.focalLength, i.pixelWidth, i.pixelHeight, i.hasDepth, i.hasIntensity);
    };
    if (key(*this) < key(o)) return true;
    if (key(o) < key(*this)) return false;
    // The count decides before the names: {"Red"} orders before {"Blue", "Green"}.
    if (bands.size() != o.bands.size()) return bands.size() < o.bands.size();
    if (bands != o.bands) return bands < o.bands;
    return dataType < o.dataType;
}

bool operator<(const std::vector<SensorIdentity>& a, const std::vector<SensorIdentity>& b) {
    if (a.size() != b.size()) return a.size() < b.size();
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] < b[i]) return true;
        if (b[i] < a[i]) return false;
    }
    return false;
}

std::string sensorLabel(const SensorIdentity& identity, const std::string& suffix) {
    std::string text = stripped(identity.model);
    appendPart(text, stripped(identity.lensModel));
    appendPart(text, suffix);
    // A focal length of 0 means unknown and adds nothing. Model "X5", suffix "Red" and 15 give
    // "X5, Red (15mm)"; with no other text the result is just "15mm".
    if (identity.focalLength != 0.0) {
        std::ostringstream out;
        // The classic locale keeps the decimal point a "." whatever the global locale is.
        out.imbue(std::locale::classic());
        out << identity.focalLength << "mm";
        text = text.empty() ? out.str() : text + " (" + out.str() + ")";
    }
    return text;
}

void applySensorIdentity(Sensor& sensor, const SensorIdentity& identity, const std::string& suffix) {
    sensor.setSize(identity.width, identity.height);
    sensor.setFocalLength(identity.focalLength);
    sensor.setPixelSize(identity.pixelWidth, identity.pixelHeight);
    sensor.setHasDepth(identity.hasDepth);
    sensor.setHasIntensity(identity.hasIntensity);
    if (sensor.label().empty()) sensor.setLabel(sensorLabel(identity, suffix));
}

bool isDjiDewarpApplicable(const MetaData& meta) {
    return (meta.contains("DJI/DewarpData") || meta.contains("DJI/DewarpDataK6")) &&
           meta.value("DJI/DewarpFlag") == "0";
}

void orientLandscape(std::vector<SensorIdentity>& identities) {
    // Only the image size is swapped, 3000 x 4000 becoming 4000 x 3000; pixel width and height
    // stay as they were.
    for (SensorIdentity& identity : identities)
        if (identity.width < identity.height) std::swap(identity.width, identity.height);
}

void clearFocalLength(std::vector<SensorIdentity>& identities) {
    for (SensorIdentity& identity : identities) identity.focalLength = 0.0;
}
