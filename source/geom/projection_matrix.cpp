/*
 * Builds, splits and transforms 3x4 projection matrices stored row by row, with P = K [R | -R c]
 * and c the camera centre. A change of frame or scale goes through decomposeProjectionMatrix into
 * K, R and c and back through composeProjectionMatrix, while the two multiply functions work on
 * the entries directly.
 */
#include "geom/projection_matrix.h"

#include <algorithm>

#include "geom/matrix.h"

namespace {

matrix3x3<double> leftBlock(const double* P) {
    matrix3x3<double> M;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) M(r, c) = P[4 * r + c];
    return M;
}

matrix3x3<double> load(const double* a) {
    matrix3x3<double> M;
    std::copy(a, a + 9, M.m);
    return M;
}

// Solves M c = -p4, with M the left 3x3 block and p4 the last column. A singular M gives zeros,
// which a caller cannot tell from a camera at the origin.
void centreOf(const double* P, double* c) {
    matrix3x3<double> inverse;
    if (!invertMatrix3x3(leftBlock(P), inverse)) {
        c[0] = c[1] = c[2] = 0;
        return;
    }
    const vector3<double> p4{P[3], P[7], P[11]};
    const vector3<double> centre = inverse * p4;
    c[0] = -centre.x;
    c[1] = -centre.y;
    c[2] = -centre.z;
}

double determinant(const double* R) {
    return R[0] * (R[4] * R[8] - R[5] * R[7]) - R[1] * (R[3] * R[8] - R[5] * R[6]) +
           R[2] * (R[3] * R[7] - R[4] * R[6]);
}

// R2' = R2 * R1^T and c2' = R1 * (c2 - c1): camera 2 seen from the frame of camera 1.
void relativeCamera(const double* R1, const double* c1, const double* K2, const double* R2, const double* c2,
                    double* P2) {
    const matrix3x3<double> r1 = load(R1);
    // A point x of frame 1 is R1^T x + c1 in the old frame; putting that into R2 (X - c2) gives
    // this rotation and the centre below.
    const matrix3x3<double> rotation = load(R2) * r1.transposed();
    const vector3<double> centre = r1 * vector3<double>{c2[0] - c1[0], c2[1] - c1[1], c2[2] - c1[2]};
    const double c[3] = {centre.x, centre.y, centre.z};
    composeProjectionMatrix(P2, K2, rotation.m, c);
}

void canonicalFirstCamera(const double* K1, double* P1) {
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const double origin[3] = {0, 0, 0};
    composeProjectionMatrix(P1, K1, identity, origin);
}

}  // namespace

// K is read while P is being written, so the two must not overlap. With K and R the identity and c
// = (1, 2, 3) the last column is -1, -2, -3.
void composeProjectionMatrix(double* P, const double* K, const double* R, const double* c) {
    double Rt[12];
    for (int r = 0; r < 3; ++r) {
        for (int j = 0; j < 3; ++j) Rt[4 * r + j] = R[3 * r + j];
        Rt[4 * r + 3] = -(R[3 * r] * c[0] + R[3 * r + 1] * c[1] + R[3 * r + 2] * c[2]);
    }
    for (int r = 0; r < 3; ++r)
        for (int j = 0; j < 4; ++j)
            P[4 * r + j] = K[3 * r] * Rt[j] + K[3 * r + 1] * Rt[4 + j] + K[3 * r + 2] * Rt[8 + j];
}

void decomposeProjectionMatrix(const double* P, double* K, double* R, double* c) {
    if (P[8] != 0 || P[9] != 0 || P[10] != 0) {
        matrix3x3<double> k, rotation;
        rqDecompose3x3(leftBlock(P), k, rotation);
        std::copy(k.m, k.m + 9, K);
        std::copy(rotation.m, rotation.m + 9, R);
        centreOf(P, c);
    } else {
        const double rows[6] = {P[0], P[1], P[2], P[4], P[5], P[6]};
        double k2[4], r2[6];
        rqDecompose2x3(rows, k2, r2);
        // The third row of P has no direction part in this branch, so the offsets P[3] and P[7] go
        // into the last column of K and the centre is set to zero.
        const double k[9] = {k2[0], k2[1], P[3], 0, k2[3], P[7], 0, 0, 1};
        std::copy(k, k + 9, K);
        std::copy(r2, r2 + 6, R);
        R[6] = r2[1] * r2[5] - r2[2] * r2[4];
        R[7] = r2[2] * r2[3] - r2[0] * r2[5];
        R[8] = r2[0] * r2[4] - r2[1] * r2[3];
        c[0] = c[1] = c[2] = 0;
    }
    // Each flip negates one column of K and the matching row of R, which leaves K * R unchanged.
    for (int i = 0; i < 3; ++i) {
        if (!(K[4 * i] < 0)) continue;
        for (int r = 0; r <= i; ++r) K[3 * r + i] = -K[3 * r + i];
        for (int j = 0; j < 3; ++j) R[3 * i + j] = -R[3 * i + j];
    }
    // Negating both keeps K * R and makes R a proper rotation, but turns a positive diagonal of K
    // negative. P = -[I | 0] ends as R = I, K = -I; dividing by K[8], as normalizeProjectionMatrix
    // does, makes the diagonal positive again.
    if (determinant(R) < 0) {
        for (int i = 0; i < 9; ++i) {
            R[i] = -R[i];
            K[i] = -K[i];
        }
    }
}

void normalizeProjectionMatrix(double* P) {
    double K[9], R[9], c[3];
    decomposeProjectionMatrix(P, K, R, c);
    if (K[8] != 0) {
        const double scale = K[8];
        for (double& v : K) v /= scale;
    }
    composeProjectionMatrix(P, K, R, c);
}

void projectionCameraCentre(const double* P, double* c) { centreOf(P, c); }

// Both matrices are split before either is overwritten, since the second camera needs R1 and c1 of
// the original first one.
void toFirstCameraFrame(double* P1, double* P2) {
    double K1[9], R1[9], c1[3], K2[9], R2[9], c2[3];
    decomposeProjectionMatrix(P1, K1, R1, c1);
    decomposeProjectionMatrix(P2, K2, R2, c2);
    canonicalFirstCamera(K1, P1);
    relativeCamera(R1, c1, K2, R2, c2, P2);
}

void toFirstCameraFrame(double* P1, double* P2, double* P3) {
    double K1[9], R1[9], c1[3], K2[9], R2[9], c2[3], K3[9], R3[9], c3[3];
    decomposeProjectionMatrix(P1, K1, R1, c1);
    decomposeProjectionMatrix(P2, K2, R2, c2);
    decomposeProjectionMatrix(P3, K3, R3, c3);
    canonicalFirstCamera(K1, P1);
    relativeCamera(R1, c1, K2, R2, c2, P2);
    relativeCamera(R1, c1, K3, R3, c3, P3);
}

void essentialFromPose(double* E, const double* R, const double* t) {
    const double T[9] = {0, -t[2], t[1], t[2], 0, -t[0], -t[1], t[0], 0};
    double out[9];
    for (int r = 0; r < 3; ++r)
        for (int j = 0; j < 3; ++j)
            out[3 * r + j] = T[3 * r] * R[j] + T[3 * r + 1] * R[3 + j] + T[3 * r + 2] * R[6 + j];
    std::copy(out, out + 9, E);
}

// A is 3x3. Each result column mixes all three rows of P, so the product is finished in a local
// array before P is replaced; a null out means in place.
void leftMultiplyProjection(double* P, const double* A, double* out) {
    double result[12];
    for (int r = 0; r < 3; ++r)
        for (int j = 0; j < 4; ++j) result[4 * r + j] = A[3 * r] * P[j] + A[3 * r + 1] * P[4 + j] + A[3 * r + 2] * P[8 + j];
    std::copy(result, result + 12, out ? out : P);
}

// B is 4x4 and mixes the columns within each row of P; the local array again allows a null out.
void rightMultiplyProjection(double* P, const double* B, double* out) {
    double result[12];
    for (int r = 0; r < 3; ++r)
        for (int j = 0; j < 4; ++j) {
            double s = 0;
            for (int k = 0; k < 4; ++k) s += P[4 * r + k] * B[4 * k + j];
            result[4 * r + j] = s;
        }
    std::copy(result, result + 12, out ? out : P);
}
