#include "document/sensor.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <stdexcept>

#include "camera/camera_axes.h"
#include "camera/euler_angles.h"
#include "core/exceptions.h"
#include "core/variant.h"
#include "document/chunk.h"
#include "document/marker_base.h"

Sensor::Sensor(const std::weak_ptr<Chunk>& chunk, key_t key) : ChunkObject(object_type::Sensor, key, chunk) {}

Sensor::~Sensor() = default;

bool Sensor::matchesFilter(int mask) const {
    const bool isMaster = masterKey() == key();
    if ((mask & sensor_filter::Master) && !isMaster) return false;
    if ((mask & sensor_filter::Slave) && isMaster) return false;
    if ((mask & sensor_filter::FilmCamera) && !isFilmCamera()) return false;
    return true;
}

std::shared_ptr<Sensor> Sensor::master() const {
    std::lock_guard<std::mutex> lock(mutex());
    return master_.lock();
}

Object::key_t Sensor::masterKey() const {
    const std::shared_ptr<Sensor> own = master();
    return own ? own->key() : key();
}

KeySet Sensor::slaveKeys() const {
    std::lock_guard<std::mutex> lock(mutex());
    return slaveKeys_;
}

std::vector<std::shared_ptr<Sensor>> Sensor::rig() const {
    std::vector<std::shared_ptr<Sensor>> result;
    const std::shared_ptr<Chunk> owner = chunk();
    if (!owner) return result;
    const std::shared_ptr<Sensor> head = master() ? master() : owner->sensor(key());
    if (!head) return result;
    result.push_back(head);
    for (const auto& slave : owner->sensorsByKeys(head->slaveKeys())) result.push_back(slave);
    return result;
}

void Sensor::setMaster(const std::shared_ptr<Sensor>& master) {
    const std::shared_ptr<Sensor> target = master.get() == this ? nullptr : master;
    if (target && target->master()) throw std::runtime_error("Can't set slave sensor as master");
    if (target && !slaveKeys().empty()) throw std::runtime_error("Can't set master sensor as slave");
    const std::shared_ptr<Sensor> old = this->master();
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (old) old->slaveKeys_.erase(key());
        master_ = target;
        if (target) target->slaveKeys_.insert(key());
    }
    setModified(true, sensor_flags::Master);
}

int Sensor::layerIndex() const {
    std::lock_guard<std::mutex> lock(mutex());
    return layerIndex_;
}

void Sensor::setLayerIndex(int index) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        layerIndex_ = index;
    }
    markModified();
}

bool Sensor::isFilmCamera() const {
    std::lock_guard<std::mutex> lock(mutex());
    return filmCamera_;
}

void Sensor::setFilmCamera(bool film) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        filmCamera_ = film;
    }
    markModified();
}

bool Sensor::hasDepth() const {
    return isTrueString(meta().value("has_depth"));
}

void Sensor::copyFrom(const Sensor& other) {
    ChunkObject::copyFrom(other);
    {
        std::lock_guard<std::mutex> lock(mutex());
        layerIndex_ = other.layerIndex_;
        filmCamera_ = other.filmCamera_;
    }
    std::scoped_lock lock(valueMutex_, other.valueMutex_);
    values_ = other.values_;
}

// ---- Image geometry, calibration and radiometry.

std::uint64_t Sensor::width() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return values_.width;
}

std::uint64_t Sensor::height() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return values_.height;
}

void Sensor::setSize(std::uint64_t width, std::uint64_t height) {
    std::lock_guard<std::mutex> lock(valueMutex_);
    values_.width = width;
    values_.height = height;
}

int Sensor::type() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return values_.type;
}

void Sensor::setType(int type) {
    {
        std::lock_guard<std::mutex> lock(valueMutex_);
        if (values_.type == type) return;
        values_.type = type;
        // A user calibration of another projection model no longer applies.
        values_.hasUserCalibration = false;
    }
    setModified(true, sensor_flags::Calibration);
}

double Sensor::pixelWidth() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return values_.pixelWidth;
}

double Sensor::pixelHeight() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return values_.pixelHeight;
}

void Sensor::setPixelSize(double width, double height) {
    std::lock_guard<std::mutex> lock(valueMutex_);
    values_.pixelWidth = width;
    values_.pixelHeight = height;
}

double Sensor::focalLength() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return values_.focalLength;
}

void Sensor::setFocalLength(double millimetres) {
    std::lock_guard<std::mutex> lock(valueMutex_);
    values_.focalLength = millimetres;
}

int Sensor::filmTransformType() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return values_.filmTransformType;
}

void Sensor::setFilmTransformType(int type) {
    {
        std::lock_guard<std::mutex> lock(valueMutex_);
        values_.filmTransformType = type;
    }
    setModified(true, sensor_flags::Adjusted);
}

int Sensor::axes() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return values_.axes;
}

void Sensor::setAxes(int code) {
    {
        std::lock_guard<std::mutex> lock(valueMutex_);
        values_.axes = code;
    }
    setModified(true, sensor_flags::Adjusted);
}

matrix3x3<double> Sensor::axesMatrix() const {
    return axesToMatrix(axes()).transposed();
}

bool Sensor::rollingShutterEnabled() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return values_.rollingShutterEnabled;
}

void Sensor::setRollingShutterEnabled(bool enabled) {
    {
        std::lock_guard<std::mutex> lock(valueMutex_);
        if (values_.rollingShutterEnabled == enabled) return;
        values_.rollingShutterEnabled = enabled;
    }
    setModified(true, sensor_flags::Adjusted);
}

Calibration Sensor::userCalibration() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return values_.userCalibration;
}

bool Sensor::hasUserCalibration() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return values_.hasUserCalibration;
}

void Sensor::setUserCalibration(const Calibration& calibration) {
    Calibration copy = calibration;
    copy.updateRadiusLimit();
    {
        std::lock_guard<std::mutex> lock(valueMutex_);
        values_.userCalibration = std::move(copy);
        values_.hasUserCalibration = true;
    }
    setModified(true, sensor_flags::Calibration);
}

void Sensor::resetUserCalibration() {
    {
        std::lock_guard<std::mutex> lock(valueMutex_);
        values_.hasUserCalibration = false;
    }
    setModified(true, sensor_flags::Calibration);
}

Calibration Sensor::storedCalibration() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return values_.calibration;
}

bool Sensor::hasCalibration() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return values_.hasCalibration;
}

void Sensor::setCalibration(const Calibration& calibration) {
    Calibration copy = calibration;
    copy.updateRadiusLimit();
    {
        std::lock_guard<std::mutex> lock(valueMutex_);
        values_.calibration = std::move(copy);
        values_.hasCalibration = true;
    }
    setModified(true, sensor_flags::Adjusted);
}

void Sensor::resetCalibration() {
    {
        std::lock_guard<std::mutex> lock(valueMutex_);
        if (!values_.hasCalibration) return;
        values_.hasCalibration = false;
    }
    setModified(true, sensor_flags::Adjusted);
}

Calibration Sensor::defaultCalibration() const {
    Values v;
    {
        std::lock_guard<std::mutex> lock(valueMutex_);
        v.type = values_.type;
        v.width = values_.width;
        v.height = values_.height;
        v.focalLength = values_.focalLength;
        v.pixelWidth = values_.pixelWidth;
        v.pixelHeight = values_.pixelHeight;
    }
    Calibration c(v.type, v.width, v.height);
    if (v.type == 1 || v.type == 2 || v.type == 3 || v.type == 10) {
        if (isFilmCamera()) {
            // Film images are measured in millimetres.
            if (v.focalLength != 0) c.f = v.focalLength;
        } else if (v.focalLength != 0 && v.pixelWidth != 0 && v.pixelHeight != 0) {
            c.f = v.focalLength / v.pixelHeight;
            c.b1 = v.focalLength / v.pixelWidth - c.f;
        }
    }
    if (c.f == 0) c.f = 50;
    return c;
}

Calibration Sensor::initialCalibration() const {
    {
        std::lock_guard<std::mutex> lock(valueMutex_);
        if (values_.hasUserCalibration && values_.userCalibration.type == values_.type)
            return values_.userCalibration;
    }
    return defaultCalibration();
}

Calibration Sensor::calibration() const {
    Calibration adjusted;
    bool adjustedSet = false;
    int photo = 0, fixed = 0;
    {
        std::lock_guard<std::mutex> lock(valueMutex_);
        adjustedSet = values_.hasCalibration;
        if (adjustedSet) adjusted = values_.calibration;
        photo = values_.photoParams;
        fixed = values_.fixedParams;
    }
    if (!adjustedSet) return initialCalibration();
    // Image-variant parameters belong to the cameras; fixed ones always show their initial values.
    if (photo != 0) adjusted.copyParams(Calibration(), photo);
    if (fixed != 0) adjusted.copyParams(initialCalibration(), fixed);
    return adjusted;
}

int Sensor::fixedParams() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return values_.fixedParams;
}

void Sensor::setFixedParams(int mask) {
    std::lock_guard<std::mutex> lock(valueMutex_);
    values_.fixedParams = mask;
}

int Sensor::photoParams() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return values_.photoParams;
}

void Sensor::setPhotoParams(int mask) {
    std::lock_guard<std::mutex> lock(valueMutex_);
    values_.photoParams = mask;
}

std::vector<std::string> Sensor::bands() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return values_.bands;
}

void Sensor::setBands(const std::vector<std::string>& bands) {
    std::vector<std::string> kept;
    for (const std::string& band : bands) {
        std::string lower = band;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lower != "alpha") kept.push_back(band);
    }
    std::lock_guard<std::mutex> lock(valueMutex_);
    values_.bands = std::move(kept);
}

std::vector<double> Sensor::blackLevel() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return values_.blackLevel;
}

void Sensor::setBlackLevel(const std::vector<double>& levels) {
    {
        std::lock_guard<std::mutex> lock(valueMutex_);
        values_.blackLevel = levels;
    }
    setModified(true, sensor_flags::Radiometry);
}

std::vector<double> Sensor::sensitivity() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return values_.sensitivity;
}

void Sensor::setSensitivity(const std::vector<double>& values) {
    {
        std::lock_guard<std::mutex> lock(valueMutex_);
        values_.sensitivity = values;
    }
    setModified(true, sensor_flags::Radiometry);
}

bool Sensor::normalizeSensitivity() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return values_.normalizeSensitivity;
}

void Sensor::setNormalizeSensitivity(bool normalize) {
    {
        std::lock_guard<std::mutex> lock(valueMutex_);
        if (values_.normalizeSensitivity == normalize) return;
        values_.normalizeSensitivity = normalize;
    }
    setModified(true, sensor_flags::Radiometry);
}

bool Sensor::normalizeToFloat() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return values_.normalizeToFloat;
}

void Sensor::setNormalizeToFloat(bool normalize) {
    {
        std::lock_guard<std::mutex> lock(valueMutex_);
        if (values_.normalizeToFloat == normalize) return;
        values_.normalizeToFloat = normalize;
    }
    setModified(true, sensor_flags::Radiometry);
}

Vignetting Sensor::vignetting() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return values_.vignetting;
}

bool Sensor::hasVignetting() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return values_.vignetting.hasBands();
}

void Sensor::setVignetting(const Vignetting& vignetting) {
    {
        std::lock_guard<std::mutex> lock(valueMutex_);
        values_.vignetting = vignetting;
    }
    setModified(true, sensor_flags::Vignetting);
}

void Sensor::resetVignetting() {
    {
        std::lock_guard<std::mutex> lock(valueMutex_);
        if (!values_.vignetting.hasBands()) return;
        values_.vignetting = Vignetting();
    }
    setModified(true, sensor_flags::Vignetting);
}

namespace {

void setFlagKey(Object& object, const char* key, bool value) {
    if (value)
        object.setMetaValue(key, "true");
    else if (object.meta().contains(key))
        object.removeMetaValue(key);
}

}  // namespace

void Sensor::setHasDepth(bool value) {
    setFlagKey(*this, "has_depth", value);
}

bool Sensor::hasIntensity() const {
    return isTrueString(meta().value("has_intensity"));
}

void Sensor::setHasIntensity(bool value) {
    setFlagKey(*this, "has_intensity", value);
}

bool Sensor::ignoreColor() const {
    return isTrueString(meta().value("ignore_color"));
}

void Sensor::setIgnoreColor(bool value) {
    setFlagKey(*this, "ignore_color", value);
}

// ---- Plane offset and rig queries.

Sensor::Reference Sensor::reference() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return values_.reference;
}

void Sensor::setReference(const Reference& reference) {
    {
        std::lock_guard<std::mutex> lock(valueMutex_);
        values_.reference = reference;
    }
    setModified(true, sensor_flags::Offset);
}

bool Sensor::hasPlaneLocation() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return values_.hasPlaneLocation;
}

bool Sensor::hasPlaneRotation() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return values_.hasPlaneRotation;
}

vector3<double> Sensor::planeLocation() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return values_.planeLocation;
}

matrix3x3<double> Sensor::planeRotation() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return values_.planeRotation;
}

void Sensor::setPlaneLocation(const vector3<double>& location, const matrix3x3<double>& covariance) {
    {
        std::lock_guard<std::mutex> lock(valueMutex_);
        values_.planeLocation = location;
        values_.planeLocationCovariance = covariance;
        values_.hasPlaneLocation = true;
    }
    setModified(true, sensor_flags::Offset);
}

void Sensor::setPlaneRotation(const matrix3x3<double>& rotation, const matrix3x3<double>& covariance) {
    {
        std::lock_guard<std::mutex> lock(valueMutex_);
        values_.planeRotation = rotation;
        values_.planeRotationCovariance = covariance;
        values_.hasPlaneRotation = true;
    }
    setModified(true, sensor_flags::Offset);
}

void Sensor::resetPlaneLocation() {
    {
        std::lock_guard<std::mutex> lock(valueMutex_);
        if (!values_.hasPlaneLocation) return;
        values_.hasPlaneLocation = false;
    }
    setModified(true, sensor_flags::Offset);
}

void Sensor::resetPlaneRotation() {
    {
        std::lock_guard<std::mutex> lock(valueMutex_);
        if (!values_.hasPlaneRotation) return;
        values_.hasPlaneRotation = false;
    }
    setModified(true, sensor_flags::Offset);
}

bool Sensor::hasPlaneOffset() const {
    std::lock_guard<std::mutex> lock(valueMutex_);
    return values_.hasPlaneLocation && values_.hasPlaneRotation;
}

matrix4x4<double> Sensor::planeTransform() const {
    bool hasLocation = false, hasRotation = false;
    vector3<double> t{};
    matrix3x3<double> q = matrix3x3<double>::identity();
    Reference reference;
    {
        std::lock_guard<std::mutex> lock(valueMutex_);
        hasLocation = values_.hasPlaneLocation;
        hasRotation = values_.hasPlaneRotation;
        if (hasLocation) t = values_.planeLocation;
        if (hasRotation) q = values_.planeRotation;
        reference = values_.reference;
    }
    if ((!hasLocation && reference.hasLocation) || (!hasRotation && reference.hasRotation)) {
        // Reference offsets are given in the rig master's local axes and in world units.
        const std::shared_ptr<Sensor> head = master();
        const matrix3x3<double> rigAxes = head ? head->axesMatrix() : axesMatrix();
        if (!hasLocation && reference.hasLocation) {
            t = rigAxes * reference.location;
            if (const std::shared_ptr<Chunk> owner = chunk()) t = t / owner->transform().scale();
        }
        if (!hasRotation && reference.hasRotation)
            q = rigAxes * opk2mat(reference.rotation.x, reference.rotation.y, reference.rotation.z) *
                axesToMatrix(axes());
    }
    matrix4x4<double> m = matrix4x4<double>::identity();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m(r, c) = q(r, c);
    m(0, 3) = t.x;
    m(1, 3) = t.y;
    m(2, 3) = t.z;
    return m;
}

std::vector<std::shared_ptr<Sensor>> Sensor::planes() const {
    const std::shared_ptr<Chunk> owner = chunk();
    if (!owner) throw null_chunk();
    return rig();
}

int Sensor::planeIndex() const {
    const std::vector<std::shared_ptr<Sensor>> all = planes();
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].get() == this) return static_cast<int>(i);
    return 0;
}

std::set<int> Sensor::layerIndices() const {
    std::set<int> result;
    for (const auto& plane : planes()) result.insert(plane->layerIndex());
    return result;
}

std::pair<int, int> Sensor::primaryChannelPlane() const {
    const std::shared_ptr<Chunk> owner = chunk();
    if (!owner) throw null_chunk();
    std::map<int, int> bandCounts;
    for (const auto& plane : planes()) bandCounts[plane->layerIndex()] = static_cast<int>(plane->bands().size());
    int r = owner->primaryChannel();
    if (bandCounts.empty()) return {0, r};
    if (r < 0) return {bandCounts.begin()->first, r};
    for (const auto& [layer, count] : bandCounts) {
        if (r < count) return {layer, r};
        r -= count;
    }
    return {bandCounts.rbegin()->first, r};
}

KeySet Sensor::fiducialKeys() const {
    const std::shared_ptr<Chunk> owner = chunk();
    if (!owner) throw null_chunk();
    KeySet keys;
    for (const auto& marker : owner->markers(4))
        if (const auto own = marker->sensor())
            if (own.get() == this) keys.insert(marker->key());
    return keys;
}

bbox2<double> Sensor::fiducialExtent() const {
    const std::shared_ptr<Chunk> owner = chunk();
    if (!owner) throw null_chunk();
    const double big = std::numeric_limits<double>::max();
    bbox2<double> box(big, big, -big, -big);
    for (const auto& marker : owner->markersByKeys(fiducialKeys())) {
        const MarkerBase::Reference reference = marker->reference();
        if (!reference.locationPresent) continue;
        box.x0 = std::min(box.x0, reference.location.x);
        box.y0 = std::min(box.y0, reference.location.y);
        box.x1 = std::max(box.x1, reference.location.x);
        box.y1 = std::max(box.y1, reference.location.y);
    }
    return box;
}

bbox2<double> Sensor::imageExtent() const {
    if (isFilmCamera()) return fiducialExtent();
    std::lock_guard<std::mutex> lock(valueMutex_);
    return bbox2<double>(0.0, 0.0, double(values_.width), double(values_.height));
}
