/*
 * Serves the pixels, depth, projection model, radiometric correction and rig relations of one
 * camera in one frame. What the camera shares lives in its CameraBase and the Sensor behind it,
 * while the photo and vignetting are held here, each under its own lock. Stored images, masks and
 * thumbnails belong to the frame's assets and are looked up by the camera's key. Image requests
 * choose a source, check its size, normalise the channels and then apply radiometricCorrection().
 * Cameras linked to a point cloud get intensity and depth from an installed renderer instead,
 * which must be registered before those calls.
 */
#include "document/camera.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "core/exceptions.h"
#include "core/path_names.h"
#include "document/asset.h"
#include "document/asset_base.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/images.h"
#include "document/marker.h"
#include "document/marker_base.h"
#include "document/masks.h"
#include "document/photo.h"
#include "document/sensor.h"
#include "document/sensor_matcher.h"
#include "document/thumbnails.h"
#include "geom/planar_transform.h"
#include "image/metadata/photo_bands.h"

namespace {

// Guards only the pointer below. Callers leave the lock with their own shared_ptr, so a renderer
// replaced during a render stays alive until that render ends.
std::mutex rendererMutex;
std::shared_ptr<const StationImageRenderer> installedRenderer;

// Serialises the first writes of a frame's images, masks and thumbnails: two writers that both find the
// asset missing must not each install one and lose the other's entry.
std::mutex assetCreationMutex;

// Stands in where a renderer requires a progress callback but the calling method has none to pass
// on, as in depthCalibration().
class SilentProgress : public ProgressCallback {};

// A number of the photo's metadata, or the default when the key is absent; a text that does not read as a
// finite number in range (the parser gives 0 or the largest double for those) is `valid` = false.
double exifNumber(const MetaData& meta, const char* key, double fallback, bool& valid) {
    // `valid` is only ever cleared here, never set, so one flag can collect the outcome of several
    // calls; a missing key returns the fallback and leaves the flag alone.
    if (!meta.contains(key)) return fallback;
    const double value = parseRational(meta.value(key));
    if (!std::isfinite(value) || std::fabs(value) >= std::numeric_limits<double>::max()) valid = false;
    return value;
}

file_io_error imageError(const char* what, const std::string& path) {
    return file_io_error(what + path, 0, std::system_category());
}

// The image's own channels with alpha dropped; three colour channels in any order become R, G, B.
ChannelLayout normalisedLayout(uint64_t channels, const int64_t* roles) {
    ChannelLayout layout;
    layout.count = channels;
    // The cast turns a negative role into a huge number, so one comparison drops both absent roles
    // and indices past the last channel. With 3 channels, role 2 is kept, while 3 and -1 both end
    // as -1.
    for (int r = 0; r < kChannelRoleCount; ++r) layout.roles[r] = uint64_t(roles[r]) < channels ? roles[r] : -1;
    layout.removeAlpha();
    // The same cast rejects absent roles: R, G and B must all lie in 0..2. A file ordered B, G, R
    // has roles 2, 1, 0 and passes, while three channels lacking one of these colours keep their
    // own layout.
    if (layout.count == 3 && uint64_t(layout.role(ChannelRole::R)) <= 2 && uint64_t(layout.role(ChannelRole::G)) <= 2 &&
        uint64_t(layout.role(ChannelRole::B)) <= 2)
        layout = ChannelLayout::fromFormat(ChannelLayout::RGB);
    return layout;
}

// Writes one camera entry of a frame asset: an empty buffer removes the entry, and the asset is created and
// installed on the first non-empty write. False when nothing was there to change.
template <class T, class Set, class Remove>
bool writeEntry(Frame& frame, std::shared_ptr<T> (Frame::*unloaded)() const, std::shared_ptr<T> (Frame::*loaded)() const,
                void (Frame::*install)(const std::shared_ptr<T>&), const shared_buffer& bytes, Set set,
                Remove remove) {
    // This first look takes no lock, so it cannot decide on an installation. The check is repeated
    // under the lock, where the second of two writers finds the first one's asset and leaves it in
    // place.
    std::shared_ptr<T> asset = (frame.*loaded)();
    if (!asset) {
        if (bytes.empty()) return false;
        {
            std::lock_guard<std::mutex> lock(assetCreationMutex);
            if (!(frame.*unloaded)()) (frame.*install)(std::make_shared<T>());
        }
        // Fetched again rather than kept from the block above, because another writer may have
        // installed its own asset first and the entry has to go into the one the frame holds.
        asset = (frame.*loaded)();
        if (!asset) return false;
    }
    if (bytes.empty())
        remove(*asset);
    else
        set(*asset);
    return true;
}

}  // namespace

// Replaces any earlier renderer. Passing null uninstalls it, after which stationImageRenderer()
// throws.
void setStationImageRenderer(std::shared_ptr<const StationImageRenderer> renderer) {
    std::lock_guard<std::mutex> lock(rendererMutex);
    installedRenderer = std::move(renderer);
}

std::shared_ptr<const StationImageRenderer> stationImageRenderer() {
    std::lock_guard<std::mutex> lock(rendererMutex);
    if (!installedRenderer) throw std::logic_error("Station image renderer is not registered");
    return installedRenderer;
}

Camera::Camera(const std::shared_ptr<Frame>& frame, const std::shared_ptr<CameraBase>& base)
    : FrameObject(object_type::Camera, frame, base) {}

Camera::~Camera() = default;

// The static cast relies on the constructor, which accepts nothing but a CameraBase as the base. A
// null base stays null, so callers have to test the result.
std::shared_ptr<CameraBase> Camera::cameraBase() const {
    return std::static_pointer_cast<CameraBase>(base());
}

CameraBase::Reference Camera::reference() const {
    const std::shared_ptr<CameraBase> own = cameraBase();
    return own ? own->reference() : CameraBase::Reference();
}

void Camera::setReference(const CameraBase::Reference& reference) {
    if (const std::shared_ptr<CameraBase> own = cameraBase()) own->setReference(reference);
}

// ---- Photo and image loading.

std::shared_ptr<Photo> Camera::photo() const {
    std::lock_guard<std::mutex> lock(mutex());
    return photo_;
}

void Camera::setPhoto(const std::shared_ptr<Photo>& photo) {
    // After the swap `old` holds the previous photo, which is released when the method returns.
    // Its destructor therefore never runs while the camera's mutex is held, and setModified() is
    // called outside the lock as well.
    std::shared_ptr<Photo> old = photo;
    {
        std::lock_guard<std::mutex> lock(mutex());
        photo_.swap(old);
    }
    setModified(true, camera_flags::Photo);
}

void Camera::resetPhoto() {
    setPhoto(nullptr);
}

// Header, file status and photo are all obtained before setPhoto(), so a false result leaves the
// previous photo in place. Sensor and label are filled in only where they are still blank.
bool Camera::openPhoto(const std::string& path, std::uint64_t layer) {
    ImageInfo header;
    if (!readPhotoHeader(path, layer, header)) return false;
    FileInfo status;
    if (!filesystem::fileInfo(path, status)) return false;
    auto opened = std::make_shared<Photo>();
    if (!opened->open(path, layer, &header, &status)) return false;
    setPhoto(opened);
    const std::shared_ptr<CameraBase> own = cameraBase();
    // Without a base there is no sensor or label to fill in, but the photo is already set, so the
    // call still counts as a success.
    if (!own) return true;
    // Only a sensor with both dimensions at zero is set up from the header; one that already has a
    // size keeps its settings.
    if (const std::shared_ptr<Sensor> sensor = own->sensor())
        if (sensor->width() == 0 && sensor->height() == 0) {
            // A photo opened by hand brings all of its lens and antenna metadata.
            const SensorMatcher matcher(true, true);
            matcher.setupSensorFromLayer(*sensor, header);
        }
    if (own->label().empty()) own->setLabel(filesystem::fileName(path));
    return true;
}

// The sensor's size rules, except for film cameras, where the size is that of the photo itself.
// The photo also serves when there is no sensor, and without a photo the result is 0. height()
// must follow the same choice.
std::uint64_t Camera::width() const {
    const std::shared_ptr<CameraBase> own = cameraBase();
    const std::shared_ptr<Sensor> sensor = own ? own->sensor() : nullptr;
    if (sensor && !sensor->isFilmCamera()) return sensor->width();
    const std::shared_ptr<Photo> p = photo();
    return p ? p->width() : 0;
}

std::uint64_t Camera::height() const {
    const std::shared_ptr<CameraBase> own = cameraBase();
    const std::shared_ptr<Sensor> sensor = own ? own->sensor() : nullptr;
    if (sensor && !sensor->isFilmCamera()) return sensor->height();
    const std::shared_ptr<Photo> p = photo();
    return p ? p->height() : 0;
}

// Returns an empty image only when the camera has no photo; every later failure throws. Flags of 0
// give the uncorrected pixels in their stored type.
any_image Camera::image(const ImageRegion& region, int flags, const ProgressCallback& progress) const {
    const std::shared_ptr<Photo> p = photo();
    if (!p) return any_image();
    // Used only to name the image in error messages. Whether there is a file to read is decided
    // further down by path(), not by this.
    const std::string path = p->filePath();
    const std::uint64_t W = width(), H = height();
    // An inverted region, x0 > x1 or y0 > y1, stands for the whole image, while x0 == x1 is kept
    // and rejected below. Others are clipped at the far edges: in a 4000x3000 image, (3900,
    // 0)-(4200, 100) becomes (3900, 0)-(4000, 100). A camera of size 0 also ends in the exception.
    ImageRegion effective{0, 0, W, H};
    if (region.x0 <= region.x1 && region.y0 <= region.y1)
        effective = ImageRegion{region.x0, region.y0, std::min(region.x1, W), std::min(region.y1, H)};
    // A region that starts beyond the image, or holds no pixel, is a caller's error; the readers would be
    // asked for a negative size.
    if (effective.x0 >= effective.x1 || effective.y0 >= effective.y1) {
        std::ostringstream message;
        message << "Empty image region (" << effective.x0 << ", " << effective.y0 << ")-(" << effective.x1 << ", "
                << effective.y1 << ") of a " << W << "x" << H << " image: " << path;
        throw std::out_of_range(message.str());
    }

    // The whole image is read as the file has it, so that a file of another size than the camera's is
    // reported as such rather than as a region outside the file.
    const bool whole = effective.x0 == 0 && effective.y0 == 0 && effective.x1 == W && effective.y1 == H;
    const ImageRegion request = whole ? ImageRegion() : effective;

    const std::shared_ptr<CameraBase> own = cameraBase();
    const std::shared_ptr<Sensor> sensor = own ? own->sensor() : nullptr;
    any_image pixels;
    // This case comes before the test for a file path, so such a sensor never falls back to the
    // stored image.
    if (sensor && sensor->hasIntensity() && sensor->ignoreColor()) {
        pixels = p->intensityImage(request, progress);
    } else if (!p->path().empty()) {
        pixels = p->image(request, ChannelLayout(), DT_UNDEFINED, progress);
    } else {
        // A photo without a path has its encoded bytes in the frame's images asset. If there are
        // none, `pixels` stays empty and the check below throws.
        const shared_buffer stored = storedImage();
        if (!stored.empty()) {
            ImageTagMap tags;
            pixels = decompressImage(stored, request, ChannelLayout(), DT_UNDEFINED, tags);
        }
    }
    if (pixels.empty()) throw imageError("Can't load image: ", path);
    if (pixels.width != effective.x1 - effective.x0 || pixels.height != effective.y1 - effective.y0)
        throw image_size_mismatch("Image size mismatch: " + path);

    pixels = pixels.convertTo(normalisedLayout(pixels.channels, pixels.roles), pixels.type);
    if (flags != 0) {
        // Half floats are widened before the correction is applied; without flags they are
        // returned as they are. thumbnail() does the same.
        if (pixels.type == DT_FLOAT16) pixels = pixels.convertTo(pixels.layout(), DT_FLOAT32);
        // The tile's origin and the full image size go along, so that a position-dependent
        // correction falls on the same pixels whether the image is read whole or in tiles.
        radiometricCorrection(flags).apply(pixels, effective.x0, effective.y0, W, H);
    }
    return pixels;
}

any_image Camera::fullImage(int flags, const ProgressCallback& progress) const {
    return image(ImageRegion(), flags, progress);
}

// Tells from headers alone which layout and type image() would deliver, without decoding pixels.
// Both outputs are assigned only after the checks that throw, so a missing or unreadable photo
// leaves the caller's values unchanged.
void Camera::imageFormat(ChannelLayout& layout, DataType& type) const {
    const std::shared_ptr<Photo> p = photo();
    if (!p) throw null_photo();
    const std::shared_ptr<CameraBase> own = cameraBase();
    const std::shared_ptr<Sensor> sensor = own ? own->sensor() : nullptr;
    ImageInfo header;
    // The order of sources must match the one in image(), otherwise the announced format would
    // describe different pixels.
    if (sensor && sensor->hasIntensity() && sensor->ignoreColor()) {
        header = p->intensityImageInfo();
    } else if (!p->path().empty()) {
        header = p->imageInfo();
    } else {
        const shared_buffer stored = storedImage();
        if (!stored.empty()) header = readImageInfo(stored);
    }
    if (header.type == DT_UNDEFINED) throw imageError("Can't open image: ", p->filePath());

    ChannelLayout result = normalisedLayout(header.channels, header.roles);
    // A single channel says little about its colour, so the first band name in the metadata
    // supplies the role: "Green" makes channel 0 the G channel. Any other name leaves the roles
    // from the header.
    if (result.count == 1) {
        const std::vector<std::string> names = photoBandNames(p->meta());
        if (!names.empty()) {
            const std::string& name = names.front();
            if (name == "Red")
                result.role(ChannelRole::R) = 0;
            else if (name == "Green")
                result.role(ChannelRole::G) = 0;
            else if (name == "Blue")
                result.role(ChannelRole::B) = 0;
            else if (name == "NIR")
                result.role(ChannelRole::N) = 0;
        }
    }
    type = header.type;
    // Sensitivity normalisation to float changes the pixel type, so the file's own type would be
    // the wrong answer here.
    if (sensor && sensor->normalizeSensitivity() && sensor->normalizeToFloat()) type = DT_FLOAT32;
    layout = result;
}

void Camera::rigImageFormat(ChannelLayout& layout, DataType& type) const {
    // The map orders the planes by layer index, so channels are appended in ascending layer order
    // whatever order planes() returns. Planes sharing a layer index count once, the last one
    // winning. With no planes `type` is left untouched.
    std::map<int, ChannelLayout> byLayer;
    for (const auto& camera : planes()) {
        ChannelLayout own;
        DataType ownType = DT_UNDEFINED;
        camera->imageFormat(own, ownType);
        type = ownType;
        byLayer[camera->layerIndex()] = own;
    }
    ChannelLayout combined;
    for (const auto& [layer, own] : byLayer) combined.append(own);
    layout = combined;
}

// Needs both the link in the base and a point cloud found in this camera's own frame; a cloud that
// exists only in another frame does not make this camera a station here.
bool Camera::isStation() const {
    const std::shared_ptr<CameraBase> own = cameraBase();
    if (!own || !own->hasPointCloud()) return false;
    const std::shared_ptr<Asset> linked = asset();
    return linked && linked->kind() == object_type::PointCloud;
}

typed_image<float> Camera::intensityImage(const ImageRegion& region, const ProgressCallback& progress) const {
    if (isStation()) {
        // The renderer also reports the calibration of the view it rendered, which has no place in
        // this method's result. The argument 1 selects intensity, where depthImage() passes 0.
        Calibration dropped;
        return stationImageRenderer()->render(*this, region, dropped, 1, progress);
    }
    const std::shared_ptr<Photo> p = photo();
    // Only a photo with a file can supply intensity; the stored image is not consulted, and the
    // result is empty instead.
    if (p && !p->path().empty()) return p->intensityImage(region, progress);
    return typed_image<float>();
}

typed_image<float> Camera::fullIntensityImage(const ProgressCallback& progress) const {
    return intensityImage(ImageRegion(), progress);
}

namespace {

// The camera's calibration re-expressed for a depth layer of another resolution than the photo.
Calibration scaledCalibration(const CameraBase& base, const ImageInfo& header, std::uint64_t photoWidth) {
    Calibration calibration = base.calibration();
    // One factor, taken from the widths, serves both axes, so the depth layer is expected to keep
    // the photo's proportions. A layer 1000 wide for a photo 4000 wide gives s = 0.25. An unknown
    // photo width gives 1, avoiding a division by zero.
    const double s = photoWidth == 0 ? 1.0 : double(header.width) / double(photoWidth);
    matrix3x3<double> scale = matrix3x3<double>::identity();
    scale(0, 0) = s;
    scale(1, 1) = s;
    calibration.transform(header.width, header.height, scale);
    return calibration;
}

}  // namespace

// `calibration` is an output: the renderer fills it for a station, scaledCalibration() for a
// photo. It stays as passed in when there is no depth source and the result is empty.
typed_image<float> Camera::depthImage(Calibration& calibration, const ImageRegion& region,
                                      const ProgressCallback& progress) const {
    if (isStation()) return stationImageRenderer()->render(*this, region, calibration, 0, progress);
    const std::shared_ptr<Photo> p = photo();
    const std::shared_ptr<CameraBase> own = cameraBase();
    if (p && own && !p->path().empty()) {
        // The header describes the whole depth layer, so the calibration refers to the full layer
        // even when only a region of it is read.
        const ImageInfo header = p->depthImageInfo();
        typed_image<float> depth = p->depthImage(region, progress);
        calibration = scaledCalibration(*own, header, width());
        return depth;
    }
    return typed_image<float>();
}

typed_image<float> Camera::fullDepthImage(const ProgressCallback& progress) const {
    Calibration dropped;
    return depthImage(dropped, ImageRegion(), progress);
}

// For a station this renders the complete depth image just to learn its calibration, which makes
// it costly to call repeatedly. For a photo the header of the depth layer is enough.
Calibration Camera::depthCalibration() const {
    if (isStation()) {
        Calibration calibration;
        SilentProgress silent;
        const typed_image<float> rendered =
            stationImageRenderer()->render(*this, ImageRegion(), calibration, 0, silent);
        return rendered.empty() ? Calibration() : calibration;
    }
    const std::shared_ptr<Photo> p = photo();
    const std::shared_ptr<CameraBase> own = cameraBase();
    if (p && own && !p->path().empty()) return scaledCalibration(*own, p->depthImageInfo(), width());
    return Calibration();
}

// ---- Projection model.

CameraTransform Camera::cameraModel() const {
    const std::shared_ptr<CameraBase> own = cameraBase();
    if (!own) throw null_camera();
    const std::shared_ptr<Sensor> sensor = own->sensor();
    // Only film cameras need the extra mapping from film to scan; for the others the base's model
    // is already complete.
    if (!sensor || !sensor->isFilmCamera()) return own->cameraModel();
    // For a film camera these are the dimensions of the scanned photo, not of the sensor, which is
    // what the film transform maps into.
    const std::uint64_t h = height(), w = width();
    const matrix3x3<double> H = filmTransform();
    return CameraTransform(own->transform(), own->calibration(), own->rollingShutter(), own->imageBounds(), H, w, h);
}

// Appends to both vectors in step, so entry i of one always belongs to entry i of the other. A
// fiducial counts only if it has a valid projection in this camera and a known location.
void Camera::fiducialPairs(std::vector<vector2<double>>& film, std::vector<vector2<double>>& measured) const {
    const std::shared_ptr<CameraBase> own = cameraBase();
    const std::shared_ptr<Sensor> sensor = own ? own->sensor() : nullptr;
    if (!sensor) throw null_sensor();
    const std::shared_ptr<Frame> owner = frame();
    if (!owner) throw null_frame();
    const ObjectKey self{object_type::Camera, key()};
    for (const auto& marker : owner->markersByKeys(sensor->fiducialKeys())) {
        const Marker::Projection p = marker->projection(self);
        const std::shared_ptr<MarkerBase> fiducial = marker->markerBase();
        if (!p.valid || !fiducial) continue;
        const MarkerBase::Reference position = fiducial->reference();
        if (!position.hasLocation) continue;
        // Only x and y are used, since the fits in filmTransform() are between two planes.
        film.emplace_back(position.location.x, position.location.y);
        measured.emplace_back(double(p.x), double(p.y));
    }
}

// Fits the mapping from film coordinates to measured image coordinates, using a simpler model when
// there are few fiducials. No pairs give the identity, so the model still works before any
// fiducial is measured.
matrix3x3<double> Camera::filmTransform() const {
    std::vector<vector2<double>> film, measured;
    fiducialPairs(film, measured);
    const std::size_t n = std::min(film.size(), measured.size());
    // Dereferences without a test because fiducialPairs() has already thrown if the base or the
    // sensor is missing; keep this line after that call.
    const int kind = cameraBase()->sensor()->filmTransformType();
    matrix3x3<double> H = matrix3x3<double>::identity();
    if (n == 0) return H;
    // One pair fixes only a shift: film (10, 5) measured at (110, 55) gives a translation of (100,
    // 50).
    if (n == 1) {
        H(0, 2) = measured[0].x - film[0].x;
        H(1, 2) = measured[0].y - film[0].y;
        return H;
    }
    // Two pairs always lead to a similarity, and so does the Conformal type with any larger
    // number. Three give an affine fit for the other types, including Projective, which needs at
    // least four for a homography.
    bool fitted = false;
    if (kind == Sensor::Projective && n >= 4)
        fitted = geom::findHomography(H, film.data(), measured.data(), n, nullptr);
    else if (n >= 3 && kind != Sensor::Conformal)
        fitted = geom::findAffine2D(H, film.data(), measured.data(), n, nullptr);
    else
        fitted = geom::findSimilarity2D(H, film.data(), measured.data(), n, nullptr);
    // A failed fit may have left H partly written, so the identity is returned in its place.
    return fitted ? H : matrix3x3<double>::identity();
}

// Two pairs are the least that determine rotation and scale. A single pair does not count here,
// although filmTransform() still takes a shift from it.
bool Camera::hasFilmTransform() const {
    std::vector<vector2<double>> film, measured;
    fiducialPairs(film, measured);
    return std::min(film.size(), measured.size()) >= 2;
}

// ---- Radiometric correction.

Vignetting Camera::vignetting() const {
    std::lock_guard<std::mutex> lock(vignettingMutex_);
    return vignetting_;
}

void Camera::setVignetting(const Vignetting& vignetting) {
    {
        std::lock_guard<std::mutex> lock(vignettingMutex_);
        vignetting_ = vignetting;
    }
    setModified(true, camera_flags::Vignetting);
}

void Camera::resetVignetting() {
    setVignetting(Vignetting());
}

// When the key is absent, `factors` is left as it was and false is returned;
// radiometricCorrection() relies on this to keep its list empty.
bool Camera::reflectanceFactors(std::vector<double>& factors) const {
    const MetaData data = meta();
    if (!data.contains("ReflectanceFactor")) return false;
    factors = parseDoubleList(data.value("ReflectanceFactor"));
    return true;
}

void Camera::setReflectanceFactors(const std::vector<double>& factors) {
    setMetaValue("ReflectanceFactor", joinDoubles(factors));
}

void Camera::resetReflectanceFactors() {
    removeMetaValue("ReflectanceFactor");
}

// Builds one transform per band: vignetting terms from sensor and camera, the negative logarithm
// of the exposure factor added to c0, and the black level added to d0. Flags of 0 return early,
// before the sensor is required.
Vignetting Camera::radiometricCorrection(int flags) const {
    namespace rf = radiometric_flags;
    Vignetting result;
    if (flags == 0) return result;
    const std::shared_ptr<CameraBase> own = cameraBase();
    const std::shared_ptr<Sensor> sensor = own ? own->sensor() : nullptr;
    if (!sensor) throw null_sensor();

    // Gates exposure, sensitivity and reflectance together. Black level and vignetting depend on
    // their flags alone.
    const bool normalise = (flags & rf::ForceNormalization) || sensor->normalizeSensitivity();
    std::vector<double> B, S, R;
    if (flags & rf::BlackLevel) B = sensor->blackLevel();
    if ((flags & rf::Exposure) && normalise) S = sensor->sensitivity();
    if ((flags & rf::Reflectance) && normalise) reflectanceFactors(R);
    std::vector<Vignetting::ChannelTransform> V;
    if (flags & rf::Vignetting) {
        const std::vector<Vignetting::ChannelTransform> a = sensor->vignetting().bands, b = vignetting().bands;
        // The two lists may differ in length, so the sum is sized by the longer: with one sensor
        // band and three camera bands, bands 1 and 2 hold the camera's terms alone.
        V.resize(std::max(a.size(), b.size()));
        for (std::size_t i = 0; i < a.size(); ++i) V[i] += a[i];
        for (std::size_t i = 0; i < b.size(); ++i) V[i] += b[i];
    }
    std::size_t n = std::max({R.size(), V.size(), B.size(), S.size()});

    std::vector<double> E;
    if ((flags & rf::Exposure) && normalise) {
        // Without any per-band data n would be 0 and the exposure factor would have no band to go
        // into.
        n = std::max<std::size_t>(n, 1);
        E.assign(n, 0.0);
        // Stays 1 when the metadata is missing or unusable, so reflectance and sensitivity are
        // still applied on their own.
        double k = 1;
        const std::shared_ptr<Photo> p = photo();
        const MetaData data = p ? p->meta() : MetaData();
        if (p && data.size() != 0) {
            bool valid = true;
            const double t = exifNumber(data, "Exif/ExposureTime", 0, valid);
            const double N = exifNumber(data, "Exif/FNumber", 1, valid);
            const double iso = exifNumber(data, "Exif/ISOSpeedRatings", 100, valid);
            // A missing exposure time reads as 0 and fails here, whereas a missing aperture or ISO
            // falls back to 1 and 100. For f/4, 1/100 s and ISO 200, k = 16 / (2 * 0.01) = 800.
            if (valid && t > 0 && N > 0 && iso * 0.01 > 0) {
                k = N * N / (iso * 0.01 * t);
                result.exposureNormalized =
                    !data.contains("Pix4D/CentralWavelength") && !data.contains("FLIR/CentralWavelength");
            }
        }
        result.toFloat = true;
        // With reflectance the sensor decides whether the output becomes float. If it keeps the
        // original type, k is halved, so 800 becomes 400; otherwise the output is always float.
        if (flags & rf::Reflectance) {
            result.toFloat = sensor->normalizeToFloat();
            if (!result.toFloat) k *= 0.5;
        }
        for (std::size_t i = 0; i < n; ++i) {
            double v = k;
            // A zero or missing entry means "no factor" for that band, which also avoids a
            // division by zero. With k = 800, R = 0.5 and S = 2 the result is 200.
            if (i < R.size() && R[i] != 0) v = R[i] * k;
            if (i < S.size() && S[i] != 0) v = v / S[i];
            // A factor that is not a positive number (garbage exposure, a negative reflectance) would turn
            // the whole band into NaN or infinities; the band is left unscaled instead.
            if (!(v > 0) || !std::isfinite(v) || !std::isfinite(std::log(v))) {
                std::cout << "Warning: invalid radiometric factor " << v << " of band " << i << " for camera "
                          << (own ? own->label() : std::string()) << ", not applied" << std::endl;
                continue;
            }
            // Since -log(1) is 0, the value E was filled with, a band skipped above behaves like
            // one with factor 1. For v = 200 the entry is about -5.3.
            E[i] = -std::log(v);
        }
    }

    result.bands = V;
    // Bands without vignetting get default transforms here; the loop then adds to the constant
    // terms, so it has to come after the copy of V.
    result.bands.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (i < E.size()) result.bands[i].c0 += double(float(E[i]));
        if (i < B.size()) result.bands[i].d0 += double(float(B[i]));
    }
    return result;
}

// ---- Data the frame keeps for the camera.

shared_buffer Camera::storedImage() const {
    const std::shared_ptr<Frame> owner = frame();
    const std::shared_ptr<Images> images = owner ? owner->images() : nullptr;
    return images ? images->image(key()) : shared_buffer();
}

bool Camera::hasStoredImage() const {
    const std::shared_ptr<Frame> owner = frame();
    const std::shared_ptr<Images> images = owner ? owner->images() : nullptr;
    return images && images->hasImage(key());
}

// An empty buffer removes the entry. The change is flagged as a photo change because image() reads
// these bytes when the photo has no path. Without a frame the call does nothing.
void Camera::setStoredImage(const shared_buffer& bytes) {
    const std::shared_ptr<Frame> owner = frame();
    if (!owner) return;
    const key_t k = key();
    if (writeEntry<Images>(
            *owner, &Frame::imagesUnloaded, &Frame::images, &Frame::setImages, bytes,
            [&](Images& images) { images.setImage(k, bytes); }, [&](Images& images) { images.removeImage(k); }))
        setModified(true, camera_flags::Photo);
}

void Camera::removeStoredImage() {
    setStoredImage(shared_buffer());
}

shared_buffer Camera::storedMask() const {
    const std::shared_ptr<Frame> owner = frame();
    const std::shared_ptr<Masks> masks = owner ? owner->masks() : nullptr;
    return masks ? masks->mask(key()) : shared_buffer();
}

bool Camera::hasMask() const {
    const std::shared_ptr<Frame> owner = frame();
    const std::shared_ptr<Masks> masks = owner ? owner->masks() : nullptr;
    return masks && masks->hasMask(key());
}

typed_image<uint8_t> Camera::mask() const {
    return decodeMask(storedMask());
}

void Camera::setMask(const shared_buffer& bytes) {
    const std::shared_ptr<Frame> owner = frame();
    if (!owner) return;
    const key_t k = key();
    // The camera is marked modified only when writeEntry() reports a change, so removing a mask in
    // a frame that has no masks asset leaves it unmodified.
    if (writeEntry<Masks>(
            *owner, &Frame::masksUnloaded, &Frame::masks, &Frame::setMasks, bytes,
            [&](Masks& masks) { masks.setMask(k, bytes); }, [&](Masks& masks) { masks.removeMask(k); }))
        setModified(true, camera_flags::Mask);
}

void Camera::removeMask() {
    setMask(shared_buffer());
}

shared_buffer Camera::thumbnailData() const {
    const std::shared_ptr<Frame> owner = frame();
    const std::shared_ptr<Thumbnails> thumbnails = owner ? owner->thumbnails() : nullptr;
    return thumbnails ? thumbnails->thumbnail(key()) : shared_buffer();
}

void Camera::setThumbnailData(const shared_buffer& bytes) {
    const std::shared_ptr<Frame> owner = frame();
    if (!owner) return;
    const key_t k = key();
    // The result is ignored on purpose of the flow here: unlike an image or mask, a new thumbnail
    // does not mark the camera as modified.
    writeEntry<Thumbnails>(
        *owner, &Frame::thumbnailsUnloaded, &Frame::thumbnails, &Frame::setThumbnails, bytes,
        [&](Thumbnails& thumbnails) { thumbnails.setThumbnail(k, bytes); },
        [&](Thumbnails& thumbnails) { thumbnails.removeCamera(k); });
}

void Camera::removeThumbnail() {
    setThumbnailData(shared_buffer());
}

// ---- Rig and asset links.

namespace {

// The rig methods have no sensible default without a base, so they throw null_camera, unlike
// width() or reference(), which return a default value.
std::shared_ptr<CameraBase> requireBase(const Camera& camera) {
    const std::shared_ptr<CameraBase> own = camera.cameraBase();
    if (!own) throw null_camera();
    return own;
}

}  // namespace

int Camera::layerIndex() const {
    return requireBase(*this)->layerIndex();
}

std::set<int> Camera::rigLayerIndices() const {
    return requireBase(*this)->rigLayerIndices();
}

int Camera::planeIndex() const {
    return requireBase(*this)->planeIndex();
}

KeySet Camera::rigKeys() const {
    return requireBase(*this)->rigKeys();
}

KeySet Camera::rigKeysWithLayer(int layer) const {
    return requireBase(*this)->rigKeysWithLayer(layer);
}

void Camera::setMaster(const std::shared_ptr<Camera>& master) {
    requireBase(*this)->setMaster(master ? master->cameraBase() : nullptr);
}

KeySet Camera::rigKeysOf(const KeySet& keys, const std::shared_ptr<Frame>& frame) {
    if (!frame) throw null_frame();
    // The leading :: is required: inside the class the plain name finds this static member instead
    // of the free function that takes a chunk.
    return ::rigKeysOf(keys, frame->chunk());
}

std::vector<std::shared_ptr<Camera>> Camera::rigCamerasOf(const KeySet& keys, const std::shared_ptr<Frame>& frame) {
    if (!frame) throw null_frame();
    std::vector<std::shared_ptr<Camera>> cameras = frame->camerasByKeys(rigKeysOf(keys, frame));
    // Sorting by key gives an order that does not depend on the frame's lookup. The comparison
    // dereferences every entry, so the list must hold no null cameras.
    std::sort(cameras.begin(), cameras.end(),
              [](const auto& a, const auto& b) { return KeyLess()(a->key(), b->key()); });
    return cameras;
}

std::shared_ptr<Camera> Camera::masterCamera() const {
    const std::shared_ptr<Frame> owner = frame();
    if (!owner) throw null_frame();
    // The base knows only the master's key; looking it up in this camera's frame yields the master
    // as it is in that same frame.
    return owner->camera(requireBase(*this)->masterKey());
}

std::vector<std::shared_ptr<Camera>> Camera::planes() const {
    const std::shared_ptr<Frame> owner = frame();
    if (!owner) throw null_frame();
    return owner->camerasFor(requireBase(*this)->planes());
}

std::vector<std::shared_ptr<Camera>> Camera::planesWithLayer(int layer) const {
    const std::shared_ptr<Frame> owner = frame();
    if (!owner) throw null_frame();
    return owner->camerasFor(requireBase(*this)->planesWithLayer(layer));
}

std::vector<std::shared_ptr<Camera>> Camera::primaryLayerPlanes() const {
    return planesWithLayer(requireBase(*this)->primaryLayerIndex());
}

void Camera::setAsset(const std::shared_ptr<Asset>& asset) {
    // The link is stored as the asset's base, not as the asset of one frame. asset() later
    // resolves it by type and key within the camera's own frame, and null clears what is passed
    // on.
    requireBase(*this)->setPointCloud(asset ? asset->assetBase() : nullptr);
}

std::shared_ptr<Asset> Camera::asset() const {
    const std::shared_ptr<CameraBase> own = cameraBase();
    const std::shared_ptr<AssetBase> link = own ? own->pointCloud() : nullptr;
    const std::shared_ptr<Frame> owner = frame();
    if (!link || !owner) return nullptr;
    return owner->assetByKey(link->typeId(), link->key());
}

// ---- Thumbnails and copies.

any_image Camera::thumbnail(int flags) const {
    const std::shared_ptr<Frame> owner = frame();
    // A missing frame throws here, whereas thumbnailData() answers it with an empty buffer. A
    // missing thumbnail gives an empty image in either case.
    if (!owner) throw null_frame();
    const std::shared_ptr<Thumbnails> thumbnails = owner->thumbnails();
    const shared_buffer bytes = thumbnails ? thumbnails->thumbnail(key()) : shared_buffer();
    if (bytes.empty()) return any_image();
    ImageTagMap tags;
    any_image image = decompressImage(bytes, ChannelLayout(), DT_UNDEFINED, tags);
    if (image.type == DT_FLOAT16) image = image.convertTo(image.layout(), DT_FLOAT32);
    // The thumbnail's own size is passed as the full size, so the correction is spread over it as
    // over the whole photo, not over a corner of it.
    if (flags != 0) radiometricCorrection(flags).apply(image, 0, 0, image.width, image.height);
    return image;
}

// Parts the other camera lacks are skipped, so this camera keeps its own photo, mask or vignetting
// in that case. The photo is cloned, which gives each camera its own Photo object.
void Camera::copyDataFrom(const Camera& other) {
    copyMetaFrom(other);
    if (const std::shared_ptr<Photo> p = other.photo()) setPhoto(p->clone());
    const shared_buffer otherMask = other.storedMask();
    if (!otherMask.empty()) setMask(otherMask);
    const Vignetting otherVignetting = other.vignetting();
    if (otherVignetting.hasBands()) setVignetting(otherVignetting);
}
