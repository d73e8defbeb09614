/*
 * Draws a tie point cloud into an 8-bit picture through a parallel camera fitted to its points. A
 * first pass over the points measures their box in the view frame. The box is padded and stretched
 * to the picture's aspect, and its depth range decides how far the view frame is moved. The
 * resulting camera then drives the offscreen renderer, whose colour image is converted and
 * returned.
 */
#include "render/tie_points_preview.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/exceptions.h"
#include "core/progress_callback.h"
#include "document/tie_points.h"
#include "render/offscreen_frame.h"
#include "render/ortho_camera.h"

namespace {

vector3<double> toView(const matrix4x4<double>& V, const TiePoints::Point& p) {
    const double x = p.coord[0], y = p.coord[1], z = p.coord[2];
    const double w = V(3, 0) * x + V(3, 1) * y + V(3, 2) * z + V(3, 3);
    // A zero w cannot be divided by, so the coordinates then stay unscaled.
    const double s = w != 0.0 ? 1.0 / w : 1.0;
    return {(V(0, 0) * x + V(0, 1) * y + V(0, 2) * z + V(0, 3)) * s,
            (V(1, 0) * x + V(1, 1) * y + V(1, 2) * z + V(1, 3)) * s,
            (V(2, 0) * x + V(2, 1) * y + V(2, 2) * z + V(2, 3)) * s};
}

}  // namespace

any_image renderTiePointsPreview(const std::shared_ptr<TiePoints>& tiePoints, int width, int height,
                                 const matrix4x4<double>& view, int pointSize, const ProgressCallback& progress) {
    if (!tiePoints)
        throw null_tie_points();
    if (width <= 0 || height <= 0)
        throw std::invalid_argument("Invalid preview size");
    progress.progress(0.0);
    const TiePoints::PointsPtr points = tiePoints->points();

    // The extent of what will be drawn, in the view frame.
    double lo[3] = {std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
                    std::numeric_limits<double>::max()};
    // Starting with lo above hi lets the first point set both ends, and lets the test after the
    // loop recognise that no point was counted.
    double hi[3] = {-lo[0], -lo[1], -lo[2]};
    if (points) {
        for (const TiePoints::Point& p : points->records) {
            if (!p.valid() || p.coord[3] == 0.0f)
                continue;
            const vector3<double> q = toView(view, p);
            // One infinite or undefined coordinate would spoil the whole extent, so such a point
            // is left out of the fit.
            if (!std::isfinite(q.x) || !std::isfinite(q.y) || !std::isfinite(q.z))
                continue;
            const double c[3] = {q.x, q.y, q.z};
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::min(lo[k], c[k]);
                hi[k] = std::max(hi[k], c[k]);
            }
        }
    }
    // With nothing to fit, a box from -1 to 1 keeps the camera well defined and the picture can
    // still be rendered.
    if (lo[0] > hi[0]) {
        for (int k = 0; k < 3; ++k) {
            lo[k] = -1.0;
            hi[k] = 1.0;
        }
    }
    progress.checkAbort();

    // Grow the rectangle to the picture's aspect, with a small margin so that border points stay whole.
    const double cx = (lo[0] + hi[0]) / 2.0, cy = (lo[1] + hi[1]) / 2.0;
    // The floor of 1e-9 keeps a single point, or points in one line, from giving a zero half size
    // and a division by zero below.
    double halfX = std::max((hi[0] - lo[0]) / 2.0, 1e-9) * 1.02;
    double halfY = std::max((hi[1] - lo[1]) / 2.0, 1e-9) * 1.02;
    const double aspect = static_cast<double>(width) / static_cast<double>(height);
    // Only the side that is too short grows, so nothing is cut off. Half sizes of 1 and 1 in a 200
    // x 100 picture have ratio 1 against aspect 2, so halfX becomes 2.
    if (halfX / halfY < aspect)
        halfX = halfY * aspect;
    else
        halfY = halfX / aspect;

    // Move the view frame back along z so that every point lies in front of the camera (a depth of 0 would
    // read as an empty pixel).
    matrix4x4<double> shifted = view;
    // For z from 0 to 10, back is 20 and the points move to -20 to -10, in front of a camera
    // looking along -z. The minimum of 1 keeps a flat cloud off depth 0.
    const double back = hi[2] + std::max(hi[2] - lo[2], 1.0);
    // Subtracting a multiple of the w row, not a constant, makes the shift exact after the
    // division by w.
    for (int c = 0; c < 4; ++c)
        shifted(2, c) -= back * view(3, c);

    CameraTransform camera;
    makeOrthoCamera(camera, shifted, static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height),
                    vector2<double>(cx - halfX, cy + halfY), vector2<double>(cx + halfX, cy - halfY));

    OffscreenFrame frame;
    frame.point_size = pointSize;
    frame.render_color = true;
    frame.render_depth = true;
    frame.add_alpha = true;
    frame.renderTiePoints(tiePoints, camera);
    progress.progress(90.0);

    ChannelLayout layout = frame.color.layout();
    any_image result = frame.color.convertTo(layout, DT_UINT8, true);
    progress.progress(100.0);
    return result;
}
