#pragma once

// A smooth image-space correction: a two-dimensional Fourier series over an image rectangle whose value is
// a pixel offset. The extent maps onto [-pi, pi]^2; the frequencies come in rings, ring i holding the 4i
// pairs (a, b) with max(|a|, |b|) = i on one half of the square (the other half being the same terms with
// both signs changed). Ring i occupies 16i values from index 8i(i - 1): first 8i cosine coefficients, one
// (x, y) pair per frequency, then 8i sine coefficients in the same order. A list that ends inside a ring is
// valid; the missing terms are zero.

#include "geom/bbox.h"
#include "geom/vector.h"

#include <cstddef>
#include <vector>

class FourierCorrection {
public:
    bbox2<double> extent;
    std::vector<double> coeffs;

    bool hasCoefficients() const { return !coeffs.empty(); }

    // The series value (dx, dy) at a pixel.
    vector2<double> offset(const vector2<double>& pixel) const;
    // pixel + offset(pixel).
    vector2<double> apply(const vector2<double>& pixel) const;
    // The q with apply(q) close to pixel, by five fixed-point steps.
    vector2<double> invert(const vector2<double>& pixel) const;
    // jacobian (row-major 2x2) = derivative of apply() by the pixel. When coefficientDerivatives is given it
    // is resized to coeffs.size() and entry j holds the derivative of the offset by coefficient j.
    void jacobian(const vector2<double>& pixel, double* jacobian,
                  std::vector<vector2<double>>* coefficientDerivatives = nullptr) const;
    // As jacobian, the coefficient derivatives written to an array of coeffs.size() entries.
    void jacobian(const vector2<double>& pixel, double* jacobian, vector2<double>* coefficientDerivatives) const;

    // 8r(r + 1) coefficients for r rings, or 8r^2 when the last ring keeps only its cosine half; new
    // coefficients are zero, surplus ones dropped.
    void resize(std::size_t rings, bool omitLastSines);
    // Empties the coefficient list; the extent stays.
    void clear() { coeffs.clear(); }

    bool operator==(const FourierCorrection& o) const { return extent == o.extent && coeffs == o.coeffs; }
    bool operator!=(const FourierCorrection& o) const { return !(*this == o); }

    // The frequency pair k (0 <= k < 4i) of ring i >= 1.
    static void frequency(std::size_t ring, std::size_t k, int& a, int& b);
};
