#pragma once

// SFM::BlockOptimizer, the geometric bundle adjustment of one SFM::Block as an SFM::Problem. The assembly copies
// what may change into parameter blocks of seven kinds (component, antenna, sensor, station, camera, image,
// control point), lists the tie points to estimate, and creates the priors and observation residuals; the
// solver then refines them and the write-back copies the estimates into the block. Tie points are the block's
// own coordinates, moved in place by every accepted step.
//
// Every residual is minus the weighted misfit, its cost half the squared norm, and its Jacobian the derivative of
// the weighted misfit with respect to the increments of the blocks' update rules.

#include "algorithm/sfm/block.h"
#include "algorithm/sfm/problem.h"

#include <array>
#include <cstdint>
#include <vector>

namespace SFM {

class Progress;

struct OptimizerOptions {
    int32_t verbosity = 1;
    double threshold = 1e-6;
    int32_t iterationLimit = 10;
    int32_t robustLoss = 0;  // 0 none, 1 Huber, 2 Cauchy
    double robustScale = 1.0;
    double tiePointWeight = 1.0;
    uint8_t adaptiveCalibration = 0;
    uint8_t sensorCovariance = 0;
    uint8_t antennaCovariance = 0;
    uint8_t cameraCovariance = 0;
    uint8_t controlPointCovariance = 0;
    uint8_t pointCovariance = 0;
    uint8_t estimateRollingShutter = 0;
    uint8_t checkDerivatives = 0;
};

// Mask bit 18: the twelve coefficients of the additional correction polynomial; bit 19: the correction list.
constexpr uint32_t kEbnerMaskBit = 1u << 18;
constexpr uint32_t kCorrectionMaskBit = 1u << 19;

// Number of free parameters of a calibration under a mask.
uint64_t calibrationParamCount(const Calibration& calibration, uint32_t mask);
// Stores the mask under the type rule: frame types keep it (enabling distortion and creating the correction
// polynomial as needed), the rational polynomial model keeps bits 0-5, all other types estimate nothing.
uint32_t calibrationMaskForType(Calibration& calibration, uint32_t mask);
// The scales s_i of the calibration parameters (about the change that moves an image corner by one pixel).
std::array<double, 18> calibrationParamScales(const Calibration& calibration, const std::array<double, 4>& extent);

class BlockOptimizer : public Problem {
public:
    static constexpr uint64_t kNoBlock = ~uint64_t(0);
    static constexpr int64_t kNotMapped = -1;
    enum Kind : int32_t { ComponentKind = 0, AntennaKind, SensorKind, StationKind, CameraKind, ImageKind, ControlPointKind };

    // A rotation with its three derivative matrices R [e_k]x.
    struct Rotation {
        matrix3x3<double> R = matrix3x3<double>::identity();
        matrix3x3<double> D[3];
        Rotation() { set(R); }
        void set(const matrix3x3<double>& rotation);
        // R <- R Rx(a) Ry(b) Rz(c).
        void increment(double a, double b, double c);
    };

    struct ComponentBlock {
        uint64_t number = kNoBlock;
        uint8_t rotationFixed = 1, translationFixed = 1, scaleFixed = 1;
        Rotation rotation;
        vector3<double> translation;
        double scale = 1.0;
        uint64_t dimension() const;
        bool listed() const { return !(rotationFixed && translationFixed && scaleFixed); }
    };
    struct AntennaBlock {
        uint64_t number = kNoBlock;
        uint8_t locationFixed = 1, rotationFixed = 1, biasFixed = 1;
        Rotation boresight;
        vector3<double> location;
        vector3<double> bias;
        uint64_t dimension() const;
        bool listed() const { return !(locationFixed && rotationFixed && biasFixed); }
    };
    struct SensorBlock {
        uint64_t number = kNoBlock;
        Calibration calibration;
        uint32_t mask = 0;
        uint8_t offsetRotationFixed = 1, offsetLocationFixed = 1;
        Rotation offsetRotation;
        vector3<double> offsetLocation;
        vector3<double> bias;
        uint8_t biasFixed = 1;
        uint8_t hasDepth = 0;
        uint64_t calibrationCount() const { return calibrationParamCount(calibration, mask); }
        uint64_t dimension() const;
        bool listed() const { return dimension() != 0; }
    };
    struct StationBlock {
        uint64_t number = kNoBlock;
        uint8_t fixed = 1, onSphere = 0;
        vector3<double> anchor;
        double radius = 0.0;
        vector3<double> u, v;
        vector3<double> position;
        uint64_t dimension() const { return fixed ? 0 : (onSphere ? 2 : 3); }
        bool listed() const { return !fixed; }
        void setOnSphere(bool flag, const vector3<double>& anchor);
        void updateTangents();
    };
    struct CameraBlock {
        uint64_t number = kNoBlock;
        int64_t antenna = kNotMapped, station = kNotMapped, component = kNotMapped;
        uint8_t rotationFixed = 1;
        Rotation rotation;
        uint64_t dimension() const { return rotationFixed ? 0 : 3; }
        bool listed() const { return !rotationFixed; }
    };
    struct ImageBlock {
        uint64_t number = kNoBlock;
        int64_t camera = kNotMapped, sensor = kNotMapped;
        uint8_t angularFixed = 1, velocityFixed = 1;
        Calibration calibration;
        uint32_t mask = 0;
        vector3<double> shutterVelocity;
        matrix3x3<double> shutterRotationBase = matrix3x3<double>::identity();
        vector3<double> shutterAngularVelocity;
        uint32_t shutterMask = 0;
        uint64_t shutterCount() const;
        uint64_t dimension() const { return calibrationParamCount(calibration, mask) + shutterCount(); }
        bool listed() const { return dimension() != 0; }
    };
    struct ControlPointBlock {
        uint64_t number = kNoBlock;
        int64_t component = kNotMapped;
        vector3<double> position;
        uint8_t fixed = 0, atInfinity = 0;
        uint64_t dimension() const { return fixed ? 0 : (atInfinity ? 2 : 3); }
        bool listed() const { return !fixed; }
    };

    // The parameter blocks; copied whole for the evaluation of a trial step.
    struct Blocks {
        std::vector<ComponentBlock> components;
        std::vector<AntennaBlock> antennas;
        std::vector<SensorBlock> sensors;
        std::vector<StationBlock> stations;
        std::vector<CameraBlock> cameras;
        std::vector<ImageBlock> images;
        std::vector<ControlPointBlock> controlPoints;
    };

    struct AntennaPrior {
        uint64_t antenna = 0;
        vector3<double> location;
        matrix3x3<double> rotation;
        vector3<double> bias;
        vector3<double> locationWeights, rotationWeights, biasWeights;
    };
    struct PositionPrior {
        int64_t component = kNotMapped;
        int64_t block = kNotMapped;
        vector3<double> target;
        vector3<double> weights;
        matrix3x3<double> W;
    };
    struct RotationPrior {
        int64_t component = kNotMapped;
        int64_t block = kNotMapped;
        int32_t convention = 1;
        vector3<double> angles, weights;
        matrix3x3<double> M1, M2;
    };
    struct CalibrationPrior {
        uint64_t sensor = 0;
        Calibration target;
        Calibration weights;
    };
    struct ShutterPrior {
        int64_t image = kNotMapped;
        vector3<double> angularVelocity, velocity;
        double angularWeight = 0.0, velocityWeight = 0.0;
    };
    struct ControlObservationResidual {
        uint32_t imageIndex = 0;
        uint64_t controlPoint = 0;
        float x = 0.0f, y = 0.0f, depth = 0.0f;
        double weight = 0.0;
        matrix3x3<double> F;
        vector3<double> offset;
    };
    struct ScalebarResidual {
        uint64_t component = 0;
        uint32_t end0 = 0, end1 = 0;
        uint32_t end0Kind = 0, end1Kind = 0;
        double length = 0.0;
        double weight = 0.0;
    };

    explicit BlockOptimizer(Block& block);

    // False when no camera takes part. withPoints false leaves the tie points out (reference adjustment).
    bool buildProblem(const OptimizerOptions& options, bool withPoints);
    double medianSquaredStationDistance() const;
    void orderParameters();
    // One full adjustment with the datum rule; true when the solver finished.
    bool optimize(const OptimizerOptions& options, Progress* progress);
    // Component transforms, antennas and control points against the reference data, the reconstruction held.
    bool optimizeReference(const OptimizerOptions& options, Progress* progress);

    uint64_t reducedBlockCount() const override { return order.size(); }
    uint64_t pointBlockCount() const override { return pointList.size() + directionList.size(); }
    uint64_t blockSize(uint64_t b) const override;
    uint64_t residualSize(uint64_t r) const override;
    uint64_t pointResidualSize(uint64_t p, uint64_t r) const override;
    void residualIds(std::vector<uint64_t>& ids) const override;
    void pointResidualIds(uint64_t p, std::vector<uint64_t>& ids) const override;
    void residualBlocks(uint64_t r, std::vector<uint64_t>& blocks) const override;
    void pointResidualBlocks(uint64_t p, uint64_t r, std::vector<uint64_t>& blocks) const override;
    void evaluateResidual(uint64_t r, double* cost, const VectorRef& residual, const MatrixRef& jacobian,
                          const BlockVector& step) const override;
    void evaluatePointResidual(uint64_t p, uint64_t r, double* cost, const VectorRef& residual,
                               const MatrixRef& jacobian, const BlockVector& step) const override;
    double cost(const BlockVector& step) const override;
    void applyStep(const BlockVector& step) override;
    bool isPointDisabled(uint64_t p) const override;
    bool disablePoint(uint64_t p) override;

    OptimizerOptions options;
    Blocks blocks;
    std::vector<uint32_t> pointList;
    std::vector<uint32_t> directionList;
    std::vector<AntennaPrior> antennaPriors;
    std::vector<CalibrationPrior> calibrationPriors;
    std::vector<PositionPrior> offsetLocationPriors;
    std::vector<RotationPrior> offsetRotationPriors;
    std::vector<PositionPrior> biasPriors;
    std::vector<PositionPrior> cameraLocationPriors;
    std::vector<RotationPrior> cameraRotationPriors;
    std::vector<ShutterPrior> shutterPriors;
    std::vector<PositionPrior> controlPointPriors;
    std::vector<ControlObservationResidual> controlObservations;
    std::vector<ScalebarResidual> scalebarResiduals;
    std::vector<int64_t> componentMap, antennaMap, sensorMap, stationMap, cameraMap, imageMap, controlPointMap;
    std::vector<std::pair<int32_t, uint64_t>> order;

private:
    // The blocks as they are after applying a step's block segments (steps 1 and 2 of applyStep).
    void applyBlockSteps(Blocks& target, const BlockVector& step) const;
    const Blocks& blocksFor(const BlockVector& step, Blocks& scratch) const;
    void evaluateCameraResidual(const Blocks& b, uint64_t r, double* cost, const VectorRef& residual,
                                const MatrixRef& jacobian) const;
    void evaluateTiePoint(const Blocks& b, uint64_t projection, const vector3<double>& X, bool direction, double* cost,
                          const VectorRef& residual, const MatrixRef& jacobian) const;
    const ImageBlock* imageBlockOf(const Blocks& b, uint32_t imageIndex, int line) const;
    bool samePointComponent(const Blocks& b, const ImageBlock& image, const Point& point) const;
    const Point& pointOf(uint64_t p) const;
    void writeBack(const class LMSolver& solver, const std::vector<uint64_t>& sizes);

    Block* block_;
};

}  // namespace SFM
