#include "geom/rotation.h"

#include "geom/dense_solvers.h"

#include <cmath>

namespace {

constexpr double kEpsilon = 2.220446049250313e-16;
constexpr double kPi = 3.141592653589793;

// Sets the 3x3 block at B to the generator [e_i]x.
void addGenerator(int i, double scale, double* B) {
    switch (i) {
        case 0:
            B[5] -= scale;
            B[7] += scale;
            break;
        case 1:
            B[2] += scale;
            B[6] -= scale;
            break;
        default:
            B[1] -= scale;
            B[3] += scale;
            break;
    }
}

}  // namespace

void rotationVectorToMatrix(const double* omega, double* R, double* J) {
    const double theta = std::sqrt(omega[0] * omega[0] + omega[1] * omega[1] + omega[2] * omega[2]);
    if (theta < kEpsilon) {
        for (int i = 0; i < 9; ++i) R[i] = (i % 4 == 0) ? 1.0 : 0.0;
        if (J != nullptr) {
            for (int i = 0; i < 27; ++i) J[i] = 0.0;
            for (int i = 0; i < 3; ++i) addGenerator(i, 1.0, J + 9 * i);
        }
        return;
    }

    double s, c;
    ::sincos(theta, &s, &c);
    const double k[3] = {omega[0] / theta, omega[1] / theta, omega[2] / theta};
    double K[9];
    for (int r = 0; r < 3; ++r)
        for (int q = 0; q < 3; ++q) K[3 * r + q] = k[r] * k[q];
    const double S[9] = {0.0, -k[2], k[1], k[2], 0.0, -k[0], -k[1], k[0], 0.0};
    const double oneMinusC = 1.0 - c;
    for (int i = 0; i < 9; ++i) R[i] = (i % 4 == 0 ? c : 0.0) + oneMinusC * K[i] + s * S[i];

    if (J == nullptr) return;
    const double a = oneMinusC / theta;
    const double sOverTheta = s / theta;
    for (int i = 0; i < 3; ++i) {
        double* B = J + 9 * i;
        const double ki = k[i];
        const double fK = ki * (s - 2.0 * a);
        const double fS = ki * (c - sOverTheta);
        for (int e = 0; e < 9; ++e) B[e] = fK * K[e] + fS * S[e] - (e % 4 == 0 ? s * ki : 0.0);
        // a * (e_i k^T + k e_i^T): row i gets a*k, column i gets a*k (the diagonal element twice).
        for (int q = 0; q < 3; ++q) {
            B[3 * i + q] += a * k[q];
            B[3 * q + i] += a * k[q];
        }
        addGenerator(i, sOverTheta, B);
    }
}

void rotationVectorToMatrix(const vector3<double>& omega, matrix3x3<double>& R, double* J) {
    const double w[3] = {omega.x, omega.y, omega.z};
    rotationVectorToMatrix(w, R.m, J);
}

void rotationMatrixToVector(const double* M, double* omega) {
    double a3[9];
    for (int i = 0; i < 9; ++i) a3[i] = M[i];
    double w[3], uT[9], vT[9], work[9];
    decomposeDense(a3, 3, 3, 3, w, uT, 3, vT, 3, work);

    // Q = sum_k u_k v_k^T, the orthogonal polar factor. A mirroring input would give det Q = -1, which no
    // rotation vector can express; flipping the weakest direction gives the nearest proper rotation.
    double sign[3] = {1.0, 1.0, 1.0};
    {
        double Q[9];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                Q[3 * i + j] = uT[i] * vT[j] + uT[3 + i] * vT[3 + j] + uT[6 + i] * vT[6 + j];
        const double det = Q[0] * (Q[4] * Q[8] - Q[5] * Q[7]) - Q[1] * (Q[3] * Q[8] - Q[5] * Q[6]) +
                           Q[2] * (Q[3] * Q[7] - Q[4] * Q[6]);
        if (det < 0.0) sign[2] = -1.0;
    }
    double Q[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            Q[3 * i + j] = sign[0] * uT[i] * vT[j] + sign[1] * uT[3 + i] * vT[3 + j] + sign[2] * uT[6 + i] * vT[6 + j];

    const double a = Q[7] - Q[5];
    const double b = Q[2] - Q[6];
    const double d = Q[3] - Q[1];
    const double D = std::sqrt((a * a + b * b + d * d) * 0.25);
    const double t = (Q[0] + Q[4] + Q[8] - 1.0) * 0.5;
    double theta;
    if (t > 1.0)
        theta = 0.0;
    else if (t < -1.0)
        theta = kPi;
    else
        theta = std::acos(t);

    if (D < 1e-5) {
        if (t > 1.0 || (t >= -1.0 && t > 0.0)) {
            // A small rotation: the skew part is the axis times sin(theta), and theta / sin(theta) is
            // 1 + D^2 / 6 to well below rounding here, so tiny angles keep their size instead of vanishing.
            const double scale = 0.5 * (1.0 + D * D / 6.0);
            omega[0] = a * scale;
            omega[1] = b * scale;
            omega[2] = d * scale;
            return;
        }
        // Close to a half turn: the axis comes from the diagonal of Q = 2kk^T - I, the signs of its
        // components from the off-diagonal products with the strongest component, and the overall sign
        // (which matters only short of an exact half turn) from the skew part.
        auto root = [](double v) { return v > 0.0 ? std::sqrt(v) : 0.0; };
        int ref = 0;
        if (Q[4] > Q[ref * 4]) ref = 1;
        if (Q[8] > Q[ref * 4]) ref = 2;
        for (int j = 0; j < 3; ++j) {
            omega[j] = theta * root((Q[4 * j] + 1.0) / 2.0);
            if (j != ref && Q[3 * ref + j] < 0.0) omega[j] = -omega[j];
        }
        if (a * omega[0] + b * omega[1] + d * omega[2] < 0.0)
            for (int j = 0; j < 3; ++j) omega[j] = -omega[j];
        return;
    }
    const double f = theta / (2.0 * D);
    omega[0] = f * a;
    omega[1] = f * b;
    omega[2] = f * d;
}

vector3<double> rotationMatrixToVector(const matrix3x3<double>& M) {
    double w[3];
    rotationMatrixToVector(M.m, w);
    return {w[0], w[1], w[2]};
}

matrix3x3<double> crossProductMatrix(const vector3<double>& v) {
    matrix3x3<double> r;
    r.m[1] = -v.z;
    r.m[2] = v.y;
    r.m[3] = v.z;
    r.m[5] = -v.x;
    r.m[6] = -v.y;
    r.m[7] = v.x;
    return r;
}
