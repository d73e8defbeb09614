/*
 * Minimises reprojection error over two or three cameras and their points, and re-marks
 * correspondence masks from given cameras. refineViews moves the cameras into the first one's
 * frame, splits them into calibration, rotation and centre, triangulates start points and hands
 * everything to the sparse solver. The solver calls back into residuals and derivatives, which
 * rebuild the cameras from the current parameters through makeView. Both callbacks and refineViews
 * share one layout: six values per refined camera, three per point, and calibrations through
 * userData, so a change to one must be made in all. The mask functions run on their own and only
 * need cameras.
 */
#include "geom/view_refinement.h"

#include <algorithm>
#include <vector>

#include "geom/fundamental_matrix.h"
#include "geom/matrix.h"
#include "geom/projection_matrix.h"
#include "geom/rotation.h"
#include "geom/solver_verbosity.h"
#include "geom/triangulation.h"
#include "geom/trifocal.h"
#include "geom/two_view.h"

namespace {

matrix3x3<double> load(const double* a) {
    matrix3x3<double> M;
    std::copy(a, a + 9, M.m);
    return M;
}

// One refined camera K * [R | -R c] with the products the projections and derivatives need.
struct View {
    matrix3x3<double> KR;         // K * R
    vector3<double> KRc;          // K * R * c
    matrix3x3<double> KdR[3];     // K * dR/dr_k
    vector3<double> KdRc[3];      // K * dR/dr_k * c
};

// params holds the rotation vector in its first three values and the camera centre in the next
// three. J receives nine values per rotation component, one 3 x 3 derivative after another.
// Without derivatives KdR and KdRc are not filled, so only derivatives() may read them.
View makeView(const double* K, const double* params, bool withDerivatives) {
    double R[9], J[27];
    rotationVectorToMatrix(params, R, withDerivatives ? J : nullptr);
    const matrix3x3<double> k = load(K);
    const vector3<double> c{params[3], params[4], params[5]};
    View view;
    view.KR = load(R);
    view.KR.premultiply(k);
    view.KRc = view.KR * c;
    if (withDerivatives)
        for (int i = 0; i < 3; ++i) {
            view.KdR[i] = load(J + 9 * i);
            view.KdR[i].premultiply(k);
            view.KdRc[i] = view.KdR[i] * c;
        }
    return view;
}

// Derivatives of (h0 / h2, h1 / h2) along dh.
inline void quotient(const vector3<double>& h, const vector3<double>& dh, double* out) {
    // Quotient rule with one division. For h = (2, 4, 2) and dh = (1, 0, 1), inv is 0.5, so out[0]
    // = (1 - 2 * 0.5 * 1) * 0.5 = 0 and out[1] = (0 - 4 * 0.5 * 1) * 0.5 = -1.
    const double inv = 1 / h.z;
    out[0] = (dh.x - h.x * inv * dh.z) * inv;
    out[1] = (dh.y - h.y * inv * dh.z) * inv;
}

// views = 2 or 3: camera 1 fixed, the others refined with 6 parameters each.
int residuals(const geom::SparseLmProblem* problem, const double* cameraParams, const double* pointParams, double* out,
              int views) {
    const double* K = static_cast<const double*>(problem->userData);
    const matrix3x3<double> K1 = load(K);
    std::vector<View> refined;
    // Calibrations are indexed by v but parameters by v - 1, because camera 1 has none: view 2 (v
    // = 1) reads K + 9 and cameraParams + 0. The cameras are built once per call, since they are
    // the same for every point.
    for (int v = 1; v < views; ++v) refined.push_back(makeView(K + 9 * v, cameraParams + 6 * (v - 1), false));
    const uint64_t stride = problem->pointStride;
    for (uint64_t p = 0; p < problem->pointCount; ++p) {
        const double* x = pointParams + p * stride;
        const vector3<double> Y{x[0], x[1], 1};
        const double rho = x[2];
        // Each point owns 2 * views consecutive values, so with three views point 2 starts at out
        // + 12. The observations in refineViews are stored in the same order.
        double* r = out + p * 2 * static_cast<uint64_t>(views);
        const vector3<double> h1 = K1 * Y;
        r[0] = h1.x / h1.z;
        r[1] = h1.y / h1.z;
        for (int v = 1; v < views; ++v) {
            const View& view = refined[v - 1];
            // K * R * (X - c) multiplied by the inverse depth rho. The common factor cancels in
            // the divisions below, and a point at infinity (rho = 0) needs no special case because
            // the centre term simply vanishes.
            const vector3<double> h = view.KR * Y - view.KRc * rho;
            r[2 * v] = h.x / h.z;
            r[2 * v + 1] = h.y / h.z;
        }
    }
    return 0;
}

int derivatives(const geom::SparseLmProblem* problem, const double* cameraParams, const double* pointParams,
                double* out, int views) {
    const double* K = static_cast<const double*>(problem->userData);
    const matrix3x3<double> K1 = load(K);
    std::vector<View> refined;
    for (int v = 1; v < views; ++v) refined.push_back(makeView(K + 9 * v, cameraParams + 6 * (v - 1), true));
    const int rows = 2 * views;
    const int cameraColumns = 6 * (views - 1);
    const int columns = cameraColumns + 3;
    const uint64_t stride = problem->pointStride;
    for (uint64_t p = 0; p < problem->pointCount; ++p) {
        const double* x = pointParams + p * stride;
        const vector3<double> Y{x[0], x[1], 1};
        const double rho = x[2];
        // One dense block per point: 4 x 9 = 36 values for two views, 6 x 15 = 90 for three.
        double* block = out + p * static_cast<uint64_t>(rows) * columns;
        // The code below writes only the entries that can be non-zero. Camera 1's rows in the
        // camera and rho columns, and each view's rows in the other camera's columns, rely on this
        // fill.
        std::fill(block, block + rows * columns, 0.0);
        // Blocks are stored column by column: with three views (6 rows) the derivatives by
        // parameter 2 start at block + 12, and adding row selects the view's pair of values.
        auto column = [&](int c) { return block + c * rows; };

        // Camera 1 moves with a and b only.
        const vector3<double> h1 = K1 * Y;
        // K1 * (a, b, 1) is linear in a and b, so its derivatives are the first two columns of K1.
        // rho does not enter camera 1's projection.
        quotient(h1, {K1(0, 0), K1(1, 0), K1(2, 0)}, column(cameraColumns) + 0);
        quotient(h1, {K1(0, 1), K1(1, 1), K1(2, 1)}, column(cameraColumns + 1) + 0);
        for (int v = 1; v < views; ++v) {
            const View& view = refined[v - 1];
            // Must stay the same expression as in residuals, otherwise the derivatives no longer
            // belong to the model being minimised.
            const vector3<double> h = view.KR * Y - view.KRc * rho;
            const int row = 2 * v;
            const int first = 6 * (v - 1);
            for (int k = 0; k < 3; ++k) {
                // Only the rotation depends on r_k, so dh is the projection formula with dR/dr_k
                // in place of R, including the centre term.
                quotient(h, view.KdR[k] * Y - view.KdRc[k] * rho, column(first + k) + row);
                // Column k of K * R. Since h contains -rho * K * R * c, its derivative by centre
                // component k is this column times -rho.
                const vector3<double> centre{view.KR(0, k), view.KR(1, k), view.KR(2, k)};
                quotient(h, centre * -rho, column(first + 3 + k) + row);
            }
            quotient(h, {view.KR(0, 0), view.KR(1, 0), view.KR(2, 0)}, column(cameraColumns) + row);
            quotient(h, {view.KR(0, 1), view.KR(1, 1), view.KR(2, 1)}, column(cameraColumns + 1) + row);
            // h is linear in rho with slope -K * R * c.
            quotient(h, view.KRc * -1.0, column(cameraColumns + 2) + row);
        }
    }
    return 0;
}

}  // namespace

// The four callbacks below fix the view count, which the solver's callback signature has no
// argument for.
int twoViewResiduals(const geom::SparseLmProblem* problem, const double* cameraParams, const double* pointParams,
                     double* out) {
    return residuals(problem, cameraParams, pointParams, out, 2);
}

int twoViewDerivatives(const geom::SparseLmProblem* problem, const double* cameraParams, const double* pointParams,
                       double* out) {
    return derivatives(problem, cameraParams, pointParams, out, 2);
}

int threeViewResiduals(const geom::SparseLmProblem* problem, const double* cameraParams, const double* pointParams,
                       double* out) {
    return residuals(problem, cameraParams, pointParams, out, 3);
}

int threeViewDerivatives(const geom::SparseLmProblem* problem, const double* cameraParams, const double* pointParams,
                         double* out) {
    return derivatives(problem, cameraParams, pointParams, out, 3);
}

namespace {

// Refines cameras[1 ... views-1] with the points seen by all views; cameras[0] becomes K1 * [I | 0].
void refineViews(double* const* cameras, const vector2<double>* const* points, int views, int count,
                 const unsigned char* mask, double tolerance, int maxIterations) {
    // Work on copies: the callers' matrices are overwritten only once a result exists, and
    // triangulation needs all cameras in camera 1's frame.
    double canonical[3][12];
    for (int v = 0; v < views; ++v) std::copy(cameras[v], cameras[v] + 12, canonical[v]);
    if (views == 2)
        toFirstCameraFrame(canonical[0], canonical[1]);
    else
        toFirstCameraFrame(canonical[0], canonical[1], canonical[2]);

    std::vector<int> selected;
    for (int i = 0; i < count; ++i)
        if (!mask || mask[i]) selected.push_back(i);
    if (selected.empty()) {
        for (int v = 0; v < views; ++v) std::copy(canonical[v], canonical[v] + 12, cameras[v]);
        return;
    }

    // Room for three calibrations in view order. They are not parameters, so the values found here
    // are used unchanged by the callbacks and in the final cameras.
    double K[27];
    std::vector<double> params(6 * static_cast<size_t>(views - 1));
    for (int v = 0; v < views; ++v) {
        double R[9], c[3];
        decomposeProjectionMatrix(canonical[v], K + 9 * v, R, c);
        // Camera 1 contributes only its calibration. Its rotation and centre are dropped, as the
        // model holds them at identity and origin.
        if (v == 0) continue;
        double* camera = params.data() + 6 * (v - 1);
        rotationMatrixToVector(R, camera);
        std::copy(c, c + 3, camera + 3);
    }

    const size_t n = selected.size();
    std::vector<double> observations(n * 2 * static_cast<size_t>(views));
    std::vector<double> pointParams(n * 3);
    for (size_t p = 0; p < n; ++p) {
        const int i = selected[p];
        for (int v = 0; v < views; ++v) {
            observations[p * 2 * views + 2 * v] = points[v][i].x;
            observations[p * 2 * views + 2 * v + 1] = points[v][i].y;
        }
        double X[4];
        if (views == 2)
            geom::triangulateLinear2(X, canonical[0], canonical[1], points[0][i], points[1][i]);
        else
            geom::triangulateLinear3(X, canonical[0], canonical[1], canonical[2], points[0][i], points[1][i],
                                     points[2][i]);
        // Dividing by the depth gives (a, b, rho). The homogeneous point (2, 4, 4, 2), which is
        // (1, 2, 2), becomes (0.5, 1, 0.5), and 0.5 is the inverse of depth 2.
        pointParams[3 * p] = X[0] / X[2];
        pointParams[3 * p + 1] = X[1] / X[2];
        pointParams[3 * p + 2] = X[3] / X[2];
    }

    geom::SparseLmProblem problem;
    problem.globalCount = params.size();
    problem.pointParamCount = 3;
    problem.pointStride = 3;
    problem.residualsPerPoint = 2 * static_cast<uint64_t>(views);
    problem.pointCount = n;
    // The solver works in place on these local vectors. The refined cameras are read back from
    // params below, while the refined points are discarded on return.
    problem.globalParams = params.data();
    problem.pointParams = pointParams.data();
    problem.observations = observations.data();
    problem.model = views == 2 ? twoViewResiduals : threeViewResiduals;
    problem.jacobian = views == 2 ? twoViewDerivatives : threeViewDerivatives;
    problem.userData = K;
    problem.verbosity = geom::solverVerbosity();
    problem.tolerance = tolerance;
    problem.maxIterations = maxIterations;
    // The driver keeps the last accepted parameters whatever it reports, so its status changes nothing here.
    geom::sparseLevenbergMarquardt(problem);

    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const double origin[3] = {0, 0, 0};
    // Written from K1 rather than copied from canonical, so that the returned camera is exactly
    // the one the model used.
    composeProjectionMatrix(cameras[0], K, identity, origin);
    for (int v = 1; v < views; ++v) {
        const double* camera = params.data() + 6 * (v - 1);
        double R[9];
        rotationVectorToMatrix(camera, R);
        composeProjectionMatrix(cameras[v], K + 9 * v, R, camera + 3);
    }
}

}  // namespace

bool refineTwoViews(double* P1, double* P2, const vector2<double>* points1, const vector2<double>* points2, int count,
                    const unsigned char* mask, double tolerance, int maxIterations) {
    double* cameras[2] = {P1, P2};
    const vector2<double>* points[2] = {points1, points2};
    refineViews(cameras, points, 2, count, mask, tolerance, maxIterations);
    return true;
}

bool refineThreeViews(double* P1, double* P2, double* P3, const vector2<double>* points1,
                      const vector2<double>* points2, const vector2<double>* points3, int count,
                      const unsigned char* mask, double tolerance, int maxIterations) {
    double* cameras[3] = {P1, P2, P3};
    const vector2<double>* points[3] = {points1, points2, points3};
    refineViews(cameras, points, 3, count, mask, tolerance, maxIterations);
    return true;
}

int epipolarMaskFromCameras(const double* P1, const double* P2, const vector2<double>* points1,
                            const vector2<double>* points2, int count, unsigned char* mask, double threshold1,
                            double threshold2) {
    // Returns before touching the mask. The count is cast to unsigned below, where -1 would become
    // a huge number of points.
    if (count <= 0) return 0;
    matrix3x3<double> F;
    geom::fundamentalFromCameras(F, P1, P2);
    return static_cast<int>(geom::updateFundamentalInliers(F, points1, points2, static_cast<uint64_t>(count), mask,
                                                           threshold1, threshold2));
}

int trifocalMaskFromCameras(const double* P1, const double* P2, const double* P3, const vector2<double>* points1,
                            const vector2<double>* points2, const vector2<double>* points3, int count,
                            unsigned char* mask, double threshold) {
    if (count <= 0) return 0;
    // Three 3 x 3 slices, 27 values, built once from the cameras and then applied to every triple.
    double T[27];
    geom::trifocalFromCameras(T, P1, P2, P3);
    return static_cast<int>(geom::updateTrifocalInliers(T, points1, points2, points3, static_cast<uint64_t>(count),
                                                        mask, threshold));
}
