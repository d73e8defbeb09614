#pragma once

// Elementary functions of the descriptor loops in a form the compiler vectorises: branch-free, float only.

#include <cmath>

namespace feature_math {

// atan2 in float, within 1.2e-7 rad of the exact value: atan of the smaller over the larger component by an
// odd polynomial on [0, 1], then moved to the octant of (x, y). (0, 0) gives 0. Written with selects only, so
// that a loop over it vectorises and every lane computes exactly what the scalar form computes.
inline float atan2f(float y, float x) {
    const float ax = std::fabs(x), ay = std::fabs(y);
    const float hi = ax > ay ? ax : ay;
    const float lo = ax > ay ? ay : ax;
    // With both components 0 the quotient is 0 / 1: no division by zero in any lane.
    const float z = lo / (hi > 0.0f ? hi : 1.0f);
    const float z2 = z * z;
    float p = -0.004054529592394829f;
    p = p * z2 + 0.021862836554646492f;
    p = p * z2 - 0.05591218173503876f;
    p = p * z2 + 0.09642189741134644f;
    p = p * z2 - 0.1390862762928009f;
    p = p * z2 + 0.19946566224098206f;
    p = p * z2 - 0.33329862356185913f;
    p = p * z2 + 0.9999993443489075f;
    float a = p * z;
    a = ay > ax ? 1.5707963267948966f - a : a;
    a = x < 0.0f ? 3.141592653589793f - a : a;
    return y < 0.0f ? -a : a;
}

}  // namespace feature_math
