#pragma once

// The camera of one frame: the photo taken at that time step and its own per-band radiometric correction,
// under the key of its chunk-level CameraBase. Engines reach a photo only through it: image() for the
// corrected pixels of any region and cameraModel() for the projection model. Everything the frames share
// (sensor, pose, calibration, reference, rig) lives in the CameraBase.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "camera/calibration.h"
#include "camera/camera_transform.h"
#include "camera/vignetting.h"
#include "core/progress_callback.h"
#include "core/shared_buffer.h"
#include "document/camera_base.h"
#include "document/frame_object.h"
#include "image/any_image.h"
#include "image/channel_layout.h"
#include "image/image_io.h"

class Asset;
class Photo;

namespace camera_flags {
// Raised on the frame-level camera.
constexpr int Photo = 4096;
constexpr int Mask = 8192;
constexpr int Vignetting = 131072;
}  // namespace camera_flags

// Which parts of the radiometric correction an image request applies.
namespace radiometric_flags {
constexpr int Vignetting = 1;
constexpr int BlackLevel = 2;
constexpr int Exposure = 4;
constexpr int Reflectance = 8;
// Normalise even when the sensor's normalize_sensitivity is off.
constexpr int ForceNormalization = 256;
// What the display paths ask for.
constexpr int Display = 255;
}  // namespace radiometric_flags

// Renders the intensity (kind 1) or depth (kind 0) image of a laser-scan station from its point cloud and
// writes the station's calibration. The point cloud library registers the renderer at start-up.
class StationImageRenderer {
public:
    virtual ~StationImageRenderer() = default;
    virtual typed_image<float> render(const class Camera& camera, const ImageRegion& region, Calibration& calibration,
                                      int kind, const ProgressCallback& progress) const = 0;
};
// Installs the renderer (an empty pointer removes it). Thread-safe.
void setStationImageRenderer(std::shared_ptr<const StationImageRenderer> renderer);
// The installed renderer; throws std::logic_error "Station image renderer is not registered" without one.
std::shared_ptr<const StationImageRenderer> stationImageRenderer();

class Camera : public FrameObject {
public:
    Camera(const std::shared_ptr<Frame>& frame, const std::shared_ptr<CameraBase>& base);
    ~Camera() override;

    std::shared_ptr<CameraBase> cameraBase() const;

    // A copy of the base camera's reference record, taken under its lock.
    CameraBase::Reference reference() const;
    void setReference(const CameraBase::Reference& reference);

    // ---- Photo and image loading.
    std::shared_ptr<Photo> photo() const;
    // Announces 4096.
    void setPhoto(const std::shared_ptr<Photo>& photo);
    void resetPhoto();
    // Makes the file the camera's photo; false, with photo, sensor and label unchanged, when the file or its
    // header cannot be read. A sensor still without size takes the photo's; a camera without label takes
    // the file's name.
    bool openPhoto(const std::string& path, std::uint64_t layer = 0);
    // The image size of the camera: the sensor's, or the photo's for a film camera or without a sensor.
    std::uint64_t width() const;
    std::uint64_t height() const;

    // The pixels of a region (end-exclusive; the default region is the whole image), alpha dropped and colour
    // channels brought into R, G, B order, corrected by the radiometric flags in full-image coordinates. No
    // photo gives an empty image. Throws file_io_error "Can't load image: " for an unreadable photo,
    // image_size_mismatch "Image size mismatch: " when the pixels do not have the camera's size, and
    // std::out_of_range for a region that is empty or inverted once clamped to the image.
    any_image image(const ImageRegion& region, int flags, const ProgressCallback& progress) const;
    any_image fullImage(int flags, const ProgressCallback& progress) const;
    // The channel layout and data type image() gives, without reading pixels. "Null photo" without a photo,
    // file_io_error "Can't open image: " for an unreadable header.
    void imageFormat(ChannelLayout& layout, DataType& type) const;
    // The layouts of the rig's cameras appended in layer order; the type of the last.
    void rigImageFormat(ChannelLayout& layout, DataType& type) const;
    typed_image<float> intensityImage(const ImageRegion& region, const ProgressCallback& progress) const;
    typed_image<float> fullIntensityImage(const ProgressCallback& progress) const;
    typed_image<float> depthImage(Calibration& calibration, const ImageRegion& region,
                                  const ProgressCallback& progress) const;
    typed_image<float> fullDepthImage(const ProgressCallback& progress) const;
    Calibration depthCalibration() const;

    // ---- Projection model.
    // The base camera's model; for a film camera with the per-photo transform fitted to its fiducials and
    // the photo's own size.
    CameraTransform cameraModel() const;
    // Film to photo pixels, fitted to the fiducials measured on this photo (identity when nothing fits).
    // "Null sensor" without a sensor, "Null frame" when the frame is gone.
    matrix3x3<double> filmTransform() const;
    // At least two fiducials with a film position are measured on this photo.
    bool hasFilmTransform() const;

    // ---- Radiometric correction.
    Vignetting vignetting() const;
    // Announces 131072.
    void setVignetting(const Vignetting& vignetting);
    void resetVignetting();
    // The radiometric parameters that vary from shot to shot (read from the photo's metadata when it is
    // added) are the camera's own record: stored with it, added to the sensor's when an image loads.
    void setPhotoCalibrationParams(const Vignetting& params) { setVignetting(params); }
    // Metadata "ReflectanceFactor"; false, with the list left alone, when the camera has none.
    bool reflectanceFactors(std::vector<double>& factors) const;
    void setReflectanceFactors(const std::vector<double>& factors);
    void resetReflectanceFactors();
    // The record image() applies for these flags: vignetting of sensor and camera added, black level in d0,
    // sensitivity, reflectance and the photo's exposure folded into c0. "Null sensor" for flags without a
    // sensor. A band whose factor is not a positive finite number gets none (with a "Warning: " line).
    Vignetting radiometricCorrection(int flags) const;

    // ---- Data the frame keeps for the camera (a vanished frame reads as empty and ignores writes).
    shared_buffer storedImage() const;
    bool hasStoredImage() const;
    // Announces 4096; an empty buffer removes the entry.
    void setStoredImage(const shared_buffer& bytes);
    void removeStoredImage();
    shared_buffer storedMask() const;
    bool hasMask() const;
    // The decoded mask (0 masked); an empty 8-bit image without one.
    typed_image<uint8_t> mask() const;
    // Announces 8192; an empty buffer removes the entry.
    void setMask(const shared_buffer& bytes);
    void removeMask();
    shared_buffer thumbnailData() const;
    void setThumbnailData(const shared_buffer& bytes);
    void removeThumbnail();

    // ---- Rig and asset links in this frame's terms.
    int layerIndex() const;
    std::set<int> rigLayerIndices() const;
    int planeIndex() const;
    KeySet rigKeys() const;
    KeySet rigKeysWithLayer(int layer) const;
    void setMaster(const std::shared_ptr<Camera>& master);
    // The rigs of the chunk's cameras with these keys; "Null frame" for a null frame.
    static KeySet rigKeysOf(const KeySet& keys, const std::shared_ptr<Frame>& frame);
    static std::vector<std::shared_ptr<Camera>> rigCamerasOf(const KeySet& keys, const std::shared_ptr<Frame>& frame);
    // This frame's camera of the rig's master (the camera itself for a master); "Null frame" when gone.
    std::shared_ptr<Camera> masterCamera() const;
    std::vector<std::shared_ptr<Camera>> planes() const;
    std::vector<std::shared_ptr<Camera>> planesWithLayer(int layer) const;
    std::vector<std::shared_ptr<Camera>> primaryLayerPlanes() const;
    // Links the base camera to the asset's entry (a laser scan).
    void setAsset(const std::shared_ptr<Asset>& asset);
    // This frame's asset of the base camera's linked entry; null without a link or a frame.
    std::shared_ptr<Asset> asset() const;

    // ---- Thumbnails and copies.
    // The stored thumbnail decoded (float16 widened) and corrected; "Null frame" when the frame is gone.
    any_image thumbnail(int flags) const;
    // Takes over the other camera's metadata, photo, mask and vignetting.
    void copyDataFrom(const Camera& other);
    // The corrected photo in 8 bits for the views; with the chunk's settings a single-layer camera shows as
    // the chunk displays it. Empty without a chunk, a sensor or pixels.
    typed_image<uint8_t> displayImage(const ChannelLayout& layout, bool useChunkSettings,
                                      const ProgressCallback& progress) const;
    // The same for the stored thumbnail, always with the chunk's settings.
    typed_image<uint8_t> displayThumbnail(const ChannelLayout& layout) const;
    // An encoded preview that fits the box, from the photo file or else from the stored image; empty
    // without a photo or for a zero box.
    shared_buffer makeThumbnail(std::uint64_t maxWidth, std::uint64_t maxHeight,
                                const ProgressCallback& progress) const;

private:
    bool isStation() const;
    // The fiducials' film positions and their measurements on this photo.
    void fiducialPairs(std::vector<vector2<double>>& film, std::vector<vector2<double>>& photo) const;

    std::shared_ptr<Photo> photo_;
    mutable std::mutex vignettingMutex_;
    Vignetting vignetting_;
};
