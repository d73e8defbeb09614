// Point filters and residual statistics of the block: far, inaccurate, invisible and weak points, the mean
// conditioning of the points, the point variance and the per-image errors.

#include "algorithm/sfm/block.h"

#include "core/parallel_exception_holder.h"
#include "geom/dense_solvers.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>

namespace SFM {

namespace {

// The information matrix of a point from its counted projections, with what the inaccurate filter notes.
struct Information {
    // Row-major 3 x 3 sum of the products of the projection derivatives with respect to the point.
    double A[9] = {};
    uint64_t count = 0;
    // Each flag is set by a single projection and stays set for the whole point.
    bool depth = false, rpc = false, precisionLoss = false;
};

// The smallest of the three eigenvalues of A after scaling them to a unit vector.
double normalisedSmallestEigenvalue(const double* A) {
    // The decomposition works on a copy, as the input is read-only. Dividing by the length of the
    // eigenvalue vector removes the overall scale: eigenvalues 1, 2, 2 give 1/3, and three equal
    // ones give about 0.577, the best possible. Zero means that some direction of the point is
    // undetermined, or that the matrix is practically empty.
    double a[9], w[3], work[6];
    std::copy(A, A + 9, a);
    decomposeDense(a, 3, 3, 3, w, nullptr, 3, nullptr, 3, work);
    const double n = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    if (n < 1e-20) return 0.0;
    return std::min({w[0], w[1], w[2]}) / n;
}

// The image rotation S R and the projection centre P + R^T o of a projection's image.
void imageGeometry(const Block& b, const Image& im, matrix3x3<double>& Ri, vector3<double>& Q) {
    const Camera& c = b.cameras[im.cameraIndex];
    const Sensor& s = b.sensors[im.sensorIndex];
    Ri = s.offsetRotation * c.rotation;
    // With this centre, Ri * (X - Q) equals S * (R * (X - P) - o), so the sensor offset is taken
    // off in camera axes.
    Q = b.stations[c.stationIndex].position + c.rotation.transposed() * s.offsetLocation;
}

// Runs body(point index) for every point in parallel chunks of 100 and returns the summed counts.
template <class Body>
uint64_t pointLoop(const std::vector<Point>& points, Body body) {
    // An exception must not leave an OpenMP region, so the first failure is held here and rethrown
    // after the loop. The loop cannot be broken off either; the remaining iterations just skip
    // their work. Bodies run concurrently and must change nothing but their own point. Points
    // already flagged before a failure stay flagged.
    ParallelExceptionHolder holder;
    std::atomic<uint64_t> total{0};
    const int64_t n = static_cast<int64_t>(points.size());
#pragma omp parallel if (n > 256)
    {
        uint64_t local = 0;
#pragma omp for schedule(dynamic, 100)
        for (int64_t i = 0; i < n; ++i) {
            if (holder.failed()) continue;
            try {
                local += body(static_cast<uint64_t>(i));
            } catch (...) {
                holder.capture(std::current_exception());
            }
        }
        total.fetch_add(local);
    }
    holder.rethrowIfFailed();
    return total.load();
}

}  // namespace

bool Block::isSpatialSensor(const Sensor& s) {
    return s.calibration.type == static_cast<int32_t>(SensorType::Orthographic) && s.calibration.width == 0 &&
           s.calibration.height == 0;
}

// Decides whether a projection takes part in a point's statistics: its camera is aligned and in
// the point's component, and its sensor is enabled. The range checks stand before the lookups, and
// callers rely on them when they index images, cameras and sensors directly after a true result.
bool Block::countedProjection(const Point& point, const Projection& projection, int32_t site) const {
    const Image& im = image(projection.imageIndex, site);
    return im.cameraIndex < cameras.size() && im.sensorIndex < sensors.size() && cameras[im.cameraIndex].aligned &&
           sensors[im.sensorIndex].enabled && cameras[im.cameraIndex].componentIndex == point.componentIndex;
}

static Information information(const Block& b, const Point& point, int32_t site, int32_t imageSite) {
    Information info;
    const vector3<double> X = point.position();
    const auto [first, last] = b.trackProjections(point.trackIndex, site);
    for (uint64_t k = first; k < last; ++k) {
        const Projection& pr = b.projections[k];
        if (!b.countedProjection(point, pr, imageSite)) continue;
        const Image& im = b.images[pr.imageIndex];
        const Sensor& s = b.sensors[im.sensorIndex];
        matrix3x3<double> Ri;
        vector3<double> Q;
        imageGeometry(b, im, Ri, Q);
        // A point at infinity is a direction, so the projection centre plays no part in it.
        const vector3<double> p = point.atInfinity ? Ri * X : Ri * (X - Q);
        vector2<double> px;
        double J[6];
        if (!im.calibration.projectWithDerivatives(p, px, J)) continue;
        double Jw[6] = {};
        // Chain rule: the derivatives come in camera axes, and multiplying by the image rotation
        // turns them into derivatives by the model coordinates, so that the contributions of
        // different images can be added.
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 3; ++c)
                for (int k2 = 0; k2 < 3; ++k2) Jw[3 * r + c] += J[3 * r + k2] * Ri(k2, c);
        for (int a = 0; a < 3; ++a)
            for (int c = 0; c < 3; ++c) info.A[3 * a + c] += Jw[a] * Jw[c] + Jw[3 + a] * Jw[3 + c];
        ++info.count;
        if (s.hasDepth && pr.depth != 0.0f) info.depth = true;
        if (s.calibration.type == static_cast<int32_t>(SensorType::RPC)) info.rpc = true;
        double norm = 0.0;
        for (double v : Jw) norm += v * v;
        const double size = pr.size != 0.0f ? pr.size : 1.0;
        // Estimates how far the projection shifts if the coordinates are rounded to single
        // precision, whose relative step is about 1.19e-7. At distance 1000 from the origin and a
        // derivative norm of 10000 this is about 1.19 pixels, more than a projection size of 1, so
        // the flag is set.
        if (std::sqrt(norm) * X.norm() * 1.1920928955078125e-7 > size) info.precisionLoss = true;
    }
    return info;
}

// Clears the valid flag of a point as soon as one counted projection exceeds its limit or yields
// no residual. The point itself stays in the array, so indexes remain good. Frozen points are left
// alone. The return value is the number of points dropped.
uint64_t Block::removeFarPoints(const ResidualThresholds& thresholds) {
    return pointLoop(points, [&](uint64_t i) -> uint64_t {
        Point& p = points[i];
        if (!p.valid() || (p.flags & Point::kFrozen)) return 0;
        const auto [first, last] = trackProjections(p.trackIndex, 1133);
        for (uint64_t k = first; k < last; ++k) {
            const Projection& pr = projections[k];
            if (!countedProjection(p, pr, 1137)) continue;
            const Image& im = images[pr.imageIndex];
            const Camera& c = cameras[im.cameraIndex];
            const Sensor& s = sensors[im.sensorIndex];
            double r[3];
            const bool ok = projectionResidual(p.position(), pr, p.atInfinity, im, c, s, stations[c.stationIndex], r);
            if (pr.size != 0.0f)
                for (double& v : r) v /= pr.size;
            const double t = isSpatialSensor(s) ? thresholds.spatial : thresholds.pixel;
            double L = s.accuracy;
            // The threshold can only tighten the sensor's accuracy, and zero or less leaves it as
            // it is: with accuracy 10, a threshold of 2 gives 2, while 0 or 20 gives 10.
            if (t > 0.0 && t <= L) L = t;
            if (!ok || r[0] * r[0] + r[1] * r[1] + r[2] * r[2] > L * L) {
                p.flags &= ~Point::kValid;
                return 1;
            }
        }
        return 0;
    });
}

// Works in two passes, because the cut depends on the median over the whole block. The parallel
// pass drops hopeless points and stores the conditioning of the others; the serial pass then drops
// those far below the median.
uint64_t Block::removeInaccuratePoints(double maximumThreshold) {
    // The value -1 marks points that are not ranked: invalid, frozen, at infinity, already
    // dropped, or exempt.
    std::vector<double> values(points.size(), -1.0);
    uint64_t removed = pointLoop(points, [&](uint64_t i) -> uint64_t {
        Point& p = points[i];
        if (!p.valid() || (p.flags & Point::kFrozen) || p.atInfinity) return 0;
        const auto [first, last] = trackProjections(p.trackIndex, 1204);
        const Information info = information(*this, p, 1204, 1208);
        if (first == last || info.precisionLoss) {
            p.flags &= ~Point::kValid;
            return 1;
        }
        // Depth or RPC projections exempt a point from the two-projection minimum and from the
        // ranking.
        if (info.depth || info.rpc) return 0;
        if (info.count < 2) {
            p.flags &= ~Point::kValid;
            return 1;
        }
        values[i] = normalisedSmallestEigenvalue(info.A);
        return 0;
    });
    std::vector<uint64_t> order(points.size());
    std::iota(order.begin(), order.end(), uint64_t(0));
    std::sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) { return values[a] < values[b]; });
    // Unranked points sort to the front; skipping them keeps them out of the median and the cut.
    size_t i0 = 0;
    while (i0 < order.size() && values[order[i0]] < 0.0) ++i0;
    if (i0 == order.size()) return removed;
    const size_t k = order.size() - i0;
    const double median = values[order[i0 + static_cast<size_t>(std::trunc(double(k) * 0.5))]];
    // The cut is a tenth of the median, capped by the caller's maximum and never below 1e-6. A
    // median of 0.2 gives 0.02; a maximum of 0.01 lowers it to 0.01, and a maximum of 0 still
    // leaves 1e-6. For an even count the median is the upper of the two middle values.
    double T = 0.1 * median;
    if (maximumThreshold <= T) T = maximumThreshold;
    if (T <= 1e-6) T = 1e-6;
    for (size_t j = i0; j < order.size(); ++j)
        if (values[order[j]] < T) {
            points[order[j]].flags &= ~Point::kValid;
            ++removed;
        }
    return removed;
}

uint64_t Block::removeInvisiblePoints() {
    return pointLoop(points, [&](uint64_t i) -> uint64_t {
        Point& p = points[i];
        if (!p.valid() || (p.flags & Point::kFrozen)) return 0;
        const vector3<double> X = p.position();
        const auto [first, last] = trackProjections(p.trackIndex, 1433);
        for (uint64_t k = first; k < last; ++k) {
            const Projection& pr = projections[k];
            if (!countedProjection(p, pr, 1436)) continue;
            const Image& im = images[pr.imageIndex];
            const int32_t type = sensors[im.sensorIndex].calibration.type;
            // The test below applies to these three calibration types; projections of other types
            // cannot drop a point.
            if (type != 0 && type != 1 && type != 2) continue;
            matrix3x3<double> Ri;
            vector3<double> Q;
            imageGeometry(*this, im, Ri, Q);
            const vector3<double> d = p.atInfinity ? X : X - Q;
            // The third row of the image rotation is the viewing axis, so this sum is the depth of
            // the point in front of the image. Zero or negative depth in a single image drops the
            // point.
            if (Ri(2, 0) * d.x + Ri(2, 1) * d.y + Ri(2, 2) * d.z <= 0.0) {
                p.flags &= ~Point::kValid;
                return 1;
            }
        }
        return 0;
    });
}

// Drops points seen by exactly two images when nothing else ties their two cameras together. Ties
// come from a shared station, a valid point with more than two projections or with depth or RPC
// data, and a common control point. All ties are gathered before the first point is dropped, so
// the result does not depend on the order of points.
uint64_t Block::removeWeakPoints() {
    const uint64_t N = cameras.size();
    uint64_t aligned = 0;
    for (const Camera& c : cameras) aligned += c.aligned ? 1 : 0;
    // With two aligned cameras or fewer there is no third view that could confirm a pair, so
    // nothing is judged.
    if (N == 0 || aligned <= 2) return 0;
    // The links as sorted per-camera lists rather than an N x N byte matrix: the same answers in memory that
    // grows with the links, not with the square of the cameras.
    std::vector<std::vector<uint32_t>> links(N);
    std::vector<std::vector<uint32_t>> stationCameras(stations.size());
    for (uint32_t c = 0; c < N; ++c)
        if (cameras[c].stationIndex < stations.size()) stationCameras[cameras[c].stationIndex].push_back(c);
    for (uint32_t c = 0; c < N; ++c) {
        // The link to itself keeps a point whose two projections belong to the same camera.
        links[c].push_back(c);
        const uint32_t s = cameras[c].stationIndex;
        if (s < stations.size() && stationCameras[s].size() > 1)
            links[c].insert(links[c].end(), stationCameras[s].begin(), stationCameras[s].end());
    }
    auto camerasOf = [&](const Point& p, std::vector<uint32_t>& list, bool& depthOrRpc, int32_t site, int32_t imageSite) {
        list.clear();
        depthOrRpc = false;
        const auto [first, last] = trackProjections(p.trackIndex, site);
        for (uint64_t k = first; k < last; ++k) {
            const Projection& pr = projections[k];
            const Image& im = image(pr.imageIndex, imageSite);
            if (!cameras.at(im.cameraIndex).aligned || !sensors.at(im.sensorIndex).enabled) continue;
            // One entry is added per projection, so a camera with several images of the point
            // appears several times and the list size counts images.
            list.push_back(im.cameraIndex);
            const Sensor& s = sensors[im.sensorIndex];
            if ((s.hasDepth && pr.depth != 0.0f) || s.calibration.type == static_cast<int32_t>(SensorType::RPC))
                depthOrRpc = true;
        }
    };
    // Each thread collects pairs in its own buffer, which avoids locking; the buffers are merged
    // after the parallel region.
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> found(static_cast<size_t>(omp_get_max_threads()));
    ParallelExceptionHolder holder;
    const int64_t n = static_cast<int64_t>(points.size());
#pragma omp parallel if (n > 256)
    {
        std::vector<uint32_t> list;
        auto& mine = found[static_cast<size_t>(omp_get_thread_num())];
#pragma omp for schedule(dynamic, 100)
        for (int64_t i = 0; i < n; ++i) {
            if (holder.failed()) continue;
            try {
                const Point& p = points[i];
                // Frozen points are not skipped here: they cannot be dropped, but they still
                // confirm camera pairs.
                if (!p.valid()) continue;
                bool depthOrRpc = false;
                camerasOf(p, list, depthOrRpc, 3500, 3507);
                if (list.empty() || !(depthOrRpc || list.size() > 2)) continue;
                for (uint32_t a : list)
                    for (uint32_t b : list) mine.emplace_back(a, b);
                // Pairs grow with the square of the track length (10 projections give 100), and
                // many repeat, so duplicates are squeezed out once a buffer passes 1048576
                // entries.
                if (mine.size() > (1u << 20)) {
                    std::sort(mine.begin(), mine.end());
                    mine.erase(std::unique(mine.begin(), mine.end()), mine.end());
                }
            } catch (...) {
                holder.capture(std::current_exception());
            }
        }
    }
    holder.rethrowIfFailed();
    for (const auto& pairs : found)
        for (const auto& [a, b] : pairs) links[a].push_back(b);
    for (const ControlPoint& cp : controlPoints) {
        std::vector<uint32_t> list;
        for (const ControlObservation& o : cp.observations) list.push_back(image(o.imageIndex, 3530).cameraIndex);
        for (uint32_t a : list)
            for (uint32_t b : list)
                if (a < N) links[a].push_back(b);
    }
    // Sorting is required by the binary search in the loop below; removing duplicates just
    // shortens the lists.
    for (auto& l : links) {
        std::sort(l.begin(), l.end());
        l.erase(std::unique(l.begin(), l.end()), l.end());
    }
    return pointLoop(points, [&](uint64_t i) -> uint64_t {
        Point& p = points[i];
        if (!p.valid() || (p.flags & Point::kFrozen)) return 0;
        std::vector<uint32_t> list;
        bool depthOrRpc = false;
        camerasOf(p, list, depthOrRpc, 3563, 3567);
        if (list.size() != 2) return 0;
        const auto& l = links[list[0]];
        if (std::binary_search(l.begin(), l.end(), list[1])) return 0;
        p.flags &= ~Point::kValid;
        return 1;
    });
}

// Averages the normalised smallest eigenvalue, so a larger result means better conditioned points.
// A point without any usable projection enters with 0 and pulls the mean down. Threads add their
// sums in no fixed order, so the last digits may differ between runs.
double Block::meanPointAccuracy() const {
    double sum = 0.0;
    uint64_t count = 0;
    ParallelExceptionHolder holder;
    const int64_t n = static_cast<int64_t>(points.size());
#pragma omp parallel if (n > 256)
    {
        double localSum = 0.0;
        uint64_t localCount = 0;
#pragma omp for schedule(dynamic, 100)
        for (int64_t i = 0; i < n; ++i) {
            if (holder.failed()) continue;
            try {
                const Point& p = points[i];
                if (!p.valid() || (p.flags & Point::kFrozen) || p.atInfinity) continue;
                const Information info = information(*this, p, 1353, 1357);
                if (info.depth) continue;
                localSum += normalisedSmallestEigenvalue(info.A);
                ++localCount;
            } catch (...) {
                holder.capture(std::current_exception());
            }
        }
#pragma omp critical(sfm_mean_point_accuracy)
        {
            sum += localSum;
            count += localCount;
        }
    }
    holder.rethrowIfFailed();
    return count > 0 ? sum / static_cast<double>(count) : 0.0;
}

// Returns root mean square residuals per projection, first for ordinary sensors and second for
// spatial ones, whose residuals are kept apart.
std::pair<double, double> Block::pointVariance() const {
    double total[2] = {0.0, 0.0};
    // Starting at 1 avoids division by zero and lowers the result slightly: three projections with
    // squares summing to 16 give sqrt(16 / 4) = 2.
    double divisor[2] = {1.0, 1.0};
    if (points.empty()) return {0.0, 0.0};
    for (const Point& p : points) {
        if (!p.valid()) continue;
        double sum[2] = {0.0, 0.0};
        uint64_t count[2] = {0, 0};
        const auto [first, last] = trackProjections(p.trackIndex, 2469);
        for (uint64_t k = first; k < last; ++k) {
            const Projection& pr = projections[k];
            if (!countedProjection(p, pr, 2474)) continue;
            const Image& im = images[pr.imageIndex];
            const Camera& c = cameras[im.cameraIndex];
            const Sensor& s = sensors[im.sensorIndex];
            double r[3];
            if (!projectionResidual(p.position(), pr, p.atInfinity, im, c, s, stations[c.stationIndex], r)) continue;
            if (pr.size != 0.0f)
                for (double& v : r) v /= pr.size;
            const int cls = isSpatialSensor(s) ? 1 : 0;
            ++count[cls];
            sum[cls] += r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
        }
        for (int cls = 0; cls < 2; ++cls)
            if (count[cls] > 1) {
                total[cls] += sum[cls];
                divisor[cls] += static_cast<double>(count[cls]);
            }
    }
    double value[2];
    for (int cls = 0; cls < 2; ++cls) {
        value[cls] = std::sqrt(total[cls] / divisor[cls]);
        // Written as a negated comparison so that a NaN also becomes 0.
        if (!(value[cls] > 1e-8)) value[cls] = 0.0;
    }
    return {value[0], value[1]};
}

void Block::imageErrors(std::vector<double>& errors) const {
    errors.resize(images.size(), 0.0);
    std::vector<uint64_t> counts(images.size(), 0);
    for (const Point& p : points) {
        if (!p.valid()) continue;
        const vector3<double> X = p.position();
        const auto [first, last] = trackProjections(p.trackIndex, 4288);
        for (uint64_t k = first; k < last; ++k) {
            const Projection& pr = projections[k];
            const Image& im = image(pr.imageIndex, 4297);
            if (im.cameraIndex >= cameras.size() || !cameras[im.cameraIndex].aligned) continue;
            const Camera& c = cameras[im.cameraIndex];
            vector2<double> e;
            if (!im.calibration.error(c.rotation * (X - stations.at(c.stationIndex).position), {pr.x, pr.y}, e)) continue;
            double v = e.squaredNorm();
            // Dividing the square by the squared size equals scaling the error first: an error of
            // (3, 4) with size 2 adds 25 / 4 = 6.25, which alone gives 2.5 for the image.
            if (pr.size != 0.0f) v /= double(pr.size) * double(pr.size);
            errors[pr.imageIndex] += v;
            ++counts[pr.imageIndex];
        }
    }
    // The sums become root mean squares here; images without a counted projection are passed over,
    // which avoids a division by zero.
    for (size_t i = 0; i < images.size(); ++i)
        if (counts[i] != 0) errors[i] = std::sqrt(errors[i] / double(counts[i]));
}

}  // namespace SFM
