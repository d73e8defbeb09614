/*
 * Computes rectifying rotations and homographies for a photo pair, and measures what a homography
 * does to an image. rectifyPairRotations derives both rotations from the relative pose;
 * rectifyPairHomographies wraps them in one shared intrinsic matrix, which is what makes the rows
 * of both images agree. The centred and balanced variants start from those homographies and
 * multiply or shift them further without breaking the row agreement. The bounds functions work on
 * any finished homography and share no state with the rest.
 */
#include "tasks/framework/helpers/stereo_rectification.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "geom/dense_solvers.h"
#include "geom/projection_matrix.h"

namespace {

// Vectors shorter than 1e-20 become zero instead of being divided by a vanishing length.
vector3<double> normalisedOrZero(const vector3<double>& v) {
    const double n = v.norm();
    return n < 1e-20 ? vector3<double>() : v / n;
}

vector3<double> cross(const vector3<double>& a, const vector3<double>& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

double dot(const vector3<double>& a, const vector3<double>& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

matrix3x3<double> fromRows(const vector3<double>& a, const vector3<double>& b, const vector3<double>& c) {
    matrix3x3<double> m;
    for (int j = 0; j < 3; ++j) {
        m(0, j) = a[j];
        m(1, j) = b[j];
        m(2, j) = c[j];
    }
    return m;
}

// Only the intrinsic part of the decomposition is kept; rotation and centre are dropped.
matrix3x3<double> calibrationOf(const double* P) {
    matrix3x3<double> K, R;
    double c[3];
    decomposeProjectionMatrix(P, K.m, R.m, c);
    return K;
}

// A singular matrix gives the zero matrix, so a homography built from it is zero as well.
matrix3x3<double> inverseOrZero(const matrix3x3<double>& m) {
    matrix3x3<double> r;
    if (!invertMatrix3x3(m, r)) r = matrix3x3<double>();
    return r;
}

vector2<double> mapped(const matrix3x3<double>& H, double x, double y) {
    const double u = H[0] * x + H[1] * y + H[2];
    const double v = H[3] * x + H[4] * y + H[5];
    const double w = H[6] * x + H[7] * y + H[8];
    // A point on the horizon stays undivided.
    if (w == 0) return {u, v};
    return {u / w, v / w};
}

// Rows (gx, gy) of the derivative of the rectified point by the source point.
void jacobianRows(const matrix3x3<double>& H, const vector2<double>& p, double gx[2], double gy[2]) {
    // Quotient rule on u/w and v/w: d(u/w)/dx = (H[0]*w - u*H[6]) / w^2, and likewise for the
    // other three. The point must not lie on the horizon, where w is 0.
    const double w = H[6] * p.x + H[7] * p.y + H[8];
    const double u = H[0] * p.x + H[1] * p.y + H[2];
    const double v = H[3] * p.x + H[4] * p.y + H[5];
    const double w2 = w * w;
    gx[0] = (H[0] * w - u * H[6]) / w2;
    gx[1] = (H[1] * w - u * H[7]) / w2;
    gy[0] = (H[3] * w - v * H[6]) / w2;
    gy[1] = (H[4] * w - v * H[7]) / w2;
}

}  // namespace

bool rectifyPairRotations(const double* P1, const double* P2, matrix3x3<double>& R1rect, matrix3x3<double>& R2rect) {
    // The change of frame works on copies, as the caller's matrices are const.
    double first[12], second[12];
    std::memcpy(first, P1, sizeof first);
    std::memcpy(second, P2, sizeof second);
    toFirstCameraFrame(first, second);
    matrix3x3<double> K2, R;
    double centre[3];
    decomposeProjectionMatrix(second, K2.m, R.m, centre);
    const vector3<double> o(centre[0], centre[1], centre[2]);
    // With P = K [R | -R o] the translation is -R o, the form essentialFromPose is given.
    const vector3<double> t = R * o * -1.0;
    matrix3x3<double> E;
    const double tv[3] = {t.x, t.y, t.z};
    essentialFromPose(E.m, R.m, tv);

    // The first camera's rectified axes: x along the baseline, y across it in the image plane.
    vector3<double> ey = normalisedOrZero({-o.y, o.x, 0});
    vector3<double> ez = normalisedOrZero({o.x * o.z, o.y * o.z, -(o.x * o.x + o.y * o.y)});
    vector3<double> ex = cross(ey, ez);
    // ey x ez comes out along -o, so x is flipped to run from the first camera to the second. One
    // more axis must flip to keep the triple right-handed, and the sign of the z component of ex x
    // ey picks the one that leaves z looking forward. For o = (1, 0, 0): ey = (0, 1, 0), ez = (0,
    // 0, -1), ex = (-1, 0, 0); after both flips the axes are the identity.
    if (dot(o, ex) < 0) {
        ex = -ex;
        if (ex.x * ey.y - ex.y * ey.x > 0)
            ez = -ez;
        else
            ey = -ey;
    }
    R1rect = fromRows(ex, ey, ez);

    // The second camera's y and z axes: the combination of E with the outer products of the first camera's
    // z and y axes that comes closest to zero. A rectified pair has E ~ fz ey^T - fy ez^T (x2^T E x1 = 0),
    // so the z axis is the negated second triple: taken as it stands, it turns the second camera half round
    // its y axis and mirrors every row.
    double A[7 * 9] = {};
    // Each row of A is a 3x3 matrix written out flat: row 0 is E, rows 1 to 3 hold ez in matrix
    // row i, rows 4 to 6 hold ey in matrix row i. A left vector g therefore weighs E against the
    // components of fy and fz.
    for (int k = 0; k < 9; ++k) A[k] = E[k];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            A[(1 + i) * 9 + 3 * i + j] = ez[j];
            A[(4 + i) * 9 + 3 * i + j] = ey[j];
        }
    double w[7], uT[49], work[14];
    decomposeDense(A, 9, 7, 9, w, uT, 7, nullptr, 9, work);
    // The last left vector belongs to the smallest singular value. g[0], the weight of E, is not
    // needed, since E is known only up to scale; the sign left open is settled below.
    const double* g = uT + 6 * 7;
    vector3<double> fy(g[1], g[2], g[3]);
    vector3<double> fz(-g[4], -g[5], -g[6]);
    // Both vectors share one scale, their root mean square length. With an exact essential matrix
    // they are equally long and become unit vectors.
    const double scale = std::sqrt((dot(fy, fy) + dot(fz, fz)) / 2);
    if (scale > 0) {
        fy = fy / scale;
        fz = fz / scale;
    }
    const vector3<double> fx = normalisedOrZero(cross(fy, fz));
    // Negating fy and fz together leaves fx = fy x fz unchanged, so this picks the solution whose
    // z axis looks forward without turning the baseline axis.
    if (fy.y * fx.x - fy.x * fx.y < 0) {
        fy = -fy;
        fz = -fz;
    }
    R2rect = fromRows(fx, fy, fz);
    return true;
}

double rectifyPairHomographies(const double* P1, const double* P2, double width, double height, int divisor,
                               matrix3x3<double>& H1, matrix3x3<double>& H2) {
    const matrix3x3<double> K1 = calibrationOf(P1);
    const matrix3x3<double> K2 = calibrationOf(P2);
    matrix3x3<double> R1, R2;
    rectifyPairRotations(P1, P2, R1, R2);
    // Mean of the four focal entries: 4000, 4000, 4200 and 4200 with divisor 2 give 2050.
    const double f = (K1(0, 0) + K1(1, 1) + K2(0, 0) + K2(1, 1)) / 4 / divisor;
    matrix3x3<double> K = matrix3x3<double>::identity();
    K(0, 0) = K(1, 1) = f;
    K(0, 2) = width / 2;
    K(1, 2) = height / 2;
    // Read from the right: source pixel to viewing ray, ray turned into the rectified frame, then
    // projected with the shared K.
    H1 = K * R1 * inverseOrZero(K1);
    H2 = K * R2 * inverseOrZero(K2);
    return f;
}

bool rectifyPairCentred(const double* P1, const double* P2, double width, double height, matrix3x3<double>& H1,
                        matrix3x3<double>& H2) {
    rectifyPairHomographies(P1, P2, width, height, 1, H1, H2);
    const double cx = width / 2, cy = height / 2;
    for (matrix3x3<double>* H : {&H1, &H2}) {
        // Adding shift times the third row to the first gives (u + shift*w)/w = u/w + shift, a
        // pure move along x. The second row is untouched, so rows stay aligned. A centre mapped to
        // 1200 with cx = 1000 needs shift = -200.
        const double shift = cx - mapped(*H, cx, cy).x;
        for (int j = 0; j < 3; ++j) (*H)(0, j) += shift * (*H)(2, j);
    }
    return true;
}

bool rectifyPairBalanced(const double* P1, const double* P2, const vector2<double>& p1, const vector2<double>& p2,
                         matrix3x3<double>& H1, matrix3x3<double>& H2) {
    rectifyPairHomographies(P1, P2, 0, 0, 1, H1, H2);
    const vector3<double> j1 = homographyJacobianAt(H1, p1);
    const vector3<double> j2 = homographyJacobianAt(H2, p2);
    // One s serves both images, because a different row factor in each would break the row
    // alignment. Row scales 2 and 4 give s = (0.5 + 0.25)/2 = 0.375.
    const double s = (1 / j1.y + 1 / j2.y) / 2;
    for (auto [H, j] : {std::pair{&H1, j1}, std::pair{&H2, j2}}) {
        matrix3x3<double> S = matrix3x3<double>::identity();
        // S changes x per image to match y: sx becomes s*sy and the shear cancels. For (sx, sy, k)
        // = (4, 2, 1) and s = 0.5, S has 0.25 and -0.125 in its first row, giving sx = 1, sy = 1,
        // k = 0.25*1 - 0.125*2 = 0.
        S(0, 0) = j.y * s / j.x;
        S(0, 1) = -s * j.z / j.x;
        S(1, 1) = s;
        *H = S * *H;
    }
    return true;
}

vector3<double> homographyJacobianAt(const matrix3x3<double>& H, const vector2<double>& point) {
    double gx[2], gy[2];
    jacobianRows(H, point, gx, gy);
    const double sy = std::sqrt(gy[0] * gy[0] + gy[1] * gy[1]);
    // The rotation is chosen so that the y gradient has no x part: sy is its length, sx the
    // determinant over sy, k the x gradient projected on it. Gradients (3, 1) and (0, 2) give sx =
    // 3, sy = 2, k = 1.
    return {(gx[0] * gy[1] - gx[1] * gy[0]) / sy, sy, (gx[0] * gy[0] + gx[1] * gy[1]) / sy};
}

vector2<double> homographySamplingAt(const matrix3x3<double>& H, const vector2<double>& point) {
    double gx[2], gy[2];
    jacobianRows(H, point, gx, gy);
    const double J[4] = {gx[0], gx[1], gy[0], gy[1]};
    double inverse[4] = {0, 0, 0, 0};
    invertMatrix2x2(J, inverse);
    // Column lengths of the inverse Jacobian, each being the source step for one rectified pixel
    // along x or y. A mapping that stretches x by 2 and halves y gives (0.5, 2).
    return {std::hypot(inverse[0], inverse[2]), std::hypot(inverse[1], inverse[3])};
}

RectifiedBounds rectifiedBounds(double width, double height, const matrix3x3<double>& H, double limit) {
    const double big = 1.7976931348623157e308;
    // Starts inverted, so the first point sets all four sides. With no corner in front of the
    // horizon and no crossing, xmin stays above xmax.
    RectifiedBounds b = {big, big, -big, -big};
    auto extend = [&b](double x, double y) {
        b[0] = std::min(b[0], x);
        b[1] = std::min(b[1], y);
        b[2] = std::max(b[2], x);
        b[3] = std::max(b[3], y);
    };
    const double corners[4][2] = {{width, height}, {0, height}, {width, 0}, {0, 0}};
    for (const auto& c : corners) {
        if (H[6] * c[0] + H[7] * c[1] + H[8] > 0) {
            const vector2<double> p = mapped(H, c[0], c[1]);
            extend(p.x, p.y);
        }
    }
    // Where the border crosses the horizon the image runs off to infinity.
    std::vector<vector2<double>> crossings;
    auto onVertical = [&](double x, double y) {
        if (0 < y && y < height) crossings.push_back({x, y});
    };
    auto onHorizontal = [&](double x, double y) {
        if (0 < x && x < width) crossings.push_back({x, y});
    };
    // Solves w = 0 on each border line; on x = 0, H[7] = -0.001 and H[8] = 0.5 give y = 500. A
    // zero divisor yields infinity or NaN, which the strict comparisons drop.
    onVertical(0, -H[8] / H[7]);
    onVertical(width, -(width * H[6] + H[8]) / H[7]);
    onHorizontal(-H[8] / H[6], 0);
    onHorizontal(-(H[8] + H[7] * height) / H[6], height);
    const double far = 3.4028234663852886e38;
    for (const vector2<double>& c : crossings) {
        const double u = H[0] * c.x + H[1] * c.y + H[2];
        const double v = H[3] * c.x + H[4] * c.y + H[5];
        // Only the signs of u and v matter here: they tell towards which side the image runs off.
        extend(u > 0 ? far : -far, v > 0 ? far : -far);
    }
    if (limit != 0) clampBoundsAroundCentre(b, width, height, H, limit);
    return b;
}

void clampBoundsAroundCentre(RectifiedBounds& bounds, double width, double height, const matrix3x3<double>& H,
                             double limit) {
    const vector2<double> c = mapped(H, width / 2, height / 2);
    // Bounds only shrink: with the centre at x = 2000 and limit 5000, an xmin of -FLT_MAX becomes
    // -3000 while an xmax of 2600 stays.
    bounds[0] = std::max(bounds[0], c.x - limit);
    bounds[2] = std::min(bounds[2], c.x + limit);
    bounds[1] = std::max(bounds[1], c.y - limit);
    bounds[3] = std::min(bounds[3], c.y + limit);
}
