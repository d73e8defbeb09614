/*
 * Evaluates a two-dimensional Fourier series as a pixel offset, together with its derivatives and
 * an approximate inverse. forEachTerm walks the flat coefficient list and pairs each index with
 * its frequency; offset and jacobian sum over that walk, so they share one storage layout. apply
 * and invert are built on offset. Evaluating with coefficients needs an extent whose sides are not
 * zero, as the pixel is scaled by them.
 */
#include "camera/fourier_correction.h"

#include <cmath>
#include <numbers>

// Walks half of the square's border: ring 1 gives (0, 1), (1, 1), (1, 0), (1, -1). The opposite
// pairs are left out because negating both signs keeps the cosine and only flips the sine.
void FourierCorrection::frequency(std::size_t ring, std::size_t k, int& a, int& b) {
    const int i = static_cast<int>(ring);
    const int kk = static_cast<int>(k);
    if (kk < i) {
        a = kk;
        b = i;
    } else if (kk < 3 * i) {
        a = i;
        b = 2 * i - kk;
    } else {
        a = 4 * i - kk;
        b = -i;
    }
}

namespace {

// Visits every term that lies within the list: fn(index of its x coefficient, a, b, isSine).
template <class Fn>
void forEachTerm(std::size_t count, Fn&& fn) {
    for (std::size_t ring = 1;; ++ring) {
        // The rings before this one fill 8 * ring * (ring - 1) values, so ring 2 starts at 16 and
        // ring 3 at 48.
        const std::size_t start = 8 * ring * (ring - 1);
        if (start >= count) break;
        const std::size_t pairs = 4 * ring;
        for (std::size_t k = 0; k < pairs; ++k) {
            int a, b;
            FourierCorrection::frequency(ring, k, a, b);
            const std::size_t cosIndex = start + 2 * k;
            const std::size_t sinIndex = start + 2 * pairs + 2 * k;
            // Both halves of an (x, y) pair must lie in the list, so a single value left at the
            // end is never visited.
            if (cosIndex + 1 < count) fn(cosIndex, a, b, false);
            if (sinIndex + 1 < count) fn(sinIndex, a, b, true);
        }
    }
}

}  // namespace

vector2<double> FourierCorrection::offset(const vector2<double>& pixel) const {
    vector2<double> d(0.0, 0.0);
    if (coeffs.empty()) return d;
    // The extent's edges map to -pi and pi: on an extent from 0 to 4000, x = 1000 gives -pi / 2.
    const double u = (2.0 * (pixel.x - extent.x0) / (extent.x1 - extent.x0) - 1.0) * std::numbers::pi;
    const double v = (2.0 * (pixel.y - extent.y0) / (extent.y1 - extent.y0) - 1.0) * std::numbers::pi;
    const double* c = coeffs.data();
    forEachTerm(coeffs.size(), [&](std::size_t j, int a, int b, bool sine) {
        const double theta = a * u + b * v;
        const double w = sine ? std::sin(theta) : std::cos(theta);
        d.x += c[j] * w;
        d.y += c[j + 1] * w;
    });
    return d;
}

vector2<double> FourierCorrection::apply(const vector2<double>& pixel) const { return pixel + offset(pixel); }

vector2<double> FourierCorrection::invert(const vector2<double>& pixel) const {
    vector2<double> q = pixel;
    // Each step takes the offset at the latest estimate. There is no convergence test; the result
    // is close only where the offset changes slowly from pixel to pixel.
    for (int i = 0; i < 5; ++i) q = pixel - offset(q);
    return q;
}

void FourierCorrection::jacobian(const vector2<double>& pixel, double* J,
                                 std::vector<vector2<double>>* coefficientDerivatives) const {
    if (coefficientDerivatives) {
        coefficientDerivatives->assign(coeffs.size(), vector2<double>(0.0, 0.0));
        jacobian(pixel, J, coefficientDerivatives->data());
    } else {
        // The cast picks the pointer overload; a bare nullptr would fit both overloads equally
        // well.
        jacobian(pixel, J, static_cast<vector2<double>*>(nullptr));
    }
}

void FourierCorrection::jacobian(const vector2<double>& pixel, double* J, vector2<double>* dc) const {
    // apply is the pixel plus the offset, so the derivative starts as the identity and the terms
    // add to it.
    J[0] = 1.0;
    J[1] = 0.0;
    J[2] = 0.0;
    J[3] = 1.0;
    if (coeffs.empty()) return;
    const double dudx = 2.0 * std::numbers::pi / (extent.x1 - extent.x0);
    const double dvdy = 2.0 * std::numbers::pi / (extent.y1 - extent.y0);
    const double u = (2.0 * (pixel.x - extent.x0) / (extent.x1 - extent.x0) - 1.0) * std::numbers::pi;
    const double v = (2.0 * (pixel.y - extent.y0) / (extent.y1 - extent.y0) - 1.0) * std::numbers::pi;
    const double* c = coeffs.data();
    if (dc)
        for (std::size_t j = 0; j < coeffs.size(); ++j) dc[j] = vector2<double>(0.0, 0.0);
    forEachTerm(coeffs.size(), [&](std::size_t j, int a, int b, bool sine) {
        const double theta = a * u + b * v;
        const double s = std::sin(theta);
        const double co = std::cos(theta);
        // d(term)/d(theta) for a cosine term is -c sin, for a sine term c cos.
        const double gx = sine ? c[j] * co : -c[j] * s;
        const double gy = sine ? c[j + 1] * co : -c[j + 1] * s;
        J[0] += gx * a * dudx;
        J[1] += gx * b * dvdy;
        J[2] += gy * a * dudx;
        J[3] += gy * b * dvdy;
        if (dc) {
            const double w = sine ? s : co;
            // The offset is linear in the coefficients, so each derivative is just the cosine or
            // sine, in x for the first of a pair and in y for the second.
            dc[j] = vector2<double>(w, 0.0);
            dc[j + 1] = vector2<double>(0.0, w);
        }
    });
}

void FourierCorrection::resize(std::size_t rings, bool omitLastSines) {
    // The shorter size ends after the last ring's cosines: for two rings 16 + 16 = 32 values
    // instead of 48.
    coeffs.resize(omitLastSines ? 8 * rings * rings : 8 * rings * (rings + 1), 0.0);
}
