#pragma once

// The calibration group of a chunk: every camera refers to one sensor, and the cameras of a sensor share its
// image size, projection model, pixel size and focal length, its calibrations (the user's and the adjusted
// one), the parameters kept fixed, the radiometry of its bands, and its place in a multi-camera rig. A rig
// is one master sensor and its slaves (planes), each plane with its offset in the rig.
//
// Views and tasks read sensors on worker threads while the document is edited, so every field is read and
// written under the sensor kind's mutex; notifications run after it is released.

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
// Adjusted calibration and the fields alignment reads with it.
constexpr int Adjusted = 0x100;
// Projection model and user calibration.
constexpr int Calibration = 0x200;
constexpr int Vignetting = 0x400;
// Reference and plane offset.
constexpr int Offset = 0x800;
constexpr int Fixed = Offset;
constexpr int Radiometry = 0x1000;
constexpr int Master = 0x2000;
constexpr int Antenna = 0x4000;
}  // namespace sensor_flags

class Sensor : public ChunkObject {
public:
    // How film coordinates map onto the fiducial marks.
    enum FilmTransform { Conformal = 0, Affine = 1, Projective = 2 };

    // Reference values of the plane offset: a location in world units and three angles in degrees.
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

        bool locationInUse() const { return hasLocation && locationEnabled; }
        bool rotationInUse() const { return hasRotation && rotationEnabled; }
    };

    // The parameters kept fixed by "fixed calibration": F, Cx, Cy, B1, B2, K1-K4, P1, P2.
    static constexpr int kFixedCalibrationMask = 4063;

    Sensor(const std::weak_ptr<Chunk>& chunk, key_t key);
    ~Sensor() override;

    bool matchesFilter(int mask) const;

    // ---- Image geometry and projection.
    std::uint64_t width() const;
    std::uint64_t height() const;
    void setSize(std::uint64_t width, std::uint64_t height);
    double pixelWidth() const;
    double pixelHeight() const;
    void setPixelSize(double width, double height);
    double focalLength() const;
    void setFocalLength(double millimetres);
    int type() const;
    // An unchanged type changes nothing; another one drops the user calibration flag.
    void setType(int type);
    int axes() const;
    void setAxes(int code);
    // The transpose of the axes matrix.
    matrix3x3<double> axesMatrix() const;
    int filmTransformType() const;
    void setFilmTransformType(int type);
    bool isFilmCamera() const;
    // Stores the flag without touching the cameras; the processing layer revisits their photos.
    void setFilmCamera(bool film);
    bool hasFocalData() const;

    // ---- Calibration.
    Calibration userCalibration() const;
    Calibration storedCalibration() const;
    bool hasUserCalibration() const;
    bool hasCalibration() const;
    bool hasCovariance() const;
    void setUserCalibration(const Calibration& calibration);
    void resetUserCalibration();
    void setCalibration(const Calibration& calibration);
    void resetCalibration();
    Calibration::Covariance covariance() const;
    void setCovariance(const Calibration::Covariance& covariance);
    void resetCovariance();
    // The calibration that type, size, focal length and pixel size imply.
    Calibration defaultCalibration() const;
    // The user calibration when set and of the sensor's type, else the default one.
    Calibration initialCalibration() const;
    // The adjusted calibration without its image-variant parameters and with the fixed ones at their
    // initial values; the initial calibration when none is adjusted.
    Calibration calibration() const;
    int fixedParams() const;
    void setFixedParams(int mask);
    int photoParams() const;
    void setPhotoParams(int mask);
    bool isCalibrationFixed() const;
    void setCalibrationFixed(bool fixed);
    static int allFixableParams() { return kFixedCalibrationMask; }
    bool rollingShutterEnabled() const;
    void setRollingShutterEnabled(bool enabled);
    int rollingShutterModel() const;
    void setRollingShutterModel(int model);

    // ---- Radiometry and bands.
    std::vector<std::string> bands() const;
    // Drops names equal to "alpha" in any case.
    void setBands(const std::vector<std::string>& bands);
    int dataType() const;
    void setDataType(int type);
    std::vector<double> blackLevel() const;
    bool hasBlackLevel() const;
    void setBlackLevel(const std::vector<double>& values);
    void resetBlackLevel();
    std::vector<double> sensitivity() const;
    bool hasSensitivity() const;
    void setSensitivity(const std::vector<double>& values);
    void resetSensitivity();
    bool normalizeSensitivity() const;
    void setNormalizeSensitivity(bool normalize);
    bool normalizeToFloat() const;
    void setNormalizeToFloat(bool normalize);
    // The per-band polynomials with their two flags.
    Vignetting vignetting() const;
    bool hasVignetting() const;
    void setVignetting(const Vignetting& vignetting);
    void resetVignetting();

    // ---- Reference, antenna and metadata flags.
    Reference reference() const;
    void setReference(const Reference& reference);
    // The rig's antenna: the master's.
    Antenna antenna() const;
    void setAntenna(const Antenna& antenna);
    // Metadata "has_depth", "has_intensity" and "ignore_color".
    bool hasDepth() const;
    void setHasDepth(bool value);
    bool hasIntensity() const;
    void setHasIntensity(bool value);
    bool ignoreColor() const;
    void setIgnoreColor(bool value);
    int layerIndex() const;
    void setLayerIndex(int index);

    // ---- Rig links. The master of a sensor that is no slave is the sensor itself.
    std::shared_ptr<Sensor> master() const;
    key_t masterKey() const;
    bool isMaster() const;
    bool isSlave() const;
    // Itself or null clears the master. "Can't set slave sensor as master", "Can't set master sensor as
    // slave" leave the rig as it was.
    void setMaster(const std::shared_ptr<Sensor>& master);
    KeySet slaveKeys() const;
    std::vector<std::shared_ptr<Sensor>> slaves() const;
    // The master followed by its slaves in the chunk's order ("Null chunk" without a chunk).
    std::vector<std::shared_ptr<Sensor>> planes() const;
    std::vector<std::shared_ptr<Sensor>> rig() const { return planes(); }
    KeySet rigKeys() const;
    // Position in planes(), 0 when absent.
    int planeIndex() const;
    std::set<int> layerIndices() const;
    // The band names of all planes in layer order (a later plane replaces an earlier one of the same layer).
    std::vector<std::string> rigBands() const;
    // The layer and the channel within it that hold a channel counted over the rig's bands (callers pass
    // the chunk's primary channel); -1, the default channel, gives the lowest layer and -1.
    std::pair<int, int> primaryChannelPlane(int channel) const;
    // The same for the chunk's primary channel.
    std::pair<int, int> primaryChannelPlane() const;
    void makeMaster();

    // ---- Plane offset.
    bool hasPlaneLocation() const;
    bool hasPlaneRotation() const;
    vector3<double> planeLocation() const;
    matrix3x3<double> planeLocationCovariance() const;
    matrix3x3<double> planeRotation() const;
    matrix3x3<double> planeRotationCovariance() const;
    void setPlaneLocation(const vector3<double>& location, const matrix3x3<double>& covariance);
    void setPlaneRotation(const matrix3x3<double>& rotation, const matrix3x3<double>& covariance);
    void resetPlaneLocation();
    void resetPlaneRotation();
    bool fixedLocation() const;
    void setFixedLocation(bool fixed);
    bool fixedRotation() const;
    void setFixedRotation(bool fixed);
    bool hasPlaneOffset() const;
    // The pose of the plane in its rig.
    matrix4x4<double> planeTransform() const;

    // ---- Fiducial marks of film cameras.
    KeySet fiducialKeys() const;
    bbox2<double> fiducialExtent() const;
    bbox2<double> imageExtent() const;

    // Chunk object data and every sensor field but the rig links; no announcement.
    void assign(const Sensor& other);
    void copyFrom(const Sensor& other) { assign(other); }

private:
    template <class T>
    T read(const T& field) const;
    void notify(int flags) { setModified(true, flags); }
    std::shared_ptr<Chunk> requireChunk() const;

    std::uint64_t width_ = 0;
    std::uint64_t height_ = 0;
    double pixelWidth_ = 0.0;
    double pixelHeight_ = 0.0;
    double focalLength_ = 0.0;
    int axes_ = 11;
    bool filmCamera_ = false;
    int filmTransformType_ = Affine;
    bool rollingShutterEnabled_ = false;
    int rollingShutterModel_ = 63;
    int type_ = 1;
    Calibration userCalibration_;
    Calibration calibration_;
    Calibration::Covariance covariance_;
    int fixedParams_ = 0;
    int photoParams_ = 0;
    bool hasUserCalibration_ = false;
    bool hasCalibration_ = false;
    bool hasCovariance_ = false;
    bool normalizeSensitivity_ = false;
    bool normalizeToFloat_ = false;
    vector3<double> planeLocation_{};
    matrix3x3<double> planeRotation_ = matrix3x3<double>::identity();
    matrix3x3<double> planeLocationCovariance_{};
    matrix3x3<double> planeRotationCovariance_{};
    bool hasPlaneLocation_ = true;
    bool hasPlaneRotation_ = true;
    bool fixedLocation_ = true;
    bool fixedRotation_ = true;
    Reference reference_;
    std::vector<std::string> bands_;
    int dataType_ = 0;
    std::vector<double> blackLevel_;
    std::vector<double> sensitivity_;
    Vignetting vignetting_;
    int layerIndex_ = 0;
    Antenna antenna_;
    KeySet slaveKeys_;
    std::shared_ptr<Sensor> master_;
};
