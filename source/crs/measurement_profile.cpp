#include "crs/measurement_profile.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <numeric>

#include "image/filters/polygon_masks.h"
#include "image/measurement/triangulation_2d.h"

void MeasurementProfile::resampleLine(const MeasurementProfile& in, MeasurementProfile& out) {
    out.projection = in.projection;
    out.noDataHeight = in.noDataHeight;
    out.extra = false;
    out.points.clear();
    const std::vector<vector3<double>>& v = in.points;
    if (v.empty()) return;
    std::vector<double> c(v.size(), 0.0);
    for (std::size_t i = 1; i < v.size(); ++i)
        c[i] = c[i - 1] + out.projection.distance(vector3<double>(v[i - 1].x, v[i - 1].y, 0),
                                                  vector3<double>(v[i].x, v[i].y, 0));
    const double L = c.back();
    out.points.resize(1000);
    std::size_t a = 0, b = v.size() > 1 ? 1 : 0;
    for (int j = 0; j < 1000; ++j) {
        const double t = double(j) * L / 999.0;
        while (b + 1 < v.size() && t > c[b]) {
            a = b;
            ++b;
        }
        const double w = c[b] > c[a] ? (t - c[a]) / (c[b] - c[a]) : 0.0;
        out.points[std::size_t(j)] =
            vector3<double>((1 - w) * v[a].x + w * v[b].x, (1 - w) * v[a].y + w * v[b].y, out.noDataHeight);
    }
}

void MeasurementProfile::sampleArea(const MeasurementProfile& in, MeasurementProfile& out) {
    resampleLine(in, out);
    constexpr double big = std::numeric_limits<double>::max();
    double minX = big, maxX = -big, minY = big, maxY = -big;
    for (const vector3<double>& p : in.points) {
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
    }
    // A polygon without area (all vertices on a line, or fewer than three) has no grid to sample.
    if (!(maxX > minX && maxY > minY) || !std::isfinite(maxX - minX) || !std::isfinite(maxY - minY)) return;
    PolygonD ring;
    for (const vector3<double>& p : in.points)
        ring.emplace_back((p.x - minX) * 100 / (maxX - minX), (p.y - maxY) * 100 / (minY - maxY));
    std::vector<uint8_t> mask(100 * 100, 0);
    rasterizePolygons(PolygonSetD{ring}, mask.data(), 100, 100, 100, 0);
    for (int row = 0; row < 100; ++row)
        for (int col = 0; col < 100; ++col)
            if (mask[std::size_t(row) * 100 + std::size_t(col)])
                out.points.emplace_back(minX + (col + 0.5) * (maxX - minX) / 100,
                                        maxY + (row + 0.5) * (minY - maxY) / 100, out.noDataHeight);

    const double s = 0.5 * (100 / (maxY - minY) + 100 / (maxX - minX));
    const double halfW = (maxX - minX) / 2, halfH = (maxY - minY) / 2;
    Triangulation2D tri;
    const double frame[4][2] = {{minX - halfW, minY - halfH},
                                {minX - halfW, maxY + halfH},
                                {maxX + halfW, minY - halfH},
                                {maxX + halfW, maxY + halfH}};
    for (int f = 0; f < 4; ++f) tri.insert({float(frame[f][0] * s), float(frame[f][1] * s), -(f + 1)}, 0);
    uint64_t rejected = 0;
    for (std::size_t i = 0; i < out.points.size(); ++i) {
        const uint32_t start = tri.triangles().empty() ? 0 : uint32_t(tri.triangles().size() - 1);
        if (!tri.insert({float(s * out.points[i].x), float(s * out.points[i].y), int64_t(i)}, start)) ++rejected;
    }
    if (rejected) std::cout << rejected << " vertices rejected" << std::endl;
    std::cout << "constructed triangulation from " << tri.vertices().size() << " vertices, "
              << tri.triangles().size() << " faces" << std::endl;
    for (const Triangulation2D::Triangle& t : tri.triangles()) {
        const int64_t a = tri.vertices()[t.v[0]].payload, b = tri.vertices()[t.v[1]].payload,
                      c = tri.vertices()[t.v[2]].payload;
        if (a >= 0 && b >= 0 && c >= 0) out.faces.push_back({int32_t(a), int32_t(b), int32_t(c)});
    }
}

void MeasurementProfile::resetAttributes() {
    attributes = std::make_shared<TiledGeometryPoints>();
    slotCount = 0;
    slotIndex.clear();
    freeSlots.clear();
}

namespace {

// Element i of a source array into slot `slot` of the target array: in place for a reused slot, appended for
// a new one. Absent source arrays (shorter than the positions) are not copied.
template <class V> void copySlot(V& target, const V& source, uint64_t positions, uint64_t i, uint64_t slot) {
    if (source.size() < positions) return;
    if (slot < target.size())
        target[slot] = source[i];
    else
        target.push_back(source[i]);
}

void copyColourSlot(ColorArray& target, const ColorArray& source, uint64_t positions, uint64_t i, uint64_t slot) {
    if (source.count() < positions) return;
    if (target.count() == 0) target.assignHeader(source);
    if (slot < target.count())
        target.set(slot, source.at(i));
    else
        target.append(source.at(i), 1);
}

template <class V> void gather(V& target, const V& source, const std::vector<int64_t>& order, uint64_t n) {
    if (source.size() < n) return;
    target.reserve(n);
    for (uint64_t i = 0; i < n; ++i) target.push_back(source[uint64_t(order[i])]);
}

}  // namespace

void MeasurementProfile::appendPoint(const vector3<double>& point, const TiledGeometryPoints* source,
                                     uint64_t sourceIndex) {
    if (!attributes || !source || sourceIndex >= source->positions.size()) return;
    uint64_t slot;
    bool reused = false;
    if (!freeSlots.empty()) {
        slot = uint64_t(freeSlots.back());
        freeSlots.pop_back();
        reused = true;
    } else {
        slot = slotCount;
    }
    const uint64_t n = source->positions.size();
    TiledGeometryPoints& a = *attributes;
    copySlot(a.positions, source->positions, n, sourceIndex, slot);
    copySlot(a.normals, source->normals, n, sourceIndex, slot);
    copySlot(a.classification, source->classification, n, sourceIndex, slot);
    copySlot(a.confidence, source->confidence, n, sourceIndex, slot);
    copyColourSlot(a.colors, source->colors, n, sourceIndex, slot);
    copySlot(a.intensity, source->intensity, n, sourceIndex, slot);
    copySlot(a.returnNumber, source->returnNumber, n, sourceIndex, slot);
    copySlot(a.returnCount, source->returnCount, n, sourceIndex, slot);
    copySlot(a.extra, source->extra, n, sourceIndex, slot);
    copySlot(a.sourceId, source->sourceId, n, sourceIndex, slot);
    copySlot(a.time, source->time, n, sourceIndex, slot);
    if (!reused) ++slotCount;
    points.push_back(point);
    slotIndex.push_back(int64_t(slot));
}

void MeasurementProfile::releaseFrom(uint64_t n) {
    for (uint64_t i = n; i < slotIndex.size(); ++i)
        if (slotIndex[i] != -1) {
            freeSlots.push_back(slotIndex[i]);
            slotIndex[i] = -1;
        }
    if (slotIndex.size() > n) slotIndex.resize(n);
}

void MeasurementProfile::sortPoints(int k, bool byMagnitude) {
    std::vector<std::size_t> order(points.size());
    std::iota(order.begin(), order.end(), 0);
    const auto key = [&](std::size_t i) { return byMagnitude ? std::fabs(points[i][k]) : points[i][k]; };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
    std::vector<vector3<double>> sorted(points.size());
    std::vector<int64_t> slots(slotIndex.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        sorted[i] = points[order[i]];
        if (order[i] < slotIndex.size() && i < slots.size()) slots[i] = slotIndex[order[i]];
    }
    points.swap(sorted);
    if (slotIndex.size() == points.size()) slotIndex.swap(slots);
}

void MeasurementProfile::keepNearest(uint64_t n) {
    sortPoints(1, true);
    if (n < points.size()) {
        // The width is the full width, the offsets are distances from the line: twice the first dropped
        // offset, so that the corridor test (half the width) still admits every point nearer than it.
        corridorWidth = 2 * std::fabs(points[n].y);
        points.resize(n);
    }
    releaseFrom(n);
}

void MeasurementProfile::compactPoints() {
    auto fresh = std::make_shared<TiledGeometryPoints>();
    const uint64_t n = points.size();
    for (const vector3<double>& p : points) fresh->positions.emplace_back(float(p.x), float(p.y), float(p.z));
    if (attributes && slotIndex.size() == n) {
        const TiledGeometryPoints& a = *attributes;
        gather(fresh->normals, a.normals, slotIndex, n);
        gather(fresh->classification, a.classification, slotIndex, n);
        gather(fresh->confidence, a.confidence, slotIndex, n);
        if (a.colors.count() >= n && n > 0) {
            fresh->colors.assignHeader(a.colors);
            for (uint64_t i = 0; i < n; ++i) fresh->colors.append(a.colors.at(uint64_t(slotIndex[i])), 1);
        }
        gather(fresh->intensity, a.intensity, slotIndex, n);
        gather(fresh->returnNumber, a.returnNumber, slotIndex, n);
        gather(fresh->returnCount, a.returnCount, slotIndex, n);
        gather(fresh->extra, a.extra, slotIndex, n);
        gather(fresh->sourceId, a.sourceId, slotIndex, n);
        gather(fresh->time, a.time, slotIndex, n);
    }
    attributes = fresh;
    slotIndex.clear();
    freeSlots.clear();
    slotCount = n;
}

bool nearestOnPolyline(const vector2<double>& P, const std::vector<vector2<double>>& line, double& along,
                       double& offset, double maxDistance) {
    double best = std::numeric_limits<double>::max(), run = 0;
    bool found = false;
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        const vector2<double> A = line[i], d = line[i + 1] - A;
        const double l2 = d.dot(d);
        if (l2 == 0) continue;
        const double l = std::sqrt(l2);
        const double t = (P - A).dot(d) / l2;
        if (t >= 0 && t <= 1) {
            const double e = (d.x * (A.y - P.y) - d.y * (A.x - P.x)) / l;
            if (e * e < best && maxDistance * maxDistance >= e * e) {
                along = t * l + run;
                offset = e;
                best = e * e;
                found = true;
            }
        }
        run += l;
    }
    return found;
}
