/*
 * Sections and point corridors are computed along a measured line. SectionFrame::setup has to run
 * first, since the other members read the line, its box and the two transforms it stores. Mesh
 * sections go through sectionMesh, which emits pieces by distance and height, and foldSection,
 * which raises the output samples to them. Corridors go through collectPoints for each source and
 * then finishPoints once. The tiled variants visit leaf tiles nearest first and load only those
 * whose box overlaps the line's box.
 */
#include "crs/section_frame.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "geom/convex_intersection.h"

namespace {

constexpr double kBig = std::numeric_limits<double>::max();

// The division by the fourth component supports projective matrices; it must not be zero for the
// point. For an affine matrix it is 1.
vector3<double> applyProjective(const matrix4x4<double>& M, const vector3<double>& p) {
    double r[4];
    for (int i = 0; i < 4; ++i) r[i] = M(i, 0) * p.x + M(i, 1) * p.y + M(i, 2) * p.z + M(i, 3);
    return vector3<double>(r[0] / r[3], r[1] / r[3], r[2] / r[3]);
}

matrix4x4<double> multiply(const matrix4x4<double>& a, const matrix4x4<double>& b) {
    matrix4x4<double> c;
    multiplyMatrix4x4(a.data(), b.data(), c.data());
    return c;
}

// Positive when b lies counterclockwise from a, and zero when they are parallel or one is zero.
double cross2(const vector2<double>& a, const vector2<double>& b) { return a.x * b.y - a.y * b.x; }

// Closed segments intersect: ends strictly on different sides, or a collinear end lying on the other segment.
bool segmentsIntersect(const vector2<double>& p, const vector2<double>& q, const vector2<double>& a,
                       const vector2<double>& b) {
    const double d1 = cross2(b - a, p - a), d2 = cross2(b - a, q - a);
    const double d3 = cross2(q - p, a - p), d4 = cross2(q - p, b - p);
    if (((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0))) return true;
    // A box test is enough here because it is evaluated only after a zero cross product has shown
    // that the point is collinear with the segment.
    const auto onSegment = [](const vector2<double>& s, const vector2<double>& e, const vector2<double>& r) {
        return std::min(s.x, e.x) <= r.x && r.x <= std::max(s.x, e.x) && std::min(s.y, e.y) <= r.y &&
               r.y <= std::max(s.y, e.y);
    };
    return (d1 == 0 && onSegment(a, b, p)) || (d2 == 0 && onSegment(a, b, q)) || (d3 == 0 && onSegment(p, q, a)) ||
           (d4 == 0 && onSegment(p, q, b));
}

// Length in plan, ignoring z. One unit scale, taken at the centre of the line's box, serves the
// whole line. Fewer than two points give 0.
double ground(const std::vector<vector3<double>>& v, const OrthoProjection& projection) {
    if (v.size() < 2) return 0;
    bbox2<double> box;
    for (const vector3<double>& p : v) box.add(vector2<double>(p.x, p.y));
    const vector2<double> s = projection.unitScale2(vector2<double>((box.x0 + box.x1) / 2, (box.y0 + box.y1) / 2));
    double L = 0;
    for (std::size_t i = 1; i < v.size(); ++i)
        L += std::hypot((v[i].x - v[i - 1].x) * s.x, (v[i].y - v[i - 1].y) * s.y);
    return L;
}

}  // namespace

// The third coordinate is dropped because heights are taken from the back transformer instead.
vector2<double> SectionFrame::toFrame(const vector3<double>& p) const {
    const vector3<double> f = applyProjective(frame, p);
    return vector2<double>(f.x, f.y);
}

// The centre of the line's box, at height 0, anchors both the local frame and the unit scale.
// Calling this again replaces the previous line.
void SectionFrame::setup(const MeasurementProfile& lineRecord, const matrix4x4<double>& layerTransform,
                         const CoordinateSystem& layerCrs) {
    bbox2<double> box;
    for (const vector3<double>& p : lineRecord.points) box.add(vector2<double>(p.x, p.y));
    const vector3<double> c((box.x0 + box.x1) / 2, (box.y0 + box.y1) / 2, 0);
    const OrthoProjection& projection = lineRecord.projection;
    const matrix4x4<double> L = projection.localFrame(layerCrs, c, true);
    const vector3<double> s = projection.unitScale(c);
    // The identity transform brings line points into the layer's CRS without layerTransform, which
    // applies only to the layer's own coordinates.
    const OrthoProjection layerPlain(layerCrs, matrix4x4<double>::identity());
    line.clear();
    lineBox = bbox2<double>();
    for (const vector3<double>& p : lineRecord.points) {
        const vector3<double> q = applyProjective(L, OrthoProjection::transformPoint3(p, projection, layerPlain));
        line.emplace_back(q.x, q.y);
        lineBox.add(line.back());
    }
    // Layer points go through layerTransform and then L, so they land in the same plane as the
    // line points, which went through L alone.
    frame = multiply(L, layerTransform);
    matrix4x4<double> scale = matrix4x4<double>::identity();
    scale(0, 0) = s.x;
    scale(1, 1) = s.y;
    scale(2, 2) = s.z;
    // Heights obtained through back carry the z unit scale; foldSection divides by it before
    // storing them.
    back = CrsTransformer(layerTransform, layerCrs, projection, scale);
}

// This is a coarse filter on boxes: it can accept a tile that the line misses, and sectionMesh
// then finds no crossing. Touching boxes count as overlapping. For example, a tile spanning 12 to
// 20 in x with width 6 grows to 9 to 23 and meets a line box ending at 10.
bool SectionFrame::overlaps(const bbox3<double>& box, double width) const {
    if (box.isEmpty()) return false;
    bbox2<double> b;
    // The bits of i select minimum or maximum per axis, so i = 5 is max x, min y, max z. All eight
    // corners are needed because the frame may rotate the box.
    for (int i = 0; i < 8; ++i) {
        const vector3<double> corner(i & 1 ? box.max.x : box.min.x, i & 2 ? box.max.y : box.min.y,
                                     i & 4 ? box.max.z : box.min.z);
        b.add(toFrame(corner));
    }
    if (width < kBig) {
        b.x0 -= width / 2;
        b.y0 -= width / 2;
        b.x1 += width / 2;
        b.y1 += width / 2;
    }
    return b.x0 <= lineBox.x1 && lineBox.x0 <= b.x1 && b.y0 <= lineBox.y1 && lineBox.y0 <= b.y1;
}

// Measures between box centres, not nearest edges, so it suits ordering tiles but not deciding
// whether they touch the line. The box must not be empty.
double SectionFrame::distanceTo(const bbox3<double>& box) const {
    bbox2<double> b;
    for (int i = 0; i < 8; ++i)
        b.add(toFrame(vector3<double>(i & 1 ? box.max.x : box.min.x, i & 2 ? box.max.y : box.min.y,
                                      i & 4 ? box.max.z : box.min.z)));
    return std::hypot((b.x0 + b.x1) / 2 - (lineBox.x0 + lineBox.x1) / 2, (b.y0 + b.y1) / 2 - (lineBox.y0 + lineBox.y1) / 2);
}

// Every usable triangle is tested against every piece of the line. The crossings with its edges
// are gathered as pairs of distance along the line and height, and their extremes form one output
// segment.
void SectionFrame::sectionMesh(const SectionMesh& mesh, std::vector<SectionSegment>& out) const {
    if (line.size() < 2 || mesh.faces.empty()) return;
    const auto height = [&](const vector3<double>& layerPoint) { return back.toCrs(layerPoint).z; };
    for (uint64_t f = 0; f < mesh.faces.size(); ++f) {
        if (!mesh.usableFace(f)) continue;
        const auto& face = mesh.faces[f];
        vector3<double> V[3];
        vector2<double> T[3];
        for (int k = 0; k < 3; ++k) {
            const vector3<float>& p = mesh.positions[face[k]];
            V[k] = vector3<double>(p.x, p.y, p.z);
            T[k] = toFrame(V[k]);
        }
        // Distance along the line at the start of the current piece; it restarts for each face.
        double s = 0;
        for (std::size_t i = 0; i + 1 < line.size(); ++i) {
            const vector2<double> Q = line[i], R = line[i + 1];
            std::vector<std::pair<double, double>> pairs;
            // The edges are V0-V1, V1-V2 and V2-V0; j % 3 wraps the last one back to the first
            // vertex.
            for (int j = 1; j <= 3; ++j) {
                const vector2<double> A = T[j - 1], B = T[j % 3];
                if (!segmentsIntersect(Q, R, A, B)) continue;
                const vector2<double> r = R - Q, e = B - A;
                const double den = cross2(r, e);
                // Parallel segments would divide by zero, so the edge's start A is taken as the
                // meeting point.
                const vector2<double> X = den != 0 ? Q + r * (cross2(A - Q, e) / den) : A;
                const double len = (B - A).norm();
                // Position of the crossing along the edge: 1 unit from A on an edge of length 4
                // gives t = 0.25, hence 0.75 of the first vertex and 0.25 of the second. The clamp
                // absorbs rounding, and an edge of zero length uses its first vertex.
                const double t = len > 0 ? std::clamp((X - A).norm() / len, 0.0, 1.0) : 0.0;
                pairs.emplace_back(s + (X - Q).norm(), height(V[j - 1] * (1 - t) + V[j % 3] * t));
            }
            // One crossing means the piece may end inside the triangle. The end found inside
            // supplies the second pair, with its height weighted from the three vertices.
            if (pairs.size() == 1) {
                for (const auto& [P, d] : {std::pair{Q, s}, std::pair{R, s + (R - Q).norm()}}) {
                    if (!pointInTriangle(P, T[0], T[1], T[2])) continue;
                    const std::array<float, 3> w = barycentricCoordinates(P, T[0], T[1], T[2]);
                    pairs.emplace_back(d, height(V[0] * w[0] + V[1] * w[1] + V[2] * w[2]));
                    break;
                }
            }
            if (pairs.size() >= 2) {
                // A line through a mesh vertex meets two edges at one point: the section runs between the
                // nearest and the farthest crossing, not between two copies of that point.
                const auto [lo, hi] = std::minmax_element(pairs.begin(), pairs.end());
                out.push_back({lo->first, lo->second, hi->first, hi->second});
            }
            s += (R - Q).norm();
        }
    }
}

// Distances are measured anew from the points of out, so these must be samples along the same
// line, starting where it starts. The caller's segments are reordered. Heights are only raised or
// filled, so sections of several meshes can be folded in one after another.
void foldSection(MeasurementProfile& out, std::vector<SectionSegment>& segments) {
    if (out.points.empty()) return;
    std::sort(segments.begin(), segments.end(), [](const SectionSegment& a, const SectionSegment& b) {
        return std::tie(a.d0, a.z0, a.d1, a.z1) < std::tie(b.d0, b.z0, b.d1, b.z1);
    });
    bbox2<double> box;
    for (const vector3<double>& p : out.points) box.add(vector2<double>(p.x, p.y));
    const vector3<double> s =
        out.projection.unitScale(vector3<double>((box.x0 + box.x1) / 2, (box.y0 + box.y1) / 2, 0));
    double D = 0;
    std::size_t f = 0;
    for (std::size_t i = 0; i < out.points.size(); ++i) {
        if (i > 0)
            D += std::hypot((out.points[i].x - out.points[i - 1].x) * s.x, (out.points[i].y - out.points[i - 1].y) * s.y);
        while (f < segments.size() && segments[f].d1 < D) ++f;
        for (std::size_t k = f; k < segments.size() && segments[k].d0 <= D; ++k) {
            const SectionSegment& g = segments[k];
            if (!(D <= g.d1)) continue;
            // A segment from (0, 10) to (4, 18) gives 10 + 1/4 * 8 = 12 at D = 1. One without
            // length along the line gives its higher end.
            const double z = g.d1 > g.d0 ? g.z0 + (D - g.d0) / (g.d1 - g.d0) * (g.z1 - g.z0) : std::max(g.z0, g.z1);
            double& h = out.points[i].z;
            // The no-data height is tested separately because it could be larger than the real
            // height.
            if (h == out.noDataHeight || h < z / s.z) h = z / s.z;
        }
    }
}

void sectionModel(const MeasurementProfile& line, MeasurementProfile& out, const SectionMesh& mesh,
                  const matrix4x4<double>& transform, const CoordinateSystem& crs) {
    SectionFrame frame;
    frame.setup(line, transform, crs);
    std::vector<SectionSegment> segments;
    frame.sectionMesh(mesh, segments);
    foldSection(out, segments);
}

std::vector<std::pair<uint32_t, bbox3<double>>> leafTilesByDistance(const TiledGeometryReader& reader,
                                                                    const SectionFrame& frame) {
    std::vector<std::tuple<double, uint32_t, bbox3<double>>> leaves;
    const uint32_t count = reader.tileCount();
    std::vector<uint32_t> stack;
    if (count > 0) stack.push_back(0);
    // Tile indices are checked against the count, so that a damaged tree cannot loop or read out of range.
    std::vector<bool> seen(count, false);
    while (!stack.empty()) {
        const uint32_t tile = stack.back();
        stack.pop_back();
        if (tile >= count || seen[tile]) continue;
        seen[tile] = true;
        const uint32_t n = reader.childCount(tile);
        if (n > 0) {
            const uint32_t first = reader.firstChild(tile);
            // Pushing in reverse makes the first child come off the stack first.
            for (uint32_t c = n; c-- > 0;) stack.push_back(first + c);
            continue;
        }
        const TiledGeometryReader::Bounds b = reader.nodeBounds(tile);
        bbox3<double> box;
        const bool axes = !(b.halfAxes[0] == vector3<double>() && b.halfAxes[1] == vector3<double>() &&
                            b.halfAxes[2] == vector3<double>());
        // Half axes take precedence over the radius. With neither, the box stays empty, the tile
        // sorts last, and overlaps rejects it.
        if (axes) {
            for (int i = 0; i < 8; ++i)
                box.add(b.centre + b.halfAxes[0] * (i & 1 ? 1.0 : -1.0) + b.halfAxes[1] * (i & 2 ? 1.0 : -1.0) +
                        b.halfAxes[2] * (i & 4 ? 1.0 : -1.0));
        } else if (b.radius != 0) {
            const vector3<double> r(b.radius, b.radius, b.radius);
            box = bbox3<double>(b.centre - r, b.centre + r);
        }
        leaves.emplace_back(box.isEmpty() ? kBig : frame.distanceTo(box), tile, box);
    }
    std::sort(leaves.begin(), leaves.end(), [](const auto& a, const auto& b) {
        // Ties are broken by tile index, which keeps the order reproducible.
        return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    });
    std::vector<std::pair<uint32_t, bbox3<double>>> out;
    for (const auto& [d, tile, box] : leaves) out.emplace_back(tile, box);
    return out;
}

// Folding after each tile means that only one tile's segments are held at a time. The samples must
// already be in out.
void sectionTiledModel(const MeasurementProfile& line, MeasurementProfile& out, const TiledGeometryReader& reader) {
    SectionFrame frame;
    frame.setup(line, reader.transform(), reader.crs());
    for (const auto& [tile, box] : leafTilesByDistance(reader, frame)) {
        if (!frame.overlaps(box, 0)) continue;
        const std::shared_ptr<SectionMesh> model = reader.tileModel(tile);
        if (!model) continue;
        std::vector<SectionSegment> segments;
        frame.sectionMesh(*model, segments);
        foldSection(out, segments);
    }
}

// Accepted points are stored as distance along the line, offset from it and height, not as map
// coordinates.
void SectionFrame::collectPoints(MeasurementProfile& out, const TiledGeometryPoints& source) const {
    for (uint64_t i = 0; i < source.positions.size(); ++i) {
        const vector3<double> p(source.positions[i].x, source.positions[i].y, source.positions[i].z);
        double along, offset;
        if (!nearestOnPolyline(toFrame(p), line, along, offset, out.corridorWidth / 2)) continue;
        out.appendPoint(vector3<double>(along, offset, back.toCrs(p).z), &source, i);
        // With the default limit, trimming starts at 150001 points; the slack avoids calling
        // keepNearest for every point beyond the limit.
        if (out.points.size() > pointLimit + pointLimit / 2) out.keepNearest(pointLimit);
    }
}

// Call once after the last source: the count may still lie between the limit and 1.5 times it, so
// the final cut comes before sorting.
void SectionFrame::finishPoints(MeasurementProfile& out) const {
    if (out.points.size() > pointLimit) out.keepNearest(pointLimit);
    out.sortPoints(0, false);
    out.compactPoints();
}

namespace {

// The corridor is as wide as the line is long, so a line of 40 m takes points up to 20 m to either
// side. The record gets a local projection because its points no longer use the line's CRS. out
// must not be the same record as line, whose points are read after out is cleared.
void prepareCorridor(const MeasurementProfile& line, MeasurementProfile& out, SectionFrame& frame,
                     const matrix4x4<double>& transform, const CoordinateSystem& crs) {
    out.corridorWidth = ground(line.points, line.projection);
    out.points.clear();
    out.projection = OrthoProjection(CoordinateSystem("LOCAL"), matrix4x4<double>::identity());
    out.resetAttributes();
    frame.setup(line, transform, crs);
}

}  // namespace

void profilePointCloud(const MeasurementProfile& line, MeasurementProfile& out, const TiledGeometryReader& reader) {
    SectionFrame frame;
    prepareCorridor(line, out, frame, reader.transform(), reader.crs());
    for (const auto& [tile, box] : leafTilesByDistance(reader, frame)) {
        if (!frame.overlaps(box, out.corridorWidth)) continue;
        const std::shared_ptr<TiledGeometryPoints> points = reader.tilePoints(tile);
        // A reader that does not override tilePoints returns null, and the tile is skipped.
        if (points) frame.collectPoints(out, *points);
    }
    frame.finishPoints(out);
}

// The points come as one set, so there is no tile filter and each is tested against the corridor
// directly.
void profileTiePoints(const MeasurementProfile& line, MeasurementProfile& out, const TiledGeometryPoints& points,
                      const matrix4x4<double>& chunkTransform, const CoordinateSystem& worldCrs) {
    SectionFrame frame;
    prepareCorridor(line, out, frame, chunkTransform, worldCrs);
    frame.collectPoints(out, points);
    frame.finishPoints(out);
}
