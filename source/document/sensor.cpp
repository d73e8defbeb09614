/*
 * Implements a calibration group as mutex-guarded fields plus values computed from them on
 * request. Getters copy a field under the lock, while setters write under it, release it and, for
 * many fields, then notify with a flag naming the affected group. The mutex is not recursive and
 * one mutex serves all sensors, so code holding it must not call a getter, a setter or another
 * sensor's locking methods; composite methods take a snapshot first and compute afterwards.
 * Calibrations fall back from adjusted to user to default, and plane poses from the stored offset
 * to the reference. Rig links are two-sided, a master pointer in the slave and a key set in the
 * master, and setMaster() is where both sides change.
 */
#include "document/sensor.h"

#include <map>
#include <stdexcept>

#include "camera/camera_axes.h"
#include "camera/euler_angles.h"
#include "core/exceptions.h"
#include "core/variant.h"
#include "document/asset_container.h"
#include "document/chunk.h"
#include "document/marker_base.h"

namespace {

// Types whose focal length in pixels follows from focal length and pixel size. hasFocalData() and
// defaultCalibration() share this test, so a type added here changes both.
bool isFrameOrFisheye(int type) {
    return type == 1 || type == 2 || type == 3 || type == 10;
}

// Replaces a field under the kind mutex and tells whether it changed.
template <class T>
bool store(std::mutex& mutex, T& field, const T& value) {
    std::lock_guard<std::mutex> lock(mutex);
    // Leaving early on an equal value lets callers skip the notification when nothing changed.
    if (field == value) return false;
    field = value;
    return true;
}

// Writes without comparing, so setters that notify after it do so even when the value is the same
// as before.
template <class T>
void assignUnder(std::mutex& mutex, T& field, const T& value) {
    std::lock_guard<std::mutex> lock(mutex);
    field = value;
}

}  // namespace

Sensor::Sensor(const std::weak_ptr<Chunk>& chunk, key_t key) : ChunkObject(object_type::Sensor, key, chunk) {}

Sensor::~Sensor() = default;

// Returns by value on purpose: the copy is made while the lock is held, and a reference would be
// read after its release.
template <class T>
T Sensor::read(const T& field) const {
    std::lock_guard<std::mutex> lock(mutex());
    return field;
}

// The bits are combined with "and": mask 0x5 accepts film cameras that are not slaves, 0 accepts
// every sensor, and Master with Slave together accepts none.
bool Sensor::matchesFilter(int mask) const {
    const bool slave = isSlave();
    if ((mask & sensor_filter::Master) && slave) return false;
    if ((mask & sensor_filter::Slave) && !slave) return false;
    if (mask & sensor_filter::FilmCamera) return isFilmCamera();
    return true;
}

// Turns an expired or absent chunk into an exception, so callers can use the result without a null
// check.
std::shared_ptr<Chunk> Sensor::requireChunk() const {
    const std::shared_ptr<Chunk> owner = chunk();
    if (!owner) throw null_chunk();
    return owner;
}

// ---- Image geometry and projection.

std::uint64_t Sensor::width() const {
    return read(width_);
}
std::uint64_t Sensor::height() const {
    return read(height_);
}

// Both sides change under one lock, so defaultCalibration() and imageExtent(), which read them
// together, never combine an old width with a new height. No notification is sent.
void Sensor::setSize(std::uint64_t width, std::uint64_t height) {
    std::lock_guard<std::mutex> lock(mutex());
    width_ = width;
    height_ = height;
}

double Sensor::pixelWidth() const {
    return read(pixelWidth_);
}
double Sensor::pixelHeight() const {
    return read(pixelHeight_);
}

void Sensor::setPixelSize(double width, double height) {
    std::lock_guard<std::mutex> lock(mutex());
    pixelWidth_ = width;
    pixelHeight_ = height;
}

double Sensor::focalLength() const {
    return read(focalLength_);
}
void Sensor::setFocalLength(double millimetres) {
    assignUnder(mutex(), focalLength_, millimetres);
}

int Sensor::type() const {
    return read(type_);
}

// Only the flag is dropped; the user calibration itself stays stored and userCalibration() still
// returns it. The block ends before notify() so that the mutex is free when listeners read the
// sensor.
void Sensor::setType(int type) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (type_ == type) return;
        type_ = type;
        // A user calibration of another model no longer applies.
        hasUserCalibration_ = false;
    }
    notify(sensor_flags::Calibration);
}

int Sensor::axes() const {
    return read(axes_);
}

void Sensor::setAxes(int code) {
    assignUnder(mutex(), axes_, code);
    notify(sensor_flags::Adjusted);
}

// The same transposed matrix is what planeTransform() applies to reference values, using the
// master's axes there.
matrix3x3<double> Sensor::axesMatrix() const {
    return axesToMatrix(axes()).transposed();
}

int Sensor::filmTransformType() const {
    return read(filmTransformType_);
}

void Sensor::setFilmTransformType(int type) {
    assignUnder(mutex(), filmTransformType_, type);
    notify(sensor_flags::Adjusted);
}

bool Sensor::isFilmCamera() const {
    return read(filmCamera_);
}
void Sensor::setFilmCamera(bool film) {
    assignUnder(mutex(), filmCamera_, film);
}

// Types outside the frame and fisheye group need no focal length or pixel size, so they count as
// complete whatever the fields hold.
bool Sensor::hasFocalData() const {
    std::lock_guard<std::mutex> lock(mutex());
    if (!isFrameOrFisheye(type_)) return true;
    // A NaN counts as given: only exact zeros are missing values.
    return focalLength_ != 0 && pixelWidth_ != 0 && pixelHeight_ != 0;
}

// ---- Calibration.

Calibration Sensor::userCalibration() const {
    return read(userCalibration_);
}
Calibration Sensor::storedCalibration() const {
    return read(calibration_);
}
bool Sensor::hasUserCalibration() const {
    return read(hasUserCalibration_);
}
bool Sensor::hasCalibration() const {
    return read(hasCalibration_);
}
bool Sensor::hasCovariance() const {
    return read(hasCovariance_);
}

// The copy and its radius limit are prepared before locking, which leaves only a move inside the
// lock. The calibration's type is not checked here; initialCalibration() ignores it while it
// differs from the sensor's type.
void Sensor::setUserCalibration(const Calibration& calibration) {
    Calibration copy(calibration);
    copy.updateRadiusLimit();
    {
        std::lock_guard<std::mutex> lock(mutex());
        userCalibration_ = std::move(copy);
        hasUserCalibration_ = true;
    }
    notify(sensor_flags::Calibration);
}

// Clears the flag and keeps the stored values, so initialCalibration() moves on to the default.
void Sensor::resetUserCalibration() {
    assignUnder(mutex(), hasUserCalibration_, false);
    notify(sensor_flags::Calibration);
}

// Follows setUserCalibration() but announces Adjusted, since the adjusted result changes and not
// the starting values.
void Sensor::setCalibration(const Calibration& calibration) {
    Calibration copy(calibration);
    copy.updateRadiusLimit();
    {
        std::lock_guard<std::mutex> lock(mutex());
        calibration_ = std::move(copy);
        hasCalibration_ = true;
    }
    notify(sensor_flags::Adjusted);
}

void Sensor::resetCalibration() {
    if (store(mutex(), hasCalibration_, false)) notify(sensor_flags::Adjusted);
}

// Without the flag an empty covariance is returned, because covariance_ may still hold values from
// before resetCovariance().
Calibration::Covariance Sensor::covariance() const {
    std::lock_guard<std::mutex> lock(mutex());
    return hasCovariance_ ? covariance_ : Calibration::Covariance();
}

void Sensor::setCovariance(const Calibration::Covariance& covariance) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        covariance_ = covariance;
        hasCovariance_ = true;
    }
    notify(sensor_flags::Adjusted);
}

void Sensor::resetCovariance() {
    if (store(mutex(), hasCovariance_, false)) notify(sensor_flags::Adjusted);
}

// The inputs are copied under one lock so that they belong together, and the calibration is built
// after its release.
Calibration Sensor::defaultCalibration() const {
    int type = 0;
    std::uint64_t width = 0, height = 0;
    double focal = 0, pixelWidth = 0, pixelHeight = 0;
    bool film = false;
    {
        std::lock_guard<std::mutex> lock(mutex());
        type = type_;
        width = width_;
        height = height_;
        focal = focalLength_;
        pixelWidth = pixelWidth_;
        pixelHeight = pixelHeight_;
        film = filmCamera_;
    }
    Calibration result(type, width, height);
    if (isFrameOrFisheye(type)) {
        if (film) {
            // Film images are measured in millimetres.
            if (focal != 0) result.f = focal;
        } else if (focal != 0 && pixelWidth != 0 && pixelHeight != 0) {
            // f is taken from the pixel height and b1 holds the difference for the pixel width. A
            // focal length of 50 with pixels 0.004 wide and 0.005 high gives f = 10000 and b1 =
            // 12500 - 10000 = 2500; square pixels give b1 = 0.
            result.f = focal / pixelHeight;
            result.b1 = focal / pixelWidth - result.f;
        }
    }
    // Reached with zero when focal data is missing or when the constructor left f at zero for
    // another type. A nonzero placeholder keeps the focal length usable as a starting value.
    if (result.f == 0) result.f = 50;
    return result;
}

// The lock is limited to the inner block because defaultCalibration() takes the same mutex.
Calibration Sensor::initialCalibration() const {
    {
        std::lock_guard<std::mutex> lock(mutex());
        // The type is compared as well as the flag, since setUserCalibration() accepts a
        // calibration of any type.
        if (hasUserCalibration_ && userCalibration_.type == type_) return userCalibration_;
    }
    return defaultCalibration();
}

// The adjusted calibration and both masks are copied together under the lock; the replacements run
// after it because initialCalibration() locks again. The stored calibration is not modified, and
// storedCalibration() returns it unchanged.
Calibration Sensor::calibration() const {
    Calibration adjusted;
    int photo = 0, fixed = 0;
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (hasCalibration_) {
            adjusted = calibration_;
            photo = photoParams_;
            fixed = fixedParams_;
        }
    }
    if (!hasCalibration()) return initialCalibration();
    // Image-variant parameters are not the sensor's; fixed ones always show their initial values.
    if (photo != 0) adjusted.copyParams(Calibration(), photo);
    // Fixed parameters come last, so one that is in both masks ends at its initial value and not
    // at the blank one.
    if (fixed != 0) adjusted.copyParams(initialCalibration(), fixed);
    return adjusted;
}

int Sensor::fixedParams() const {
    return read(fixedParams_);
}
void Sensor::setFixedParams(int mask) {
    assignUnder(mutex(), fixedParams_, mask);
}
int Sensor::photoParams() const {
    return read(photoParams_);
}
void Sensor::setPhotoParams(int mask) {
    assignUnder(mutex(), photoParams_, mask);
}
bool Sensor::isCalibrationFixed() const {
    // Only an exact match counts: one parameter more or fewer in the mask makes this false.
    return fixedParams() == kFixedCalibrationMask;
}
void Sensor::setCalibrationFixed(bool fixed) {
    // Releasing clears the whole mask, including bits set individually through setFixedParams().
    setFixedParams(fixed ? kFixedCalibrationMask : 0);
}

bool Sensor::rollingShutterEnabled() const {
    return read(rollingShutterEnabled_);
}

void Sensor::setRollingShutterEnabled(bool enabled) {
    if (store(mutex(), rollingShutterEnabled_, enabled)) notify(sensor_flags::Adjusted);
}

int Sensor::rollingShutterModel() const {
    return read(rollingShutterModel_);
}

void Sensor::setRollingShutterModel(int model) {
    if (store(mutex(), rollingShutterModel_, model)) notify(sensor_flags::Adjusted);
}

// ---- Radiometry and bands.

std::vector<std::string> Sensor::bands() const {
    return read(bands_);
}
void Sensor::setBands(const std::vector<std::string>& bands) {
    // Filtering here keeps alpha out of the band count that primaryChannelPlane() uses to number
    // channels.
    assignUnder(mutex(), bands_, removeAlphaBands(bands));
}
int Sensor::dataType() const {
    return read(dataType_);
}
void Sensor::setDataType(int type) {
    assignUnder(mutex(), dataType_, type);
}
std::vector<double> Sensor::blackLevel() const {
    return read(blackLevel_);
}
// An empty list means that no black level is given; there is no separate flag. Sensitivity works
// the same way.
bool Sensor::hasBlackLevel() const {
    return !blackLevel().empty();
}

void Sensor::setBlackLevel(const std::vector<double>& values) {
    assignUnder(mutex(), blackLevel_, values);
    notify(sensor_flags::Radiometry);
}

void Sensor::resetBlackLevel() {
    // Goes through the setter, so Radiometry is announced even when the list was already empty.
    setBlackLevel({});
}
std::vector<double> Sensor::sensitivity() const {
    return read(sensitivity_);
}
bool Sensor::hasSensitivity() const {
    return !sensitivity().empty();
}

void Sensor::setSensitivity(const std::vector<double>& values) {
    assignUnder(mutex(), sensitivity_, values);
    notify(sensor_flags::Radiometry);
}

void Sensor::resetSensitivity() {
    setSensitivity({});
}
bool Sensor::normalizeSensitivity() const {
    return read(normalizeSensitivity_);
}

void Sensor::setNormalizeSensitivity(bool normalize) {
    if (store(mutex(), normalizeSensitivity_, normalize)) notify(sensor_flags::Radiometry);
}

bool Sensor::normalizeToFloat() const {
    return read(normalizeToFloat_);
}

void Sensor::setNormalizeToFloat(bool normalize) {
    if (store(mutex(), normalizeToFloat_, normalize)) notify(sensor_flags::Radiometry);
}

Vignetting Sensor::vignetting() const {
    return read(vignetting_);
}
bool Sensor::hasVignetting() const {
    return vignetting().hasBands();
}

void Sensor::setVignetting(const Vignetting& vignetting) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        vignetting_ = vignetting;
    }
    notify(sensor_flags::Vignetting);
}

void Sensor::resetVignetting() {
    {
        std::lock_guard<std::mutex> lock(mutex());
        // A vignetting without bands counts as unset, so the reset leaves it untouched and sends
        // nothing.
        if (!vignetting_.hasBands()) return;
        vignetting_ = Vignetting();
    }
    notify(sensor_flags::Vignetting);
}

// ---- Reference, antenna, metadata flags.

Sensor::Reference Sensor::reference() const {
    return read(reference_);
}

void Sensor::setReference(const Reference& reference) {
    assignUnder(mutex(), reference_, reference);
    notify(sensor_flags::Offset);
}

// Forwards to the master after releasing the lock, since the master uses the same mutex.
// setMaster() refuses a slave as master, so the recursion ends after one step.
Antenna Sensor::antenna() const {
    std::shared_ptr<Sensor> head;
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (!master_) return antenna_;
        head = master_;
    }
    return head->antenna();
}

// On a slave the value goes to the master, which also sends the notification. The slave's own
// antenna_ keeps its old value and becomes visible again once the slave leaves the rig.
void Sensor::setAntenna(const Antenna& antenna) {
    std::shared_ptr<Sensor> head;
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (!master_) {
            antenna_ = antenna;
        } else {
            head = master_;
        }
    }
    if (head) {
        head->setAntenna(antenna);
        return;
    }
    notify(sensor_flags::Antenna);
}

bool Sensor::hasDepth() const {
    return isTrueString(meta().value("has_depth"));
}

// False is stored as the absence of the key, not as the text "false". The contains() test avoids a
// removal when there is nothing to remove. The intensity and color flags below follow the same
// pattern.
void Sensor::setHasDepth(bool value) {
    if (value)
        setMetaValue("has_depth", "true");
    else if (meta().contains("has_depth"))
        removeMetaValue("has_depth");
}

bool Sensor::hasIntensity() const {
    return isTrueString(meta().value("has_intensity"));
}

void Sensor::setHasIntensity(bool value) {
    if (value)
        setMetaValue("has_intensity", "true");
    else if (meta().contains("has_intensity"))
        removeMetaValue("has_intensity");
}

bool Sensor::ignoreColor() const {
    return isTrueString(meta().value("ignore_color"));
}

void Sensor::setIgnoreColor(bool value) {
    if (value)
        setMetaValue("ignore_color", "true");
    else if (meta().contains("ignore_color"))
        removeMetaValue("ignore_color");
}

int Sensor::layerIndex() const {
    return read(layerIndex_);
}
void Sensor::setLayerIndex(int index) {
    assignUnder(mutex(), layerIndex_, index);
}

// ---- Rig links.

std::shared_ptr<Sensor> Sensor::master() const {
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (master_) return master_;
    }
    // The cast is needed because this const method hands out a sensor that callers such as
    // makeMaster() modify.
    return std::const_pointer_cast<Sensor>(sharedAs<Sensor>());
}

// Compares and returns keys without building a shared pointer to the sensor itself, which is all
// isMaster() needs.
Object::key_t Sensor::masterKey() const {
    std::lock_guard<std::mutex> lock(mutex());
    return master_ ? master_->key() : key();
}

bool Sensor::isMaster() const {
    return masterKey() == key();
}

bool Sensor::isSlave() const {
    return !isMaster();
}

// Changes both sides of the link under one lock, which is enough because the target shares the
// mutex. Only this sensor notifies, not the old or new master.
void Sensor::setMaster(const std::shared_ptr<Sensor>& requested) {
    // A sensor naming itself is turned into null here, so master_ never points to its own sensor
    // and no ownership cycle arises that way.
    const std::shared_ptr<Sensor> target = requested.get() == this ? nullptr : requested;
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (target == master_) return;
        if (target) {
            // Both checks come before the first write, so a throw leaves the links intact.
            // Together they keep a rig one level deep: a master has no master, and a slave has no
            // slaves.
            if (target->master_) throw std::runtime_error("Can't set slave sensor as master");
            if (!slaveKeys_.empty()) throw std::runtime_error("Can't set master sensor as slave");
        }
        // The key leaves the old master's set before it enters the new one, so a sensor moved
        // between rigs is listed in one of them only.
        if (master_) master_->slaveKeys_.erase(key());
        if (target) target->slaveKeys_.insert(key());
        master_ = target;
    }
    notify(sensor_flags::Master);
}

KeySet Sensor::slaveKeys() const {
    return read(slaveKeys_);
}

std::vector<std::shared_ptr<Sensor>> Sensor::slaves() const {
    return requireChunk()->sensorsByKeys(slaveKeys());
}

// Gives the same list whichever plane of the rig is asked, because it starts from the master. The
// list always holds at least the master itself.
std::vector<std::shared_ptr<Sensor>> Sensor::planes() const {
    const std::shared_ptr<Chunk> owner = requireChunk();
    const std::shared_ptr<Sensor> head = master();
    std::vector<std::shared_ptr<Sensor>> result{head};
    for (const auto& slave : owner->sensorsByKeys(head->slaveKeys())) result.push_back(slave);
    return result;
}

// Built from keys alone, so unlike planes() it works without a chunk.
KeySet Sensor::rigKeys() const {
    const std::shared_ptr<Sensor> head = master();
    KeySet keys = head->slaveKeys();
    keys.insert(head->key());
    return keys;
}

// Index 0 is also the master's position, so the result alone does not tell a master from a sensor
// that was not found.
int Sensor::planeIndex() const {
    const std::vector<std::shared_ptr<Sensor>> list = planes();
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].get() == this) return static_cast<int>(i);
    return 0;
}

std::set<int> Sensor::layerIndices() const {
    std::set<int> layers;
    for (const auto& plane : planes()) layers.insert(plane->layerIndex());
    return layers;
}

// The map sorts by layer index, not by plane order. Layer 1 with "NIR" and layer 0 with "Red" and
// "Green" give "Red", "Green", "NIR".
std::vector<std::string> Sensor::rigBands() const {
    std::map<int, std::vector<std::string>> layers;
    for (const auto& plane : planes()) layers[plane->layerIndex()] = plane->bands();
    std::vector<std::string> result;
    for (const auto& [layer, names] : layers) result.insert(result.end(), names.begin(), names.end());
    return result;
}

// Walks the layers in ascending order and subtracts each band count until the channel fits. With
// three bands in layer 0 and one in layer 1, channel 3 becomes {1, 0}.
std::pair<int, int> Sensor::primaryChannelPlane(int channel) const {
    std::map<int, int> layers;
    for (const auto& plane : planes()) layers[plane->layerIndex()] = static_cast<int>(plane->bands().size());
    // The map cannot be empty here, since planes() includes the master, so begin() is valid.
    if (channel < 0) return {layers.begin()->first, channel};
    int last = layers.begin()->first;
    for (const auto& [layer, count] : layers) {
        last = layer;
        if (channel < count) return {layer, channel};
        channel -= count;
    }
    // A channel past the end stays in the last layer with the remainder as its index: channel 5 in
    // a rig of 3 + 1 bands gives {1, 1}. Callers must expect an index beyond that layer's bands.
    return {last, channel};
}

std::pair<int, int> Sensor::primaryChannelPlane() const {
    return primaryChannelPlane(requireChunk()->primaryChannel());
}

// Rebuilds the rig around this sensor, then swaps roles in the offsets. Offsets of the other
// planes are not recomputed. On a sensor that is already master it does nothing.
void Sensor::makeMaster() {
    const std::shared_ptr<Sensor> self = std::const_pointer_cast<Sensor>(sharedAs<Sensor>());
    const std::shared_ptr<Sensor> old = master();
    if (old.get() == this) return;
    const std::vector<std::shared_ptr<Sensor>> list = planes();
    // All links are cleared first because setMaster() rejects a target that still has a master and
    // a sensor that still has slaves. The call on the old master changes nothing; its key set
    // empties as the others leave.
    for (const auto& plane : list) plane->setMaster(nullptr);
    // The list includes this sensor, whose call is reduced to null and has no effect.
    for (const auto& plane : list) plane->setMaster(self);
    // The old master takes this plane's offset as it was, this plane becomes the rig's origin.
    const bool hadLocation = hasPlaneLocation();
    // The offset is read completely before the code further down overwrites it with the origin.
    const bool hadRotation = hasPlaneRotation();
    const vector3<double> location = planeLocation();
    const matrix3x3<double> rotation = planeRotation();
    if (hadLocation)
        old->setPlaneLocation(location, matrix3x3<double>());
    else
        old->resetPlaneLocation();
    if (hadRotation)
        old->setPlaneRotation(rotation, matrix3x3<double>());
    else
        old->resetPlaneRotation();
    old->setFixedLocation(fixedLocation());
    old->setFixedRotation(fixedRotation());
    // As the rig's origin the new master gets a zero shift, an identity rotation and both parts
    // marked fixed.
    setPlaneLocation(vector3<double>(), matrix3x3<double>());
    setPlaneRotation(matrix3x3<double>::identity(), matrix3x3<double>());
    setFixedLocation(true);
    setFixedRotation(true);
}

// ---- Plane offset.

bool Sensor::hasPlaneLocation() const {
    return read(hasPlaneLocation_);
}
bool Sensor::hasPlaneRotation() const {
    return read(hasPlaneRotation_);
}
vector3<double> Sensor::planeLocation() const {
    return read(planeLocation_);
}
matrix3x3<double> Sensor::planeLocationCovariance() const {
    return read(planeLocationCovariance_);
}
matrix3x3<double> Sensor::planeRotation() const {
    return read(planeRotation_);
}
matrix3x3<double> Sensor::planeRotationCovariance() const {
    return read(planeRotationCovariance_);
}

void Sensor::setPlaneLocation(const vector3<double>& location, const matrix3x3<double>& covariance) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        planeLocation_ = location;
        planeLocationCovariance_ = covariance;
        hasPlaneLocation_ = true;
    }
    notify(sensor_flags::Offset);
}

void Sensor::setPlaneRotation(const matrix3x3<double>& rotation, const matrix3x3<double>& covariance) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        planeRotation_ = rotation;
        planeRotationCovariance_ = covariance;
        hasPlaneRotation_ = true;
    }
    notify(sensor_flags::Offset);
}

// Only the flag is cleared; planeLocation() still returns the old value, so check
// hasPlaneLocation() first. The rotation behaves alike.
void Sensor::resetPlaneLocation() {
    if (store(mutex(), hasPlaneLocation_, false)) notify(sensor_flags::Offset);
}

void Sensor::resetPlaneRotation() {
    if (store(mutex(), hasPlaneRotation_, false)) notify(sensor_flags::Offset);
}

bool Sensor::fixedLocation() const {
    return read(fixedLocation_);
}
void Sensor::setFixedLocation(bool fixed) {
    assignUnder(mutex(), fixedLocation_, fixed);
}
bool Sensor::fixedRotation() const {
    return read(fixedRotation_);
}
void Sensor::setFixedRotation(bool fixed) {
    assignUnder(mutex(), fixedRotation_, fixed);
}

// Reads both flags under one lock, so the answer describes a single moment.
bool Sensor::hasPlaneOffset() const {
    std::lock_guard<std::mutex> lock(mutex());
    return hasPlaneLocation_ && hasPlaneRotation_;
}

// Location and rotation are chosen independently: the stored offset first, then the reference,
// else none. Both flags start out true, so the reference takes effect only after a reset. A
// reference counts here when present, even if it is disabled.
matrix4x4<double> Sensor::planeTransform() const {
    const std::shared_ptr<Sensor> head = master();
    const Reference ref = reference();
    vector3<double> t;
    if (hasPlaneLocation()) {
        t = planeLocation();
    } else if (ref.hasLocation) {
        t = axesToMatrix(head->axes()).transposed() * ref.location;
        // The reference is in world units, so dividing by the chunk's scale brings it to chunk
        // units: 0.5 at scale 2 becomes 0.25. Without a chunk it stays unscaled.
        if (const std::shared_ptr<Chunk> owner = chunk()) t = t * (1.0 / owner->transform().scale());
    }
    matrix3x3<double> q = matrix3x3<double>::identity();
    if (hasPlaneRotation()) {
        q = planeRotation();
    } else if (ref.hasRotation) {
        // The reference angles are converted from this plane's axes on the right to the master's
        // axes on the left, so planes with different axes codes still combine correctly.
        q = axesToMatrix(head->axes()).transposed() * opk2mat(ref.rotation.x, ref.rotation.y, ref.rotation.z) *
            axesToMatrix(axes());
    }
    matrix4x4<double> m = matrix4x4<double>::identity();
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) m(i, j) = q(i, j);
        m(i, 3) = t[i];
    }
    return m;
}

// ---- Fiducial marks.

KeySet Sensor::fiducialKeys() const {
    KeySet keys;
    // Markers are matched by the identity of their sensor, so marks of other planes in the same
    // rig are left out.
    for (const auto& marker : requireChunk()->markers(4))
        if (const auto sensor = marker->sensor(); sensor.get() == this) keys.insert(marker->key());
    return keys;
}

// Marks without a reference location add nothing; if none has one, the box stays as constructed.
bbox2<double> Sensor::fiducialExtent() const {
    bbox2<double> box;
    const std::shared_ptr<Chunk> owner = requireChunk();
    for (const auto& marker : owner->markersByKeys(fiducialKeys())) {
        const MarkerBase::Reference ref = marker->reference();
        if (ref.hasLocation) box.add({ref.location.x, ref.location.y});
    }
    return box;
}

bbox2<double> Sensor::imageExtent() const {
    // Film extents come from the fiducial references and not from the pixel size. This runs before
    // locking because isFilmCamera() takes the mutex itself.
    if (isFilmCamera()) return fiducialExtent();
    std::lock_guard<std::mutex> lock(mutex());
    return bbox2<double>(0, 0, double(width_), double(height_));
}

// Fields are listed by hand, so a new member must be added here to be copied. slaveKeys_ and
// master_ are left out deliberately: copying one side of a link would leave the other side without
// its counterpart.
void Sensor::assign(const Sensor& other) {
    ChunkObject::copyFrom(other);
    if (&other == this) return;
    // One lock covers both sensors because they share the mutex; locking it a second time for the
    // source would deadlock.
    std::scoped_lock lock(mutex());
    width_ = other.width_;
    height_ = other.height_;
    pixelWidth_ = other.pixelWidth_;
    pixelHeight_ = other.pixelHeight_;
    focalLength_ = other.focalLength_;
    axes_ = other.axes_;
    filmCamera_ = other.filmCamera_;
    filmTransformType_ = other.filmTransformType_;
    rollingShutterEnabled_ = other.rollingShutterEnabled_;
    rollingShutterModel_ = other.rollingShutterModel_;
    type_ = other.type_;
    userCalibration_ = other.userCalibration_;
    calibration_ = other.calibration_;
    covariance_ = other.covariance_;
    fixedParams_ = other.fixedParams_;
    photoParams_ = other.photoParams_;
    hasUserCalibration_ = other.hasUserCalibration_;
    hasCalibration_ = other.hasCalibration_;
    hasCovariance_ = other.hasCovariance_;
    normalizeSensitivity_ = other.normalizeSensitivity_;
    normalizeToFloat_ = other.normalizeToFloat_;
    planeLocation_ = other.planeLocation_;
    planeRotation_ = other.planeRotation_;
    planeLocationCovariance_ = other.planeLocationCovariance_;
    planeRotationCovariance_ = other.planeRotationCovariance_;
    hasPlaneLocation_ = other.hasPlaneLocation_;
    hasPlaneRotation_ = other.hasPlaneRotation_;
    fixedLocation_ = other.fixedLocation_;
    fixedRotation_ = other.fixedRotation_;
    reference_ = other.reference_;
    bands_ = other.bands_;
    dataType_ = other.dataType_;
    blackLevel_ = other.blackLevel_;
    sensitivity_ = other.sensitivity_;
    vignetting_ = other.vignetting_;
    layerIndex_ = other.layerIndex_;
    antenna_ = other.antenna_;
}
