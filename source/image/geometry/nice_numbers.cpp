/*
 * Tries candidates from the coarsest to the finest and returns the first within tolerance; the
 * three public functions share this search and differ only in the side from which candidates are
 * taken.
 */
#include "image/geometry/nice_numbers.h"

#include <cmath>

namespace geometry {

namespace {

enum class Direction { Nearest, Up, Down };

double niceNumber(double x, double rho, Direction dir) {
    if (x == 0) return 0;
    const double sign = x < 0 ? -1.0 : 1.0;
    const double a = std::fabs(x), tau = rho * a;
    // The comparison is strict: with a tolerance of 0 even an exact candidate is refused and x
    // itself is returned.
    const auto accept = [&](double c) { return tau > std::fabs(c - a); };
    for (int i = 1; i <= 14; ++i) {
        const double L = std::ceil(std::log10(a));
        const double f = std::pow(10.0, L - i);
        if (i == 1) {
            double p;
            switch (dir) {
                case Direction::Nearest: p = std::fabs(10 * f - a) > std::fabs(f - a) ? f : 10 * f; break;
                case Direction::Up: p = f >= a ? f : 10 * f; break;
                default: p = a >= 10 * f ? 10 * f : f; break;
            }
            if (accept(p)) return sign * p;
        }
        // With tolerance 0.1, rounding 37 to nearest has f = 10 and accepts 40, since 3 < 3.7.
        // With 0.05 the candidates 40, 45 and 35 all fail, and the next pass with f = 1 gives 37.
        double h, half;
        switch (dir) {
            case Direction::Nearest:
                h = f * std::floor(a / f + 0.5);
                if (accept(h)) return sign * h;
                if (accept(h + f / 2)) return sign * (h + f / 2);
                if (accept(h - f / 2)) return sign * (h - f / 2);
                continue;
            case Direction::Up:
                h = f * std::ceil(a / f);
                // For 32 the half step is 35; for 37 that would lie below the value, so 45 is
                // tried instead.
                half = h - f / 2 >= a ? h - f / 2 : h + f / 2;
                break;
            default:
                h = f * std::floor(a / f);
                half = a >= h + f / 2 ? h + f / 2 : h - f / 2;
                break;
        }
        if (accept(h)) return sign * h;
        if (accept(half)) return sign * half;
    }
    return x;
}

}  // namespace

double roundToNiceNumber(double x, double tolerance) { return niceNumber(x, tolerance, Direction::Nearest); }
double roundUpToNiceNumber(double x, double tolerance) { return niceNumber(x, tolerance, Direction::Up); }
double roundDownToNiceNumber(double x, double tolerance) { return niceNumber(x, tolerance, Direction::Down); }

}  // namespace geometry
