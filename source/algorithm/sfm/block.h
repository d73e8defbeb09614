#pragma once

// SFM::Block, the in-memory record of one camera alignment: sensors, antennas, stations, cameras, images,
// control points, scale bars, components, tie-point tracks with their projections, and points. Every
// cross-reference is a 32-bit index into the arrays of the same block (the largest unsigned value, kNone, means
// none where allowed), so that a block is copied, merged and split by copying arrays and remapping indices.
//
// Conventions: a camera rotation is world to camera in block coordinates; a camera takes its position from its
// station; an image's rotation is its sensor's offsetRotation times the camera rotation and its projection
// centre the station position plus the transposed camera rotation times the sensor's offsetLocation. A
// component maps block coordinates to reference coordinates: X_ref = scale * rotation * X + translation.

#include "camera/calibration.h"
#include "geom/matrix.h"
#include "geom/triangulation.h"
#include "geom/vector.h"

#include <array>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

namespace SFM {

class Progress;

constexpr uint32_t kNone = ~uint32_t(0);
// The standard set of calibration parameters: f, cx, cy, b1, b2, k1-k4, p1, p2.
constexpr uint32_t kStandardCalibrationMask = 0xFDF;

struct ObjectId {
    int32_t kind = 0;
    int32_t key = 0;
};

// The prior of a camera pose or of a slave sensor's offset.
struct ReferenceData {
    uint8_t hasLocationReference = 0;
    vector3<double> locationReference;
    matrix3x3<double> locationFrame;
    vector3<double> locationWeights;
    uint8_t hasRotationReference = 0;
    vector3<double> rotationAngles;  // degrees
    vector3<double> rotationWeights;
    matrix3x3<double> rotationFrame;
    matrix3x3<double> rotationAxes;
    int32_t angleConvention = 0;
};

struct Sensor : ReferenceData {
    int32_t idIndex = -1;
    Calibration calibration;
    std::array<double, 4> extent{1.7976931348623157e308, 1.7976931348623157e308, -1.7976931348623157e308,
                                 -1.7976931348623157e308};
    vector3<double> offsetLocation;
    matrix3x3<double> offsetRotation = matrix3x3<double>::identity();
    matrix3x3<double> offsetLocationCovariance, offsetRotationCovariance, biasCovariance;
    std::vector<int> calibrationCovarianceParams;
    std::vector<double> calibrationCovariance;
    uint8_t enabled = 0;
    uint8_t offsetRotationFixed = 0;
    uint8_t offsetLocationFixed = 1;
    uint32_t adjustMask = 0;
    uint32_t fixedMask = 0;
    uint32_t photoMask = 0;
    uint32_t allowedMask = kStandardCalibrationMask;
    uint32_t shutterMask = 0;
    uint8_t hasDepth = 0;
    uint8_t isMaster = 1;
    double accuracy = 0.0;
    double pixelThreshold = 0.0;
    double sphericalResolution = 0.0;
    vector3<double> bias;
    vector3<double> biasReference;
    vector3<double> biasWeights;
    matrix3x3<double> biasFrame;
    uint8_t hasBiasReference = 0;
    uint8_t biasFixed = 1;
};

struct Camera : ReferenceData {
    matrix3x3<double> rotation;  // zero until the camera is placed
    matrix3x3<double> rotationCovariance;
    uint32_t antennaIndex = kNone;
    uint32_t stationIndex = kNone;
    uint32_t componentIndex = kNone;
    uint32_t idIndex = kNone;
    uint8_t aligned = 0;
    uint8_t fixed = 0;
    uint8_t fixedReference = 0;
};

struct Image {
    vector3<double> shutterVelocity;
    matrix3x3<double> shutterRotationBase = matrix3x3<double>::identity();
    vector3<double> shutterAngularVelocity;
    Calibration calibration;
    uint32_t cameraIndex = kNone;
    uint32_t sensorIndex = kNone;
    uint32_t idIndex = kNone;
    uint8_t angularVelocityFixed = 0;
    uint8_t velocityFixed = 0;
    uint32_t paramMask = 0;
};

struct Station {
    int32_t key = -1;
    vector3<double> position;
    matrix3x3<double> positionCovariance;
    uint8_t positioned = 0;
    uint8_t fixed = 0;
};

struct ComponentGroup {
    std::set<uint32_t> members;
    std::vector<ComponentGroup> groups;
};

struct Component {
    int32_t key = -1;
    std::set<uint32_t> members;
    std::vector<ComponentGroup> groups;
    vector3<double> translation;
    matrix3x3<double> rotation = matrix3x3<double>::identity();
    double scale = 1.0;
    uint8_t hasTranslation = 0;
    uint8_t hasRotation = 0;
    uint8_t hasScale = 0;
    uint8_t locked = 0;

    // [scale * rotation | translation], missing parts as identity, zero and 1.
    matrix4x4<double> similarity() const;
};

struct Antenna {
    int32_t sensorKey = -1;
    matrix3x3<double> locationCovariance, rotationCovariance, biasCovariance;
    vector3<double> location;
    matrix3x3<double> rotation = matrix3x3<double>::identity();
    vector3<double> bias;
    vector3<double> locationReference;
    matrix3x3<double> rotationReference = matrix3x3<double>::identity();
    vector3<double> biasReference;
    vector3<double> locationWeights, rotationWeights, biasWeights;
    uint8_t hasLocationReference = 0, hasRotationReference = 0, hasBiasReference = 0;
    uint8_t locationFixed = 1, rotationFixed = 1, biasFixed = 1;
};

struct ControlObservation {
    uint32_t imageIndex = kNone;
    double x = 0.0, y = 0.0;
    double depth = 0.0;
    double weight = 0.0;
    std::array<double, 12> transform{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};  // rotation (row-major), then offset
};

struct ControlPoint {
    vector3<double> position;
    double resolution = 0.0;
    matrix3x3<double> positionCovariance;
    uint32_t key = 0;
    uint32_t componentIndex = kNone;
    std::vector<ControlObservation> observations;
    uint8_t hasPosition = 0, atInfinity = 0, hasReference = 0, exactReference = 0;
    vector3<double> referencePosition;
    vector3<double> referenceWeights;
    matrix3x3<double> referenceFrame;
};

struct Scalebar {
    uint32_t end0 = kNone, end1 = kNone;
    uint32_t end0Kind = 0, end1Kind = 0;  // 0 control point, 1 station
    uint32_t componentIndex = kNone;
    double distance = 0.0;
    double weight = 0.0;
};

struct Projection {
    uint32_t imageIndex = 0;
    uint32_t trackIndex = 0;
    uint64_t frameIndex = ~uint64_t(0);
    float x = 0.0f, y = 0.0f;
    float depth = 0.0f;
    float size = 0.0f;
};

// Values 0-5: the weight matrix (rows of the rotation of vector 0-2, scaled by 3, 4, 5; identity when all are
// 0); 6-8: an offset; 9-17: a rotation, row-major, applied to the point before the sensor offset.
struct ProjectionFrame {
    std::array<float, 18> values{};
};

struct Point {
    double x = 0.0, y = 0.0, z = 0.0;
    double resolution = 0.0;
    uint32_t trackIndex = 0;
    uint32_t componentIndex = kNone;
    uint8_t atInfinity = 0;
    uint32_t flags = 0;  // bit 0 valid, bit 1 frozen

    static constexpr uint32_t kValid = 1;
    static constexpr uint32_t kFrozen = 2;
    bool valid() const { return (flags & kValid) != 0; }
    vector3<double> position() const { return {x, y, z}; }
};

struct Params {
    double pixelThresholdFactor = 0.004;
    double pixelAccuracy = 0.002;
    double scanPixelThreshold = 10.0;
    double scanAccuracy = 5.0;
    double minTriangulationAngle = 0.0;
    double pixelSigmaFactor = 3.0;
    double spatialSigmaFactor = 2.0;
    double ransacConfidence = 0.0;
    uint64_t minInliers = 0;
    double maxInaccuracy = 1e-4;
    uint8_t finalFiltering = 1;
    uint8_t adaptiveFitting = 1;
    uint8_t circularImages = 0;
    uint64_t minPointObservations = 0;
    int32_t maxPlacements = 3;
    uint8_t verbose = 0;
};

// Residual limits of the point filters: pixel sensors, and 3-D sensors (laser scans); 0 or less means none.
struct ResidualThresholds {
    double pixel = 0.0;
    double spatial = 0.0;
};

// Index range failures: memory_failure "Assertion \"<id> <values...>\" failed at line <line>".
[[noreturn]] void indexOutOfRange(int64_t id, int32_t value, uint64_t a, uint64_t b, int line);
[[noreturn]] void indexOutOfRange(int64_t id, int32_t value, uint64_t a, uint64_t b, uint64_t c, int line);
[[noreturn]] void indexOutOfRange(int32_t id, int32_t value, uint64_t a, uint64_t b, int line);
[[noreturn]] void indexOutOfRange(int32_t id, uint32_t index, uint64_t size, int line);

// -1, 0 or 1: by track, then by image, both unsigned.
int compareProjections(const Projection& a, const Projection& b);

class Block {
public:
    std::vector<Antenna> antennas;
    std::vector<Sensor> sensors;
    std::vector<Station> stations;
    std::vector<Camera> cameras;
    std::vector<Image> images;
    std::vector<ControlPoint> controlPoints;
    std::vector<Scalebar> scalebars;
    std::vector<Component> components;
    std::vector<uint32_t> tracks;
    std::vector<uint64_t> trackOffsets;
    std::vector<Projection> projections;
    std::vector<Projection> freeProjections;
    std::vector<ProjectionFrame> projectionFrames;
    std::vector<Point> points;
    std::vector<std::array<double, 9>> pointCovariances;
    double tiePointWeight = 1.0;
    double sigma0 = 0.0;
    std::vector<ObjectId> sensorIds;
    std::vector<ObjectId> cameraIds;
    std::vector<ObjectId> imageIds;

    void printStatistics() const;
    // "entities: cm: (...), st: (...), sn: (...), pt: (...)": counts of records and of their states.
    void printEntities() const;
    void scale(double factor);
    uint64_t countCommon(const Block& other) const;

    // Appends a batch of measurements whose track field holds the chunk's track id; the batch is sorted in place.
    void addProjections(std::vector<Projection>& batch, const std::vector<ProjectionFrame>& frames);
    // Checks every aligned image first, then freezes cameras, stations, sensors and images.
    void fixAlignedCameras();
    const Image& image(uint64_t index, int32_t site) const;

    std::pair<uint64_t, uint64_t> trackProjections(uint32_t track, int32_t site) const;
    bool isFreeProjection(const Point& point, const Projection& projection) const;
    bool hasFreeProjection(const Point& point) const;
    void markFrozenPoints();
    void prunePoints(const std::vector<uint8_t>& selection);
    uint64_t removeUnstablePoints(uint64_t minimum);

    void placeFromReference(Camera& camera, const Antenna* antenna, Station& station, Component& component) const;
    bool placeCameraFromReference(Camera& camera, Sensor& sensor, Station& station, const Antenna* antenna,
                                  Component& component) const;
    bool placeImageFromReference(uint64_t image);
    void placeCamerasFromReference();
    // The residual of one projection of X: pixel x, y (and depth when the sensor has depth) differences.
    bool projectionResidual(const vector3<double>& X, const Projection& projection, bool atInfinity, const Image& image,
                            const Camera& camera, const Sensor& sensor, const Station& station,
                            double* residual) const;
    void resetUnalignedImages();

    // Whether the image takes part in triangulation and optimisation.
    bool imageActive(const Image& image) const;
    // A projection that takes part for the point: aligned camera, enabled sensor, the point's component.
    bool countedProjection(const Point& point, const Projection& projection, int32_t site) const;
    // The sensor of a laser scan: type 9 without image frame.
    static bool isSpatialSensor(const Sensor& sensor);

    // Point filters; each invalidates points only and returns how many.
    uint64_t removeFarPoints(const ResidualThresholds& thresholds);
    uint64_t removeInaccuratePoints(double maximumThreshold);
    uint64_t removeInvisiblePoints();
    uint64_t removeWeakPoints();
    double meanPointAccuracy() const;

    // Root-mean-square normalised residual of pixel sensors and of 3-D sensors (each divisor one above the
    // number of residuals); a value not above 1e-8 is 0.
    std::pair<double, double> pointVariance() const;
    // Root-mean-square normalised reprojection error per image (without sensor offsets or image motion).
    void imageErrors(std::vector<double>& errors) const;

    // ---- Incremental alignment (block_align*.cpp) ----

    // Aligns the block: an initial pair when fewer than two cameras are placed, resection passes with
    // triangulation and filtering, a final filtering adjustment and the removal of unstable points and cameras.
    // False when the block has no camera or no initial pair could be placed.
    bool align(const Params& params, Progress* progress);
    // Re-optimises a block made by merging two aligned blocks; true when the merged result is acceptable.
    bool alignMerged(const Params& params, Progress* progress);

    // Least-squares entries.
    void optimize(int32_t iterationLimit, int32_t robustLoss, bool adaptiveCalibration, bool estimateRollingShutter,
                  bool checkDerivatives, double threshold, double robustScale, int32_t verbosity, Progress* progress);
    void computeCovariances(bool withPoints);
    void optimizeComponentTransforms();
    void updateComponentTransforms();
    void optimizeWithFiltering(int32_t iterations, int32_t passes, int32_t minimumNewPoints, bool sigmaFiltering,
                               bool estimateRollingShutter, bool adaptiveCalibration, const Params& params,
                               Progress* progress);
    void refine(const Params& params, Progress* progress);
    void retriangulate(const Params& params);

    // Adds cameras by resection; true when something was added. minimumSupport 0 computes it; maxCameras below
    // 1 means no limit. attempts holds one counter per camera.
    bool resect(const Params& params, std::vector<int32_t>& attempts, uint64_t& minimumSupport, int32_t maxCameras);
    bool resectAll(const Params& params);

    // Point triangulation and the point-update step.
    uint64_t triangulatePoints(const ResidualThresholds& thresholds);
    // Points added minus points removed.
    int64_t addPoints(const Params& params, const ResidualThresholds& thresholds);
    uint64_t removePoints(const Params& params, const ResidualThresholds& thresholds);

    // Removal of unsupported entities (cameras, stations, points, control points); no record is erased.
    uint64_t removeUnconstrainedPoints();
    void removeUnsupportedEntities(bool verbose);

    // Point and control point resolution.
    double pointResolution(const Point& point) const;
    void updateResolutions();
    void initControlPoints(bool verbose);
    double controlPointResolution(const ControlPoint& point) const;

    // Component reference transforms.
    bool estimateReferenceTransform(uint64_t component);
    void transformComponent(uint64_t component, const matrix4x4<double>& M, bool movePoints);
    // Applies a similarity to positioned stations and aligned camera rotations only.
    void transform(const matrix4x4<double>& M);

    // Merging of antennas (same sensorKey), sensors (same idIndex) and component groups.
    void mergeAntennas();
    void mergeSensors();
    void mergeSensorRecords(const std::vector<uint64_t>& weights, std::vector<Sensor>& merged) const;
    void foldComponentGroups(const std::vector<std::set<uint32_t>>& groups);
    void printCalibration(const Sensor& sensor) const;

    // Initial pair search (places two cameras, or one depth image); attempts as for resect.
    bool alignInitialPair(const Params& params, std::vector<int32_t>& attempts, Progress* progress);
};

// The block engine's debug trace hook; it has no effect.
void traceStage(int32_t context, const Block& block, const char* label, int32_t a, int32_t b);

// The point nearest in least squares to the lines of the rays; the mean of the origins when that is not
// determined (all parallel) or badly conditioned.
vector3<double> intersectRays(const std::vector<geom::Ray>& rays);

}  // namespace SFM
