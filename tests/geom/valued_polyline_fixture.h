/*
 * Builds a shared polyline from points, value and closed flag, taking over the point list.
 */
#pragma once

#include <memory>
#include <vector>

#include "geom/dcel.h"

inline std::shared_ptr<ValuedPolyline> makePolyline(std::vector<vector2<double>> pts, double value, bool closed) {
    auto p = std::make_shared<ValuedPolyline>();
    p->points = std::move(pts);
    p->value = value;
    p->closed = closed;
    return p;
}
