#pragma once

// A camera sensor of a chunk: calibration, fixed parameters, layer of a multi-plane camera and the rig it
// forms with other sensors (a master and its slaves).

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "camera/calibration.h"
#include "camera/vignetting.h"
#include "document/antenna.h"
#include "document/chunk_object.h"
#include "geom/bbox.h"
#include "geom/matrix.h"
#include "geom/vector.h"

namespace sensor_filter {
constexpr int Master = 0x1;
constexpr int Slave = 0x2;
constexpr int FilmCamera = 0x4;
}  // namespace sensor_filter

namespace sensor_flags {
constexpr int Adjusted = 0x100;
constexpr int Calibration = 0x200;
constexpr int Vignetting = 0x400;
constexpr int Fixed = 0x800;
constexpr int Offset = 0x800;
constexpr int Radiometry = 0x1000;
constexpr int Master = 0x2000;
}  // namespace sensor_flags

class Sensor : public ChunkObject {
public:
    Sensor(const std::weak_ptr<Chunk>& chunk, key_t key);
    ~Sensor() override;

    bool matchesFilter(int mask) const;

    std::shared_ptr<Sensor> master() const;
    // The master's key, the own key for a master.
    key_t masterKey() const;
    KeySet slaveKeys() const;
    // The master followed by its slaves.
    std::vector<std::shared_ptr<Sensor>> rig() const;
    // Itself or null clears the master.
    void setMaster(const std::shared_ptr<Sensor>& master);

    // The layer of the sensor in a multi-plane camera.
    int layerIndex() const;
    void setLayerIndex(int index);
    bool isFilmCamera() const;
    void setFilmCamera(bool film);
    // Metadata "has_depth".
    bool hasDepth() const;

    // Attributes and sensor fields; no announcement.
    void copyFrom(const Sensor& other);

    // ---- What the cameras of the sensor read: image geometry, calibration, radiometry and the rig's planes.
    // Value fields are read and written under a lock of their own, so that loader threads never see a
    // half-written calibration or list.
    enum FilmTransform { Conformal = 0, Affine = 1, Projective = 2 };

    // Reference values of the plane offset.
    struct Reference {
        vector3<double> location{};
        vector3<double> locationAccuracy{0.1, 0.1, 0.1};
        bool locationEnabled = true;
        bool hasLocation = false;
        bool hasLocationAccuracy = false;
        vector3<double> rotation{};
        vector3<double> rotationAccuracy{0.1, 0.1, 0.1};
        bool rotationEnabled = true;
        bool hasRotation = false;
        bool hasRotationAccuracy = false;
    };

    std::uint64_t width() const;
    std::uint64_t height() const;
    void setSize(std::uint64_t width, std::uint64_t height);
    // Projection model (the calibration's sensor type).
    int type() const;
    void setType(int type);
    double pixelWidth() const;
    double pixelHeight() const;
    void setPixelSize(double width, double height);
    double focalLength() const;
    void setFocalLength(double millimetres);
    int filmTransformType() const;
    void setFilmTransformType(int type);
    // The local camera axes code (11 by default: z backward, y up).
    int axes() const;
    void setAxes(int code);
    // Local to camera axes: the transpose of the code's matrix.
    matrix3x3<double> axesMatrix() const;
    bool rollingShutterEnabled() const;
    void setRollingShutterEnabled(bool enabled);

    Calibration userCalibration() const;
    bool hasUserCalibration() const;
    void setUserCalibration(const Calibration& calibration);
    void resetUserCalibration();
    Calibration storedCalibration() const;
    bool hasCalibration() const;
    void setCalibration(const Calibration& calibration);
    void resetCalibration();
    // What type, size, focal length and pixel size imply.
    Calibration defaultCalibration() const;
    // The user calibration when set and of the sensor's type, else the default one.
    Calibration initialCalibration() const;
    // The adjusted calibration with the image-variant parameters at their defaults and the fixed ones at
    // their initial values; the initial calibration before alignment.
    Calibration calibration() const;
    int fixedParams() const;
    void setFixedParams(int mask);
    int photoParams() const;
    void setPhotoParams(int mask);

    std::vector<std::string> bands() const;
    // Drops "alpha" entries (any case).
    void setBands(const std::vector<std::string>& bands);
    std::vector<double> blackLevel() const;
    void setBlackLevel(const std::vector<double>& levels);
    std::vector<double> sensitivity() const;
    void setSensitivity(const std::vector<double>& values);
    bool normalizeSensitivity() const;
    void setNormalizeSensitivity(bool normalize);
    bool normalizeToFloat() const;
    void setNormalizeToFloat(bool normalize);
    // The per-band polynomials with their two flags.
    Vignetting vignetting() const;
    bool hasVignetting() const;
    void setVignetting(const Vignetting& vignetting);
    void resetVignetting();

    // Metadata "has_depth", "has_intensity", "ignore_color"; false removes the key.
    void setHasDepth(bool value);
    bool hasIntensity() const;
    void setHasIntensity(bool value);
    bool ignoreColor() const;
    void setIgnoreColor(bool value);

    Reference reference() const;
    void setReference(const Reference& reference);
    bool hasPlaneLocation() const;
    bool hasPlaneRotation() const;
    vector3<double> planeLocation() const;
    matrix3x3<double> planeRotation() const;
    void setPlaneLocation(const vector3<double>& location, const matrix3x3<double>& covariance);
    void setPlaneRotation(const matrix3x3<double>& rotation, const matrix3x3<double>& covariance);
    void resetPlaneLocation();
    void resetPlaneRotation();
    // Both parts of the offset are set: only then do the plane's cameras count as aligned.
    bool hasPlaneOffset() const;
    // The pose of the plane in its rig, [R | t; 0 0 0 1]: the plane offset, else the reference offset taken
    // in the rig master's axes (the location in chunk units), else none.
    matrix4x4<double> planeTransform() const;

    // The rig's master first, then its slaves in the chunk's order ("Null chunk" without a chunk).
    std::vector<std::shared_ptr<Sensor>> planes() const;
    // Position in planes(), 0 when absent.
    int planeIndex() const;
    std::set<int> layerIndices() const;
    // (layer index, channel within that layer) of the chunk's primary channel.
    std::pair<int, int> primaryChannelPlane() const;
    // The chunk's fiducial markers bound to this sensor.
    KeySet fiducialKeys() const;
    // The box of the located fiducials' film positions (empty: min at the largest double, max at its negative).
    bbox2<double> fiducialExtent() const;
    // The fiducial extent for a film camera, else (0, 0, width, height).
    bbox2<double> imageExtent() const;

private:
    std::weak_ptr<Sensor> master_;
    KeySet slaveKeys_;
    int layerIndex_ = 0;
    bool filmCamera_ = false;

    struct Values {
        std::uint64_t width = 0;
        std::uint64_t height = 0;
        double pixelWidth = 0;
        double pixelHeight = 0;
        double focalLength = 0;
        int filmTransformType = Affine;
        int axes = 11;
        bool rollingShutterEnabled = false;
        int type = 1;
        Calibration userCalibration;
        Calibration calibration;
        bool hasUserCalibration = false;
        bool hasCalibration = false;
        int fixedParams = 0;
        int photoParams = 0;
        bool normalizeSensitivity = false;
        bool normalizeToFloat = false;
        vector3<double> planeLocation{};
        matrix3x3<double> planeRotation = matrix3x3<double>::identity();
        matrix3x3<double> planeLocationCovariance{};
        matrix3x3<double> planeRotationCovariance{};
        bool hasPlaneLocation = true;
        bool hasPlaneRotation = true;
        Reference reference;
        std::vector<std::string> bands;
        std::vector<double> blackLevel;
        std::vector<double> sensitivity;
        Vignetting vignetting;
    };
    mutable std::mutex valueMutex_;
    Values values_;
};
