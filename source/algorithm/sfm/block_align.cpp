// The alignment driver of a block (initial pair, resection passes, final filtering adjustment), the
// re-optimisation of a merged block, and the similarity helpers the alignment steps share.

#include "algorithm/sfm/block.h"
#include "algorithm/sfm/block_align.h"
#include "algorithm/sfm/progress.h"

#include "core/timer.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>
#include <string>

namespace SFM {

// Takes a block from unplaced cameras to an adjusted alignment, and adjusts a block again after a
// merge. Block::align alternates resect, addPoints and optimizeWithFiltering until a resection
// pass adds nothing, while the sensors' allowedMask and adjustMask hold back calibration
// parameters that are released only for the last adjustment. Block::alignMerged rebuilds the
// points, adjusts, merges antennas and sensors, adjusts again and then judges the residuals. The
// steps hand their results on through the block's own arrays and flags, so their order matters.
void traceStage(int32_t, const Block&, const char*, int32_t, int32_t) {}

std::string numberText(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

matrix4x4<double> multiply(const matrix4x4<double>& A, const matrix4x4<double>& B) {
    matrix4x4<double> C;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            double v = 0.0;
            for (int k = 0; k < 4; ++k) v += A(r, k) * B(k, c);
            C(r, c) = v;
        }
    return C;
}

vector3<double> applySimilarity(const matrix4x4<double>& M, const vector3<double>& X) {
    double v[4];
    for (int r = 0; r < 4; ++r) v[r] = M(r, 0) * X.x + M(r, 1) * X.y + M(r, 2) * X.z + M(r, 3);
    // The fourth homogeneous coordinate must not be zero. With a bottom row of 0 0 0 1 it is 1 and
    // the division changes nothing.
    return vector3<double>{v[0], v[1], v[2]} / v[3];
}

matrix3x3<double> normalisedRotation(const matrix4x4<double>& M) {
    matrix3x3<double> Q;
    for (int c = 0; c < 3; ++c) {
        const double n = std::sqrt(M(0, c) * M(0, c) + M(1, c) * M(1, c) + M(2, c) * M(2, c));
        // A zero column is copied as it is, which avoids dividing by zero but leaves a result that
        // is not a rotation.
        for (int r = 0; r < 3; ++r) Q(r, c) = n > 0.0 ? M(r, c) / n : M(r, c);
    }
    return Q;
}

double similarityScale(const matrix4x4<double>& M) {
    double sum = 0.0;
    for (int c = 0; c < 3; ++c) sum += M(0, c) * M(0, c) + M(1, c) * M(1, c) + M(2, c) * M(2, c);
    // For scale * rotation each column has squared length scale², so a scale of 2 gives a sum of
    // 12, a mean of 4 and a result of 2.
    return std::sqrt(sum / 3.0);
}

matrix4x4<double> invert(const matrix4x4<double>& M) {
    matrix4x4<double> inverse = matrix4x4<double>::identity();
    invertMatrix4x4(M.m, inverse.m);
    return inverse;
}

std::pair<double, double> medianResidual(const std::vector<vector2<double>>& residuals) {
    if (residuals.empty()) return {0.0, 0.0};
    std::vector<double> xs, ys;
    for (const auto& r : residuals) {
        xs.push_back(r.x);
        ys.push_back(r.y);
    }
    // x and y are selected independently, so the returned pair need not be one of the residuals.
    // An even count yields the upper middle element: 1, 2, 3, 4 gives index 2, the value 3.
    std::nth_element(xs.begin(), xs.begin() + xs.size() / 2, xs.end());
    std::nth_element(ys.begin(), ys.begin() + ys.size() / 2, ys.end());
    return {xs[xs.size() / 2], ys[ys.size() / 2]};
}

void Block::transform(const matrix4x4<double>& M) {
    for (Station& s : stations)
        if (s.positioned) s.position = applySimilarity(M, s.position);
    // Rotations map block to camera, so they take the inverse of M on the right to cancel the
    // change of block coordinates. Normalising removes the inverse scale and keeps the rotations
    // orthonormal.
    const matrix3x3<double> Q = normalisedRotation(invert(M));
    for (Camera& c : cameras)
        if (c.aligned) c.rotation = c.rotation * Q;
}

void Block::printCalibration(const Sensor& sensor) const {
    const Calibration& c = sensor.calibration;
    std::ostringstream line;
    line << "f " << c.f << ", cx " << c.cx << ", cy " << c.cy << ", k1 " << c.k1 << ", k2 " << c.k2 << ", k3 " << c.k3;
    std::cout << line.str() << std::endl;
}

namespace {

uint64_t alignedCameras(const Block& b) {
    uint64_t n = 0;
    for (const Camera& c : b.cameras) n += c.aligned ? 1 : 0;
    return n;
}

constexpr uint32_t kF = 1u << 0, kCx = 1u << 1, kCy = 1u << 2, kK1 = 1u << 6, kK2 = 1u << 7, kK3 = 1u << 8,
                   kP1 = 1u << 10, kP2 = 1u << 11;

}  // namespace

bool Block::align(const Params& params, Progress* progress) {
    updateComponentTransforms();
    const uint64_t cameraCount = cameras.size();
    if (cameraCount == 0) return false;
    for (Sensor& s : sensors) {
        if (s.calibration.type != 8) {
            // During resection only f and k2 are taken over from photoMask, and k1 is always
            // adjusted. With both masks 0, allowedMask becomes 0xC1 (f, k1, k2) and adjustMask
            // 0x40 (k1).
            const uint32_t m = s.adjustMask | (s.photoMask & (kF | kK2));
            s.allowedMask = m | kF | kK1 | kK2;
            s.adjustMask = m | kK1;
        } else {
            s.allowedMask = s.adjustMask;
        }
    }
    Timer timer;
    timer.start();
    std::cout << "processing block: " << cameraCount << " photos" << std::endl;
    uint64_t startAligned = alignedCameras(*this);
    bool depthAnchor = false;
    for (const Image& im : images)
        if (im.cameraIndex < cameras.size() && im.sensorIndex < sensors.size() && cameras[im.cameraIndex].aligned &&
            sensors[im.sensorIndex].hasDepth)
            depthAnchor = true;
    // A lone aligned camera is kept as a start only if it has a depth sensor. Otherwise its pose
    // and all station positions are dropped, and the initial pair search begins from nothing.
    if (!depthAnchor && startAligned < 2) {
        for (Camera& c : cameras) c.aligned = 0;
        for (Station& s : stations) s.positioned = 0;
        startAligned = 0;
    }
    // The counters are shared by the initial pair search and all resection passes, so they must
    // outlive the loop.
    std::vector<int32_t> attempts(cameraCount, 0);
    resetUnalignedImages();
    uint64_t currentAligned = startAligned;
    if (startAligned == 0) {
        if (!alignInitialPair(params, attempts, progress)) return false;
        traceStage(0, *this, "Block::align: two cameras", 0, 1);
        currentAligned = 2;
        addPoints(params, {0.0, 0.0});
        optimizeWithFiltering(10, 5, 1, false, false, true, params, nullptr);
    } else {
        addPoints(params, {0.0, 0.0});
    }
    traceStage(0, *this, "Block::align: before resection", 0, 1);
    const bool report = progress && startAligned < cameraCount;
    double lastProgress = 0.0;
    for (;;) {
        if (report) {
            // The difference is signed because the aligned count can fall below the start, and the
            // maximum below keeps progress from running backwards. Starting with 2 of 12 cameras,
            // 7 aligned gives 5 * 95 / 10 = 47.5.
            double value = double(int64_t(currentAligned) - int64_t(startAligned)) * 95.0 /
                           double(cameraCount - startAligned);
            value = std::max(value, lastProgress);
            lastProgress = value;
            progress->progress(value);
        }
        // Reset for each pass, since 0 makes resect compute the support threshold afresh.
        uint64_t minimum = 0;
        if (!resect(params, attempts, minimum, 0)) break;
        addPoints(params, {0.0, 0.0});
        optimizeWithFiltering(10, 5, 1, false, false, true, params, nullptr);
        currentAligned = alignedCameras(*this);
        traceStage(0, *this, ("resection: " + std::to_string(currentAligned)).c_str(), 0, 0);
    }
    traceStage(0, *this, "Block::align: after resection", 0, 1);
    updateComponentTransforms();
    for (Sensor& s : sensors) {
        if (s.calibration.type != 8) {
            // adjustMask still holds the bits set before resection, so this only widens it. The
            // principal point, k3, p1 and p2 requested in photoMask join here, once more cameras
            // constrain them.
            const uint32_t m = s.adjustMask | (s.photoMask & (kF | kCx | kCy | kK2 | kK3 | kP1 | kP2));
            s.allowedMask = m | kF | kCx | kCy | kK1 | kK2 | kK3 | kP1 | kP2;
            s.adjustMask = m | kK1;
        } else {
            const uint32_t m = s.adjustMask | (s.photoMask & (kCx | kCy));
            s.adjustMask = m;
            s.allowedMask = m | kCx | kCy;
        }
    }
    {
        ProgressAdaptor adaptor(progress, 95.0, 100.0);
        optimizeWithFiltering(20, 5, 1, params.finalFiltering, true, true, params, progress ? &adaptor : nullptr);
    }
    traceStage(0, *this, "optimized", 0, 1);
    // Points go first, because cameras may lose their support with them.
    removeUnstablePoints(params.minPointObservations);
    removeUnsupportedEntities(params.verbose);
    traceStage(0, *this, "removed unstable points & cameras", 0, 0);
    for (const Sensor& s : sensors) printCalibration(s);
    if (progress) progress->progress(100.0);
    std::cout << "finished sfm in " << timer.elapsed() << " seconds" << std::endl;
    return true;
}

bool Block::alignMerged(const Params& params, Progress* progress) {
    // The records stay, but none counts as valid or frozen, so addPoints starts afresh with the
    // merged cameras. The block is changed in place even when the result is false.
    for (Point& p : points) p.flags &= ~(Point::kValid | Point::kFrozen);
    updateComponentTransforms();
    addPoints(params, {0.0, 0.0});
    traceStage(0, *this, "points added", 0, 1);
    {
        ProgressAdaptor adaptor(progress, 0.0, 80.0);
        optimizeWithFiltering(20, 5, 1, false, true, false, params, progress ? &adaptor : nullptr);
    }
    traceStage(0, *this, "optimized 0", 0, 1);
    // Duplicate antennas and sensors are unified only after the first adjustment, and the second
    // one then fits the shared records.
    mergeAntennas();
    mergeSensors();
    placeCamerasFromReference();
    removeUnsupportedEntities(params.verbose);
    traceStage(0, *this, "merged antennas, calibrations & fixed images", 0, 1);
    {
        ProgressAdaptor adaptor(progress, 80.0, 100.0);
        optimize(20, 0, false, true, false, 1e-6, 1.0, 1, progress ? &adaptor : nullptr);
    }
    traceStage(0, *this, "optimized 1", 0, 1);
    removeUnstablePoints(params.minPointObservations);
    removeUnsupportedEntities(params.verbose);
    traceStage(0, *this, "removed unstable points & cameras", 0, 0);
    // A merge is judged by its residuals only when something is left to judge: a merge that lost its cameras
    // or every tie point has no residuals, which would otherwise pass as perfect.
    if (alignedCameras(*this) < 2) return false;
    const auto [pixelRms, spatialRms] = pointVariance();
    uint64_t residualPoints = 0;
    for (const Point& p : points) residualPoints += p.valid() ? 1 : 0;
    if (residualPoints == 0) return false;
    return (pixelRms > -0.01 && pixelRms < params.pixelAccuracy) ||
           (spatialRms > -0.01 && spatialRms < params.scanAccuracy);
}

}  // namespace SFM
