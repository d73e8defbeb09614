// The first alignment job rests on this solver. Two cases, each solved from one perturbed start on all cores by
// our code and by Ceres (SPARSE_SCHUR) on the same observations and camera model; prints times, final costs and
// their ratio:
// - SFM::LMSolver on a synthetic bundle problem of 100 cameras (angle-axis pose, f, k1, k2 each), 50,000 points
//   and 300,000 observations with 0.5 px noise;
// - SFM::BlockOptimizer::optimize on a synthetic block of 50 cameras and 20,000 points seen through one sensor
//   with f, cx, cy, k1, k2, with 0.5 px noise.

#include "algorithm/sfm/block_optimizer.h"
#include "algorithm/sfm/lm_solver.h"
#include "algorithm/sfm/synthetic_block.h"
#include "algorithm/sfm/synthetic_bundle.h"

#include <benchmark/benchmark.h>
#include <ceres/ceres.h>
#include <ceres/rotation.h>
#include <omp.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// The fixed seeds give the same cameras, points and perturbation on every call, so both solvers
// start from the same state. Six observations for each of 50,000 points make the 300,000 in the
// report.
synthetic::Bundle startBundle() {
    synthetic::Bundle b = synthetic::makeBundle(100, 50000, 6, 0.5, true, 2024);
    synthetic::perturb(b, 0.002, 0.02, 0.02, 77);
    return b;
}

// The camera model for Ceres: camera[0..2] is the angle-axis rotation, [3..5] the translation, [6]
// the focal length and [7], [8] the radial terms. For P = (1, 0, 2), f = 1000, k1 = 0.1 and k2 =
// 0, x is 0.5, r2 is 0.25, d is 1.025 and the projected u is 512.5. T is double for plain
// evaluation and a Ceres Jet when derivatives are needed, so constants are wrapped in T.
struct Reprojection {
    double u, v;
    template <class T>
    bool operator()(const T* camera, const T* point, T* residual) const {
        T P[3];
        ceres::AngleAxisRotatePoint(camera, point, P);
        for (int i = 0; i < 3; ++i) P[i] += camera[3 + i];
        const T x = P[0] / P[2], y = P[1] / P[2];
        const T r2 = x * x + y * y;
        const T d = T(1.0) + camera[7] * r2 + camera[8] * r2 * r2;
        residual[0] = camera[6] * d * x - T(u);
        residual[1] = camera[6] * d * y - T(v);
        return true;
    }
};

// Both cases converge fully: the final costs must agree to 1e-6.
ceres::Solver::Options ceresOptions() {
    ceres::Solver::Options options;
    options.linear_solver_type = ceres::SPARSE_SCHUR;
    options.num_threads = omp_get_max_threads();
    options.max_num_iterations = 100;
    // Much tighter than the Ceres defaults, which could stop the solve while the cost still
    // differs by more than the comparison allows. The limit of 100 iterations is the same as for
    // our solvers.
    options.function_tolerance = 1e-12;
    options.gradient_tolerance = 1e-14;
    options.parameter_tolerance = 1e-12;
    // Only the presence of the variable counts, so setting it to 0 also turns the progress output
    // on.
    options.minimizer_progress_to_stdout = std::getenv("SFM_BENCH_VERBOSE") != nullptr;
    return options;
}

struct Outcome {
    double seconds = 0.0;
    double startCost = 0.0;
    double finalCost = 0.0;
};
// Carries the results from the benchmark functions to the summary in main. A case that did not run
// leaves its seconds at 0, which main checks before dividing.
Outcome ours, theirs;

// Times SFM::LMSolver on the bundle. Scene generation and both cost evaluations are paused out;
// the separate clock exists because main prints its own figures after the benchmark library has
// finished.
void BM_LMSolver(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        synthetic::Bundle b = startBundle();
        synthetic::BundleProblem problem(b);
        // The same call is made again after the solve, so both costs are measured alike and differ
        // only by what the solver changed in the problem.
        ours.startCost = problem.cost(BlockVector());
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        SFM::LMSolver solver(&problem);
        solver.setMaxIterations(100);
        solver.setConvergenceThreshold(1e-10);
        solver.setVerbosity(std::getenv("SFM_BENCH_VERBOSE") ? 3 : 0);
        solver.solve(nullptr);
        ours.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        ours.finalCost = problem.cost(BlockVector());
        state.ResumeTiming();
    }
    state.counters["final_cost"] = ours.finalCost;
}

void BM_Ceres(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        synthetic::Bundle b = startBundle();
        ceres::Problem problem;
        // Each observation adds two residuals over 9 camera and 3 point parameters, with a null
        // loss for plain least squares. Ceres keeps the pointers into b and writes the solution
        // there, so b must outlive the problem and its arrays must not be resized. The problem
        // takes ownership of the cost functions.
        for (const auto& o : b.observations)
            problem.AddResidualBlock(new ceres::AutoDiffCostFunction<Reprojection, 2, 9, 3>(new Reprojection{o.u, o.v}),
                                     nullptr, b.cameras[o.camera].data(), b.points[o.point].data());
        ceres::Solver::Options options = ceresOptions();
        ceres::Solver::Summary summary;
        // Adding the residual blocks stays untimed, but the ordering and preprocessing that Ceres
        // does inside Solve are part of its time.
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        ceres::Solve(options, &problem, &summary);
        theirs.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        theirs.startCost = summary.initial_cost;
        theirs.finalCost = summary.final_cost;
        if (std::getenv("SFM_BENCH_VERBOSE")) std::printf("%s\n", summary.BriefReport().c_str());
    }
    state.counters["final_cost"] = theirs.finalCost;
}

// A grid of 10 by 5 without obliques gives the 50 cameras named in the report. The text printed by
// main is fixed, so it has to be changed together with these numbers.
synthetic::BlockSettings blockSettings() {
    synthetic::BlockSettings s;
    s.gridX = 10;
    s.gridY = 5;
    s.obliques = 0;
    s.points = 20000;
    s.noise = 0.5;
    s.spanX = 45.0;
    s.spanY = 20.0;
    s.fieldX = 55.0;
    s.fieldY = 30.0;
    s.seed = 31;
    return s;
}

SFM::Block startBlock() {
    synthetic::TrueScene truth;
    SFM::Block b = synthetic::makeBlock(blockSettings(), truth);
    // The free intrinsics must match the five values in the intrinsics array of BM_CeresBlock;
    // otherwise the two solvers would search different parameter spaces and their final costs
    // could not be compared.
    b.sensors[0].adjustMask = 0x1u | 0x2u | 0x4u | 0x40u | 0x80u;
    // BlockReprojection has no tangential terms, so they must be zero here for both sides to
    // evaluate the same model.
    b.sensors[0].calibration.p1 = b.sensors[0].calibration.p2 = 0.0;
    synthetic::perturbBlock(b, 0.002, 0.05, 0.05, 5);
    return b;
}

// The frame model with f, cx, cy, k1, k2 and no tangential terms; the rotation of a camera is R0 * AA(a).
struct BlockReprojection {
    double u, v, width, height;
    // Points into the camera of the block and is not copied, so that matrix must stay alive and
    // unchanged for as long as Ceres evaluates the residual.
    const double* R0;
    template <class T>
    bool operator()(const T* intrinsics, const T* rotation, const T* centre, const T* point, T* residual) const {
        // The point is taken relative to the camera centre, turned by the small rotation and then
        // by the row-major R0, so q = R0 * AA(a) * (X - C). With a = 0 the camera has exactly its
        // starting rotation.
        T d[3] = {point[0] - centre[0], point[1] - centre[1], point[2] - centre[2]};
        T e[3];
        ceres::AngleAxisRotatePoint(rotation, d, e);
        T q[3];
        for (int r = 0; r < 3; ++r) q[r] = T(R0[3 * r]) * e[0] + T(R0[3 * r + 1]) * e[1] + T(R0[3 * r + 2]) * e[2];
        const T x = q[0] / q[2], y = q[1] / q[2];
        const T r2 = x * x + y * y;
        const T g = T(1.0) + intrinsics[3] * r2 + intrinsics[4] * r2 * r2;
        // The principal point is stored as an offset from the image middle. With width 6000, cx =
        // 10, f = 5000, x = 0.1 and g = 1, the projected u is 3000 + 10 + 500 = 3510.
        residual[0] = T(width / 2) + intrinsics[1] + intrinsics[0] * x * g - T(u);
        residual[1] = T(height / 2) + intrinsics[2] + intrinsics[0] * y * g - T(v);
        return true;
    }
};

Outcome oursBlock, theirsBlock;

// Builds a fresh optimizer with default options just to evaluate the cost, before and after the
// timed run. The final figure therefore reflects only what optimize has written back into the
// block.
double blockCost(SFM::Block& b) {
    SFM::BlockOptimizer opt(b);
    SFM::OptimizerOptions o;
    opt.buildProblem(o, true);
    opt.orderParameters();
    return opt.cost(BlockVector());
}

void BM_BlockOptimizer(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        SFM::Block b = startBlock();
        oursBlock.startCost = blockCost(b);
        state.ResumeTiming();
        // The timed span covers constructing the optimizer and the whole optimize call; generating
        // the block and evaluating its cost stay outside.
        const auto t0 = std::chrono::steady_clock::now();
        SFM::BlockOptimizer opt(b);
        SFM::OptimizerOptions o;
        o.verbosity = std::getenv("SFM_BENCH_VERBOSE") ? 3 : 0;
        o.iterationLimit = 100;
        o.threshold = 1e-10;
        opt.optimize(o, nullptr);
        oursBlock.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        oursBlock.finalCost = blockCost(b);
        state.ResumeTiming();
    }
    state.counters["final_cost"] = oursBlock.finalCost;
}

void BM_CeresBlock(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        SFM::Block b = startBlock();
        const Calibration& c = b.sensors[0].calibration;
        // A copy, so Ceres changes this array and leaves the block's calibration alone. Every
        // residual block gets the same address, which is how Ceres knows that all cameras share
        // one sensor.
        double intrinsics[5] = {c.f, c.cx, c.cy, c.k1, c.k2};
        // The rotations start at zero because the starting orientation is already in R0; Ceres
        // solves only for the correction to it.
        std::vector<std::array<double, 3>> rotations(b.cameras.size(), {0.0, 0.0, 0.0});
        std::vector<std::array<double, 3>> centres;
        for (const SFM::Camera& cam : b.cameras) {
            const vector3<double>& p = b.stations[cam.stationIndex].position;
            centres.push_back({p.x, p.y, p.z});
        }
        // The rotations, centres and points are all complete before the first residual block is
        // added. Growing a vector later could move its storage and leave Ceres with dangling
        // pointers.
        std::vector<std::array<double, 3>> points;
        for (const SFM::Point& p : b.points) points.push_back({p.x, p.y, p.z});
        ceres::Problem problem;
        for (size_t i = 0; i < b.points.size(); ++i) {
            // The track's projections are the half-open range from first to last, so an empty
            // track adds nothing. Each projection leads through its image to the camera whose
            // rotation and centre it constrains.
            const auto [first, last] = b.trackProjections(b.points[i].trackIndex, 1);
            for (uint64_t k = first; k < last; ++k) {
                const SFM::Projection& pr = b.projections[k];
                const uint32_t cam = b.images[pr.imageIndex].cameraIndex;
                // The sizes 2, 5, 3, 3, 3 stand for the residual, intrinsics, rotation, centre and
                // point. They must follow the parameter order of operator() and of the pointers
                // passed below.
                auto* cost = new ceres::AutoDiffCostFunction<BlockReprojection, 2, 5, 3, 3, 3>(new BlockReprojection{
                    pr.x, pr.y, double(c.width), double(c.height), b.cameras[cam].rotation.m});
                problem.AddResidualBlock(cost, nullptr, intrinsics, rotations[cam].data(), centres[cam].data(),
                                         points[i].data());
            }
        }
        ceres::Solver::Options options = ceresOptions();
        ceres::Solver::Summary summary;
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        ceres::Solve(options, &problem, &summary);
        theirsBlock.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        theirsBlock.startCost = summary.initial_cost;
        theirsBlock.finalCost = summary.final_cost;
        if (std::getenv("SFM_BENCH_VERBOSE")) std::printf("%s\n", summary.BriefReport().c_str());
    }
    state.counters["final_cost"] = theirsBlock.finalCost;
}

// One iteration is one complete solve from the perturbed start. Real time is used because the
// solvers spread their work over threads that the main thread's CPU time leaves out.
BENCHMARK(BM_LMSolver)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ceres)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BlockOptimizer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CeresBlock)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Idle OpenMP workers must not spin on a shared machine.
    if (!std::getenv("OMP_WAIT_POLICY")) setenv("OMP_WAIT_POLICY", "passive", 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nbundle of 100 cameras, 50000 points, 300000 observations on %d threads\n", omp_get_max_threads());
    std::printf("SFM::LMSolver: %.3f s, cost %.10g -> %.10g\n", ours.seconds, ours.startCost, ours.finalCost);
    std::printf("Ceres SPARSE_SCHUR: %.3f s, cost %.10g -> %.10g\n", theirs.seconds, theirs.startCost, theirs.finalCost);
    // Both times are positive only if both cases ran, which a benchmark filter can prevent. A
    // ratio below 1 means that ours was faster: 2 s against 5 s prints 0.400. Costs of 100.0001
    // and 100 give a relative difference of 1e-06.
    if (ours.seconds > 0.0 && theirs.seconds > 0.0)
        std::printf("time ratio (ours / Ceres): %.3f; final cost difference %.3g relative\n", ours.seconds / theirs.seconds,
                    std::fabs(ours.finalCost - theirs.finalCost) / theirs.finalCost);
    std::printf("\nblock of 50 cameras, 20000 points, one sensor (f, cx, cy, k1, k2)\n");
    std::printf("SFM::BlockOptimizer: %.3f s, cost %.10g -> %.10g\n", oursBlock.seconds, oursBlock.startCost,
                oursBlock.finalCost);
    std::printf("Ceres SPARSE_SCHUR: %.3f s, cost %.10g -> %.10g\n", theirsBlock.seconds, theirsBlock.startCost,
                theirsBlock.finalCost);
    if (oursBlock.seconds > 0.0 && theirsBlock.seconds > 0.0)
        std::printf("time ratio (ours / Ceres): %.3f; final cost difference %.3g relative\n",
                    oursBlock.seconds / theirsBlock.seconds,
                    std::fabs(oursBlock.finalCost - theirsBlock.finalCost) / theirsBlock.finalCost);
    return 0;
}
