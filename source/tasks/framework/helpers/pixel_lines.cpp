/*
 * Lists the pixels along a segment by stepping one pixel at a time on the longer axis and letting
 * an error term decide when to move on the shorter one. The finished walk is then copied out from
 * start to end.
 */
#include "tasks/framework/helpers/pixel_lines.h"

#include <cmath>

void rasterizeLine(PointList& list, PixelPoint start, PixelPoint end) {
    list.clear();
    // Doubles, since the difference of two 32-bit coordinates can overflow.
    const double dx = std::fabs(double(end.x) - double(start.x));
    const double dy = std::fabs(double(end.y) - double(start.y));
    const bool alongY = dy > dx;
    const auto major = [alongY](PixelPoint p) { return alongY ? p.y : p.x; };
    const auto minorOf = [alongY](PixelPoint p) { return alongY ? p.x : p.y; };
    const bool startIsLow = major(start) <= major(end);
    const PixelPoint low = startIsLow ? start : end, high = startIsLow ? end : start;
    const double u = double(major(high)) - double(major(low));
    const double d = std::fabs(double(minorOf(high)) - double(minorOf(low)));
    const std::int32_t step = minorOf(high) > minorOf(low) ? 1 : -1;

    PointList walk;
    std::int32_t minor = minorOf(low);
    // From (0,0) to (4,2), u = 4, d = 2 and err starts at 2, giving (0,0), (1,0), (2,1), (3,1),
    // (4,2).
    double err = 0.5 * u;
    for (std::int64_t m = major(low); m < major(high); ++m) {
        walk.push_back(alongY ? PixelPoint{minor, std::int32_t(m)} : PixelPoint{std::int32_t(m), minor});
        err -= d;
        if (err < 0) {
            err += u;
            minor += step;
        }
    }

    const auto add = [&list](PixelPoint p) {
        if (list.empty() || !(list.back() == p)) list.push_back(p);
    };
    // The walk holds the low end but not the high one, so both ends are added separately and index
    // 0 is left out of either loop.
    add(start);
    if (startIsLow) {
        for (std::size_t i = 1; i < walk.size(); ++i) add(walk[i]);
    } else {
        for (std::size_t i = walk.size(); i > 1; --i) add(walk[i - 1]);
    }
    add(end);
}

PointList linePixels(PixelPoint start, PixelPoint end) {
    PointList list;
    rasterizeLine(list, start, end);
    return list;
}
