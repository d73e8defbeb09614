/*
 * Finds a camera's pose, or its rotation alone, from object points paired by index with measured
 * pixels. The sampling estimators draw minimal sets, solve them with solveP3P or
 * rotationFromTwoPairs and keep the candidate that most pairs agree with. The refinements start
 * from such a result and minimise the reprojection error of the pairs left in a mask, which the
 * mask functions bring up to date afterwards. A pose is a row-major 3 x 4 matrix [R | t] that
 * takes object points into the camera frame, and all parts must agree on this layout.
 */
#include "camera/pose_estimation.h"

#include "geom/dense_solvers.h"
#include "geom/lm_opt.h"
#include "geom/polynomial_roots.h"
#include "geom/robust_sampling.h"
#include "geom/rotation.h"

#include <algorithm>
#include <cmath>

namespace {

// Upper bound on the draws. ransacIterations never raises the limit it is given, and a draw that
// yields nothing still uses up an iteration, so the loops end.
constexpr int kStartLimit = 500;

// Surplus entries of the longer list have no partner and are ignored.
std::size_t correspondenceCount(const std::vector<vector3<double>>& objectPoints,
                                const std::vector<vector2<double>>& measuredPoints) {
    return std::min(objectPoints.size(), measuredPoints.size());
}

// Row r of the pose starts at 4 * r, its fourth entry being the translation; makePose writes the
// same layout.
matrix3x3<double> rotationOf(const CameraPose& pose) {
    matrix3x3<double> R;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) R(r, c) = pose[4 * r + c];
    return R;
}

vector3<double> translationOf(const CameraPose& pose) { return {pose[3], pose[7], pose[11]}; }

CameraPose makePose(const matrix3x3<double>& R, const vector3<double>& t) {
    CameraPose pose{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) pose[4 * r + c] = R(r, c);
        pose[4 * r + 3] = t[r];
    }
    return pose;
}

vector3<double> applyPose(const CameraPose& p, const vector3<double>& X) {
    return {p[0] * X.x + p[1] * X.y + p[2] * X.z + p[3], p[4] * X.x + p[5] * X.y + p[6] * X.z + p[7],
            p[8] * X.x + p[9] * X.y + p[10] * X.z + p[11]};
}

// A point for which the calibration gives no error counts as outside. The comparison is strict and
// on squares, which saves a root; a threshold of 0 accepts nothing.
bool within(const Calibration& calibration, const vector3<double>& cameraPoint, const vector2<double>& measured,
            double squaredThreshold) {
    vector2<double> e;
    return calibration.error(cameraPoint, measured, e) && e.squaredNorm() < squaredThreshold;
}

std::uint64_t countWithin(const Calibration& calibration, const matrix3x3<double>& R,
                          const std::vector<vector3<double>>& objectPoints,
                          const std::vector<vector2<double>>& measuredPoints, std::size_t n, double threshold) {
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (within(calibration, R * objectPoints[i], measuredPoints[i], threshold * threshold)) ++count;
    return count;
}

// mask[i] := i < forced or the camera point of correspondence i is within the threshold; the changes counted.
template <class CameraPoint>
std::uint64_t rewriteMask(const Calibration& calibration, const std::vector<vector3<double>>& objectPoints,
                          const std::vector<vector2<double>>& measuredPoints, std::vector<std::uint8_t>& mask,
                          std::uint64_t forced, double threshold, CameraPoint&& cameraPoint) {
    const std::size_t n = correspondenceCount(objectPoints, measuredPoints);
    // The mask grows but never shrinks. New entries start at 0, so they count as changed when they
    // become 1, and entries past n keep their values.
    if (mask.size() < n) mask.resize(n, 0);
    std::uint64_t changed = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t value =
            (i < forced || within(calibration, cameraPoint(objectPoints[i]), measuredPoints[i], threshold * threshold))
                ? 1
                : 0;
        if (mask[i] != value) ++changed;
        mask[i] = value;
    }
    return changed;
}

double determinant(const matrix3x3<double>& M) {
    return M(0, 0) * (M(1, 1) * M(2, 2) - M(1, 2) * M(2, 1)) - M(0, 1) * (M(1, 0) * M(2, 2) - M(1, 2) * M(2, 0)) +
           M(0, 2) * (M(1, 0) * M(2, 1) - M(1, 1) * M(2, 0));
}

// The rigid motion that best maps the points P onto Q (no scale), by the singular vectors of their centred
// cross-covariance.
bool rigidFit(const vector3<double>* P, const vector3<double>* Q, int n, CameraPose& pose) {
    // Both sums start from default-constructed vectors and rely on these being zero.
    vector3<double> pc, qc;
    for (int i = 0; i < n; ++i) {
        pc += P[i];
        qc += Q[i];
    }
    pc = pc / static_cast<double>(n);
    qc = qc / static_cast<double>(n);
    double H[9] = {};
    for (int i = 0; i < n; ++i) {
        const vector3<double> p = P[i] - pc, q = Q[i] - qc;
        // H is the sum of q times p transposed. With H = U W V^T the best rotation from P to Q is
        // U V^T; swapping p and q would give its inverse.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) H[3 * r + c] += q[r] * p[c];
    }
    double w[3], uT[9], vT[9], work[6];
    if (!decomposeDense(H, 3, 3, 3, w, uT, 3, vT, 3, work)) return false;
    matrix3x3<double> U, V;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            // The decomposition delivers both factors transposed, hence the exchanged indices.
            U(r, c) = uT[3 * c + r];
            V(r, c) = vT[3 * c + r];
        }
    // A product of -1 means that U V^T would be a reflection. Turning the third column of U makes
    // it a proper rotation. This relies on the third singular value being the smallest, so that
    // the turned direction weighs least; for three points it is zero, because they lie in a plane.
    const double d = determinant(U) * determinant(V);
    if (d <= 0.0)
        for (int r = 0; r < 3; ++r) U(r, 2) = -U(r, 2);
    const matrix3x3<double> R = U * V.transposed();
    // This translation takes the centroid of P exactly onto that of Q.
    pose = makePose(R, qc - R * pc);
    return true;
}

}  // namespace

// The generator works on a copy of the state that is written back, so successive calls continue
// one sequence and the same start state repeats the same draws. With n = 0 the state is left
// alone.
bool sampleDistinctIndices(std::uint64_t* indices, std::uint64_t n, int k, std::uint64_t& state) {
    if (n == 0) return false;
    geom::robust::MinimalStandardRandom random{state};
    const bool drawn = geom::robust::drawSample(k, n, random, indices);
    state = random.state;
    return drawn;
}

// The number of draws after which a sample free of outliers has turned up with the given
// confidence. For a ratio of 0.5, samples of 3 and confidence 0.99, M = log(0.01) / log(0.875) =
// 34.5, so 34. For a ratio of 0.9 M is 3.5 and the floor of 10 applies, unless the limit itself is
// lower.
int ransacIterations(int limit, int sampleSize, double inlierRatio, double confidence) {
    if (!(confidence > 0.0 && confidence < 1.0)) return limit;
    // log1p keeps a small w^m from rounding 1 - w^m to 1, which would give an infinite bound read as zero.
    const double M = std::log(1.0 - confidence) / std::log1p(-std::pow(inlierRatio, sampleSize));
    // A ratio of 0 makes M infinite. Testing this and the limit before the cast keeps the value
    // within the range of int.
    if (!std::isfinite(M) || static_cast<double>(limit) <= M) return limit;
    return std::min(limit, std::max(static_cast<int>(M), 10));
}

// Poses that see three object points along three given directions. The unknowns are the distances
// s0, s1 and s2 from the camera; the law of cosines ties each pair to a known edge. Eliminating s2
// leaves a quartic in K = s1 / s0, and each usable root gives a triangle in the camera frame onto
// which the object points are fitted. `poses` needs room for four results; the return value says
// how many were written.
int solveP3P(CameraPose* poses, const vector3<double>* P, const vector3<double>* b) {
    const double d01 = (P[0] - P[1]).squaredNorm();
    const double d12 = (P[1] - P[2]).squaredNorm();
    const double d02 = (P[0] - P[2]).squaredNorm();
    // These are squared lengths, so points closer than 1e-4 count as coincident. The edges are
    // divisors below.
    if (d01 < 1e-8 || d12 < 1e-8 || d02 < 1e-8) return 0;
    vector3<double> u[3];
    for (int i = 0; i < 3; ++i) {
        const double len = b[i].norm();
        if (!(len > 0.0)) return 0;
        u[i] = b[i] / len;
    }
    const double c01 = u[0].dot(u[1]), c02 = u[0].dot(u[2]), c12 = u[1].dot(u[2]);
    // Directions less than about 1.4e-4 radians apart do not fix a triangle.
    if (c01 > 0.99999999 || c02 > 0.99999999 || c12 > 0.99999999) return 0;

    // Edge ratios: dividing the cosine equations by one another removes the overall scale, which
    // returns with s0.
    const double E = d12 / d02, T = d12 / d01;
    const double F = 1.0 - E, G = E * T, H = G - E - T, J = G + E - T;
    double c[5];
    // Coefficients go in ascending order, c[k] belonging to K^k.
    c[4] = H * H - 4.0 * E * T * c12 * c12;
    c[3] = 4.0 * E * c12 * (2.0 * T * c01 * c12 + (T + G - E) * c02) + 4.0 * H * T * F * c01;
    const double ftc = 2.0 * F * T * c01;
    c[2] = 2.0 * H * J + ftc * ftc +
           4.0 * E * ((1.0 - T) * E * c02 * c02 + (E - T) * c12 * c12 - 2.0 * T * (1.0 + E) * c01 * c02 * c12);
    c[1] = 4.0 * E * (2.0 * E * T * c01 * c02 * c02 + (G - E + T) * c02 * c12) + 4.0 * J * T * F * c01;
    c[0] = J * J - 4.0 * E * E * T * c02 * c02;
    double roots[4];
    const int rootCount = geom::realPolynomialRoots(c, 5, roots);

    int count = 0;
    for (int r = 0; r < rootCount && count < 4; ++r) {
        const double K = roots[r];
        // K is a ratio of two distances in front of the camera and has to be positive.
        if (!(K > 0.0)) continue;
        // From d01 = s0^2 (1 + K^2 - 2 K c01). With d01 = 2, c01 = 0 and K = 1 both s0 and s1 are
        // 1.
        const double s0 = std::sqrt(d01 / (K * K - 2.0 * K * c01 + 1.0));
        const double s1 = K * s0;
        // With N = s2 / s0 the two remaining equations read N^2 - 2 K c12 N + O = 0 and F N^2 + 2
        // (E c02 - K c12) N + L = 0. Cancelling the constant terms leaves N as one quotient with
        // the divisor F O - L, so a root where this is zero gives no N and is skipped.
        const double O = 2.0 * K * T * c01 + K * K * (1.0 - T) - T;
        const double L = K * K - E;
        if (F * O == L) continue;
        const double s2 = s0 * (-2.0 * K * c12 * L - 2.0 * O * (c02 * E - K * c12)) / (F * O - L);
        if (!std::isfinite(s0) || !std::isfinite(s2)) continue;
        const vector3<double> Q[3] = {u[0] * s0, u[1] * s1, u[2] * s2};
        if (rigidFit(P, Q, 3, poses[count])) ++count;
    }
    return count;
}

// Builds an orthogonal frame from each pair and returns the rotation that takes the first frame
// onto the second. The axes are the pair's normal, the direction of its sum and their cross
// product. For vectors of equal length the sum is the bisector, so a difference between the two
// angles is shared evenly by both directions.
matrix3x3<double> rotationFromTwoPairs(const vector3<double>& a1, const vector3<double>& a2,
                                       const vector3<double>& b1, const vector3<double>& b2) {
    const auto unit = [](const vector3<double>& v) {
        const double len = v.norm();
        // A vanishing vector becomes a zero axis instead of NaN. Parallel inputs have no normal,
        // and the result is then not a rotation.
        return len < 1e-20 ? vector3<double>() : v / len;
    };
    const auto frame = [&](const vector3<double>& p, const vector3<double>& q, vector3<double>* axes) {
        axes[0] = unit(p.cross(q));
        axes[1] = unit(p + q);
        axes[2] = unit(axes[0].cross(axes[1]));
    };
    vector3<double> a[3], b[3];
    frame(a1, a2, a);
    frame(b1, b2, b);
    matrix3x3<double> R;
    for (int k = 0; k < 3; ++k)
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) R(r, c) += b[k][r] * a[k][c];
    return R;
}

// One sampling run serves all thresholds: a candidate's errors are computed once and compared with
// every level, and each level keeps its own best pose and count.
void estimatePoseMultiThreshold(const Calibration& calibration, const std::vector<vector3<double>>& objectPoints,
                                const std::vector<vector2<double>>& measuredPoints,
                                const std::vector<double>& thresholds, double confidence,
                                std::vector<CameraPose>& poses, std::vector<std::uint64_t>& counts) {
    const std::size_t levels = thresholds.size();
    if (poses.size() < levels) poses.resize(levels, CameraPose{});
    // Counts start afresh, but poses already present stay in place, so a pose is meaningful only
    // where its count is not 0.
    counts.assign(levels, 0);
    const std::size_t n = correspondenceCount(objectPoints, measuredPoints);
    if (n < 3 || levels == 0) return;

    std::vector<vector3<double>> rays(n);
    std::vector<std::uint8_t> usable(n, 0);
    // Rays do not depend on the candidate and are computed once. A pixel without a ray cannot be
    // sampled, yet its pair is still scored.
    for (std::size_t i = 0; i < n; ++i) usable[i] = calibration.unproject(measuredPoints[i], rays[i]) ? 1 : 0;

    std::vector<double> squared(levels);
    for (std::size_t j = 0; j < levels; ++j) squared[j] = thresholds[j] * thresholds[j];
    std::vector<std::uint64_t> tally(levels);

    int limit = kStartLimit;
    // The fixed seed makes the result repeatable for equal input.
    std::uint64_t state = 1;
    for (int iteration = 0; iteration < limit; ++iteration) {
        std::uint64_t sample[3];
        if (!sampleDistinctIndices(sample, n, 3, state)) continue;
        if (!usable[sample[0]] || !usable[sample[1]] || !usable[sample[2]]) continue;
        const vector3<double> P[3] = {objectPoints[sample[0]], objectPoints[sample[1]], objectPoints[sample[2]]};
        const vector3<double> b[3] = {rays[sample[0]], rays[sample[1]], rays[sample[2]]};
        CameraPose candidates[4];
        const int found = solveP3P(candidates, P, b);
        for (int k = 0; k < found; ++k) {
            std::fill(tally.begin(), tally.end(), 0);
            for (std::size_t i = 0; i < n; ++i) {
                vector2<double> e;
                if (!calibration.error(applyPose(candidates[k], objectPoints[i]), measuredPoints[i], e)) continue;
                const double e2 = e.squaredNorm();
                for (std::size_t j = 0; j < levels; ++j)
                    if (e2 < squared[j]) ++tally[j];
            }
            bool improved = false;
            int newLimit = 0;
            for (std::size_t j = 0; j < levels; ++j) {
                // Ties keep the earlier pose, and a candidate without inliers is never stored.
                if (tally[j] <= counts[j]) continue;
                poses[j] = candidates[k];
                counts[j] = tally[j];
                const double ratio = static_cast<double>(tally[j]) / static_cast<double>(n);
                // A level that all pairs satisfy needs no further draws. Of the levels this
                // candidate improved, the most demanding sets the new limit, so a loose level that
                // is complete does not end the search for a tighter one improved with it.
                const int levelLimit = ratio < 1.0 ? ransacIterations(limit, 3, ratio, confidence) : 0;
                newLimit = improved ? std::max(newLimit, levelLimit) : levelLimit;
                improved = true;
            }
            if (improved) limit = newLimit;
        }
    }
}

// Runs the multi-threshold search and picks the tightest threshold that still keeps enough pairs.
// When nothing was found it returns 0 with a pose of zeros and leaves the mask alone.
std::uint64_t estimatePoseAdaptive(CameraPose& pose, const Calibration& calibration,
                                   const std::vector<vector3<double>>& objectPoints,
                                   const std::vector<vector2<double>>& measuredPoints, std::vector<std::uint8_t>* mask,
                                   double threshold, double confidence) {
    std::vector<double> thresholds(10);
    // Ten levels, each three quarters of the one before: a threshold of 4 gives 4, 3, 2.25 and so
    // on down to 0.30.
    for (int k = 0; k < 10; ++k) thresholds[k] = threshold * std::pow(0.75, k);
    std::vector<CameraPose> poses;
    std::vector<std::uint64_t> counts;
    estimatePoseMultiThreshold(calibration, objectPoints, measuredPoints, thresholds, confidence, poses, counts);

    pose = poses[0];
    std::uint64_t count = counts[0];
    double taken = thresholds[0];
    // Small sets stay at the loosest level. Otherwise the walk tightens while at least half of the
    // first count remains: counts of 100, 80, 55 and 40 end at the third level, since 2 * 40 is
    // below 100.
    if (counts[0] > 64) {
        for (int k = 1; k < 10 && 2 * counts[k] >= counts[0]; ++k) {
            pose = poses[k];
            count = counts[k];
            taken = thresholds[k];
        }
    }
    // The mask uses the threshold of the chosen level, so that it marks the same pairs as the
    // returned count.
    if (mask && count != 0) poseInlierMask(pose, calibration, objectPoints, measuredPoints, *mask, taken);
    return count;
}

// Search for a rotation about a fixed camera centre at the origin of the object points, with two
// pairs per sample. On request it also corrects the focal length. R and the calibration change
// only when a candidate beats the best count so far; with fewer than two pairs, or no candidate
// with an inlier, both stay as given.
std::uint64_t estimateRotationRansac(matrix3x3<double>& R, Calibration& calibration,
                                     const std::vector<vector3<double>>& objectPoints,
                                     const std::vector<vector2<double>>& measuredPoints,
                                     std::vector<std::uint8_t>* mask, bool estimateFocalLength, double threshold,
                                     double confidence) {
    const std::size_t n = correspondenceCount(objectPoints, measuredPoints);
    if (n < 2) return 0;
    const Calibration entry = calibration;
    std::uint64_t best = 0;
    int limit = kStartLimit;
    std::uint64_t state = 1;
    for (int iteration = 0; iteration < limit; ++iteration) {
        std::uint64_t sample[2];
        if (!sampleDistinctIndices(sample, n, 2, state)) continue;
        const vector3<double>& Xa = objectPoints[sample[0]];
        const vector3<double>& Xb = objectPoints[sample[1]];
        const vector2<double>& ma = measuredPoints[sample[0]];
        const vector2<double>& mb = measuredPoints[sample[1]];
        // Each sample starts from the calibration passed in, not from the best so far, so a poor
        // focal length from one sample cannot affect the next.
        Calibration copy = entry;
        matrix3x3<double> candidate;
        bool ok = true;
        // Rays depend on the focal length and the focal length on the rotation, so the two are
        // improved in turn for a few passes.
        const int passes = estimateFocalLength ? 5 : 1;
        for (int pass = 0; pass < passes && ok; ++pass) {
            vector3<double> ra, rb;
            if (!copy.unproject(ma, ra) || !copy.unproject(mb, rb)) {
                ok = false;
                break;
            }
            candidate = rotationFromTwoPairs(Xa, Xb, ra, rb);
            if (!estimateFocalLength) break;
            vector2<double> pa, pb;
            if (!copy.project(candidate * Xa, pa) || !copy.project(candidate * Xb, pb)) {
                ok = false;
                break;
            }
            // Two measured points 200 pixels apart whose projections are 100 apart double the
            // focal length. b1 and b2 are scaled with it to keep their proportion to f.
            const double scale = (ma - mb).norm() / (pa - pb).norm();
            copy.f *= scale;
            copy.b1 *= scale;
            copy.b2 *= scale;
        }
        if (!ok) continue;
        // Scoring uses the sample's own calibration, since the rotation was found together with
        // that focal length.
        const std::uint64_t count = countWithin(copy, candidate, objectPoints, measuredPoints, n, threshold);
        if (count <= best) continue;
        R = candidate;
        calibration = copy;
        best = count;
        if (count == n) break;
        limit = ransacIterations(limit, 2, static_cast<double>(count) / static_cast<double>(n), confidence);
    }
    // By now R and the calibration hold the best candidate, so the mask agrees with the returned
    // count.
    if (mask && best != 0)
        rewriteMask(calibration, objectPoints, measuredPoints, *mask, 0, threshold,
                    [&](const vector3<double>& X) { return R * X; });
    return best;
}

namespace {

// The least-squares problem of the refinements: parameters are the rotation vector, then (pose only) the
// camera centre; the model values are measurement + reprojection error, fitted to the measurements.
struct RefinementProblem {
    // The pointers are borrowed, so the caller's data must outlive the run. `active` lists the
    // pairs taking part; entry a owns values 2a and 2a + 1.
    const Calibration* calibration;
    const std::vector<vector3<double>>* objectPoints;
    const std::vector<vector2<double>>* measuredPoints;
    std::vector<std::size_t> active;
    bool withCentre;
};

// Camera point R (X - o), or R X without a centre. R is filled as a by-product for the Jacobian;
// dR may be null when only values are wanted.
vector3<double> refinedCameraPoint(const RefinementProblem& p, const double* x, const vector3<double>& X,
                                   double* R, double* dR) {
    rotationVectorToMatrix(x, R, dR);
    const vector3<double> d = p.withCentre ? X - vector3<double>(x[3], x[4], x[5]) : X;
    return {R[0] * d.x + R[1] * d.y + R[2] * d.z, R[3] * d.x + R[4] * d.y + R[5] * d.z,
            R[6] * d.x + R[7] * d.y + R[8] * d.z};
}

int refinementValues(const lm_problem* problem, const double* x, double* values) {
    const auto& p = *static_cast<const RefinementProblem*>(problem->user);
    double R[9];
    for (std::size_t a = 0; a < p.active.size(); ++a) {
        const std::size_t i = p.active[a];
        const vector2<double>& m = (*p.measuredPoints)[i];
        vector2<double> e;
        // A point that cannot be projected returns its own measurement, a residual of zero, and so
        // exerts no pull in this step.
        if (!p.calibration->error(refinedCameraPoint(p, x, (*p.objectPoints)[i], R, nullptr), m, e)) e = {0.0, 0.0};
        values[2 * a] = m.x + e.x;
        values[2 * a + 1] = m.y + e.y;
    }
    return 0;
}

int refinementJacobian(const lm_problem* problem, const double* x, double* J, int /*byResidual*/) {
    const auto& p = *static_cast<const RefinementProblem*>(problem->user);
    const int n = static_cast<int>(problem->n);
    double R[9], dR[27];
    for (std::size_t a = 0; a < p.active.size(); ++a) {
        const std::size_t i = p.active[a];
        const vector3<double>& X = (*p.objectPoints)[i];
        // Two rows of n entries per active pair: for a = 3 and n = 6 they start at J + 36 and J +
        // 42. This is the layout announced by jacobian_by_residual.
        double* row0 = J + 2 * a * n;
        double* row1 = row0 + n;
        // Cleared first, so that a failed projection leaves zero rows to match its zero residual.
        std::fill(row0, row0 + 2 * n, 0.0);
        const vector3<double> Xc = refinedCameraPoint(p, x, X, R, dR);
        vector2<double> px;
        double D[6];
        if (!p.calibration->projectWithDerivatives(Xc, px, D)) continue;
        const vector3<double> d = p.withCentre ? X - vector3<double>(x[3], x[4], x[5]) : X;
        for (int k = 0; k < 3; ++k) {
            // Chain rule: block k of dR is the derivative of R by rotation component k, g is the
            // resulting motion of the camera point, and D turns that motion into pixels, three
            // entries for u and three for v.
            const double* B = dR + 9 * k;
            const double g[3] = {B[0] * d.x + B[1] * d.y + B[2] * d.z, B[3] * d.x + B[4] * d.y + B[5] * d.z,
                                 B[6] * d.x + B[7] * d.y + B[8] * d.z};
            row0[k] = D[0] * g[0] + D[1] * g[1] + D[2] * g[2];
            row1[k] = D[3] * g[0] + D[4] * g[1] + D[5] * g[2];
        }
        if (p.withCentre)
            for (int k = 0; k < 3; ++k) {
                // d(R (X - o)) / d o_k = -R e_k.
                row0[3 + k] = -(D[0] * R[k] + D[1] * R[3 + k] + D[2] * R[6 + k]);
                row1[3 + k] = -(D[3] * R[k] + D[4] * R[3 + k] + D[5] * R[6 + k]);
            }
    }
    return 0;
}

// Runs the solver on x in place. The targets are the measurements themselves, so target and value
// differ by the reprojection error. After a failure the callers discard x.
bool runRefinement(RefinementProblem& p, double* x, int maxIterations, double tolerance) {
    const std::size_t m = 2 * p.active.size();
    std::vector<double> target(m);
    for (std::size_t a = 0; a < p.active.size(); ++a) {
        const vector2<double>& v = (*p.measuredPoints)[p.active[a]];
        target[2 * a] = v.x;
        target[2 * a + 1] = v.y;
    }
    lm_problem problem;
    problem.n = p.withCentre ? 6 : 3;
    problem.m = m;
    problem.jacobian_by_residual = 1;
    problem.x = x;
    problem.target = target.data();
    problem.residuals = refinementValues;
    problem.jacobian = refinementJacobian;
    problem.user = &p;
    problem.verbosity = 0;
    problem.tolerance = tolerance;
    problem.max_iterations = maxIterations;
    return lm_opt(&problem) == 0;
}

std::vector<std::size_t> activeCorrespondences(std::size_t n, const std::vector<std::uint8_t>* mask) {
    std::vector<std::size_t> active;
    // Without a mask all pairs take part; pairs beyond the end of a short mask are left out.
    for (std::size_t i = 0; i < n; ++i)
        if (!mask || (i < mask->size() && (*mask)[i] != 0)) active.push_back(i);
    return active;
}

}  // namespace

bool refinePose(CameraPose& pose, const Calibration& calibration, const std::vector<vector3<double>>& objectPoints,
                const std::vector<vector2<double>>& measuredPoints, const std::vector<std::uint8_t>* mask,
                int maxIterations, double tolerance) {
    RefinementProblem p{&calibration, &objectPoints, &measuredPoints,
                        activeCorrespondences(correspondenceCount(objectPoints, measuredPoints), mask), true};
    // Six unknowns need at least three pairs, as each gives two equations.
    if (p.active.size() < 3) return false;
    const matrix3x3<double> R0 = rotationOf(pose);
    // The solver works with the camera centre o = -R^T t instead of t, so that rotation and
    // position are separate parameters; t = -R o is restored at the end. `pose` is written only
    // after success.
    const vector3<double> centre = -(R0.transposed() * translationOf(pose));
    double x[6];
    rotationMatrixToVector(R0.data(), x);
    x[3] = centre.x;
    x[4] = centre.y;
    x[5] = centre.z;
    if (!runRefinement(p, x, maxIterations, tolerance)) return false;
    matrix3x3<double> R;
    rotationVectorToMatrix(x, R.data());
    pose = makePose(R, -(R * vector3<double>(x[3], x[4], x[5])));
    return true;
}

bool refineRotation(matrix3x3<double>& R, const Calibration& calibration,
                    const std::vector<vector3<double>>& objectPoints,
                    const std::vector<vector2<double>>& measuredPoints, const std::vector<std::uint8_t>* mask,
                    int maxIterations, double tolerance) {
    RefinementProblem p{&calibration, &objectPoints, &measuredPoints,
                        activeCorrespondences(correspondenceCount(objectPoints, measuredPoints), mask), false};
    // One pair gives two equations for three unknowns, so two pairs are the minimum.
    if (p.active.size() < 2) return false;
    double x[3];
    rotationMatrixToVector(R.data(), x);
    if (!runRefinement(p, x, maxIterations, tolerance)) return false;
    rotationVectorToMatrix(x, R.data());
    return true;
}

// Marks pairs by the threshold alone, with none forced, and drops the number of changes.
void poseInlierMask(const CameraPose& pose, const Calibration& calibration,
                    const std::vector<vector3<double>>& objectPoints,
                    const std::vector<vector2<double>>& measuredPoints, std::vector<std::uint8_t>& mask,
                    double threshold) {
    rewriteMask(calibration, objectPoints, measuredPoints, mask, 0, threshold,
                [&](const vector3<double>& X) { return applyPose(pose, X); });
}

// Returns how many entries changed; 0 means that the mask already agreed with the pose. The first
// forcedCount pairs stay marked whatever their error.
std::uint64_t updatePoseInlierMask(const CameraPose& pose, const Calibration& calibration,
                                   const std::vector<vector3<double>>& objectPoints,
                                   const std::vector<vector2<double>>& measuredPoints, std::vector<std::uint8_t>& mask,
                                   std::uint64_t forcedCount, double threshold) {
    return rewriteMask(calibration, objectPoints, measuredPoints, mask, forcedCount, threshold,
                       [&](const vector3<double>& X) { return applyPose(pose, X); });
}

// The counterpart for a pure rotation: points are only turned, so they must be given relative to
// the camera centre.
std::uint64_t updateRotationInlierMask(const matrix3x3<double>& R, const Calibration& calibration,
                                       const std::vector<vector3<double>>& objectPoints,
                                       const std::vector<vector2<double>>& measuredPoints,
                                       std::vector<std::uint8_t>& mask, std::uint64_t forcedCount, double threshold) {
    return rewriteMask(calibration, objectPoints, measuredPoints, mask, forcedCount, threshold,
                       [&](const vector3<double>& X) { return R * X; });
}
