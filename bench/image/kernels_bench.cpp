// Figures of the image kernels that the whole pipeline leans on: the separable Gaussian filter and the 8-bit
// pyramid reduction on a 6000 x 4000 image (float, and 8-bit for the pyramid), on all cores, next to OpenCV's Gaussian blur and pyrDown timed
// by a small Python script in the same run. The ratios (ours / OpenCV) are printed at the end.

#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "image/filters/gaussian_pyramid.h"
#include "image/filters/pyramid_downsample.h"
#include "image/filters/separable_filter.h"

namespace {

constexpr uint64_t kWidth = 6000;
constexpr uint64_t kHeight = 4000;
constexpr int kTaps = 9;
constexpr double kSigma = 2.0;

std::vector<float> gaussianTaps(int n, double sigma) {
    std::vector<float> taps(n);
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        const double d = i - (n - 1) / 2.0;
        sum += taps[i] = float(std::exp(-d * d / (2 * sigma * sigma)));
    }
    for (float& t : taps)
        t = float(t / sum);
    return taps;
}

const std::vector<float>& floatImage() {
    static const std::vector<float> image = [] {
        std::vector<float> v(kWidth * kHeight);
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        for (float& x : v)
            x = u(rng);
        return v;
    }();
    return image;
}

void BM_SeparableGaussian(benchmark::State& state) {
    const std::vector<float>& src = floatImage();
    std::vector<float> dst(src.size());
    const std::vector<float> taps = gaussianTaps(kTaps, kSigma);
    typed_image<float> in(const_cast<float*>(src.data()), kWidth, kHeight, 1, kWidth);
    typed_image<float> out(dst.data(), kWidth, kHeight, 1, kWidth);
    SeparableFilter filter(taps.data(), taps.size(), taps.data(), taps.size());
    filter.apply(in, out);  // the scratch block is kept from here on, as a blur object keeps it
    for (auto _ : state) {
        filter.apply(in, out);
        benchmark::DoNotOptimize(dst.data());
    }
    state.counters["threads"] = omp_get_max_threads();
}
BENCHMARK(BM_SeparableGaussian)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.3)->Repetitions(7)->ReportAggregatesOnly(true);

void BM_PyrDownU8(benchmark::State& state) {
    const std::vector<float>& f = floatImage();
    std::vector<uint8_t> src(f.size());
    for (size_t i = 0; i < f.size(); ++i)
        src[i] = uint8_t(f[i] * 255);
    const int dw = int(kWidth + 1) / 2, dh = int(kHeight + 1) / 2;
    std::vector<uint8_t> dst(size_t(dw) * dh);
    for (auto _ : state) {
        pyrDownU8(src.data(), kWidth, int(kWidth), int(kHeight), dst.data(), uint64_t(dw), dw, dh, 1, true);
        benchmark::DoNotOptimize(dst.data());
    }
}
BENCHMARK(BM_PyrDownU8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.3)->Repetitions(7)->ReportAggregatesOnly(true);

// The float pyramid step of the blending engine (renormalised 5-tap reduction) on the same image; its
// output grid differs from pyrDown's by one column and row, the work is the same.
void BM_PyramidDownsampleFloat(benchmark::State& state) {
    const std::vector<float>& src = floatImage();
    const typed_image<float> in(const_cast<float*>(src.data()), kWidth, kHeight, 1, kWidth);
    for (auto _ : state) {
        any_image out = pyramid::downsampleHalf(in);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_PyramidDownsampleFloat)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.3)->Repetitions(7)->ReportAggregatesOnly(true);

// Keeps the real time per iteration of every run (here the medians of the repetitions, which a machine
// shared with other work disturbs least), to set against OpenCV's figures.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            seconds[run.benchmark_name()] = run.GetAdjustedRealTime() / 1e3;  // reported in milliseconds
    }
    std::map<std::string, double> seconds;
};

std::map<std::string, double> opencvSeconds() {
    std::map<std::string, double> result;
    const std::string command = std::string("/usr/bin/python3 '") + CORVANTIS_BENCH_DIR + "/opencv_kernels.py' " +
                                std::to_string(kWidth) + " " + std::to_string(kHeight) + " " +
                                std::to_string(kTaps) + " " + std::to_string(kSigma) + " 30";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return result;
    char name[64];
    double value;
    while (std::fscanf(pipe, "%63s %lf", name, &value) == 2)
        result[name] = value;
    pclose(pipe);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    // Worker threads that spin at the end of a parallel region keep every core busy, so on a machine shared
    // with other work a preempted worker finds no free core and holds the whole region up. Threads that
    // sleep when idle (as OpenCV's pool does) avoid that. The OpenMP runtime reads the policy when it is
    // loaded, so the program starts itself again with it unless the caller chose one.
    if (!std::getenv("OMP_WAIT_POLICY")) {
        setenv("OMP_WAIT_POLICY", "passive", 1);
        execv("/proc/self/exe", argv);
    }
    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::map<std::string, double> cv = opencvSeconds();
    if (cv.empty()) {
        std::fprintf(stderr, "OpenCV timings unavailable (is python3-opencv installed?)\n");
        return 1;
    }
    std::printf("\nOpenCV with %g threads, OpenMP with %d threads (OMP_WAIT_POLICY=%s); "
                "ratio = ours / OpenCV (below 1 is faster)\n",
                cv.count("threads") ? cv.at("threads") : 0.0, omp_get_max_threads(), std::getenv("OMP_WAIT_POLICY"));
    const struct {
        const char* ours;
        const char* theirs;
    } pairs[] = {{"BM_SeparableGaussian/min_time:0.300/repeats:7/real_time_median", "gaussian"},
                 {"BM_PyrDownU8/min_time:0.300/repeats:7/real_time_median", "pyrdown"},
                 {"BM_PyramidDownsampleFloat/min_time:0.300/repeats:7/real_time_median", "pyrdown_float"}};
    for (const auto& p : pairs) {
        if (!reporter.seconds.count(p.ours) || !cv.count(p.theirs))
            continue;
        const double ours = reporter.seconds.at(p.ours), theirs = cv.at(p.theirs);
        std::printf("%-14s ours %8.2f ms  OpenCV %8.2f ms  ratio %.2f\n", p.theirs, ours * 1e3, theirs * 1e3,
                    ours / theirs);
    }
    return 0;
}
