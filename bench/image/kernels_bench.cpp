// Figures of the image kernels that the whole pipeline leans on: the separable Gaussian filter and the
// pyramid reductions (8-bit and float) on a 6000 x 4000 image, on all cores, then the same calls timed turn
// about with OpenCV's Gaussian blur and pyrDown, run by a small Python script. The ratios (ours / OpenCV) are
// printed at the end.

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <sys/wait.h>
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

// OpenCV's side, a Python child that times one call per request.
class OpenCvPeer {
public:
    OpenCvPeer() {
        int request[2], answer[2];
        if (pipe(request) != 0)
            return;
        if (pipe(answer) != 0) {
            close(request[0]);
            close(request[1]);
            return;
        }
        const std::string script = std::string(CORVANTIS_BENCH_DIR) + "/opencv_kernels.py";
        const std::string w = std::to_string(kWidth), h = std::to_string(kHeight), taps = std::to_string(kTaps),
                          sigma = std::to_string(kSigma);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(request[0], 0);
            dup2(answer[1], 1);
            close(request[0]), close(request[1]), close(answer[0]), close(answer[1]);
            execl("/usr/bin/python3", "python3", script.c_str(), w.c_str(), h.c_str(), taps.c_str(), sigma.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(request[0]);
        close(answer[1]);
        to_ = fdopen(request[1], "w");
        from_ = fdopen(answer[0], "r");
        char word[16];
        if (!to_ || !from_ || std::fscanf(from_, "%15s %lf", word, &threads_) != 2)
            threads_ = 0;
    }
    ~OpenCvPeer() {
        if (to_)
            std::fclose(to_);  // end of input ends the child
        if (from_)
            std::fclose(from_);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }
    bool ready() const { return threads_ > 0; }
    double threads() const { return threads_; }
    // Seconds of one call, or a negative value when the child is gone.
    double time(const char* name) {
        std::fprintf(to_, "%s\n", name);
        std::fflush(to_);
        double seconds;
        return std::fscanf(from_, "%lf", &seconds) == 1 ? seconds : -1;
    }

private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
    double threads_ = 0;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <class Call> double secondsOf(Call&& call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
    benchmark::RunSpecifiedBenchmarks();

    // The comparison with OpenCV: one call of ours, then one of OpenCV's, again and again, so that load from
    // other work on the machine falls on both alike; a run of one side and then of the other would compare
    // two different loads. Each side is warmed up first.
    std::signal(SIGPIPE, SIG_IGN);  // a child that has gone shows as a failed read, not as a killed benchmark
    OpenCvPeer peer;
    if (!peer.ready()) {
        std::fprintf(stderr, "OpenCV timings unavailable (is python3-opencv installed?)\n");
        return 1;
    }
    const std::vector<float>& f = floatImage();
    std::vector<uint8_t> image8(f.size());
    for (size_t i = 0; i < f.size(); ++i)
        image8[i] = uint8_t(f[i] * 255);
    std::vector<float> blurred(f.size());
    const std::vector<float> taps = gaussianTaps(kTaps, kSigma);
    const typed_image<float> in(const_cast<float*>(f.data()), kWidth, kHeight, 1, kWidth);
    typed_image<float> out(blurred.data(), kWidth, kHeight, 1, kWidth);
    SeparableFilter filter(taps.data(), taps.size(), taps.data(), taps.size());
    const int dw = int(kWidth + 1) / 2, dh = int(kHeight + 1) / 2;
    std::vector<uint8_t> reduced(size_t(dw) * dh);
    const struct {
        const char* name;
        std::function<void()> ours;
    } pairs[] = {
        {"gaussian", [&] { filter.apply(in, out); }},
        {"pyrdown",
         [&] {
             pyrDownU8(image8.data(), kWidth, int(kWidth), int(kHeight), reduced.data(), uint64_t(dw), dw, dh, 1, true);
         }},
        {"pyrdown_float", [&] { benchmark::DoNotOptimize(pyramid::downsampleHalf(in).data); }},
    };
    const int rounds = 31;
    std::printf("\nTurn about with OpenCV, %d rounds: OpenCV with %g threads, OpenMP with %d threads "
                "(OMP_WAIT_POLICY=%s); ratio = ours / OpenCV (below 1 is faster)\n",
                rounds, peer.threads(), omp_get_max_threads(), std::getenv("OMP_WAIT_POLICY"));
    for (const auto& p : pairs) {
        p.ours();
        if (peer.time(p.name) < 0)
            return 1;
        std::vector<double> ours, theirs, ratios;
        for (int r = 0; r < rounds; ++r) {
            ours.push_back(secondsOf(p.ours));
            theirs.push_back(peer.time(p.name));
            if (theirs.back() <= 0)
                return 1;
            ratios.push_back(ours.back() / theirs.back());
        }
        std::printf("%-14s ours %8.2f ms  OpenCV %8.2f ms  (medians; fastest %.2f / %.2f)  ratio %.2f, "
                    "median of the rounds' ratios %.2f\n",
                    p.name, median(ours) * 1e3, median(theirs) * 1e3, *std::min_element(ours.begin(), ours.end()) * 1e3,
                    *std::min_element(theirs.begin(), theirs.end()) * 1e3, median(ours) / median(theirs),
                    median(ratios));
    }
    return 0;
}
