/*
 * Builds a bundle-adjustment problem with a known answer and serves it to the solver. makeBundle
 * places cameras and points and derives the pixels with the same project() that later gives
 * residuals and Jacobians, so with sigma 0 the stored state reproduces its observations. perturb
 * then moves the parameters but leaves the pixels, which gives the solver something to recover.
 * BundleProblem evaluates at the stored state plus a step and changes the shared Bundle in
 * applyStep alone. An observation's index doubles as its residual id, so observations must keep
 * their order while a problem uses them.
 */
#pragma once

// A synthetic bundle-adjustment problem for the solver's tests and benchmark: cameras with an angle-axis
// rotation, a translation and optionally their own f, k1, k2 (camera space x right, y down, z forward;
// u = f d x / z, v = f d y / z with d = 1 + k1 r^2 + k2 r^4), 3D points, and pixel observations. Camera c is
// block c (size 0 when fixed), point p is block C + p. Increments are added to the stored values.

#include "algorithm/sfm/problem.h"
#include "geom/rotation.h"

#include <omp.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

namespace synthetic {

// camera and point index Bundle::cameras and Bundle::points. The pixels are offsets from the
// principal point, since project() adds no centre.
struct Observation {
    uint32_t camera = 0;
    uint32_t point = 0;
    double u = 0.0;
    double v = 0.0;
};

struct Bundle {
    bool intrinsics = false;  // cameras carry f, k1, k2 as parameters 6..8
    double focal = 1000.0;    // the fixed focal length when they do not
    // Slots 6..8 are filled even when intrinsics is false; project() then reads focal instead and
    // takes both distortion terms as zero.
    std::vector<std::array<double, 9>> cameras;  // rx ry rz tx ty tz f k1 k2
    // One entry per camera. Nonzero gives the camera an empty block, and both perturb and cameraAt
    // leave it as it is.
    std::vector<uint8_t> cameraFixed;
    std::vector<std::array<double, 3>> points;
    std::vector<Observation> observations;
    // For each point, the indices of its entries in observations. Both lists must be extended
    // together, as makeBundle does.
    std::vector<std::vector<uint32_t>> pointObservations;

    int cameraParams() const { return intrinsics ? 9 : 6; }
};

// Model of one observation; J (2 x 12, row-major): d(u, v) / d(camera params 0..8, point 0..2).
inline void project(const Bundle& b, const double* cam, const double* X, double& u, double& v, double* J) {
    // dR holds three row-major 3 x 3 matrices, the one at dR + 9 i being the derivative of R by
    // rotation component i. They are requested only when J is wanted, which spares cost
    // evaluations the work.
    double R[9], dR[27];
    rotationVectorToMatrix(cam, R, J ? dR : nullptr);
    const double P[3] = {R[0] * X[0] + R[1] * X[1] + R[2] * X[2] + cam[3],
                         R[3] * X[0] + R[4] * X[1] + R[5] * X[2] + cam[4],
                         R[6] * X[0] + R[7] * X[1] + R[8] * X[2] + cam[5]};
    const double f = b.intrinsics ? cam[6] : b.focal;
    const double k1 = b.intrinsics ? cam[7] : 0.0;
    const double k2 = b.intrinsics ? cam[8] : 0.0;
    // The depth must not be zero. Generated data keep it positive: camera centres lie more than 10
    // from the origin, points at most 6, and the tilt is below 0.09 rad.
    const double iz = 1.0 / P[2];
    const double x = P[0] * iz, y = P[1] * iz;
    const double r2 = x * x + y * y;
    const double d = 1.0 + k1 * r2 + k2 * r2 * r2;
    u = f * d * x;
    v = f * d * y;
    if (!J) return;
    // r2 grows by 2x per unit of x, so d(d x)/dx = d + 2 x^2 dd. With k1 = -0.1, k2 = 0, x = 0.5,
    // y = 0: r2 = 0.25, d = 0.975, dd = -0.1 and ux = 0.925 f.
    const double dd = k1 + 2.0 * k2 * r2;  // dd/d(r2)
    // d(u, v)/d(x, y)
    const double ux = f * (d + 2.0 * x * x * dd), uy = f * 2.0 * x * y * dd;
    const double vx = f * 2.0 * x * y * dd, vy = f * (d + 2.0 * y * y * dd);
    // d(x, y)/dP
    const double xP[3] = {iz, 0.0, -x * iz};
    const double yP[3] = {0.0, iz, -y * iz};
    double uP[3], vP[3];
    for (int k = 0; k < 3; ++k) {
        uP[k] = ux * xP[k] + uy * yP[k];
        vP[k] = vx * xP[k] + vy * yP[k];
    }
    // Clearing the whole array keeps columns 6..8 of both rows defined when the camera has no
    // intrinsics of its own.
    for (int i = 0; i < 24; ++i) J[i] = 0.0;
    for (int i = 0; i < 3; ++i) {
        const double* D = dR + 9 * i;
        // The translation does not depend on the rotation, so dP by rotation component i is just
        // dR_i X. For the translation itself dP is the identity, which is why uP and vP are copied
        // unchanged below.
        const double dP[3] = {D[0] * X[0] + D[1] * X[1] + D[2] * X[2], D[3] * X[0] + D[4] * X[1] + D[5] * X[2],
                              D[6] * X[0] + D[7] * X[1] + D[8] * X[2]};
        J[i] = uP[0] * dP[0] + uP[1] * dP[1] + uP[2] * dP[2];
        J[12 + i] = vP[0] * dP[0] + vP[1] * dP[1] + vP[2] * dP[2];
        J[3 + i] = uP[i];
        J[15 + i] = vP[i];
        // point: dP/dX = R
        J[9 + i] = uP[0] * R[i] + uP[1] * R[3 + i] + uP[2] * R[6 + i];
        J[21 + i] = vP[0] * R[i] + vP[1] * R[3 + i] + vP[2] * R[6 + i];
    }
    if (b.intrinsics) {
        J[6] = d * x;
        J[18] = d * y;
        J[7] = f * x * r2;
        J[19] = f * y * r2;
        J[8] = f * x * r2 * r2;
        J[20] = f * y * r2 * r2;
    }
}

// Cameras on a ring at distance `radius` looking at the origin, points in a cube of side `spread`, each point
// observed by `perPoint` cameras (consecutive around the ring), pixel noise sigma.
inline Bundle makeBundle(int cameras, int points, int perPoint, double sigma, bool intrinsics, uint32_t seed) {
    Bundle b;
    b.intrinsics = intrinsics;
    // The draws form one sequence, so adding, removing or moving one changes everything generated
    // after it. The braced lists below are evaluated left to right, which keeps their draws in a
    // defined order.
    std::mt19937_64 random(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const double radius = 10.0, spread = 4.0;
    for (int c = 0; c < cameras; ++c) {
        const double a = 2.0 * M_PI * c / cameras;
        // Camera centre on the ring, slightly above; z axis towards the origin.
        const double C[3] = {radius * std::cos(a), radius * std::sin(a), 2.0 + 0.3 * unit(random)};
        double z[3] = {-C[0], -C[1], -C[2]};
        const double nz = std::sqrt(z[0] * z[0] + z[1] * z[1] + z[2] * z[2]);
        for (double& e : z) e /= nz;
        // Perpendicular to z by construction, as -z1 z0 + z0 z1 = 0, and free of a third
        // component. Its length cannot vanish because the centre stands 10 away from the vertical
        // axis. y = z cross x then completes a right-handed frame whose axes are the rows of R0.
        double x[3] = {-z[1], z[0], 0.0};
        const double nx = std::sqrt(x[0] * x[0] + x[1] * x[1]);
        for (double& e : x) e /= nx;
        const double y[3] = {z[1] * x[2] - z[2] * x[1], z[2] * x[0] - z[0] * x[2], z[0] * x[1] - z[1] * x[0]};
        const double R0[9] = {x[0], x[1], x[2], y[0], y[1], y[2], z[0], z[1], z[2]};
        // A small random tilt keeps every derivative of the poses generic.
        const double tilt[3] = {0.05 * unit(random), 0.05 * unit(random), 0.05 * unit(random)};
        double Q[9], R[9];
        rotationVectorToMatrix(tilt, Q);
        // R = Q R0, so the tilt acts in camera space after the world-to-camera rotation and leaves
        // the camera centre where it is.
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k) R[3 * r + k] = Q[3 * r] * R0[k] + Q[3 * r + 1] * R0[3 + k] + Q[3 * r + 2] * R0[6 + k];
        std::array<double, 9> cam{};
        rotationMatrixToVector(R, cam.data());
        // t = -R C maps the camera centre to the origin of camera space.
        for (int i = 0; i < 3; ++i) cam[3 + i] = -(R[3 * i] * C[0] + R[3 * i + 1] * C[1] + R[3 * i + 2] * C[2]);
        cam[6] = 1000.0 * (1.0 + 0.05 * unit(random));
        // These two draws happen only with intrinsics, so one seed gives different poses from the
        // second camera on in the two modes.
        cam[7] = intrinsics ? -0.1 + 0.02 * unit(random) : 0.0;
        cam[8] = intrinsics ? 0.01 * unit(random) : 0.0;
        b.cameras.push_back(cam);
    }
    b.cameraFixed.assign(cameras, 0);
    b.pointObservations.resize(points);
    for (int p = 0; p < points; ++p) {
        // The half extents are 4, 4 and 2, so the point cloud is half as high as it is wide.
        std::array<double, 3> X{spread * unit(random), spread * unit(random), 0.5 * spread * unit(random)};
        b.points.push_back(X);
        // With any points requested, cameras must be at least 1, or the range of the distribution
        // is invalid.
        const int first = static_cast<int>(std::uniform_int_distribution<int>(0, cameras - 1)(random));
        // The second condition stops a camera from seeing the same point twice. With 5 cameras,
        // first = 4 and perPoint = 3 the observers are 4, 0 and 1.
        for (int k = 0; k < perPoint && k < cameras; ++k) {
            const uint32_t c = static_cast<uint32_t>((first + k) % cameras);
            Observation o;
            o.camera = c;
            o.point = static_cast<uint32_t>(p);
            project(b, b.cameras[c].data(), X.data(), o.u, o.v, nullptr);
            o.u += sigma * noise(random);
            o.v += sigma * noise(random);
            // Must come before the push_back below: the current size is the index the new
            // observation will get.
            b.pointObservations[p].push_back(static_cast<uint32_t>(b.observations.size()));
            b.observations.push_back(o);
        }
    }
    return b;
}

// Moves every free camera and every point away from the truth.
inline void perturb(Bundle& b, double rotation, double translation, double point, uint32_t seed) {
    std::mt19937_64 random(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    for (size_t c = 0; c < b.cameras.size(); ++c) {
        // A fixed camera consumes no random numbers, so fixing one also changes the noise that
        // later cameras and points receive. Focal length and distortion are not perturbed for any
        // camera.
        if (b.cameraFixed[c]) continue;
        for (int i = 0; i < 3; ++i) b.cameras[c][i] += rotation * noise(random);
        for (int i = 3; i < 6; ++i) b.cameras[c][i] += translation * noise(random);
    }
    for (auto& X : b.points)
        for (double& e : X) e += point * noise(random);
}

// Keeps a reference to the caller's Bundle, which must outlive it. Evaluations only read the
// bundle.
class BundleProblem : public SFM::Problem {
public:
    explicit BundleProblem(Bundle& bundle) : b_(bundle) {}

    uint64_t reducedBlockCount() const override { return b_.cameras.size(); }
    uint64_t pointBlockCount() const override { return b_.points.size(); }
    uint64_t blockSize(uint64_t g) const override {
        const uint64_t C = b_.cameras.size();
        // Fixed cameras keep their block number and merely shrink to size 0. With 4 cameras,
        // intrinsics and camera 0 fixed, block 0 has size 0, blocks 1..3 size 9, and the points
        // start at block 4 with size 3.
        if (g < C) return b_.cameraFixed[g] ? 0 : static_cast<uint64_t>(b_.cameraParams());
        return g < C + b_.points.size() ? 3 : 0;
    }
    uint64_t residualSize(uint64_t) const override { return 0; }
    uint64_t pointResidualSize(uint64_t, uint64_t) const override { return 2; }
    void residualIds(std::vector<uint64_t>& ids) const override { ids.clear(); }
    void pointResidualIds(uint64_t p, std::vector<uint64_t>& ids) const override {
        ids.assign(b_.pointObservations[p].begin(), b_.pointObservations[p].end());
    }
    void residualBlocks(uint64_t, std::vector<uint64_t>& blocks) const override { blocks.clear(); }
    void pointResidualBlocks(uint64_t p, uint64_t r, std::vector<uint64_t>& blocks) const override {
        blocks.clear();
        const uint32_t c = b_.observations[r].camera;
        // The camera comes before the point, and a fixed camera is left out; evaluatePointResidual
        // fills its Jacobian rows in the same order.
        if (!b_.cameraFixed[c]) blocks.push_back(c);
        blocks.push_back(b_.cameras.size() + p);
    }
    void evaluateResidual(uint64_t, double*, const VectorRef&, const MatrixRef&, const BlockVector&) const override {
        throw std::runtime_error("no camera-only residuals");
    }
    void evaluatePointResidual(uint64_t p, uint64_t r, double* cost, const VectorRef& residual,
                               const MatrixRef& jacobian, const BlockVector& step) const override {
        const Observation& o = b_.observations[r];
        double cam[9], X[3];
        cameraAt(o.camera, step, cam);
        pointAt(p, step, X);
        double u, v, J[24];
        project(b_, cam, X, u, v, jacobian.data ? J : nullptr);
        // Residuals are observed minus predicted while the Jacobian is that of the prediction, so
        // the Gauss-Newton step solves J J^T s = J r and is added to the parameters without a sign
        // change.
        const double r0 = -(u - o.u), r1 = -(v - o.v);
        if (residual.data) {
            if (residual.size != 2) throw std::runtime_error("Wrong residual size");
            residual[0] = r0;
            residual[1] = r1;
        }
        if (cost) *cost = 0.5 * (r0 * r0 + r1 * r1);
        if (jacobian.data) {
            // The matrix is the transpose of J's layout: a row per parameter, a column per
            // residual component. A free camera gives 12 rows with intrinsics and 9 without, a
            // fixed one 3.
            const uint64_t cp = b_.cameraFixed[o.camera] ? 0 : b_.cameraParams();
            if (jacobian.rows != cp + 3 || jacobian.cols != 2) throw std::runtime_error("Wrong jacobian size");
            uint64_t row = 0;
            for (uint64_t i = 0; i < cp; ++i, ++row) {
                jacobian(row, 0) = J[i];
                jacobian(row, 1) = J[12 + i];
            }
            // The point derivatives sit at columns 9..11 of J whatever cp is, hence a loop of
            // their own.
            for (int i = 0; i < 3; ++i, ++row) {
                jacobian(row, 0) = J[9 + i];
                jacobian(row, 1) = J[21 + i];
            }
        }
    }
    double cost(const BlockVector& step) const override {
        double total = 0.0;
        const int64_t n = static_cast<int64_t>(b_.observations.size());
#pragma omp parallel for reduction(+ : total) schedule(static)
        for (int64_t i = 0; i < n; ++i) {
            const Observation& o = b_.observations[i];
            double cam[9], X[3], u, v;
            cameraAt(o.camera, step, cam);
            pointAt(o.point, step, X);
            project(b_, cam, X, u, v, nullptr);
            total += 0.5 * ((u - o.u) * (u - o.u) + (v - o.v) * (v - o.v));
        }
        return total;
    }
    void applyStep(const BlockVector& step) override {
        if (step.empty()) return;
        // Source and destination are the same array here, which works because cameraAt copies each
        // value onto itself before adding the increment.
        for (size_t c = 0; c < b_.cameras.size(); ++c) cameraAt(c, step, b_.cameras[c].data());
        for (size_t p = 0; p < b_.points.size(); ++p) pointAt(p, step, b_.points[p].data());
    }
    bool isPointDisabled(uint64_t) const override { return false; }
    bool disablePoint(uint64_t) override { return false; }

private:
    void cameraAt(uint64_t c, const BlockVector& step, double* cam) const {
        for (int i = 0; i < 9; ++i) cam[i] = b_.cameras[c][i];
        // An empty step means the stored state. For 6-parameter cameras the increment stops before
        // f, k1 and k2.
        if (step.empty() || b_.cameraFixed[c]) return;
        const VectorRef d = step.block(c);
        if (d.size != static_cast<uint64_t>(b_.cameraParams())) throw std::runtime_error("Wrong parameter size");
        for (uint64_t i = 0; i < d.size; ++i) cam[i] += d[i];
    }
    void pointAt(uint64_t p, const BlockVector& step, double* X) const {
        for (int i = 0; i < 3; ++i) X[i] = b_.points[p][i];
        if (step.empty()) return;
        const VectorRef d = step.block(b_.cameras.size() + p);
        if (d.size != 3) throw std::runtime_error("Wrong parameter size");
        for (int i = 0; i < 3; ++i) X[i] += d[i];
    }

    Bundle& b_;
};

}  // namespace synthetic
