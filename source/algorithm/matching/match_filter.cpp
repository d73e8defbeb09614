/*
 * Marks implausible matches of camera pairs in place, leaving the match list's length and order as
 * they are. The entry point checks the pair records first, because the filters then use their
 * offsets and image numbers unchecked. Both filters pass a per-pair test to one parallel loop,
 * which rejects small pairs itself and sums the totals. One test compares the nearest neighbours
 * of a match in the two photos; the other fits a relative pose to unprojected points. The loop
 * takes no lock on the matches, so the ranges of different pairs must not overlap.
 */
#include "algorithm/matching/match_filter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include "algorithm/features/keypoints.h"
#include "camera/camera_transform.h"
#include "core/exceptions.h"
#include "core/parallel_exception_holder.h"
#include "core/progress_callback.h"
#include "core/timer.h"
#include "document/camera.h"
#include "document/frame.h"
#include "geom/point_kd_tree.h"
#include "geom/relative_pose.h"
#include "geom/two_view.h"
#include "geom/view_refinement.h"

namespace {

// Totals over all threads. Each thread adds its own counters once, after its share of the loop.
struct FilterTotals {
    std::atomic<uint64_t> pairs{0}, matches{0}, rejected{0};
};

// The shared pair loop of the 2D filters: camera pairs only, pairs under 8 matches lose all of them.
template <class Test>
void filterCameraPairs(const std::vector<MatchItem>& items, KeypointMatches& matches,
                       const ProgressCallback& progress, Test&& test) {
    Timer timer;
    timer.start();
    FilterTotals totals;
    ParallelExceptionHolder holder;
    std::mutex progressMutex;
    uint64_t done = 0;
    const int64_t n = int64_t(matches.pairs.size());
#pragma omp parallel
    {
        // Local to the thread, so the loop does not contend for the atomics on every pair.
        uint64_t pairs = 0, total = 0, rejected = 0;
#pragma omp for schedule(dynamic, 10)
        // Pairs differ widely in match count, so chunks of 10 are handed out as threads become
        // free.
        for (int64_t p = 0; p < n; ++p) {
            // An OpenMP loop cannot be left early: after a failure the remaining iterations just
            // run through without work.
            if (holder.failed()) continue;
            try {
                {
                    // Progress sinks are not thread-safe: one caller at a time.
                    std::lock_guard<std::mutex> lock(progressMutex);
                    // Counts pairs as they start, skipped ones included, so that the percentage
                    // runs up to 100 over all n. The report sits inside the try, so an exception
                    // thrown by the sink is captured too.
                    ++done;
                    progress.progress(double(done) * 100.0 / double(n));
                }
                const PairEntry& e = matches.pairs[uint64_t(p)];
                if (items[uint64_t(e.image1)].type != MatchItem::kCamera ||
                    items[uint64_t(e.image2)].type != MatchItem::kCamera)
                    continue;
                ++pairs;
                total += e.count;
                PointMatch* first = matches.matches.data() + e.offset;
                // Too few matches for either test to judge; the geometric one itself demands 8
                // inliers. A pair with 7 matches adds 7 to both the total and the rejected count.
                if (e.count < 8) {
                    for (uint64_t k = 0; k < e.count; ++k) rejectMatch(first[k]);
                    rejected += e.count;
                    continue;
                }
                // The test marks the rejected matches itself and returns how many it marked.
                rejected += test(e, first);
            } catch (...) {
                // An exception that leaves a parallel region ends the program, so it is kept here
                // and rethrown after the region.
                holder.capture(std::current_exception());
            }
        }
        totals.pairs += pairs;
        totals.matches += total;
        totals.rejected += rejected;
    }
    holder.rethrowIfFailed();
    if (totals.pairs > 0) {
        // Camera pairs without matches leave the total at 0, hence the guard in the division
        // below. With 25 of 100 matches rejected the line shows 25%.
        const double r = double(totals.rejected.load()), m = double(totals.matches.load());
        std::cout << "filtered " << totals.rejected.load() << " out of " << totals.matches.load() << " matches ("
                  << (m > 0 ? r * 100 / m : 0.0) << "%) in " << timer.elapsed() << " sec" << std::endl;
    }
    progress.progress(100);
}

// Squared distance of the farthest of the k nearest, and the neighbours sorted by (distance, index).
void nearest(const PointKdTree<float, uint32_t>& tree, const float* q, uint64_t k,
             std::vector<std::pair<float, uint32_t>>& out) {
    PointKdTree<float, uint32_t>::ResultHeap heap;
    tree.nearestSearch(q, heap, k);
    out.assign(heap.begin(), heap.end());
    // A heap is not stored in ascending order. Callers take an entry's position as its rank and
    // back() as the farthest neighbour, so both depend on this sort.
    std::sort(out.begin(), out.end());
}

}  // namespace

// All records are checked before either filter starts, so an inconsistent list throws while every
// match is still unmarked.
void applyMatchFilter(const MatchingSettings& settings, const Frame& frame, const std::vector<MatchItem>& items,
                      const std::vector<std::shared_ptr<Keypoints>>& keypoints, KeypointMatches& matches,
                      const ProgressCallback& progress) {
    for (const PairEntry& e : matches.pairs) {
        // A negative image number becomes a huge unsigned value and fails the same range test as
        // one that is too large.
        const uint64_t a = uint64_t(e.image1), b = uint64_t(e.image2);
        if (a >= keypoints.size() || b >= keypoints.size() || a >= items.size() || b >= items.size())
            throwAssertionError("43177320", 2359, a, b, keypoints.size());
        if (!keypoints[a] || !keypoints[b]) throwAssertionError("43177321", 2360);
        if (e.pointCount1 != keypoints[a]->size() || e.pointCount2 != keypoints[b]->size())
            throwAssertionError("43177322", 2361, e.pointCount1, e.pointCount2, keypoints[a]->size(),
                                keypoints[b]->size());
        // Subtracting instead of adding offset and count avoids wraparound, and the first test
        // keeps the subtraction from going below zero. With 100 matches, offset 90 and count 20
        // the check sees 20 > 10 and throws.
        if (e.offset > matches.matches.size() || e.count > matches.matches.size() - e.offset)
            throwAssertionError("25249348", 111, e.offset, e.count, matches.matches.size());
        for (uint64_t k = 0; k < e.count; ++k) {
            const PointMatch& m = matches.matches[e.offset + k];
            if ((m.point1 >= 0 && uint64_t(m.point1) >= e.pointCount1) ||
                (m.point2 >= 0 && uint64_t(m.point2) >= e.pointCount2))
                throwAssertionError("25245264", 114, m.point1, m.point2, e.pointCount1, e.pointCount2);
        }
    }
    if (settings.matchLaserScans) throw std::runtime_error("Matching of laser scans is not supported yet");
    if (settings.essentialMatrixFilter)
        filterMatchesEpipolar(frame, items, keypoints, matches, progress);
    else
        filterMatchesNeighbourhood(items, keypoints, matches, progress);
}

void filterMatchesNeighbourhood(const std::vector<MatchItem>& items,
                                const std::vector<std::shared_ptr<Keypoints>>& keypoints, KeypointMatches& matches,
                                const ProgressCallback& progress) {
    // The trees contain the queried point itself, so it counts among its own nearest. A match
    // therefore normally shares itself and needs two more common neighbours to reach minShared.
    constexpr uint64_t k1 = 5, k2 = 10, minShared = 3;
    filterCameraPairs(items, matches, progress, [&](const PairEntry& e, PointMatch* first) -> uint64_t {
        const Keypoints& s1 = *keypoints[uint64_t(e.image1)];
        const Keypoints& s2 = *keypoints[uint64_t(e.image2)];
        const uint64_t n = e.count;
        // Planar points as 3D ones with z = 0: distances stay those of the image plane.
        std::vector<float> p1(3 * n, 0.0f), p2(3 * n, 0.0f);
        for (uint64_t k = 0; k < n; ++k) {
            const KeypointRecord& a = s1.points[uint64_t(first[k].point1)];
            const KeypointRecord& b = s2.points[uint64_t(first[k].point2)];
            p1[3 * k] = a.x, p1[3 * k + 1] = a.y;
            p2[3 * k] = b.x, p2[3 * k + 1] = b.y;
        }
        // Both trees number their points by position in the pair's match list, so equal indices
        // mean the same match. That is what allows the two neighbour lists to be intersected.
        PointKdTree<float, uint32_t> t1, t2;
        t1.build(p1.data(), n, 16, 64);
        t2.build(p2.data(), n, 16, 64);
        std::vector<std::pair<float, uint32_t>> r;
        std::vector<float> d1(n), d2(n);
        for (uint64_t k = 0; k < n; ++k) {
            nearest(t1, &p1[3 * k], k1, r);
            // Squared distance to the fifth nearest point, a measure of how dense the matches are
            // around this one.
            d1[k] = r.empty() ? 0.0f : r.back().first;
            nearest(t2, &p2[3 * k], k1, r);
            d2[k] = r.empty() ? 0.0f : r.back().first;
        }
        // Takes a copy because nth_element reorders its input. For an even n this is the upper
        // middle value: with n = 8 it is the fifth smallest. The shared loop guarantees at least 8
        // matches, so d is not empty.
        const auto median = [n](std::vector<float> d) {
            std::nth_element(d.begin(), d.begin() + std::ptrdiff_t(n / 2), d.end());
            return d[n / 2];
        };
        const float m1 = median(d1), m2 = median(d2);
        const float L1 = float(std::max(s1.width, s1.height)), L2 = float(std::max(s2.width, s2.height));
        // Tree distances are squared, so doubling the distance means a factor of 4: a median of 9
        // (3 pixels) gives a limit of 36 (6 pixels). A longer side of 4000 gives a far limit of
        // 200 pixels, stored as 40000.
        const float near1 = m1 * 2.0f * 2.0f, far1 = (L1 * 0.05f) * (L1 * 0.05f);
        const float near2 = m2 * 2.0f * 2.0f, far2 = (L2 * 0.05f) * (L2 * 0.05f);
        const auto neighbours = [&](const PointKdTree<float, uint32_t>& tree, const float* q, float nearLimit,
                                    float farLimit, std::vector<uint32_t>& list) {
            nearest(tree, q, k2, r);
            list.clear();
            // The limit depends on the rank, not on the distance alone. With limits 36 and 40000,
            // a neighbour of rank 4 at 50 is dropped while one of rank 5 at 60 is kept.
            for (uint64_t rank = 0; rank < r.size(); ++rank)
                if ((rank < k1 && r[rank].first <= nearLimit) || (rank >= k1 && r[rank].first <= farLimit))
                    list.push_back(r[rank].second);
            // The search result is ordered by distance, but set_intersection needs both lists in
            // index order.
            std::sort(list.begin(), list.end());
        };
        std::vector<uint32_t> n1, n2, common;
        std::vector<uint8_t> reject(n, 0);
        uint64_t rejected = 0;
        for (uint64_t k = 0; k < n; ++k) {
            neighbours(t1, &p1[3 * k], near1, far1, n1);
            neighbours(t2, &p2[3 * k], near2, far2, n2);
            common.clear();
            std::set_intersection(n1.begin(), n1.end(), n2.begin(), n2.end(), std::back_inserter(common));
            if (common.size() < minShared) reject[k] = 1;
        }
        // Marks go in only after every test of the pair, which reads the unmarked indices.
        for (uint64_t k = 0; k < n; ++k)
            if (reject[k]) {
                rejectMatch(first[k]);
                ++rejected;
            }
        return rejected;
    });
}

// Flags follow the input points, while rays and mask follow only the points that could be
// unprojected; index maps the second numbering to the first. Every return of 0 leaves all flags at
// 0.
uint64_t verifyPairGeometry(const std::vector<vector2<double>>& points1, const std::vector<vector2<double>>& points2,
                            const Calibration& calibration1, const Calibration& calibration2,
                            std::vector<uint8_t>& flags, float threshold) {
    const uint64_t n = points1.size();
    flags.assign(n, 0);
    if (n == 0 || points2.size() != n) return 0;
    std::vector<vector3<double>> r1, r2;
    std::vector<uint64_t> index;
    for (uint64_t k = 0; k < n; ++k) {
        vector3<double> a, b;
        // A point without a ray in either camera is left out of the fit and keeps flag 0. If point
        // 1 of four fails, index is {0, 2, 3} and mask[1] belongs to flags[2].
        if (!calibration1.unproject(points1[k], a) || !calibration2.unproject(points2[k], b)) continue;
        r1.push_back(a);
        r2.push_back(b);
        index.push_back(k);
    }
    if (r1.empty()) return 0;
    // The fit compares rays, so the pixel threshold is converted for each camera with its own
    // focal scale.
    const double t1 = double(threshold) * calibration1.focalScale(), t2 = double(threshold) * calibration2.focalScale();
    const int m = int(r1.size());
    std::vector<unsigned char> mask(r1.size(), 0);
    matrix3x3<double> E;
    const int inliers = estimateEssentialBearings(E, r1.data(), r2.data(), m, mask.data(), nullptr, t1, t2,
                                                  double(0.99f));
    if (inliers < 8) return 0;
    double P1[12], P2[12];
    if (!poseFromEssential(E, P1, P2, r1.data(), r2.data(), m, mask.data())) return 0;
    // A default calibration supplies the camera type that the pixel refinement handles. If either
    // camera has another type, the result of the ray fit is final.
    const Calibration reference;
    if (calibration1.type != reference.type || calibration2.type != reference.type) {
        for (uint64_t i = 0; i < index.size(); ++i) flags[index[i]] = mask[i] ? 1 : 0;
        return uint64_t(inliers);
    }
    const matrix3x3<double> K1 = calibration1.toIntrinsicMatrix(), K2 = calibration2.toIntrinsicMatrix();
    std::vector<vector2<double>> u1(r1.size()), u2(r2.size());
    // Applying only the intrinsic matrix gives pixels of an ideal pinhole image, where epipolar
    // lines are straight.
    const auto toPixel = [](const matrix3x3<double>& K, const vector3<double>& ray) {
        const vector3<double> p = K * ray;
        return vector2<double>(p[0] / p[2], p[1] / p[2]);
    };
    for (std::size_t i = 0; i < r1.size(); ++i) {
        u1[i] = toPixel(K1, r1[i]);
        u2[i] = toPixel(K2, r2[i]);
    }
    double C1[12], C2[12];
    // Builds the full projections C = K * P, as 3x4 matrices stored row by row, which the
    // refinement takes as its start.
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 4; ++col) {
            double a = 0, b = 0;
            for (int k = 0; k < 3; ++k) {
                a += K1(row, k) * P1[k * 4 + col];
                b += K2(row, k) * P2[k * 4 + col];
            }
            C1[row * 4 + col] = a;
            C2[row * 4 + col] = b;
        }
    refineTwoViews(C1, C2, u1.data(), u2.data(), m, mask.data(), 1e-6, 100);
    // The refinement used the mask of the ray fit. All m points are now judged anew against the
    // refined cameras, so a point can change either way.
    std::fill(mask.begin(), mask.end(), 0);
    epipolarMaskFromCameras(C1, C2, u1.data(), u2.data(), m, mask.data(), double(threshold), double(threshold));
    uint64_t count = 0;
    for (uint64_t i = 0; i < index.size(); ++i) {
        flags[index[i]] = mask[i] ? 1 : 0;
        count += mask[i] ? 1 : 0;
    }
    // The reclassification can leave fewer than 8 inliers. The flags just written are then
    // cleared, to agree with the returned 0.
    if (count < 8) {
        std::fill(flags.begin(), flags.end(), 0);
        return 0;
    }
    return count;
}

void filterMatchesEpipolar(const Frame& frame, const std::vector<MatchItem>& items,
                           const std::vector<std::shared_ptr<Keypoints>>& keypoints, KeypointMatches& matches,
                           const ProgressCallback& progress) {
    filterCameraPairs(items, matches, progress, [&](const PairEntry& e, PointMatch* first) -> uint64_t {
        const auto c1 = frame.camera(items[uint64_t(e.image1)].key);
        const auto c2 = frame.camera(items[uint64_t(e.image2)].key);
        // Thrown inside the parallel loop, which captures it and rethrows it to the caller.
        if (!c1 || !c2) throw null_camera();
        const CameraTransform m1 = c1->cameraModel(), m2 = c2->cameraModel();
        const auto scaled = [](const CameraTransform& model) {
            Calibration c = model.calibration();
            c.width = model.width();
            c.height = model.height();
            const matrix3x3<double> a = model.pixelTransform();
            // Scales the focal length by the mean scale of the pixel transform. A uniform scale of
            // 0.5 gives sqrt((0.25 + 0.25) / 2) = 0.5, and a pure rotation gives 1.
            c.f *= std::sqrt((a(0, 0) * a(0, 0) + a(0, 1) * a(0, 1) + a(1, 0) * a(1, 0) + a(1, 1) * a(1, 1)) / 2);
            return c;
        };
        const Calibration k1 = scaled(m1), k2 = scaled(m2);
        const Keypoints& s1 = *keypoints[uint64_t(e.image1)];
        const Keypoints& s2 = *keypoints[uint64_t(e.image2)];
        std::vector<vector2<double>> p1(e.count), p2(e.count);
        for (uint64_t k = 0; k < e.count; ++k) {
            const KeypointRecord& a = s1.points[uint64_t(first[k].point1)];
            const KeypointRecord& b = s2.points[uint64_t(first[k].point2)];
            p1[k] = vector2<double>(double(a.x), double(a.y));
            p2[k] = vector2<double>(double(b.x), double(b.y));
        }
        // 0.2 % of the mean of the four image sides: two photos of 4000 x 3000 give 3500 * 0.002 =
        // 7 pixels.
        const float T = float(m1.width() + m1.height() + m2.width() + m2.height()) * 0.25f * 0.002f;
        std::vector<uint8_t> flags;
        // The strict run only decides whether the pair is accepted. The second run resets the
        // flags, so the matches kept are those within five times the threshold, 35 pixels for T =
        // 7. A pair that fails either run loses all its matches.
        if (verifyPairGeometry(p1, p2, k1, k2, flags, T) == 0 ||
            verifyPairGeometry(p1, p2, k1, k2, flags, 5.0f * T) == 0)
            std::fill(flags.begin(), flags.end(), 0);
        flags.resize(e.count, 0);
        uint64_t rejected = 0;
        for (uint64_t k = 0; k < e.count; ++k)
            if (!flags[k]) {
                rejectMatch(first[k]);
                ++rejected;
            }
        return rejected;
    });
}
