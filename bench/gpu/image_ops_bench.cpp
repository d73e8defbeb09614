// The GPU image kernels on the machine's first OpenCL device against the CPU filters on all cores, on one
// 4000 x 3000 float image held in resident device buffers; programs are built before timing. Each round
// prints the median time of each operation on both sides and the ratio GPU / CPU; as the machine may be
// shared, several rounds run and the summary gives each ratio's median and range over them.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "gpu/context.h"
#include "gpu/ocl_engine.h"
#include "gpu/ocl_image_ops.h"
#include "image/filters/linear_upsampling.h"
#include "image/filters/separable_filter.h"
#include "image/filters/strided_subsample.h"

namespace {

// Times three image operations (an odd-tap filter, a subsample by 2 and a linear doubling) as GPU
// and CPU pairs. Each pair goes through medianSeconds, and report prints the two medians and
// appends their quotient to ratios, the shared map that main sorts and summarises after the last
// round. The OpenCL context is made and activated before the first device buffer, since no later
// gpu call is handed one. Both sides start from the same pixels and write into output blocks sized
// once for the largest result.
constexpr int kWidth = 4000, kHeight = 3000, kRuns = 7, kRounds = 5;

std::map<std::string, std::vector<double>> ratios;  // one per round, by operation

// Takes element 3 of the 7 sorted times, the fourth smallest, so up to three slow outliers on a
// busy machine do not move the result. With an even kRuns this would be the upper of the two
// middle values, not their mean.
template <class F>
double medianSeconds(F&& f) {
    f();  // warm-up: kernel builds, first-touch of host pages
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
        const auto start = std::chrono::steady_clock::now();
        f();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// A ratio below 1 means the GPU was faster. The label is also the map key, so it must be spelt the
// same in every round for the rounds to be gathered together.
void report(const char* what, double gpu, double cpu) {
    std::printf("%-22s gpu %8.2f ms  cpu %8.2f ms  ratio %.2f\n", what, gpu * 1e3, cpu * 1e3, gpu / cpu);
    ratios[what].push_back(gpu / cpu);
}

// Sigma grows with the tap count, so the window spans three sigma to either side: for n = 9 sigma
// is 1.5, and the outermost taps, at d = 4, are exp(-16 / 4.5), about 0.029 of the centre before
// scaling.
std::vector<float> gaussian(int n) {
    std::vector<float> k(static_cast<size_t>(n), 0.0f);
    const double sigma = n / 6.0;
    double total = 0;
    for (int i = 0; i < n; ++i) {
        const double d = i - (n - 1) / 2.0;
        k[size_t(i)] = float(std::exp(-d * d / (2 * sigma * sigma)));
        total += k[size_t(i)];
    }
    // Dividing by the sum makes the taps add up to 1, so filtering keeps the mean brightness.
    for (auto& v : k) v = float(v / total);
    return k;
}

}  // namespace

int main() {
    ocl::useOpenCLRuntime();
    std::vector<ocl::DeviceDescription> rows;
    // The empty check also guards rows.front() below.
    if (!gpu::openclInterface()->listDevices(rows, false) || rows.empty()) {
        std::printf("no OpenCL device\n");
        return 1;
    }
    gpu::Context context;
    context.initOpenCL(rows.front().device);
    context.activate();
    std::printf("device: %s\n", rows.front().name.c_str());

    std::vector<float> image(size_t(kWidth) * kHeight);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(0, 1);
    for (auto& v : image) v = dist(rng);
    const size_t bytes = image.size() * 4;
    // The doubled image needs the most room: a pitch of 7999 floats times even 6000 rows is
    // 47,994,000, within the 48,000,000 floats that four times the source gives. The CPU output is
    // sized alike.
    gpu::shared_device_buffer source(bytes), destination(bytes * 4), temporary;
    source.write(image.data(), bytes);
    std::vector<float> cpuOut(image.size() * 4);

    for (int round = 1; round <= kRounds; ++round) {
        std::printf("round %d of %d\n", round, kRounds);
        for (int n : {9, 17}) {
            const auto taps = gaussian(n);
            gpu::shared_device_buffer coefficients(size_t(n) * 4);
            coefficients.write(taps.data(), size_t(n) * 4);
            const double g = medianSeconds([&] {
                gpu::filterSeparable(source, kWidth, destination, kWidth, kWidth, kHeight, coefficients, n, coefficients,
                                     n, temporary);
            });
            const double c = medianSeconds([&] {
                filterOddKernel(image.data(), kWidth, cpuOut.data(), kWidth, kWidth, kHeight, 1, taps.data(), uint64_t(n),
                                taps.data(), uint64_t(n), true);
            });
            char label[32];
            std::snprintf(label, sizeof label, "filter N=%d", n);
            report(label, g, c);
        }
        // Rounds up so that an odd width keeps its last column: 4000 gives 2000, 4001 would give
        // 2001.
        const int ow = (kWidth + 1) / 2;
        // C++ leaves open which of the two measurements runs first, but one finishes before the
        // other starts, so they do not compete.
        report("subsample by 2", medianSeconds([&] {
                   gpu::downsampleImage(source, kWidth, destination, ow, kWidth, kHeight, 2);
               }),
               medianSeconds([&] { subsampleEvery(image.data(), kWidth, cpuOut.data(), ow, kWidth, kHeight, 2); }));
        report("doubling", medianSeconds([&] {
                   gpu::upsampleImage(source, kWidth, destination, 2 * kWidth - 1, kWidth, kHeight);
               }),
               medianSeconds([&] {
                   upsample2xLinear(image.data(), kWidth, cpuOut.data(), 2 * kWidth - 1, kWidth, kHeight);
               }));
    }
    std::printf("ratio GPU / CPU over %d rounds: median [lowest, highest]\n", kRounds);
    // The map iterates in text order, so "filter N=17" is printed before "filter N=9".
    for (auto& [what, values] : ratios) {
        std::sort(values.begin(), values.end());
        std::printf("%-22s %.2f [%.2f, %.2f]\n", what.c_str(), values[values.size() / 2], values.front(),
                    values.back());
    }
    return 0;
}
