// Tie points into an offscreen frame: one splat per valid point, in its track's colour, with the point's
// viewing normal for culling and the normal image.

#include "render/offscreen_frame.h"

#include <vector>

#include "core/exceptions.h"
#include "document/tie_points.h"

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
    const std::vector<vector3<float>> normals = tiePoints->pointNormals(points);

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
