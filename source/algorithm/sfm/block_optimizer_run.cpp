// The adjustment runs: the full adjustment with its datum rule and write-back, and the reference adjustment.

#include "algorithm/sfm/block_optimizer.h"
#include "algorithm/sfm/block_optimizer_internal.h"
#include "algorithm/sfm/lm_solver.h"

#include <cmath>

namespace SFM {

using namespace sfm_internal;

namespace {

// Runs two least-squares adjustments over one block and copies the results back into it. Both
// build the problem with buildProblem, set fixed flags and masks, call orderParameters, and then
// hand the optimizer itself to LMSolver; the flags are settled before the ordering. The full run
// holds the component transforms and delegates its results to writeBack, while the reference run
// holds sensors, stations, cameras and images and writes back components, antennas and control
// points. The map arrays lead from an index in the block to one in the problem, and a negative
// entry means the item has no counterpart there.
bool allFinite(const MatrixRef& M) {
    for (uint64_t i = 0; i < M.rows * M.cols; ++i)
        if (!std::isfinite(M.data[i])) return false;
    return true;
}

// The 3 x 3 sub-block of M starting at (offset, offset).
matrix3x3<double> subBlock(const MatrixRef& M, uint64_t offset) {
    matrix3x3<double> C;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) C(r, c) = M(offset + r, offset + c);
    return C;
}

// Turns a covariance into another frame as R C R^T. For example, a quarter turn about z takes the
// variances (1, 4, 9) to (4, 1, 9).
matrix3x3<double> sandwich(const matrix3x3<double>& R, const matrix3x3<double>& C) { return R * C * R.transposed(); }

// The covariance block of solver block k, or an empty view when it was not formed or is not determined.
MatrixRef covarianceOf(const LMSolver& solver, uint64_t k, uint64_t size) {
    // An exception from the solver is treated like an undetermined block, so one missing
    // covariance does not abort the rest of the write-back. Callers test C.data before reading any
    // element.
    try {
        const MatrixRef C = solver.cameraCovariance(k, k);
        // The size test protects the fixed offsets that callers read at, and the finite test
        // rejects the whole block if a single element is NaN or infinite.
        if (C.rows != size || C.cols != size || !allFinite(C)) return MatrixRef();
        return C;
    } catch (const std::exception&) {
        return MatrixRef();
    }
}

}  // namespace

// Returns false if the problem cannot be built or the solver fails, and in both cases writeBack is
// not reached and sigma0 keeps its value. The datum is chosen between buildProblem, which fills
// the blocks, and orderParameters.
bool BlockOptimizer::optimize(const OptimizerOptions& opts, Progress* progress) {
    Block& B = *block_;
    // Counts taken before buildProblem runs. writeBack addresses them by position, so this order
    // (antennas, sensors, stations, cameras, images, control points) must match its indices 0 to
    // 5.
    const std::vector<uint64_t> sizes{B.antennas.size(), B.sensors.size(), B.stations.size(),
                                      B.cameras.size(),  B.images.size(),  B.controlPoints.size()};
    if (!buildProblem(opts, true)) return false;

    // The full adjustment never changes component transforms; a component that its references leave open gets
    // its datum from its first station and camera, and its scale from the distance to its last station.
    std::vector<uint8_t> open(blocks.components.size(), 0), noScale(blocks.components.size(), 0);
    for (size_t c = 0; c < blocks.components.size(); ++c) {
        ComponentBlock& cb = blocks.components[c];
        // Must be read before the three flags are overwritten below: a flag that buildProblem left
        // set is what marks the component as open.
        open[c] = cb.rotationFixed || cb.translationFixed || cb.scaleFixed;
        // If several block components map to the same c, the last one decides.
        for (uint64_t i = 0; i < B.components.size(); ++i)
            if (componentMap[i] == static_cast<int64_t>(c)) noScale[c] = !B.components[i].hasScale;
        cb.rotationFixed = cb.translationFixed = cb.scaleFixed = 1;
    }
    for (size_t c = 0; c < blocks.components.size(); ++c) {
        if (!open[c]) continue;
        // A camera whose rotation is already fixed counts even when it has no station, and then
        // the component gets no further datum here.
        bool hasFixedCamera = false;
        int64_t d = -1, e = -1;
        for (const CameraBlock& cam : blocks.cameras) {
            if (cam.component != static_cast<int64_t>(c)) continue;
            if (cam.rotationFixed) hasFixedCamera = true;
            if (cam.station < 0) continue;
            // d and e become the lowest and highest station index used by the component's cameras.
            // With cameras on stations 4, 2 and 7, d is 2 and e is 7; with one station they are
            // equal.
            if (d < 0 || cam.station < d) d = cam.station;
            if (e < 0 || cam.station > e) e = cam.station;
        }
        if (hasFixedCamera || d < 0) continue;
        // Fixing one position removes three freedoms and fixing one camera rotation on that
        // station removes three more, which leaves the scale.
        blocks.stations[static_cast<size_t>(d)].fixed = 1;
        for (CameraBlock& cam : blocks.cameras)
            if (cam.component == static_cast<int64_t>(c) && cam.station == d) {
                cam.rotationFixed = 1;
                break;
            }
        // The last station may still move on a sphere about the first, so its direction stays free
        // while the distance, and with it the scale, is held. This needs two different stations.
        if (noScale[c] && e >= 0 && e != d) {
            StationBlock& last = blocks.stations[static_cast<size_t>(e)];
            last.setOnSphere(true, blocks.stations[static_cast<size_t>(d)].position);
        }
    }
    // Satellite images without control points: the first image's shift is the datum.
    if (controlPointPriors.empty() && !blocks.images.empty()) {
        // Bits 1 and 2 of the mask are the shifts. One image that is not RPC, or that has neither
        // bit free, is enough to leave the masks alone.
        bool allShifts = true;
        for (const ImageBlock& im : blocks.images)
            allShifts = allShifts && im.calibration.type == static_cast<int32_t>(SensorType::RPC) && (im.mask & 6u);
        if (allShifts) blocks.images.front().mask &= ~6u;
    }
    orderParameters();

    LMSolver solver(this);
    solver.setVerbosity(opts.verbosity);
    solver.setMaxIterations(opts.iterationLimit);
    solver.setConvergenceThreshold(opts.threshold);
    solver.setConditionThreshold(1e10);
    solver.setComputePointCovariance(opts.pointCovariance);
    // Requests diagonal blocks alone, since writeBack reads no covariance between two different
    // blocks. The index k is the position in order, so the list can be made only after
    // orderParameters.
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    for (uint64_t k = 0; k < order.size(); ++k) {
        const int32_t kind = order[k].first;
        if ((kind == AntennaKind && opts.antennaCovariance) || (kind == SensorKind && opts.sensorCovariance) ||
            ((kind == StationKind || kind == CameraKind) && opts.cameraCovariance) ||
            (kind == ControlPointKind && opts.controlPointCovariance))
            pairs.emplace_back(k, k);
    }
    solver.setCovariancePairs(pairs);
    if (opts.checkDerivatives) solver.checkJacobians();
    if (!solver.solve(progress)) return false;
    B.sigma0 = solver.sigma0();
    writeBack(solver, sizes);
    return true;
}

// Copies parameters first and covariances second. Sensors come before images because images take
// part of their calibration from the finished sensor.
void BlockOptimizer::writeBack(const LMSolver& solver, const std::vector<uint64_t>& sizes) {
    Block& B = *block_;
    const double sigma0 = solver.sigma0();
    for (uint64_t i = 0; i < sizes[0]; ++i) {
        if (antennaMap[i] < 0) continue;
        const AntennaBlock& a = blocks.antennas[static_cast<size_t>(antennaMap[i])];
        B.antennas[i].location = a.location;
        B.antennas[i].rotation = a.boresight.R;
        B.antennas[i].bias = a.bias;
    }
    for (uint64_t i = 0; i < sizes[1]; ++i) {
        if (sensorMap[i] < 0) continue;
        Sensor& s = B.sensors[i];
        const SensorBlock& sb = blocks.sensors[static_cast<size_t>(sensorMap[i])];
        s.offsetRotation = sb.offsetRotation.R;
        s.offsetLocation = sb.offsetLocation;
        s.bias = sb.bias;
        // Without adaptive calibration, or for a sensor that is not enabled, the solved
        // calibration is taken whole and adjustMask stays as it is.
        if (!(options.adaptiveCalibration && s.enabled)) {
            s.calibration = sb.calibration;
            continue;
        }
        // Keep a tried parameter only when its change is significant: |change| > 0.5 sigma_i sigma0, tested
        // without a division so that a noise-free run (sigma0 = 0) decides by the sign of the change alone.
        const Calibration old = s.calibration;
        const std::array<double, 18> scales = calibrationParamScales(old, s.extent);
        const uint32_t F = sb.mask;
        // F holds the parameters that were free in this run, and T those among them that
        // adjustMask did not yet contain, so just these are put to the test.
        const uint32_t T = F & ~s.adjustMask;
        // The lowest newly tried bit from 6 to 9. Whichever of these bits proves significant, this
        // one alone is added, so the series grows by one term per run. With 7, 8 and 9 on trial
        // and 9 significant, bit 7 is added.
        uint32_t radial = 0;
        for (int bit = 6; bit <= 9 && !radial; ++bit)
            if (T & (1u << bit)) radial = 1u << bit;
        uint32_t G = s.adjustMask;
        for (int bit = 0; bit < 18; ++bit) {
            if (bit == 5 || !(T & (1u << bit))) continue;
            const double sigma = scales[bit] * ((s.adjustMask & (1u << bit)) ? 1e6 : 0.01);
            const double change = sb.calibration.param(bit) - old.param(bit);
            // With a scale of 2, sigma is 0.02; at sigma0 = 0.5 the limit is 0.005, so a change of
            // 0.006 is kept and one of 0.004 is not. The negated comparison also rejects a NaN
            // change.
            if (!(std::fabs(change) > 0.5 * sigma * sigma0)) continue;
            if (bit >= 6 && bit <= 9) G |= radial;
            else if (bit == 1 || bit == 2) G |= 6u;
            else if (bit == 10 || bit == 11) G |= 0xC00u;
            else if (bit == 14 || bit == 15) G |= 0xC000u;
            else G |= 1u << bit;
        }
        // The intersection with F drops a pair partner that was not free in this run, as well as
        // bits of the earlier adjustMask that were not free.
        const uint32_t N = F & G;
        Calibration result = sb.calibration;
        // Rejected parameters return to their old values, while the accepted ones keep the values
        // solved together with them. Bit 5 is never tested or reset, so it keeps the solved value.
        for (int bit = 0; bit < 18; ++bit)
            if (bit != 5 && !(N & (1u << bit))) result.setParam(bit, old.param(bit));
        s.calibration = result;
        s.adjustMask = N;
    }
    for (uint64_t i = 0; i < sizes[2]; ++i)
        if (stationMap[i] >= 0) B.stations[i].position = blocks.stations[static_cast<size_t>(stationMap[i])].position;
    for (uint64_t i = 0; i < sizes[3]; ++i)
        if (cameraMap[i] >= 0) B.cameras[i].rotation = blocks.cameras[static_cast<size_t>(cameraMap[i])].rotation.R;
    for (uint64_t i = 0; i < sizes[4]; ++i) {
        if (imageMap[i] < 0) continue;
        Image& im = B.images[i];
        const ImageBlock& ib = blocks.images[static_cast<size_t>(imageMap[i])];
        const Sensor& s = B.sensors[im.sensorIndex];
        im.calibration = ib.calibration;
        // Parameters outside photoMask are shared by the sensor's images and are taken from
        // s.calibration, which already reflects the adaptive choice made above. Those inside
        // photoMask keep the image's own solved values.
        copyCalibrationParams(im.calibration, s.calibration, ~s.photoMask & (0x3FFFFu | kEbnerMaskBit | kCorrectionMaskBit));
        im.shutterVelocity = ib.shutterVelocity;
        im.shutterRotationBase = ib.shutterRotationBase;
        im.shutterAngularVelocity = ib.shutterAngularVelocity;
    }
    for (uint64_t i = 0; i < sizes[5]; ++i)
        if (controlPointMap[i] >= 0)
            B.controlPoints[i].position = blocks.controlPoints[static_cast<size_t>(controlPointMap[i])].position;

    // Covariances. A block that the solver could not determine (NaN variances) stores nothing.
    if (options.sensorCovariance)
        for (uint64_t i = 0; i < sizes[1]; ++i) {
            if (sensorMap[i] < 0) continue;
            Sensor& s = B.sensors[i];
            const SensorBlock& sb = blocks.sensors[static_cast<size_t>(sensorMap[i])];
            // Cleared before the checks below, so that a sensor without a usable covariance does
            // not keep results from an earlier run.
            s.calibrationCovarianceParams.clear();
            s.calibrationCovariance.clear();
            s.offsetRotationCovariance = s.offsetLocationCovariance = s.biasCovariance = matrix3x3<double>();
            if (!sb.listed()) continue;
            // Taken from the mask that was solved, not from adjustMask, which the adaptive step
            // may have reduced. The list therefore matches the rows of C and tells a reader which
            // parameter each row of the stored matrix belongs to.
            std::vector<int> ids;
            for (int bit = 0; bit < 18; ++bit)
                if (sb.mask & (1u << bit)) ids.push_back(bit);
            const uint64_t x = ((sb.mask & kEbnerMaskBit) ? 12 : 0) +
                               ((sb.mask & kCorrectionMaskBit) ? sb.calibration.corrections.coeffs.size() : 0);
            const uint64_t size = sb.dimension();
            const MatrixRef C = covarianceOf(solver, sb.number, size);
            if (!C.data) continue;
            s.calibrationCovarianceParams = ids;
            for (size_t r = 0; r < ids.size(); ++r)
                for (size_t c = 0; c < ids.size(); ++c) s.calibrationCovariance.push_back(C(r, c));
            // The extra coefficients, counted by x, lie between the listed parameters and the
            // offsets, and their covariance is not stored. With 4 parameters and 12 extra
            // coefficients, rotation starts at 16, location at 19 and bias at 22; if rotation is
            // fixed it takes no rows and location starts at 16.
            uint64_t offset = x + ids.size();
            if (!sb.offsetRotationFixed) {
                s.offsetRotationCovariance = sandwich(sb.offsetRotation.R, subBlock(C, offset));
                offset += 3;
            }
            if (!sb.offsetLocationFixed) {
                s.offsetLocationCovariance = subBlock(C, offset);
                offset += 3;
            }
            if (!sb.biasFixed) s.biasCovariance = subBlock(C, offset);
        }
    if (options.antennaCovariance)
        for (uint64_t i = 0; i < sizes[0]; ++i) {
            if (antennaMap[i] < 0) continue;
            const AntennaBlock& ab = blocks.antennas[static_cast<size_t>(antennaMap[i])];
            Antenna& a = B.antennas[i];
            a.locationCovariance = a.rotationCovariance = a.biasCovariance = matrix3x3<double>();
            if (!ab.listed()) continue;
            const MatrixRef C = covarianceOf(solver, ab.number, ab.dimension());
            if (!C.data) continue;
            // Fixed parts take no rows, so the offset advances just past the parts that are free,
            // in the order location, rotation, bias.
            uint64_t offset = 0;
            if (!ab.locationFixed) {
                a.locationCovariance = subBlock(C, offset);
                offset += 3;
            }
            if (!ab.rotationFixed) {
                a.rotationCovariance = subBlock(C, offset);
                offset += 3;
            }
            if (!ab.biasFixed) a.biasCovariance = subBlock(C, offset);
        }
    if (options.cameraCovariance) {
        for (uint64_t i = 0; i < sizes[2]; ++i) {
            if (stationMap[i] < 0) continue;
            const StationBlock& st = blocks.stations[static_cast<size_t>(stationMap[i])];
            if (!st.listed()) continue;
            const MatrixRef C = covarianceOf(solver, st.number, st.dimension());
            if (!C.data) continue;
            // A station on a sphere has two parameters, steps along u and v, so its 2 x 2
            // covariance is spread to 3 x 3. With u = (1, 0, 0) and v = (0, 1, 0), C fills the
            // upper left corner and the z row and column are zero.
            if (st.onSphere) {
                // B C B^T with B = [u v].
                matrix3x3<double> P;
                for (int r = 0; r < 3; ++r)
                    for (int c = 0; c < 3; ++c)
                        P(r, c) = st.u[r] * (C(0, 0) * st.u[c] + C(0, 1) * st.v[c]) +
                                  st.v[r] * (C(1, 0) * st.u[c] + C(1, 1) * st.v[c]);
                B.stations[i].positionCovariance = P;
            } else {
                B.stations[i].positionCovariance = subBlock(C, 0);
            }
        }
        for (uint64_t i = 0; i < sizes[3]; ++i) {
            if (cameraMap[i] < 0) continue;
            const CameraBlock& cb = blocks.cameras[static_cast<size_t>(cameraMap[i])];
            if (!cb.listed()) continue;
            const MatrixRef C = covarianceOf(solver, cb.number, 3);
            if (C.data) B.cameras[i].rotationCovariance = sandwich(cb.rotation.R, subBlock(C, 0));
        }
    }
    if (options.controlPointCovariance)
        for (uint64_t i = 0; i < sizes[5]; ++i) {
            if (controlPointMap[i] < 0) continue;
            const ControlPointBlock& cp = blocks.controlPoints[static_cast<size_t>(controlPointMap[i])];
            if (!cp.listed()) continue;
            const MatrixRef C = covarianceOf(solver, cp.number, cp.dimension());
            if (!C.data) continue;
            if (cp.atInfinity) {
                B.controlPoints[i].positionCovariance = matrix3x3<double>();
            } else {
                // The solver's covariance is brought to the scale of the position. A length factor
                // enters a covariance squared, so f = 3 multiplies each element by 9.
                const double f = pointFactor(cp.position);
                matrix3x3<double> P = subBlock(C, 0);
                for (double& v : P.m) v *= f * f;
                B.controlPoints[i].positionCovariance = P;
            }
        }
    if (options.pointCovariance) {
        // Sized for all points of the block, so that it can be indexed like B.points. Points that
        // are not in pointList, or whose covariance fails the checks, keep the empty entry.
        B.pointCovariances.assign(B.points.size(), {});
        for (uint64_t m = 0; m < pointList.size(); ++m) {
            MatrixRef C;
            try {
                // The solver numbers points by their place in pointList, so m must be translated
                // through it before touching B.points.
                C = solver.pointCovariance(m);
            } catch (const std::exception&) {
                continue;
            }
            if (C.rows != 3 || C.cols != 3 || !allFinite(C)) continue;
            const Point& p = B.points[pointList[m]];
            const double f = pointFactor(p.position());
            for (int k = 0; k < 9; ++k) B.pointCovariances[pointList[m]][k] = C.data[k] * f * f;
        }
    }
}

// Fits the block to its references without changing its inner geometry. No datum is chosen here,
// and neither sigma0 nor covariances are stored.
bool BlockOptimizer::optimizeReference(const OptimizerOptions& opts, Progress* progress) {
    Block& B = *block_;
    if (!buildProblem(opts, false)) return false;
    // These priors act on sensor parameters that are fixed just below, so they could not influence
    // the solution.
    calibrationPriors.clear();
    offsetRotationPriors.clear();
    for (SensorBlock& s : blocks.sensors) {
        s.offsetRotationFixed = s.offsetLocationFixed = s.biasFixed = 1;
        s.mask = 0;
    }
    for (StationBlock& s : blocks.stations) s.fixed = 1;
    for (CameraBlock& c : blocks.cameras) c.rotationFixed = 1;
    for (ImageBlock& im : blocks.images) {
        im.angularFixed = im.velocityFixed = 1;
        im.mask = 0;
    }
    orderParameters();
    LMSolver solver(this);
    solver.setVerbosity(opts.verbosity);
    solver.setMaxIterations(opts.iterationLimit);
    solver.setConvergenceThreshold(opts.threshold);
    solver.setConditionThreshold(1e10);
    if (!solver.solve(progress)) return false;
    for (uint64_t i = 0; i < B.components.size(); ++i) {
        if (componentMap[i] < 0) continue;
        Component& c = B.components[i];
        const ComponentBlock& cb = blocks.components[static_cast<size_t>(componentMap[i])];
        // A part of the transform that the component did not have before is left untouched, so the
        // run refines transforms but does not create them.
        if (c.hasRotation) c.rotation = cb.rotation.R;
        if (c.hasScale) c.scale = cb.scale;
        if (c.hasTranslation) c.translation = cb.translation;
    }
    for (uint64_t i = 0; i < B.antennas.size(); ++i) {
        if (antennaMap[i] < 0) continue;
        const AntennaBlock& a = blocks.antennas[static_cast<size_t>(antennaMap[i])];
        B.antennas[i].location = a.location;
        B.antennas[i].rotation = a.boresight.R;
        B.antennas[i].bias = a.bias;
    }
    for (uint64_t i = 0; i < B.controlPoints.size(); ++i)
        if (controlPointMap[i] >= 0)
            B.controlPoints[i].position = blocks.controlPoints[static_cast<size_t>(controlPointMap[i])].position;
    return true;
}

}  // namespace SFM
