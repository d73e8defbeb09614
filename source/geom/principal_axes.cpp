/*
 * Sums the outer products of the centred points into a 3x3 scatter matrix and takes the axes from
 * its decomposition; the outputs are written only after the last check.
 */
#include "geom/principal_axes.h"

#include "geom/dense_solvers.h"

#include <cmath>

namespace geom {

bool principalAxes(const std::vector<vector3<double>>& points, vector3<double>& centroid,
                   std::array<vector3<double>, 3>& axes, std::array<double, 3>& values) {
    if (points.size() < 3) return false;
    vector3<double> mean{0, 0, 0};
    for (const auto& p : points) mean = mean + p;
    mean = mean * (1.0 / static_cast<double>(points.size()));
    double scatter[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (const auto& p : points) {
        const double d[3] = {p.x - mean.x, p.y - mean.y, p.z - mean.z};
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) scatter[r * 3 + c] += d[r] * d[c];
    }
    double w[3], uT[9], work[6];
    if (!decomposeDense(scatter, 3, 3, 3, w, uT, 3, nullptr, 3, work)) return false;
    for (double v : w)
        if (!std::isfinite(v)) return false;
    centroid = mean;
    axes[0] = {uT[0], uT[1], uT[2]};
    axes[1] = {uT[3], uT[4], uT[5]};
    // The cross product fixes the handedness, which the third row of uT may not match.
    axes[2] = axes[0].cross(axes[1]);
    // The scatter is a sum, not a mean, so these values grow with the number of points.
    values = {w[0], w[1], w[2]};
    return true;
}

}  // namespace geom
