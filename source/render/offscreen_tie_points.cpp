// Tie points into an offscreen frame: one splat per valid point, in its track's colour, with the point's
// viewing normal for culling and the normal image.

#include "render/offscreen_frame.h"

#include <algorithm>
#include <numeric>
#include <vector>

#include "core/exceptions.h"
#include "document/tie_points.h"

namespace {

// The normal lookup walks points and projections together in track order; a set that scripts filled in
// another order is looked up through a sorted copy and the normals are put back in record order.
std::vector<vector3<float>> viewNormals(TiePoints& tiePoints, const TiePoints::PointsPtr& points) {
    if (points->isSortedByTrack())
        return tiePoints.pointNormals(points);
    std::vector<std::size_t> order(points->records.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return points->records[a].track_id < points->records[b].track_id;
    });
    auto sorted = std::make_shared<TiePoints::Points>();
    sorted->records.reserve(order.size());
    for (std::size_t i : order) sorted->records.push_back(points->records[i]);
    const std::vector<vector3<float>> found = tiePoints.pointNormals(sorted);
    std::vector<vector3<float>> normals(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) normals[order[k]] = found[k];
    return normals;
}

}  // namespace

void OffscreenFrame::renderTiePoints(const std::shared_ptr<TiePoints>& tiePoints, const CameraTransform& camera) {
    if (!tiePoints)
        throw null_tie_points();
    const TiePoints::TracksPtr tracks = tiePoints->tracks();
    if (!tracks)
        throw null_tie_point_tracks();
    const TiePoints::PointsPtr points = tiePoints->points();
    if (!points)
        throw null_tie_point_points();

    const ColorArray& colors = tracks->colors;
    allocate(camera, colors.layout(), colors.type);
    const std::vector<vector3<float>> normals = viewNormals(*tiePoints, points);

    // Track ids come from scripts and files: a point whose track has no colour entry is drawn in the zero
    // colour instead of reading past the array.
    const std::vector<std::uint8_t> zeroColor(std::max<std::uint64_t>(colors.elementByteSize(), 1), 0);
    const std::uint64_t colorCount = colors.count();

    RenderTarget target;
    for (std::size_t i = 0; i < points->records.size(); ++i) {
        const TiePoints::Point& p = points->records[i];
        if (!p.valid() || p.coord[3] == 0.0f)
            continue;
        const vector3<double> position(p.coord[0], p.coord[1], p.coord[2]);
        const vector3<float>& n = normals[i];
        const void* color = p.track_id < colorCount ? static_cast<const void*>(colors.at(p.track_id))
                                                    : static_cast<const void*>(zeroColor.data());
        drawPoint(target, camera, position, vector3<double>(n.x, n.y, n.z), color);
    }
    finish(tiePoints->chunk(), false);
}
