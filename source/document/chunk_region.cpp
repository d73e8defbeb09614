// Region estimation: the oriented box inside which dense products are built, from the points the active
// frame holds (tie points of the component, else the centres of aligned depth cameras), along the points'
// principal axes with the normal turned towards the cameras, outliers rejected and margins added.

#include "document/chunk_region.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/parallel_exception_holder.h"
#include "document/box_growth.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/component.h"
#include "document/asset_base.h"
#include "document/frame.h"
#include "document/mesh.h"
#include "document/mesh_model.h"
#include "document/tie_points.h"

namespace {

using Point3f = std::array<float, 3>;

vector3<double> mapped(const matrix4x4<double>& m, const vector3<double>& p) {
    const double x = m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2) * p.z + m(0, 3);
    const double y = m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2) * p.z + m(1, 3);
    const double z = m(2, 0) * p.x + m(2, 1) * p.y + m(2, 2) * p.z + m(2, 3);
    const double w = m(3, 0) * p.x + m(3, 1) * p.y + m(3, 2) * p.z + m(3, 3);
    return {x / w, y / w, z / w};
}

// A k-d tree over float points: at most 16 points per leaf, at most 64 levels.
class PointIndex {
public:
    explicit PointIndex(const std::vector<Point3f>& points) : points_(points), order_(points.size()) {
        std::iota(order_.begin(), order_.end(), 0u);
        if (!points_.empty()) build(0, order_.size(), 0);
    }

    // The largest squared distance among the k nearest points (the query point itself included when it is one).
    float kthDistance(const Point3f& query, std::size_t k) const {
        std::vector<float> best;
        best.reserve(k + 1);
        search(0, query, k, best);
        return best.empty() ? 0.0f : best.front();
    }

private:
    struct Node {
        std::size_t begin, end;
        int axis = -1;  // -1: leaf
        float split = 0;
        std::size_t left = 0, right = 0;
    };

    std::size_t build(std::size_t begin, std::size_t end, int depth) {
        const std::size_t index = nodes_.size();
        nodes_.push_back({begin, end});
        if (end - begin <= 16 || depth >= 64) return index;
        float lo[3] = {std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                       std::numeric_limits<float>::max()};
        float hi[3] = {-lo[0], -lo[1], -lo[2]};
        for (std::size_t i = begin; i < end; ++i)
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], points_[order_[i]][a]);
                hi[a] = std::max(hi[a], points_[order_[i]][a]);
            }
        int axis = 0;
        for (int a = 1; a < 3; ++a)
            if (hi[a] - lo[a] > hi[axis] - lo[axis]) axis = a;
        if (!(hi[axis] > lo[axis])) return index;
        const std::size_t middle = begin + (end - begin) / 2;
        std::nth_element(order_.begin() + std::ptrdiff_t(begin), order_.begin() + std::ptrdiff_t(middle),
                         order_.begin() + std::ptrdiff_t(end),
                         [&](std::uint32_t a, std::uint32_t b) { return points_[a][axis] < points_[b][axis]; });
        const float split = points_[order_[middle]][axis];
        const std::size_t left = build(begin, middle, depth + 1);
        const std::size_t right = build(middle, end, depth + 1);
        nodes_[index].axis = axis;
        nodes_[index].split = split;
        nodes_[index].left = left;
        nodes_[index].right = right;
        return index;
    }

    // `best` is a max-heap of squared distances.
    void search(std::size_t index, const Point3f& q, std::size_t k, std::vector<float>& best) const {
        const Node& node = nodes_[index];
        if (node.axis < 0) {
            for (std::size_t i = node.begin; i < node.end; ++i) {
                const Point3f& p = points_[order_[i]];
                const float dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
                const float d = dx * dx + dy * dy + dz * dz;
                if (best.size() < k) {
                    best.push_back(d);
                    std::push_heap(best.begin(), best.end());
                } else if (d < best.front()) {
                    std::pop_heap(best.begin(), best.end());
                    best.back() = d;
                    std::push_heap(best.begin(), best.end());
                }
            }
            return;
        }
        const float delta = q[node.axis] - node.split;
        const std::size_t nearSide = delta < 0 ? node.left : node.right;
        const std::size_t farSide = delta < 0 ? node.right : node.left;
        search(nearSide, q, k, best);
        if (best.size() < k || delta * delta < best.front()) search(farSide, q, k, best);
    }

    const std::vector<Point3f>& points_;
    std::vector<std::uint32_t> order_;
    std::vector<Node> nodes_;
};

// Eigenvectors of a symmetric 3x3 matrix (columns), eigenvalues descending, by Jacobi rotations.
void symmetricEigen(double a[3][3], double vectors[3][3], double values[3]) {
    double v[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (int sweep = 0; sweep < 50; ++sweep) {
        const double off = a[0][1] * a[0][1] + a[0][2] * a[0][2] + a[1][2] * a[1][2];
        if (off < 1e-30) break;
        for (int p = 0; p < 2; ++p)
            for (int q = p + 1; q < 3; ++q) {
                if (std::fabs(a[p][q]) < 1e-300) continue;
                const double theta = (a[q][q] - a[p][p]) / (2 * a[p][q]);
                const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
                const double c = 1 / std::sqrt(t * t + 1), s = t * c;
                for (int k = 0; k < 3; ++k) {
                    const double akp = a[k][p], akq = a[k][q];
                    a[k][p] = c * akp - s * akq;
                    a[k][q] = s * akp + c * akq;
                }
                for (int k = 0; k < 3; ++k) {
                    const double apk = a[p][k], aqk = a[q][k];
                    a[p][k] = c * apk - s * aqk;
                    a[q][k] = s * apk + c * aqk;
                }
                for (int k = 0; k < 3; ++k) {
                    const double vkp = v[k][p], vkq = v[k][q];
                    v[k][p] = c * vkp - s * vkq;
                    v[k][q] = s * vkp + c * vkq;
                }
            }
    }
    int order[3] = {0, 1, 2};
    std::sort(order, order + 3, [&](int i, int j) { return a[i][i] > a[j][j]; });
    for (int c = 0; c < 3; ++c) {
        values[c] = a[order[c]][order[c]];
        for (int r = 0; r < 3; ++r) vectors[r][c] = v[r][order[c]];
    }
}

// Axis 1 of largest spread, axis 2, and their cross product; false for fewer than three points.
bool principalAxes(const std::vector<vector3<double>>& points, vector3<double>& axis1, vector3<double>& axis2,
                   vector3<double>& normal) {
    if (points.size() < 3) return false;
    vector3<double> mean{0, 0, 0};
    for (const auto& p : points) mean = mean + p;
    mean = mean * (1.0 / double(points.size()));
    double c[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    for (const auto& p : points) {
        const double d[3] = {p.x - mean.x, p.y - mean.y, p.z - mean.z};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) c[i][j] += d[i] * d[j];
    }
    double vectors[3][3], values[3];
    symmetricEigen(c, vectors, values);
    axis1 = {vectors[0][0], vectors[1][0], vectors[2][0]};
    axis2 = {vectors[0][1], vectors[1][1], vectors[2][1]};
    axis1 = axis1 * (1.0 / axis1.norm());
    axis2 = axis2 - axis1 * axis1.dot(axis2);
    axis2 = axis2 * (1.0 / axis2.norm());
    normal = axis1.cross(axis2);
    return std::isfinite(normal.x) && std::isfinite(normal.y) && std::isfinite(normal.z);
}

bool isValid(const bbox3<double>& box) {
    return !box_growth::isEmpty(box);
}

void include(bbox3<double>& box, const vector3<double>& p) {
    box_growth::grow(box, p);
}

}  // namespace

bbox3<double> pointBounds(const std::vector<vector3<double>>& points, const matrix4x4<double>& matrix, bool robust) {
    bbox3<double> box;
    if (!robust) {
        for (const auto& p : points) include(box, mapped(matrix, p));
        return box;
    }
    const std::size_t n = points.size();
    if (n < 2) return box;
    std::array<std::vector<float>, 3> axes;
    for (auto& axis : axes) axis.reserve(n);
    for (const auto& p : points) {
        const vector3<double> q = mapped(matrix, p);
        for (std::size_t a = 0; a < 3; ++a) axes[a].push_back(static_cast<float>(q[a]));
    }
    for (std::size_t a = 0; a < 3; ++a) {
        std::vector<float>& values = axes[a];
        std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(n / 10), values.end());
        box.min[a] = values[n / 10];
        std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(9 * n / 10), values.end());
        box.max[a] = values[9 * n / 10];
    }
    return box;
}

bbox3<double> robustBounds(const std::vector<vector3<double>>& points, const matrix4x4<double>& matrix) {
    bbox3<double> box;
    const std::size_t n = points.size();
    if (n == 0) return box;
    const std::size_t stride = n < 2000000 ? 1 : n < 22000000 ? n / 2000000 : 10;
    std::vector<Point3f> samples;
    samples.reserve((n + stride - 1) / stride);
    for (std::size_t i = 0; i < n; i += stride) {
        const vector3<double> q = mapped(matrix, points[i]);
        samples.push_back({float(q.x), float(q.y), float(q.z)});
    }
    if (samples.size() == 1) return box;
    const PointIndex index(samples);
    std::vector<float> distance(samples.size(), std::numeric_limits<float>::max());
    ParallelExceptionHolder failure;
#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < std::int64_t(samples.size()); ++i) {
        try {
            const float d = index.kthDistance(samples[std::size_t(i)], 10);
            if (d != 0.0f) distance[std::size_t(i)] = std::sqrt(d);
        } catch (...) {
            failure.capture(std::current_exception());
        }
    }
    failure.rethrowIfFailed();
    std::vector<std::size_t> order(samples.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return distance[a] < distance[b]; });
    const float q = distance[order[static_cast<std::size_t>(std::floor(0.1 * double(samples.size())))]];
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (distance[i] < 2.0f * q) include(box, {double(samples[i][0]), double(samples[i][1]), double(samples[i][2])});
    return box;
}

oriented_bbox3<double> Chunk::estimateRegion(const std::shared_ptr<Component>& component) {
    const oriented_bbox3<double> empty;
    const auto active = frame();
    if (!active) return empty;
    const key_t componentKey = component ? component->key() : kNoKey;
    std::vector<vector3<double>> points;
    bool fromTiePoints = false;
    const auto tiePoints = active->tiePoints();
    if (tiePoints)
        if (const auto set = tiePoints->componentPoints(componentKey))
            for (const auto& point : set->records)
                if (point.valid() && point.coord[3] != 0.0f) points.push_back({point.coord[0], point.coord[1], point.coord[2]});
    fromTiePoints = !points.empty();
    if (points.empty())
        if (const auto model = active->model())
            if (const auto mesh = model->data()) {
                const matrix4x4<double> pose = AssetBase::poseMatrix(*model);
                for (const auto& vertex : mesh->vertices)
                    points.push_back(mapped(pose, {double(vertex.coord.x), double(vertex.coord.y), double(vertex.coord.z)}));
            }
    if (points.empty())
        for (const auto& camera : cameras(camera_filter::Regular)) {
            if (!camera->isAligned(true) || !camera->hasDepth()) continue;
            const auto own = camera->component();
            if (own && own != component) continue;
            points.push_back(camera->center());
        }
    const matrix4x4<double> identity = matrix4x4<double>::identity();
    bbox3<double> first = pointBounds(points, identity, fromTiePoints);
    if (!isValid(first)) return empty;
    const vector3<double> side = first.max - first.min;
    const double m = (side.x + side.y + side.z) / 6.0;
    for (std::size_t a = 0; a < 3; ++a) {
        first.min[a] -= side[a] / 2 + m;
        first.max[a] += side[a] / 2 + m;
    }
    std::vector<vector3<double>> inside;
    for (const auto& p : points)
        if (p.x >= first.min.x && p.x <= first.max.x && p.y >= first.min.y && p.y <= first.max.y && p.z >= first.min.z &&
            p.z <= first.max.z)
            inside.push_back(p);
    vector3<double> axis1{1, 0, 0}, axis2{0, 1, 0}, normal{0, 0, 1};
    if (!principalAxes(inside, axis1, axis2, normal)) {
        axis1 = {1, 0, 0};
        axis2 = {0, 1, 0};
        normal = {0, 0, 1};
    }
    double facing = 0.0;
    for (const auto& camera : cameras(0)) {
        if (!camera->isAligned(false)) continue;
        const matrix4x4<double> t = camera->transform();
        vector3<double> view{t(0, 2), t(1, 2), t(2, 2)};
        const double length = view.norm();
        if (length > 0) facing += normal.dot(view * (1.0 / length));
    }
    // Cameras look down at the surface: the normal points back at them.
    if (facing > 0) {
        axis2 = axis2 * -1.0;
        normal = normal * -1.0;
    }
    matrix4x4<double> toRegion = matrix4x4<double>::identity();
    for (std::size_t c = 0; c < 3; ++c) {
        toRegion(0, c) = axis1[c];
        toRegion(1, c) = axis2[c];
        toRegion(2, c) = normal[c];
    }
    bbox3<double> box = fromTiePoints ? robustBounds(points, toRegion) : pointBounds(points, toRegion, false);
    if (!isValid(box)) return empty;
    const vector3<double> size = box.max - box.min;
    const double mean = 0.2 * (size.x + size.y + size.z) / 3.0;
    for (std::size_t a = 0; a < 3; ++a) {
        double margin = 0.1 * size[a] + mean;
        if (!tiePoints) margin *= 0.1;
        box.min[a] -= margin;
        box.max[a] += margin;
    }
    oriented_bbox3<double> region;
    for (std::size_t r = 0; r < 3; ++r) {
        region.rotation(r, 0) = axis1[r];
        region.rotation(r, 1) = axis2[r];
        region.rotation(r, 2) = normal[r];
    }
    region.center = region.rotation * ((box.min + box.max) * 0.5);
    region.size = box.max - box.min;
    return region;
}

void Chunk::resetRegionOf(const std::shared_ptr<Component>& component) {
    const oriented_bbox3<double> region = estimateRegion(component);
    if (component)
        component->setRegion(region);
    else
        setRegion(region);
}

void Chunk::resetRegions() {
    const auto active = component();
    resetRegionOf(active);
    for (const auto& other : components(0))
        if (other != active) resetRegionOf(other);
}
