/*
 * Checks the residuals of the block optimizer and their analytic derivatives on one fixture block
 * that contains many kinds of observation and reference. Each test builds that block, builds a
 * problem from it, orders the parameters and only then evaluates residuals, directly or through
 * the solver. Derivatives are compared with finite differences, trial steps with steps really
 * applied, and wrongly sized buffers must be refused. The fixture computes its measurements from
 * its own parameters and adds small offsets, so a change to a pose, a frame or a sensor offset has
 * to be carried through to the measurements derived from it.
 */
#include "algorithm/sfm/block_optimizer.h"
#include "algorithm/sfm/lm_solver.h"
#include "algorithm/sfm/synthetic_block.h"
#include "camera/euler_angles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using SFM::Block;
using SFM::BlockOptimizer;

namespace {

// The arguments are the components of a rotation vector (axis times angle), not successive angles
// about three axes.
matrix3x3<double> rotation(double a, double b, double c) {
    const double omega[3] = {a, b, c};
    matrix3x3<double> R;
    rotationVectorToMatrix(omega, R.m);
    return R;
}

// A block with every kind of residual: a referenced component, a rig of a master and a slave sensor (the slave
// with depth and offset and bias references), an antenna with references, rolling shutter, projection frames, a
// point at infinity, control points with and without component, and scale bars. Nothing matches its reference
// exactly, so that every misfit is non-zero.
using SFM::Block;
}  // namespace

// The default noise sits on this declaration, as the definition below may not repeat it. The
// function is outside the unnamed namespace and so has external linkage.
Block richBlock(double noise = 0.01);
Block richBlock(double noise) {
    // The fixed seed gives the same block on each call. All random values come from this one
    // sequence, so an added or removed draw changes everything drawn after it.
    std::mt19937 random(12);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Block b;
    SFM::Component comp;
    // This transform takes block coordinates to the reference frame as rotation * X * scale +
    // translation; the references below are built with it.
    comp.rotation = rotation(0.1, -0.2, 0.3);
    comp.translation = {100.0, 200.0, 50.0};
    comp.scale = 1.3;
    comp.hasRotation = comp.hasTranslation = comp.hasScale = 1;
    b.components.push_back(comp);

    SFM::Sensor master;
    master.calibration = synthetic::trueCalibration();
    master.extent = {0, 0, 3000, 2000};
    master.enabled = 1;
    master.adjustMask = 0xCC7;
    master.shutterMask = 0x3F;
    b.sensors.push_back(master);
    // Starts as a copy of the master, so whatever is not overwritten here, such as the extent and
    // the remaining distortion terms, is shared with it.
    SFM::Sensor slave = master;
    slave.calibration.f = 2000.0;
    slave.calibration.k1 = 0.02;
    slave.adjustMask = 0x7;
    slave.shutterMask = 0;
    slave.isMaster = 0;
    slave.hasDepth = 1;
    slave.offsetLocation = {0.1, 0.0, 0.02};
    slave.offsetRotation = rotation(0.01, 0.02, -0.01);
    // Frees the offset and the bias, so that their derivatives are part of the problem and not
    // only their values.
    slave.offsetRotationFixed = slave.offsetLocationFixed = slave.biasFixed = 0;
    slave.bias = {0.02, -0.01, 0.03};
    slave.hasLocationReference = 1;
    slave.locationReference = {0.1001, 0.0001, 0.0199};
    slave.locationWeights = {10, 20, 30};
    slave.locationFrame = rotation(0.0, 0.0, 0.2);
    slave.hasRotationReference = 1;
    slave.rotationAngles = {1.0, -0.5, 2.0};
    slave.rotationWeights = {1, 2, 3};
    slave.rotationFrame = rotation(0.05, 0.0, 0.0);
    slave.rotationAxes = rotation(0.0, 0.03, 0.0);
    slave.angleConvention = 2;
    // The angles come from the sensor's own offset, so offsetRotation, rotationFrame and
    // rotationAxes must be set before this point, and the convention passed here has to equal
    // angleConvention. The added vector is the whole misfit of this reference.
    slave.rotationAngles = mat2euler(slave.rotationFrame * slave.offsetRotation.transposed() * slave.rotationAxes, 2) +
                           vector3<double>{0.01, -0.01, 0.02};
    slave.hasBiasReference = 1;
    // The bias is a displacement, so it takes the rotation and scale of the component but not its
    // translation.
    slave.biasReference = comp.rotation * slave.bias * comp.scale + vector3<double>{1e-4, -2e-4, 1e-4};
    slave.biasWeights = {1, 1, 2};
    slave.biasFrame = matrix3x3<double>::identity();
    b.sensors.push_back(slave);

    SFM::Antenna antenna;
    antenna.location = {0.05, 0.02, 0.3};
    antenna.rotation = rotation(0.02, -0.01, 0.03);
    antenna.bias = {1e-5, 2e-5, -1e-5};
    antenna.locationFixed = antenna.rotationFixed = antenna.biasFixed = 0;
    antenna.hasLocationReference = antenna.hasRotationReference = antenna.hasBiasReference = 1;
    antenna.locationReference = {0.0501, 0.0199, 0.3001};
    antenna.rotationReference = rotation(0.0201, -0.0101, 0.0299);
    antenna.biasReference = {1.1e-5, 1.9e-5, -1.1e-5};
    antenna.locationWeights = {20, 20, 20};
    antenna.rotationWeights = {2, 2, 2};
    antenna.biasWeights = {5, 5, 5};
    b.antennas.push_back(antenna);

    const int cameras = 6;
    for (int c = 0; c < cameras; ++c) {
        // The centres run along x from about -10 to 10 in steps of 4, some 30 above the points,
        // each with up to one unit of scatter in x and z and three in y.
        const vector3<double> centre{-10.0 + 4.0 * c + u(random), 3.0 * u(random), 30.0 + u(random)};
        SFM::Station st;
        st.position = centre;
        st.positioned = 1;
        b.stations.push_back(st);
        SFM::Camera cam;
        cam.rotation = synthetic::lookAt(centre, {centre.x * 0.5, 0.0, 0.0}, 0.1 * u(random));
        cam.stationIndex = static_cast<uint32_t>(c);
        cam.aligned = 1;
        // Cameras 0 to 3 have references and the antenna, camera 4 has references without an
        // antenna, and camera 5 has neither a component nor references.
        if (c < 5) {
            cam.componentIndex = 0;
            cam.antennaIndex = c < 4 ? 0 : SFM::kNone;
            cam.hasLocationReference = 1;
            // The antenna location is given in camera axes, so the transposed camera rotation
            // turns it into block axes. It is added after the scale has been applied to the
            // centre, which means the lever arm is already in units of the reference frame.
            const vector3<double> lever = c < 4 ? cam.rotation.transposed() * antenna.location : vector3<double>();
            cam.locationReference = comp.rotation * (centre * comp.scale + lever) + comp.translation +
                                    vector3<double>{1e-4 * u(random), 1e-4 * u(random), 1e-4 * u(random)};
            cam.locationWeights = {2, 2, 1};
            cam.locationFrame = rotation(0.0, 0.0, 0.1 * c);
            cam.hasRotationReference = 1;
            cam.angleConvention = 2;
            // The camera rotation takes block axes to camera axes. Its transpose followed by the
            // component rotation therefore takes camera axes to the reference frame, which is what
            // the angles describe.
            const matrix3x3<double> toWorld = comp.rotation * cam.rotation.transposed();
            cam.rotationAngles = mat2euler(toWorld, 2) + vector3<double>{0.01 * u(random), 0.01 * u(random), 0.01 * u(random)};
            cam.rotationWeights = {1, 1, 1};
            cam.rotationFrame = matrix3x3<double>::identity();
            cam.rotationAxes = matrix3x3<double>::identity();
        }
        // The station pushed above belongs to this camera, so back() is the one to move.
        if (c == 5) {
            // A camera without component lives in the reference frame itself.
            b.stations.back().position = comp.rotation * centre * comp.scale + comp.translation;
            // Undoes the component rotation: for a point and a centre both taken to the reference
            // frame, the camera coordinates become 1.3 times the old ones. The scale drops out
            // when dividing by depth, so the pixel stays the same and only the depth grows.
            cam.rotation = cam.rotation * comp.rotation.transposed();
        }
        b.cameras.push_back(cam);
        SFM::Image im;
        im.calibration = master.calibration;
        im.cameraIndex = static_cast<uint32_t>(c);
        im.sensorIndex = 0;
        // The simulated pixels below do not include this motion, so it adds to the misfit of the
        // rolling shutter images.
        im.shutterVelocity = {1e-7 * u(random), 1e-7 * u(random), 1e-7 * u(random)};
        im.shutterAngularVelocity = {1e-8 * u(random), 1e-8 * u(random), 1e-8 * u(random)};
        b.images.push_back(im);
    }
    // The first three cameras also get a slave image. Images 0 to 5 belong to the master, one per
    // camera, and 6 to 8 to the slave on cameras 0 to 2; the control points below rely on this
    // numbering.
    for (int c = 0; c < 3; ++c) {
        SFM::Image im;
        im.calibration = slave.calibration;
        im.cameraIndex = static_cast<uint32_t>(c);
        im.sensorIndex = 1;
        b.images.push_back(im);
    }

    // One frame with weights, a rotation and an offset.
    SFM::ProjectionFrame frame;
    // Entries 6 to 8 are the offset and 9 to 17 the rotation by rows, as imagePoint reads them.
    // The first six do not enter the simulated pixel.
    const float values[18] = {0.1f, 0.2f, 0.3f, 1.2f, 0.8f, 1.1f, 0.01f, 0.02f, -0.01f,
                              1.0f, 0.01f, 0.0f, -0.01f, 1.0f, 0.02f, 0.0f, -0.02f, 1.0f};
    std::copy(values, values + 18, frame.values.begin());
    std::vector<SFM::ProjectionFrame> frames{frame};

    // Simulates one measurement: block point, camera, frame rotation and offset, sensor offset,
    // calibration. It returns false when the calibration cannot project the point, when the pixel
    // is outside 3000 x 2000 or when the depth is not positive. The outputs may have been written
    // even then, so callers must test the result first.
    auto imagePoint = [&](const SFM::Image& im, const vector3<double>& X, bool direction, vector2<double>& px,
                          double& depth, const SFM::ProjectionFrame* f = nullptr) {
        const SFM::Camera& cam = b.cameras[im.cameraIndex];
        const SFM::Sensor& s = b.sensors[im.sensorIndex];
        // Points are given in block coordinates. A camera without component stands in the
        // reference frame, so a finite point is taken there first.
        const vector3<double> Y = cam.componentIndex == SFM::kNone && !direction
                                      ? b.components[0].rotation * X * b.components[0].scale + b.components[0].translation
                                      : X;
        matrix3x3<double> F = matrix3x3<double>::identity();
        vector3<double> o;
        if (f) {
            for (int k = 0; k < 9; ++k) F.m[k] = f->values[9 + k];
            o = {f->values[6], f->values[7], f->values[8]};
        }
        // For a direction only rotations apply: a point at infinity looks the same from every
        // position, so station, bias and both offsets drop out.
        const vector3<double> q =
            direction ? s.offsetRotation * (F * (cam.rotation * Y))
                      : s.offsetRotation * (F * (cam.rotation * (Y - b.stations[cam.stationIndex].position - s.bias) - o) -
                                            s.offsetLocation);
        depth = q.z;
        // The order of the tests matters, since px has a meaning only once project has succeeded.
        return im.calibration.project(q, px) && px.x > 0 && px.y > 0 && px.x < 3000 && px.y < 2000 && q.z > 0;
    };
    std::vector<SFM::Projection> batch;
    std::vector<vector3<double>> positions;
    std::vector<uint8_t> direction;
    for (int p = 0; p < 40; ++p) {
        const bool atInfinity = p == 0;
        // The transposed rotation applied to the z axis yields the viewing axis of a camera
        // looking that way, a unit vector, which serves as the direction of the point at infinity.
        const vector3<double> X = atInfinity ? synthetic::lookAt({0, 0, 0}, {0.1, 0.05, -1.0}, 0.0).transposed() * vector3<double>{0, 0, 1}
                                             : vector3<double>{8.0 * u(random), 6.0 * u(random), 2.0 * u(random)};
        int seen = 0;
        for (uint32_t i = 0; i < b.images.size(); ++i) {
            vector2<double> px;
            double depth;
            // The condition on p % 3 must match the one that sets frameIndex below; otherwise the
            // pixel would be simulated with a frame the projection does not refer to.
            if (!imagePoint(b.images[i], X, atInfinity, px, depth, p % 3 == 0 ? &frame : nullptr)) continue;
            SFM::Projection pr;
            pr.imageIndex = i;
            pr.trackIndex = static_cast<uint32_t>(p);
            pr.x = float(px.x + noise * u(random));
            pr.y = float(px.y + noise * u(random));
            // Only the slave measures depth, and here only for finite points with an even number;
            // the other projections have pixels alone. The 0.001 keeps the depth misfit away from
            // zero.
            if (b.images[i].sensorIndex == 1 && p % 2 == 0 && !atInfinity) pr.depth = float(depth + 0.001);
            if (p % 3 == 0) pr.frameIndex = 0;
            if (p % 5 == 1) pr.size = 2.0f;
            batch.push_back(pr);
            ++seen;
        }
        // A point seen once would not form a track, and the loop over b.tracks below would then
        // give it no point.
        EXPECT_GE(seen, 2) << p;
        positions.push_back(X);
        direction.push_back(atInfinity);
    }
    b.addProjections(batch, frames);
    // addProjections may renumber the tracks. b.tracks[t] holds the original number p, which leads
    // back to the position, while the point itself refers to t.
    for (uint32_t t = 0; t < b.tracks.size(); ++t) {
        SFM::Point pt;
        const vector3<double>& X = positions[b.tracks[t]];
        // Finite points are shifted slightly to leave a misfit; the direction keeps its unit
        // length.
        pt.x = X.x + (direction[b.tracks[t]] ? 0.0 : 1e-5);
        pt.y = X.y;
        pt.z = X.z;
        pt.atInfinity = direction[b.tracks[t]];
        pt.trackIndex = t;
        pt.componentIndex = 0;
        pt.flags = SFM::Point::kValid;
        b.points.push_back(pt);
    }

    // Control points: one with a reference, one without; camera 5 (no component) observes both.
    for (int k = 0; k < 2; ++k) {
        SFM::ControlPoint cp;
        cp.position = {2.0 * k - 1.0, 1.0, 0.5};
        cp.hasPosition = 1;
        cp.componentIndex = 0;
        cp.key = static_cast<uint32_t>(k);
        if (k == 0) {
            cp.hasReference = 1;
            cp.referencePosition = comp.rotation * cp.position * comp.scale + comp.translation + vector3<double>{1e-3, -2e-3, 1e-3};
            cp.referenceWeights = {5, 5, 2};
            cp.referenceFrame = rotation(0.0, 0.1, 0.0);
        }
        // Two master images, the image of the camera without component, and image 6, the slave
        // image of camera 0, which contributes the depth.
        for (uint32_t i : {0u, 1u, 5u, 6u}) {
            vector2<double> px;
            double depth;
            if (!imagePoint(b.images[i], cp.position, false, px, depth)) continue;
            SFM::ControlObservation o;
            o.imageIndex = i;
            o.x = px.x + 0.01;
            o.y = px.y - 0.01;
            o.depth = b.images[i].sensorIndex == 1 ? depth + 0.001 : 0.0;
            o.weight = 0.5;
            cp.observations.push_back(o);
        }
        b.controlPoints.push_back(cp);
    }
    SFM::Scalebar bar;
    // Kind 0 goes with an index of a control point and kind 1 with a station, as the distance
    // below shows. Distances are in units of the reference frame, hence the factor comp.scale.
    bar.end0 = 0;
    bar.end0Kind = 0;
    bar.end1 = 1;
    bar.end1Kind = 1;
    bar.componentIndex = 0;
    bar.weight = 2.0;
    bar.distance = comp.scale * (b.controlPoints[0].position - b.stations[1].position).norm() * (1.0 + 1e-7);
    b.scalebars.push_back(bar);
    // The same object is reused: component, weight and end1Kind = 1 carry over, so both ends are
    // now stations.
    bar.end0 = 2;
    bar.end0Kind = 1;
    bar.end1 = 3;
    bar.distance = comp.scale * (b.stations[2].position - b.stations[3].position).norm() * (1.0 - 1e-7);
    b.scalebars.push_back(bar);
    return b;
}

namespace {

SFM::OptimizerOptions checkOptions(int loss) {
    SFM::OptimizerOptions o;
    o.verbosity = 1;
    o.robustLoss = loss;
    // Huber in its linear branch (misfits above c); Cauchy with a scale whose curvature the finite differences of
    // the check follow (a small scale couples the depth component to the pixel components beyond first order).
    o.robustScale = loss == 1 ? 0.002 : 5.0;
    o.estimateRollingShutter = 1;
    o.adaptiveCalibration = 1;
    return o;
}

TEST(BlockResiduals, AnalyticJacobiansAgreeWithFiniteDifferences) {
    // The solver's check takes steps that change a residual by a tenth; under a robust loss the rescaling couples
    // every component to the squared norm beyond first order, so the losses are checked by central differences
    // below and the solver's check runs on the plain loss.
    for (int loss : {0}) {
        Block b = richBlock();
        BlockOptimizer opt(b);
        ASSERT_TRUE(opt.buildProblem(checkOptions(loss), true));
        opt.orderParameters();
        // The fixture holds every kind of residual.
        EXPECT_FALSE(opt.antennaPriors.empty());
        EXPECT_FALSE(opt.calibrationPriors.empty());
        EXPECT_FALSE(opt.offsetLocationPriors.empty());
        EXPECT_FALSE(opt.offsetRotationPriors.empty());
        EXPECT_FALSE(opt.biasPriors.empty());
        EXPECT_FALSE(opt.cameraLocationPriors.empty());
        EXPECT_FALSE(opt.cameraRotationPriors.empty());
        EXPECT_FALSE(opt.shutterPriors.empty());
        EXPECT_FALSE(opt.controlPointPriors.empty());
        EXPECT_EQ(opt.scalebarResiduals.size(), 2u);
        EXPECT_FALSE(opt.directionList.empty());
        // Image 5 belongs to camera 5, the one without component, so this confirms that its
        // control observations reached the problem.
        bool withoutComponent = false;
        for (const auto& o : opt.controlObservations) withoutComponent = withoutComponent || o.imageIndex == 5;
        EXPECT_TRUE(withoutComponent);
        SFM::LMSolver solver(&opt);
        solver.setVerbosity(1);
        // The check reports by printing, so its text is captured and searched. The capture is
        // closed before the expectation, so that a failure message is not swallowed.
        testing::internal::CaptureStdout();
        solver.checkJacobians();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("Jacobian error:"), std::string::npos) << "loss " << loss << "\n" << out.substr(0, 3000);
    }
}

// Every residual's rows against central differences of the trial-step evaluation, under each loss.
TEST(BlockResiduals, RowsAreTheDerivativesUnderEveryLoss) {
    for (int loss : {0, 1, 2})
        for (double scale : {0.2, 5.0}) {
            // Pixel noise of up to one unit instead of 0.01 gives the losses real misfits to work
            // on. An unweighted misfit of 0.7 is beyond a Huber scale of 0.2 and in the linear
            // branch, but well within the quadratic one at 5.0.
            Block b = richBlock(1.0);
            BlockOptimizer opt(b);
            SFM::OptimizerOptions options = checkOptions(loss);
            // Replaces the scale chosen by checkOptions, which would otherwise depend on the loss
            // alone.
            options.robustScale = scale;
            ASSERT_TRUE(opt.buildProblem(options, true));
            opt.orderParameters();
            std::vector<uint64_t> sizes;
            // Parameter blocks share one numbering, reduced blocks first and point blocks after
            // them. The step has to have exactly this layout.
            for (uint64_t g = 0; g < opt.reducedBlockCount() + opt.pointBlockCount(); ++g) sizes.push_back(opt.blockSize(g));
            BlockVector step;
            step.resize(sizes);
            // Compares one residual with central differences. kNoPoint selects the residuals that
            // are not listed under a point, which have their own set of calls.
            auto check = [&](uint64_t point, uint64_t id) {
                std::vector<uint64_t> groups;
                if (point == SFM::LMSolver::kNoPoint) opt.residualBlocks(id, groups);
                else opt.pointResidualBlocks(point, id, groups);
                const uint64_t m = point == SFM::LMSolver::kNoPoint ? opt.residualSize(id) : opt.pointResidualSize(point, id);
                uint64_t rows = 0;
                for (uint64_t g : groups) rows += sizes[g];
                // One row per parameter and one column per residual component, so parameter row,
                // component k is at row * m + k.
                std::vector<double> J(rows * m), r1(m), r2(m);
                auto evaluate = [&](std::vector<double>& r, const MatrixRef& jac, const BlockVector& delta) {
                    if (point == SFM::LMSolver::kNoPoint) opt.evaluateResidual(id, nullptr, VectorRef(m, r.data()), jac, delta);
                    else opt.evaluatePointResidual(point, id, nullptr, VectorRef(m, r.data()), jac, delta);
                };
                // The empty step evaluates the rows at the current parameters. The residual in r1
                // is not used and is overwritten below.
                evaluate(r1, MatrixRef(rows, m, J.data()), BlockVector());
                uint64_t row = 0;
                for (uint64_t g : groups)
                    for (uint64_t i = 0; i < sizes[g]; ++i, ++row) {
                        const double h = 1e-7;
                        // Clears the entry of the previous parameter, so that a single one is
                        // displaced at a time.
                        step.setZero();
                        step.block(g)[i] = h;
                        evaluate(r1, MatrixRef(), step);
                        step.block(g)[i] = -h;
                        evaluate(r2, MatrixRef(), step);
                        for (uint64_t k = 0; k < m; ++k) {
                            // The rows hold the negative derivative of the residual with respect
                            // to the step. If r1 - r2 is 4e-7, the expected entry is -4e-7 / 2e-7
                            // = -2.
                            const double der = -(r1[k] - r2[k]) / (2 * h);
                            const double jac = J[row * m + k];
                            // Absolute for small derivatives and relative for large ones: 0.001
                            // around zero, 0.201 around 200.
                            EXPECT_NEAR(jac, der, 1e-3 * (1.0 + std::fabs(der)))
                                << "loss " << loss << " scale " << scale << " point " << point << " id " << id
                                << " group " << g << " parameter " << i << " component " << k;
                        }
                    }
            };
            std::vector<uint64_t> ids;
            opt.residualIds(ids);
            for (uint64_t id : ids) check(SFM::LMSolver::kNoPoint, id);
            // Takes every third point block, with all observations of each one taken.
            for (uint64_t p = 0; p < opt.pointBlockCount(); p += 3) {
                std::vector<uint64_t> observations;
                opt.pointResidualIds(p, observations);
                for (uint64_t o : observations) check(p, o);
            }
        }
}

TEST(BlockResiduals, TrialCostsMatchAppliedStepsAndSizesAreChecked) {
    Block b = richBlock();
    BlockOptimizer opt(b);
    ASSERT_TRUE(opt.buildProblem(checkOptions(1), true));
    opt.orderParameters();
    std::vector<uint64_t> sizes;
    for (uint64_t g = 0; g < opt.reducedBlockCount() + opt.pointBlockCount(); ++g) sizes.push_back(opt.blockSize(g));
    BlockVector step;
    step.resize(sizes);
    // A reproducible step that reaches all blocks, with entries no larger than 1e-4 in size.
    for (size_t i = 0; i < step.values.size(); ++i) step.values[i] = 1e-4 * std::sin(double(i));
    const double before = opt.cost(BlockVector());
    const double trial = opt.cost(step);
    EXPECT_NE(trial, before);
    EXPECT_EQ(opt.cost(BlockVector()), before);  // a trial never changes the problem
    opt.applyStep(step);
    // Holds only if a trial evaluation displaces the parameters in the same way as applyStep does.
    // The trial cost has to be taken before the step is applied, since afterwards the same step
    // would be added a second time.
    EXPECT_DOUBLE_EQ(opt.cost(BlockVector()), trial);

    std::vector<uint64_t> ids;
    opt.pointResidualIds(1, ids);
    ASSERT_FALSE(ids.empty());
    const uint64_t dim = opt.pointResidualSize(1, ids[0]);
    // One element more than needed, so that the oversized view below still points at memory that
    // exists.
    std::vector<double> r(dim + 1), J(100);
    // Returns the text of a runtime_error, or an empty string if nothing is thrown. An exception
    // of another type passes through and fails the test.
    auto message = [](auto&& f) -> std::string {
        try {
            f();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(message([&] { opt.evaluatePointResidual(1, ids[0], nullptr, VectorRef(dim + 1, r.data()), MatrixRef(), BlockVector()); }),
              "Wrong residual size");
    // No residual is requested here, so the size of the Jacobian is the only thing that can be
    // refused. One row is too few, as the observation depends on more than one parameter.
    EXPECT_EQ(message([&] { opt.evaluatePointResidual(1, ids[0], nullptr, VectorRef(), MatrixRef(1, dim, J.data()), BlockVector()); }),
              "Wrong jacobian size");
    // The number of blocks is right and only the first is one entry too long, so comparing the
    // block count alone would not notice it.
    BlockVector wrong;
    std::vector<uint64_t> bad = sizes;
    bad[0] += 1;
    wrong.resize(bad);
    EXPECT_EQ(message([&] { opt.cost(wrong); }), "Wrong parameter size");
}

}  // namespace
