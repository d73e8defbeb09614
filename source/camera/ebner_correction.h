#pragma once

// Ebner's twelve orthogonal additional parameters: a polynomial image correction added to the pixel offsets
// from the principal point after focal length and affinity. The block holds 13 doubles: c[0] is the base
// length b of the polynomial in pixels, c[1..12] the parameters.

#include "geom/vector.h"

#include <array>

struct EbnerCorrection {
    std::array<double, 13> c{};

    double spacing() const { return c[0]; }

    bool operator==(const EbnerCorrection& o) const { return c == o.c; }
    bool operator!=(const EbnerCorrection& o) const { return !(*this == o); }
    bool operator<(const EbnerCorrection& o) const { return c < o.c; }
};

void clearAdditionalParameters(EbnerCorrection& block);

// (dx, dy) at the offset (x, y) from the principal point.
vector2<double> evaluateAdditionalParameters(const EbnerCorrection& block, const vector2<double>& p);

// jacobian (row-major 2x2) = derivative of (x + dx, y + dy) by (x, y). When parameterPairs is given it
// receives the 12 pairs (d dx / d c_k, d dy / d c_k), k = 1..12; the base length has none.
void additionalParameterDerivatives(const EbnerCorrection& block, const vector2<double>& p, double* jacobian,
                                    vector2<double>* parameterPairs = nullptr);

// Replaces each of the `count` pairs (p, q) by M * (p, q), M row-major 2x2.
void transformAdditionalDerivatives(vector2<double>* pairs, int count, const double* M);
