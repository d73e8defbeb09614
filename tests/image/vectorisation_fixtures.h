/*
 * Supplies the vectorisation tests with input tiles and with ways to measure the resulting DCEL.
 * Tiles are cut from a row-major raster and carry their position as the image origin, so that
 * separately traced tiles fit together. On the output side, faces are measured by ring areas or
 * flattened into a list of doubles, which the Python snippet at the end reads back from a global
 * named data; writer and reader must keep the same layout.
 */
#pragma once

// Small rasters and measurements shared by the vectorisation tests.

#include <cmath>
#include <cstdint>
#include <vector>

#include "geom/dcel.h"
#include "image/any_image.h"

namespace vectorisation_fixtures {

template <class T>
typed_image<T> tile(int w, int h, const std::vector<T>& v, int64_t ox = 0, int64_t oy = 0) {
    // Expects at least w * h values in v, row by row; the size is not checked.
    typed_image<T> img(uint64_t(w), uint64_t(h), 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.at(uint64_t(x), uint64_t(y), 0) = v[size_t(y * w + x)];
    img.origin_x = ox;
    img.origin_y = oy;
    return img;
}

// The w x h pixels at (x0, y0) of a raster W pixels wide, as a tile placed there.
template <class T>
typed_image<T> cropTile(const std::vector<T>& raster, int W, int x0, int y0, int w, int h) {
    // The window must lie inside the raster. With W = 40 and the corner at (16, 12), the first
    // pixel comes from index 12 * 40 + 16 = 496.
    std::vector<T> t;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) t.push_back(raster[size_t((y0 + y) * W + x0 + x)]);
    return tile<T>(w, h, t, x0, y0);
}

// Fixes the element type, so a braced list can be passed as v; tile could not deduce T from one.
inline typed_image<uint32_t> labelTile(int w, int h, const std::vector<uint32_t>& v, int64_t ox = 0, int64_t oy = 0) {
    return tile<uint32_t>(w, h, v, ox, oy);
}

inline typed_image<float> floatTile(int w, int h, const std::vector<float>& v, int64_t ox = 0, int64_t oy = 0) {
    return tile<float>(w, h, v, ox, oy);
}

// Shoelace formula: the unit square sums to 2 and yields 1. Dropping the sign makes the ring's
// direction irrelevant, and a repeated closing point adds nothing.
inline double ringArea(const std::vector<vector2<double>>& pts) {
    double a = 0;
    for (size_t i = 0; i < pts.size(); ++i) {
        const auto& p = pts[i];
        const auto& q = pts[(i + 1) % pts.size()];
        a += p.x * q.y - q.x * p.y;
    }
    return std::fabs(a) / 2;
}

// Outer ring minus holes.
inline double faceArea(const DCEL& d, uint64_t f) {
    std::vector<vector2<double>> outer;
    std::vector<std::vector<vector2<double>>> holes;
    d.facePolygons(f, outer, holes, false);
    double a = ringArea(outer);
    for (const auto& h : holes) a -= ringArea(h);
    return a;
}

inline bool liveFace(const DCEL& d, uint64_t f) { return !d.faces[f].contours.empty() && !d.faces[f].empty; }

inline size_t liveVertices(const DCEL& d) {
    size_t n = 0;
    for (const auto& v : d.vertices) n += !DCEL::isInvalidPoint(v);
    return n;
}

// Unlike liveFace, this also counts faces whose empty flag is set, as long as they have contours.
inline size_t liveFaces(const DCEL& d) {
    size_t n = 0;
    for (const auto& f : d.faces) n += !f.contours.empty();
    return n;
}

// Every non-empty face as: [value,] ring count, then per ring (outer first) its point count and points.
inline void appendFaces(const DCEL& d, std::vector<double>& data, bool withValues) {
    std::vector<double> faces;
    // The count has to precede the faces but is known only after the loop, so the faces are
    // collected separately first.
    double count = 0;
    for (uint64_t f = 0; f < d.faces.size(); ++f) {
        if (!liveFace(d, f)) continue;
        std::vector<vector2<double>> outer;
        std::vector<std::vector<vector2<double>>> holes;
        d.facePolygons(f, outer, holes, true);
        // The value is read from the face's first contour; liveFace has already ruled out an empty
        // contour list.
        if (withValues) faces.push_back(d.contours[d.faces[f].contours[0]].value);
        faces.push_back(double(1 + holes.size()));
        // With the outer ring put in front, one loop writes all rings in the order the reader
        // expects.
        holes.insert(holes.begin(), outer);
        for (const auto& ring : holes) {
            faces.push_back(double(ring.size()));
            for (const auto& p : ring) faces.push_back(p.x), faces.push_back(p.y);
        }
        ++count;
    }
    data.push_back(count);
    data.insert(data.end(), faces.begin(), faces.end());
}

// Python (GDAL's OGR) reader of appendFaces output: read_faces(pos, with_values) -> ([(value, polygon)], next pos).
inline constexpr const char* kReadFacesPython = R"PY(
import numpy as np
from osgeo import gdal, ogr
gdal.UseExceptions()
def read_faces(pos, with_values):
    n = int(data[pos]); pos += 1
    faces = []
    for _ in range(n):
        value = data[pos] if with_values else None
        pos += 1 if with_values else 0
        rings = int(data[pos]); pos += 1
        poly = ogr.Geometry(ogr.wkbPolygon)
        for _ in range(rings):
            m = int(data[pos]); pos += 1
            ring = ogr.Geometry(ogr.wkbLinearRing)
            for k in range(m):
                ring.AddPoint_2D(data[pos + 2 * k], data[pos + 2 * k + 1])
            pos += 2 * m
            poly.AddGeometry(ring)
        faces.append((value, poly))
    return faces, pos
)PY";

}  // namespace vectorisation_fixtures
