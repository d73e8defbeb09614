// The first alignment job rests on this solver: a synthetic bundle problem of 100 cameras (angle-axis pose, f,
// k1, k2 each), 50,000 points and 300,000 observations with 0.5 px noise, solved from one perturbed start on all
// cores by SFM::LMSolver and by Ceres (SPARSE_SCHUR). Prints both times, final costs and their ratio.

#include "algorithm/sfm/lm_solver.h"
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

synthetic::Bundle startBundle() {
    synthetic::Bundle b = synthetic::makeBundle(100, 50000, 6, 0.5, true, 2024);
    synthetic::perturb(b, 0.002, 0.02, 0.02, 77);
    return b;
}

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

struct Outcome {
    double seconds = 0.0;
    double startCost = 0.0;
    double finalCost = 0.0;
};
Outcome ours, theirs;

void BM_LMSolver(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        synthetic::Bundle b = startBundle();
        synthetic::BundleProblem problem(b);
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
        for (const auto& o : b.observations)
            problem.AddResidualBlock(new ceres::AutoDiffCostFunction<Reprojection, 2, 9, 3>(new Reprojection{o.u, o.v}),
                                     nullptr, b.cameras[o.camera].data(), b.points[o.point].data());
        ceres::Solver::Options options;
        options.linear_solver_type = ceres::SPARSE_SCHUR;
        options.num_threads = omp_get_max_threads();
        options.max_num_iterations = 100;
        options.function_tolerance = 1e-12;
        options.gradient_tolerance = 1e-14;
        options.parameter_tolerance = 1e-12;
        options.minimizer_progress_to_stdout = std::getenv("SFM_BENCH_VERBOSE") != nullptr;
        ceres::Solver::Summary summary;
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

BENCHMARK(BM_LMSolver)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ceres)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    if (ours.seconds > 0.0 && theirs.seconds > 0.0)
        std::printf("time ratio (ours / Ceres): %.3f; final cost difference %.3g relative\n", ours.seconds / theirs.seconds,
                    std::fabs(ours.finalCost - theirs.finalCost) / theirs.finalCost);
    return 0;
}
