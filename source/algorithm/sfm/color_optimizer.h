#pragma once

// SFM::ColorOptimizer, the radiometric adjustment of colour calibration as an SFM::Problem: smooth gain and
// offset polynomials per sensor and per camera, and the true brightness of tie points, estimated from the values
// the points show in the photos. An observation of point p in camera c (sensor s) at normalised (x, y) predicts
// L_p exp(G_s + G_c) + O_s + O_c, each polynomial of the ten terms 1, x, y, x^2, y^2, xy, x^3, y^3, x^2 y, x y^2.
// The points are the eliminated blocks, the models the reduced ones.

#include "algorithm/sfm/problem.h"

#include <array>
#include <cstdint>
#include <vector>

namespace SFM {

class ColorOptimizer : public Problem {
public:
    struct Model {
        int64_t blockIndex = -1;
        uint8_t fixed = 0;
        uint8_t gainOn = 0;
        uint8_t offsetOn = 0;
        int32_t termMask = 0;  // bit 0 constant, 1 linear, 2 quadratic, 3 cubic terms
        std::vector<std::array<double, 20>> coefficientSets{std::array<double, 20>{}};
        uint8_t carried[2] = {0, 0};

        // Free coefficients: per enabled polynomial the terms of the mask; 0 when fixed.
        uint64_t coefficientCount() const;
        // Assigns the coefficient sets and the carried flags of `source`.
        void assign(const Model& source);
    };
    struct CameraModel : Model {
        uint32_t sensor = 0;
    };
    struct Point {
        float value = 0.0f;
        double weight = 1.0;
        uint8_t fixed = 0;
        int32_t source = -1;
        float priorMean = 0.0f;
        double priorWeight = 0.0;
        uint8_t hasPrior = 0;
        void set(float v, double w) {
            value = v;
            weight = w;
        }
    };
    struct Observation {
        float x = 0.0f, y = 0.0f;
        uint32_t camera = 0;
        uint32_t point = 0;
        float value = 0.0f;
    };
    struct CameraPrior {
        int32_t camera = 0;
        double weight = 0.0;
    };
    struct BlockRef {
        int32_t kind = 0;  // 0 sensor model, 1 camera model
        uint64_t index = 0;
    };

    ColorOptimizer(int32_t verbosity, double threshold, int32_t maxIterations);

    // Sorts the observations by (point, camera), numbers the free models and runs the solver.
    bool optimize();

    uint64_t reducedBlockCount() const override { return parameterBlocks.size(); }
    uint64_t pointBlockCount() const override { return points.size(); }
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
    bool isPointDisabled(uint64_t) const override { return false; }
    bool disablePoint(uint64_t) override { return false; }

    int32_t verbosity;
    double threshold;
    int32_t maxIterations;
    std::vector<Model> sensorModels;
    std::vector<CameraModel> cameraModels;
    std::vector<Point> points;
    std::vector<Observation> observations;
    std::vector<CameraPrior> cameraPriors;
    std::vector<uint64_t> pointRanges;
    std::vector<BlockRef> parameterBlocks;

private:
    // Models and point values after a step (the step applied to copies), or the own ones for an empty step.
    struct State {
        std::vector<Model> sensors;
        std::vector<CameraModel> cameras;
        std::vector<float> values;
    };
    void stepped(const BlockVector& step, State& state) const;
    void checkObservation(const Observation& o) const;
};

}  // namespace SFM
