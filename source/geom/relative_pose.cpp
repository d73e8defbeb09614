#include "geom/relative_pose.h"

void multiplyQuadraticLinear(double* out, const double* q, const double* l) {
    const double a = l[0], b = l[1], c = l[2], d = l[3];
    out[0] = q[4] * b;                          // b^3
    out[1] = q[5] * c;                          // c^3
    out[2] = q[4] * c + q[7] * b;               // b^2 c
    out[3] = q[5] * b + q[7] * c;               // b c^2
    out[4] = q[4] * d + q[8] * b;               // b^2 d
    out[5] = q[4] * a + q[1] * b;               // a b^2
    out[6] = q[5] * d + q[9] * c;               // c^2 d
    out[7] = q[5] * a + q[2] * c;               // a c^2
    out[8] = q[7] * d + q[8] * c + q[9] * b;    // b c d
    out[9] = q[1] * c + q[2] * b + q[7] * a;    // a b c
    out[10] = q[0] * b + q[1] * a;              // a^2 b
    out[11] = q[1] * d + q[3] * b + q[8] * a;   // a b d
    out[12] = q[6] * b + q[8] * d;              // b d^2
    out[13] = q[0] * c + q[2] * a;              // a^2 c
    out[14] = q[2] * d + q[3] * c + q[9] * a;   // a c d
    out[15] = q[6] * c + q[9] * d;              // c d^2
    out[16] = q[0] * a;                         // a^3
    out[17] = q[0] * d + q[3] * a;              // a^2 d
    out[18] = q[3] * d + q[6] * a;              // a d^2
    out[19] = q[6] * d;                         // d^3
}
