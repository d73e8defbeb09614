/*
 * Tabulates a Fourier image correction on a regular grid and answers offset queries by blending
 * the four samples around a point. build sets bounds, columns, rows and samples together, and the
 * lookups need them to agree. invert works through offsetAt, so it undoes the tabulated correction
 * and not the exact series.
 */
#include "camera/distortion_grid.h"

#include "camera/fourier_correction.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

void DistortionGrid::requireEmpty() const {
    if (!isEmpty()) throw std::runtime_error("Non-empty distortion grid");
}

namespace {

// Cell index and fraction along one axis.
void cellOf(double t, std::uint64_t n, double lo, double hi, std::uint64_t& index, double& fraction) {
    // Position in units of cells: with n = 20, the middle of the range gives 9.5, thus cell 9 and
    // fraction 0.5. The bounds must not have equal ends.
    const double g = static_cast<double>(n - 1) * (t - lo) / (hi - lo);
    if (g >= 0.0) {
        // The last cell starts at n - 2, so the far edge stays in it: for n = 20, g = 19 gives
        // index 18 and fraction 1.
        const double limit = static_cast<double>(n >= 2 ? n - 2 : 0);
        const double whole = std::min(std::floor(g), limit);
        index = static_cast<std::uint64_t>(whole);
        fraction = g - whole;
    } else {
        // A negative g stays in cell 0 with a negative fraction, and is thereby kept from being
        // cast to an unsigned index.
        index = 0;
        fraction = g;
    }
}

}  // namespace

vector2<double> DistortionGrid::offsetAt(const vector2<double>& p) const {
    // An empty grid means no correction, so apply and invert return their input.
    if (isEmpty()) return {0.0, 0.0};
    std::uint64_t j, i;
    double fx, fy;
    cellOf(p.x, columns, bounds.x0, bounds.x1, j, fx);
    cellOf(p.y, rows, bounds.y0, bounds.y1, i, fy);
    // A grid of one column or row has no second sample to blend with.
    const std::uint64_t j1 = std::min(j + 1, columns - 1);
    const std::uint64_t i1 = std::min(i + 1, rows - 1);
    const vector2<double>& s00 = samples[j + i * columns];
    const vector2<double>& s10 = samples[j1 + i * columns];
    const vector2<double>& s01 = samples[j + i1 * columns];
    const vector2<double>& s11 = samples[j1 + i1 * columns];
    const double w00 = (1.0 - fx) * (1.0 - fy);
    const double w10 = fx * (1.0 - fy);
    const double w01 = (1.0 - fx) * fy;
    const double w11 = fx * fy;
    return {w00 * s00.x + w10 * s10.x + w01 * s01.x + w11 * s11.x,
            w00 * s00.y + w10 * s10.y + w01 * s01.y + w11 * s11.y};
}

vector2<double> DistortionGrid::invert(const vector2<double>& p) const {
    vector2<double> q = p;
    // For an offset of 0.01 x and p.x = 100 the steps run 99, 99.01, 99.0099, close to 100 / 1.01.
    // This settles only where the offset changes slowly with position.
    for (int k = 0; k < 5; ++k) q = p - offsetAt(q);
    return q;
}

void DistortionGrid::build(const FourierCorrection& series, double tolerance) {
    bounds = series.extent;
    const double x0 = bounds.x0, y0 = bounds.y0, x1 = bounds.x1, y1 = bounds.y1;
    const double t2 = tolerance * tolerance;
    // These are doubled before use, so the first grid is 20 x 20.
    std::uint64_t n = 10, m = 10;
    for (;;) {
        const std::uint64_t nx = 2 * n, ny = 2 * m;
        columns = nx;
        rows = ny;
        samples.resize(nx * ny);
        const double sx = (x1 - x0) / static_cast<double>(nx - 1);
        const double sy = (y1 - y0) / static_cast<double>(ny - 1);
        const std::int64_t rowCount = static_cast<std::int64_t>(ny);
#pragma omp parallel for schedule(static)
        for (std::int64_t ii = 0; ii < rowCount; ++ii) {
            const std::uint64_t i = static_cast<std::uint64_t>(ii);
            for (std::uint64_t j = 0; j < nx; ++j)
                samples[j + i * nx] = series.offset({x0 + sx * static_cast<double>(j), y0 + sy * static_cast<double>(i)});
        }
        double err = 0.0;
#pragma omp parallel for schedule(static) reduction(max : err)
        for (std::int64_t ii = 0; ii < rowCount - 1; ++ii) {
            const std::uint64_t i = static_cast<std::uint64_t>(ii);
            for (std::uint64_t j = 0; j + 1 < nx; ++j) {
                // The plain mean of the corners is what offsetAt's weights give at a cell centre,
                // where all four are 0.25.
                const vector2<double> mean = (samples[j + i * nx] + samples[j + 1 + i * nx] +
                                              samples[j + (i + 1) * nx] + samples[j + 1 + (i + 1) * nx]) *
                                             0.25;
                const vector2<double> exact = series.offset(
                    {x0 + (static_cast<double>(j) + 0.5) * sx, y0 + (static_cast<double>(i) + 0.5) * sy});
                err = std::max(err, (mean - exact).squaredNorm());
            }
        }
        // Both sides double together through 20, 40 and so on to 640 and 1280, so the 1280 grid is
        // kept even if its error still exceeds the tolerance.
        if (t2 > err || nx > 999 || ny > 999) break;
        n = nx;
        m = ny;
    }
}
