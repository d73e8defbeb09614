/*
 * Forms the nine adjugate entries, takes the determinant from three of them and scales all nine by
 * its reciprocal.
 */
#include "crs/wkt_matrix.h"

std::array<double, 9> invertMatrix3(const std::array<double, 9>& m) {
    std::array<double, 9> adj = {
        m[4] * m[8] - m[5] * m[7], m[2] * m[7] - m[1] * m[8], m[1] * m[5] - m[2] * m[4],
        m[5] * m[6] - m[3] * m[8], m[0] * m[8] - m[2] * m[6], m[2] * m[3] - m[0] * m[5],
        m[3] * m[7] - m[4] * m[6], m[1] * m[6] - m[0] * m[7], m[0] * m[4] - m[1] * m[3]};
    // Expansion along the first row: diag(2, 4, 5) has adj[0] = 20, so det = 40 and the first
    // result is 20 / 40 = 0.5.
    double det = m[0] * adj[0] + m[1] * adj[3] + m[2] * adj[6];
    double factor = det != 0.0 ? 1.0 / det : 0.0;
    for (double& v : adj) v *= factor;
    return adj;
}
