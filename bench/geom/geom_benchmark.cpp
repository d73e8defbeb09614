// Figures of the hot geometry engines: five-point RANSAC on a two-view scene and k-nearest queries on a large
// point cloud.

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "geom/matrix.h"
#include "geom/point_kd_tree.h"
#include "geom/relative_pose.h"
#include "geom/vector.h"

namespace {

// Times three essential-matrix estimators on one synthetic two-view scene, and the building and
// querying of a k-d tree on a million random points. Scene and cloud are each generated once from
// a fixed seed, on first use and before the timed loop, and then shared as constants, so results
// compare between benchmarks and between runs. Index i means the same correspondence in all four
// arrays of the scene.
struct Scene {
    std::vector<vector3<double>> bearings1, bearings2;
    std::vector<vector2<double>> image1, image2;
};

// 2000 correspondences of a pair 1 unit apart with a 12 degree turn, bearing noise of 0.3 pixels at a focal
// length of 1000 pixels, and 30 % outliers.
const Scene& twoViewScene() {
    static const Scene scene = [] {
        Scene s;
        // All values come from this one generator, so adding or moving a draw changes every point
        // after it.
        std::mt19937_64 rng(17);
        std::uniform_real_distribution<double> uniform(-1, 1);
        std::uniform_real_distribution<double> depth(4, 12);
        // 0.3 pixels divided by the focal length of 1000 gives 3e-4, as the coordinates are in
        // units of the focal length.
        std::normal_distribution<double> noise(0, 3e-4);
        const double angle = 12 * M_PI / 180;
        const double c = std::cos(angle), sn = std::sin(angle);
        const int count = 2000;
        for (int i = 0; i < count; ++i) {
            const double z = depth(rng);
            // Scaling by the depth spreads the projections evenly over -0.55 to 0.55 at any
            // distance: at a depth of 8, x reaches 4.4 and 4.4 / 8 is 0.55.
            const vector3<double> X{uniform(rng) * 0.55 * z, uniform(rng) * 0.55 * z, z};
            // Turn about the y axis, then shift along x.
            const vector3<double> x2{c * X.x + sn * X.z - 1.0, X.y, -sn * X.x + c * X.z + 0.1};
            vector3<double> f1{X.x / X.z + noise(rng), X.y / X.z + noise(rng), 1};
            // Indices ending in 0, 1 or 2 get a random second direction, 600 of the 2000, which
            // leaves 1400 true pairs. The division for the others is sound because x2.z stays
            // positive: even at the edge of the view it is about 0.86 times the depth, plus 0.1.
            vector3<double> f2 = i % 10 < 3 ? vector3<double>{uniform(rng) * 0.6, uniform(rng) * 0.6, 1}
                                            : vector3<double>{x2.x / x2.z + noise(rng), x2.y / x2.z + noise(rng), 1};
            s.bearings1.push_back(f1);
            s.bearings2.push_back(f2);
            // The bearings have z equal to 1 and are not normalised, so dropping z gives the same
            // measurements as image points.
            s.image1.push_back({f1.x, f1.y});
            s.image2.push_back({f2.x, f2.y});
        }
        return s;
    }();
    return scene;
}

void BM_FivePointRansacBearings(benchmark::State& state) {
    const Scene& scene = twoViewScene();
    const int n = static_cast<int>(scene.bearings1.size());
    // One byte for each correspondence, allocated outside the loop so that the allocation is not
    // timed.
    std::vector<unsigned char> mask(static_cast<size_t>(n));
    int inliers = 0;
    for (auto _ : state) {
        matrix3x3<double> E;
        inliers = estimateEssentialBearings(E, scene.bearings1.data(), scene.bearings2.data(), n, mask.data(), nullptr,
                                            2e-3, 2e-3, 0.99);
        benchmark::DoNotOptimize(E);
    }
    state.counters["correspondences"] = n;
    // The count of the last iteration, shown beside the time so that a change in speed can be read
    // together with a change in the result.
    state.counters["inliers"] = inliers;
}
BENCHMARK(BM_FivePointRansacBearings)->Unit(benchmark::kMillisecond);

void BM_FivePointRansacAdaptive(benchmark::State& state) {
    const Scene& scene = twoViewScene();
    const int n = static_cast<int>(scene.bearings1.size());
    std::vector<unsigned char> mask(static_cast<size_t>(n));
    int inliers = 0;
    for (auto _ : state) {
        matrix3x3<double> E;
        // Gets the same bearings and the same numeric arguments as the benchmark above, so the two
        // times can be set side by side.
        inliers = estimateEssentialAdaptive(E, scene.bearings1.data(), scene.bearings2.data(), n, mask.data(), 2e-3,
                                            2e-3, 0.99);
        benchmark::DoNotOptimize(E);
    }
    state.counters["correspondences"] = n;
    state.counters["inliers"] = inliers;
}
BENCHMARK(BM_FivePointRansacAdaptive)->Unit(benchmark::kMillisecond);

void BM_FivePointRansacImagePoints(benchmark::State& state) {
    const Scene& scene = twoViewScene();
    const int n = static_cast<int>(scene.image1.size());
    std::vector<unsigned char> mask(static_cast<size_t>(n));
    int inliers = 0;
    for (auto _ : state) {
        matrix3x3<double> E;
        // Takes the two-dimensional points instead of the bearings, from the same correspondences.
        inliers = estimateEssentialRansac(E, scene.image1.data(), scene.image2.data(), n, mask.data(), 2e-3, 2e-3, 0.99);
        benchmark::DoNotOptimize(E);
    }
    state.counters["correspondences"] = n;
    state.counters["inliers"] = inliers;
}
BENCHMARK(BM_FivePointRansacImagePoints)->Unit(benchmark::kMillisecond);

const std::vector<float>& cloud() {
    static const std::vector<float> points = [] {
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> uniform(-100, 100);
        // Coordinates lie flat as x, y, z for each point, so the number of points is the size
        // divided by 3.
        std::vector<float> p(3 * 1000000);
        for (float& v : p) v = uniform(rng);
        return p;
    }();
    return points;
}

void BM_KdTreeBuild(benchmark::State& state) {
    const std::vector<float>& points = cloud();
    PointKdTree<float, uint32_t> tree;
    for (auto _ : state) {
        // The same tree object is built again in each iteration, so build has to replace what an
        // earlier one left.
        tree.build(points.data(), points.size() / 3, 16, 64);
        benchmark::DoNotOptimize(tree.nodes().data());
    }
    state.counters["points"] = double(points.size() / 3);
    state.counters["nodes"] = double(tree.nodes().size());
}
BENCHMARK(BM_KdTreeBuild)->Unit(benchmark::kMillisecond);

void BM_KdTreeNearest(benchmark::State& state) {
    const std::vector<float>& points = cloud();
    // The library may enter this function several times, for each k and while it settles the
    // iteration count. The static tree is built on the first entry only, outside the timed loop.
    static PointKdTree<float, uint32_t> tree;
    if (tree.pointCount() == 0) tree.build(points.data(), points.size() / 3, 16, 64);
    const uint64_t k = static_cast<uint64_t>(state.range(0));
    // Seeded anew on each entry, so every k is measured on the same queries, drawn from the same
    // range as the cloud.
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> uniform(-100, 100);
    std::vector<float> queries(3 * 4096);
    for (float& v : queries) v = uniform(rng);
    // Both heaps are kept from query to query instead of being created inside the timed loop.
    PointKdTree<float, uint32_t>::ResultHeap result;
    PointKdTree<float, uint32_t>::NodeHeap heap;
    size_t q = 0;
    for (auto _ : state) {
        tree.nearestSearch(&queries[3 * q], result, heap, k, 0.0f);
        benchmark::DoNotOptimize(result.data());
        // Steps through the 4096 queries and returns from 4095 to 0, so that the time is an
        // average over many places in the cloud.
        q = (q + 1) % 4096;
    }
    // kIsRate divides the number of iterations by the elapsed time, and each iteration is one
    // query.
    state.counters["queries/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["points"] = double(points.size() / 3);
}
BENCHMARK(BM_KdTreeNearest)->Arg(1)->Arg(8)->Arg(32);

}  // namespace

BENCHMARK_MAIN();
