/*
 * Collects the valid tie points of all the chunk's frames as plain 3D coordinates, one list per
 * axis, cuts the outliers off each list separately and sets the resulting box on the chunk in a
 * single call at the end.
 */
#include <algorithm>
#include <vector>

#include "document/chunk.h"
#include "document/frame.h"
#include "document/tie_points.h"
#include "tasks/photo/alignment_region.h"

void resetRegionToTiePoints(const std::shared_ptr<Chunk>& chunk) {
    std::vector<double> axes[3];
    for (const std::shared_ptr<Frame>& frame : chunk->frames()) {
        const std::shared_ptr<TiePoints> tiePoints = frame->tiePoints();
        if (!tiePoints) continue;
        const TiePoints::PointsPtr points = tiePoints->points();
        if (!points) continue;
        for (const TiePoints::Point& point : points->records) {
            // A fourth coordinate of zero has no finite position; dividing by it would put
            // infinities or NaNs into the lists, and NaNs break the ordering nth_element relies
            // on.
            if (!point.valid() || point.coord[3] == 0) continue;
            for (int a = 0; a < 3; ++a) axes[a].push_back(double(point.coord[a]) / double(point.coord[3]));
        }
    }
    if (axes[0].empty()) return;
    oriented_bbox3<double> region;
    for (int a = 0; a < 3; ++a) {
        std::vector<double>& values = axes[a];
        const std::size_t n = values.size();
        // With n = 250, lo is 2 and hi is 247; below 100 points nothing is cut and the full range
        // counts.
        const std::size_t lo = n / 100, hi = n - 1 - n / 100;
        std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(lo), values.end());
        const double low = values[lo];
        std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(hi), values.end());
        const double high = values[hi];
        const double margin = 0.05 * (high - low);
        region.center[a] = (low + high) / 2;
        region.size[a] = (high - low) + 2 * margin;
    }
    chunk->setRegion(region);
}
