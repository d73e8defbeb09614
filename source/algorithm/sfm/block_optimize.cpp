// The block-level adjustment entries: one adjustment run, covariances, the reference adjustment of the
// component transforms, and the loop that alternates adjustment, removal of unsupported entities and the
// point-update step.

#include "algorithm/sfm/block.h"
#include "algorithm/sfm/block_align.h"
#include "algorithm/sfm/block_optimizer.h"
#include "algorithm/sfm/progress.h"

#include "core/text_utils.h"
#include "core/timer.h"

#include <iostream>
#include <sstream>

namespace SFM {

// Refreshes the frozen marks before the optimizer is built on this block. The covariance switches
// keep their default of 0; computeCovariances sets them.
void Block::optimize(int32_t iterationLimit, int32_t robustLoss, bool adaptiveCalibration, bool estimateRollingShutter,
                     bool checkDerivatives, double threshold, double robustScale, int32_t verbosity,
                     Progress* progress) {
    markFrozenPoints();
    if (verbosity != 0) printEntities();
    OptimizerOptions options;
    options.verbosity = verbosity;
    options.threshold = threshold;
    options.iterationLimit = iterationLimit;
    options.robustLoss = robustLoss;
    options.robustScale = robustScale;
    options.tiePointWeight = tiePointWeight;
    options.adaptiveCalibration = adaptiveCalibration;
    options.estimateRollingShutter = estimateRollingShutter;
    options.checkDerivatives = checkDerivatives;
    BlockOptimizer optimizer(*this);
    optimizer.optimize(options, progress);
}

// Goes through the same optimizer entry with an iteration limit of 0 and the covariance switches
// on. Tie point covariances are requested only with withPoints. Unlike optimize, it does not
// refresh the frozen marks first.
void Block::computeCovariances(bool withPoints) {
    OptimizerOptions options;
    options.verbosity = 0;
    options.threshold = 1e-6;
    options.iterationLimit = 0;
    options.tiePointWeight = tiePointWeight;
    options.sensorCovariance = options.antennaCovariance = options.cameraCovariance = 1;
    options.controlPointCovariance = 1;
    options.pointCovariance = withPoints;
    BlockOptimizer optimizer(*this);
    optimizer.optimize(options, nullptr);
}

void Block::optimizeComponentTransforms() {
    OptimizerOptions options;
    options.verbosity = 0;
    options.threshold = 1e-6;
    options.iterationLimit = 50;
    // A fixed weight instead of the block's own tiePointWeight: the reference adjustment leaves
    // the tie points out.
    options.tiePointWeight = 1.0;
    BlockOptimizer optimizer(*this);
    optimizer.optimizeReference(options, nullptr);
}

// Recomputes the transforms of all components that are not locked; locked ones skip both the reset
// and the estimate.
void Block::updateComponentTransforms() {
    bool any = false;
    for (uint64_t i = 0; i < components.size(); ++i) {
        Component& c = components[i];
        if (c.locked) continue;
        // The reset to identity with cleared flags comes before the estimate, so no values of an
        // earlier transform are carried over.
        c.translation = {};
        c.rotation = matrix3x3<double>::identity();
        c.scale = 1.0;
        c.hasTranslation = c.hasRotation = c.hasScale = 0;
        if (estimateReferenceTransform(i)) any = true;
    }
    // The refinement needs a starting transform, so it is skipped when no estimate succeeded.
    if (any) optimizeComponentTransforms();
}

namespace {

// Prints only the positive parts: 0.5 and 0 give "0.5 px", and two zeros give nothing.
void printVariancePair(std::ostream& out, double a, double b) {
    if (a > 0.0) {
        out << a << " px";
        if (b > 0.0) out << ", " << b << " vx";
    } else if (b > 0.0) {
        out << b << " vx";
    }
}

}  // namespace

// Each pass removes unsupported entities, adjusts the block and then calls addPoints with
// thresholds for the next pass. With sigma filtering all passes run and minimumNewPoints is not
// used; without it the loop may end early.
void Block::optimizeWithFiltering(int32_t iterations, int32_t passes, int32_t minimumNewPoints, bool sigmaFiltering,
                                  bool estimateRollingShutter, bool adaptiveCalibration, const Params& params,
                                  Progress* progress) {
    Timer timer;
    timer.start();
    if (sigmaFiltering && params.verbose) {
        std::string text = formatArgs("(%1 px, %2 3d) sigma filtering...", numberText(params.pixelSigmaFactor));
        text = formatArgs(text, numberText(params.spatialSigmaFactor));
        std::cout << text << std::endl;
    }
    removeWeakPoints();
    for (int32_t i = 0; i < passes; ++i) {
        removeUnsupportedEntities(params.verbose);
        // Maps the progress of one adjustment to its share of the whole: with 5 passes, the second
        // one covers 20 to 40 percent.
        ProgressAdaptor adaptor(progress, double(i) * 100.0 / passes, double(i + 1) * 100.0 / passes);
        optimize(iterations, 0, adaptiveCalibration, estimateRollingShutter, false, 1e-6, 1.0, params.verbose,
                 &adaptor);
        if (sigmaFiltering) {
            const auto [vp, v3] = pointVariance();
            // Thresholds scale with the spread just measured: a factor of 3 and a variance value
            // of 0.4 px give 1.2 px.
            double tp = params.pixelSigmaFactor * vp, t3 = params.spatialSigmaFactor * v3;
            // Written as a negated comparison so that NaN also becomes 0, the value that the
            // branch without filtering passes.
            if (!(tp > 1e-8)) tp = 0.0;
            if (!(t3 > 1e-8)) t3 = 0.0;
            if (params.verbose) {
                std::ostringstream line;
                line << "point variance: ";
                printVariancePair(line, vp, v3);
                line << ", threshold: ";
                printVariancePair(line, tp, t3);
                std::cout << line.str() << std::endl;
            }
            addPoints(params, {tp, t3});
        } else {
            const int64_t k = addPoints(params, {0.0, 0.0});
            // A minimum of 1, as refine passes it, ends the loop as soon as a pass adds no point.
            if (k < minimumNewPoints) break;
        }
    }
    if (progress) progress->progress(100.0);
    if (params.verbose) std::cout << "optimized in " << timer.elapsed() << " seconds" << std::endl;
}

// Rebuilds the points from the current cameras, adjusts in up to 5 passes of 20 iterations, and
// removes what is left without enough support.
void Block::refine(const Params& params, Progress* progress) {
    for (Point& p : points) p.flags &= ~(Point::kValid | Point::kFrozen);
    addPoints(params, {0.0, 0.0});
    traceStage(0, *this, "added points", 0, 1);
    // Without adaptive fitting a fixed set of parameters, chosen by calibration type, is switched
    // on; bits already set stay set.
    if (!params.adaptiveFitting)
        for (Sensor& s : sensors) s.adjustMask |= s.calibration.type == 8 ? 6u : 0xDC7u;
    optimizeWithFiltering(20, 5, 1, params.finalFiltering, true, params.adaptiveFitting, params, progress);
    traceStage(0, *this, "optimized", 0, 1);
    // Points go first, because their removal can leave further entities without support.
    removeUnstablePoints(params.minPointObservations);
    removeUnsupportedEntities(params.verbose);
    traceStage(0, *this, "removed unstable points & cameras", 0, 0);
}

// Starts like refine, with all points cleared and added again, but runs no adjustment. Resolutions
// are updated last, from the points that remain after the removal.
void Block::retriangulate(const Params& params) {
    for (Point& p : points) p.flags &= ~(Point::kValid | Point::kFrozen);
    addPoints(params, {0.0, 0.0});
    removeUnstablePoints(params.minPointObservations);
    updateResolutions();
}

}  // namespace SFM
