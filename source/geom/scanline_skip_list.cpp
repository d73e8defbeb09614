/*
 * Decides whether one edge lies below another by exact coordinate comparisons first, then by the
 * orientation of the three points that tell them apart.
 */
#include "geom/scanline_skip_list.h"

#include <stdexcept>

#include "geom/orientation.h"

bool EdgesComparator::less(uint64_t a, uint64_t b) const {
    const auto& V = dcel->vertices;
    const auto& E = dcel->edges;
    const vector2<double>& as = V[E[a].start];
    const vector2<double>& ae = V[E[a].end];
    const vector2<double>& bs = V[E[b].start];
    const vector2<double>& be = V[E[b].end];
    auto same = [](const vector2<double>& p, const vector2<double>& q) { return p.x == q.x && p.y == q.y; };
    if (same(ae, bs) || same(as, be)) throw std::runtime_error("EdgesComparator failed");
    if (same(as, bs)) return orientation(as, ae, be) == -1;
    if (same(ae, be)) return orientation(as, ae, bs) == -1;
    // An orientation of 0 also counts as below here, whereas the shared-endpoint cases above
    // demand exactly -1.
    if (bs.x == sweepX) return orientation(as, ae, bs) != 1;
    if (be.x == sweepX) return orientation(as, ae, be) != 1;
    return false;
}
