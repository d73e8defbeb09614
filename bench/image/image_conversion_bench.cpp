// Throughput of whole-image type conversion on all cores, next to a parallel memcpy of the same bytes.
// Conversion is memory-bound, so the ratio to memcpy is what matters: it should stay at a third or more.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include <omp.h>

#include "image/any_image.h"
#include "image/image_conversion.h"

namespace {

// Registers two conversions, uint8 to float32 and float32 to uint16, each with a memcpy benchmark
// that moves the same number of bytes. RatioReporter picks the throughput of each run out of the
// library's reports by benchmark name and, once everything has run, prints each conversion against
// its memcpy. The names given in main and those looked up in Finalize must therefore agree.
constexpr uint64_t kWidth = 6000;
constexpr uint64_t kHeight = 4000;
constexpr uint64_t kChannels = 3;

// Fills a repeating ramp that shifts by 7 samples per row. Floats run from 0 to 0.999, so y = 2, i
// = 990 gives 1004 % 1000 = 4, or 0.004; integers keep the low byte, so y = 40, i = 0 gives 280 &
// 0xFF = 24.
template <class T> typed_image<T> makeSource() {
    typed_image<T> image(kWidth, kHeight, kChannels);
    image.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGB));
#pragma omp parallel for
    for (int64_t y = 0; y < int64_t(kHeight); ++y) {
        T* row = image.row(uint64_t(y));
        for (uint64_t i = 0; i < kWidth * kChannels; ++i) {
            if constexpr (std::is_floating_point_v<T>)
                row[i] = T(float((uint64_t(y) * 7 + i) % 1000) / 1000.0f);
            else
                row[i] = T((uint64_t(y) * 7 + i) & 0xFF);
        }
    }
    return image;
}

// Parallel memcpy of `bytes`, split by rows like the conversion is.
void parallelCopy(uint8_t* destination, const uint8_t* source, uint64_t rowBytes, uint64_t rows) {
#pragma omp parallel for schedule(static)
    // Each row is its own byte range, so the threads never write to the same place. The static
    // schedule deals the rows out evenly.
    for (int64_t y = 0; y < int64_t(rows); ++y)
        std::memcpy(destination + uint64_t(y) * rowBytes, source + uint64_t(y) * rowBytes, rowBytes);
}

// Source and destination are allocated before the loop, so only the conversion is timed.
template <class S, class T> void BM_Convert(benchmark::State& state) {
    const typed_image<S> source = makeSource<S>();
    typed_image<T> destination(kWidth, kHeight, kChannels);
    destination.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGB));
    convertImageInto<S, T>(source, destination, true);  // touch the destination pages once
    for (auto _ : state) {
        convertImageInto<S, T>(source, destination, true);
        // These two calls keep the compiler from dropping writes whose results nobody reads.
        benchmark::DoNotOptimize(destination.data);
        benchmark::ClobberMemory();
    }
    // Counts both the bytes read and the bytes written: 72,000,000 samples at 1 + 4 bytes make
    // 360,000,000 per pass for uint8 to float32.
    const double bytes = double(kWidth * kHeight * kChannels * (sizeof(S) + sizeof(T)));
    state.SetBytesProcessed(int64_t(bytes) * state.iterations());
}

// Copies half of the conversion's total, because each copied byte is read once and written once.
// For uint8 and float32 that is 180,000,000 bytes, in 4000 rows of 45,000. The halving comes last
// in the product; halving 1 + 4 first would truncate to 2.
template <class S, class T> void BM_Memcpy(benchmark::State& state) {
    // As many bytes read and written as a conversion from S to T moves.
    const uint64_t bytes = kWidth * kHeight * kChannels * (sizeof(S) + sizeof(T)) / 2;
    std::vector<uint8_t> source(bytes, 1), destination(bytes, 0);
    const uint64_t rowBytes = bytes / kHeight;
    parallelCopy(destination.data(), source.data(), rowBytes, kHeight);
    for (auto _ : state) {
        parallelCopy(destination.data(), source.data(), rowBytes, kHeight);
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    // The factor 2 puts reads and writes back together, so this figure is comparable with the one
    // BM_Convert sets.
    state.SetBytesProcessed(int64_t(2 * bytes) * state.iterations());
}

// Collects bytes per second from the reports so that the ratios can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Keys the rate by the bare function name, which lacks the suffix that UseRealTime adds to the
    // printed name. A later run of the same name replaces the earlier figure. The base class still
    // prints the usual table.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const auto found = run.counters.find("bytes_per_second");
            if (found != run.counters.end())
                rates_[run.run_name.function_name] = double(found->second);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        printRatio("uint8 -> float32", "convert_uint8_to_float32", "memcpy_uint8_float32_bytes");
        printRatio("float32 -> uint16", "convert_float32_to_uint16", "memcpy_float32_uint16_bytes");
    }

private:
    // Prints nothing when either side is absent, for instance when a filter on the command line
    // left it out, or when the memcpy rate would make the division meaningless.
    void printRatio(const char* label, const std::string& convert, const std::string& copy) {
        const auto a = rates_.find(convert);
        const auto b = rates_.find(copy);
        if (a == rates_.end() || b == rates_.end() || b->second <= 0)
            return;
        std::printf("%-18s %7.2f GB/s, memcpy %7.2f GB/s, ratio %.2f (target at least 0.33), %d threads\n",
                    label, a->second / 1e9, b->second / 1e9, a->second / b->second, omp_get_max_threads());
    }

    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    // Wall time is used because the work is spread over OpenMP threads, which the main thread's
    // CPU time would not cover.
    benchmark::RegisterBenchmark("convert_uint8_to_float32", BM_Convert<uint8_t, float>)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("memcpy_uint8_float32_bytes", BM_Memcpy<uint8_t, float>)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("convert_float32_to_uint16", BM_Convert<float, uint16_t>)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("memcpy_float32_uint16_bytes", BM_Memcpy<float, uint16_t>)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    // Passing the reporter replaces the default console one, and its Finalize runs after the last
    // benchmark.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
