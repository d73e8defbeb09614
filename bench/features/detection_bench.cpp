// Detection plus description of about 40,000 keypoints on a 3072 x 2048 photo (a mosaic of scikit-image
// samples) on all cores, blob pipeline with float and with binary descriptors, next to OpenCV's SIFT and AKAZE
// detectAndCompute on the same photo in the same run. Prints the times, the ratios and every detector's
// repeatability on the photo warped by a known homography.

#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <iostream>

#include <benchmark/benchmark.h>

#include "algorithm/features/keypoint_detector.h"
#include "bench_reference.h"
#include "algorithm/features/keypoints.h"
#include "image/image_io.h"

namespace {

constexpr int kWidth = 3072;
constexpr int kHeight = 2048;
constexpr int kLimit = 40000;

std::string folder() {
    static const std::string path = [] {
        char pattern[] = "/tmp/corvantis-bench.XXXXXX";
        const char* made = mkdtemp(pattern);
        return std::string(made ? made : "/tmp");
    }();
    return path;
}

struct Fixture {
    std::string first, second, homography;
    any_image photo, warped;
};

const Fixture& fixture() {
    static const Fixture f = [] {
        Fixture x;
        x.first = folder() + "/mosaic_a.png";
        x.second = folder() + "/mosaic_b.png";
        std::ostringstream args;
        args << "pair '" << x.first << "' '" << x.second << "' " << kWidth << " " << kHeight << " mosaic 0.25 0.9 0.1";
        const auto pair = runReference(args.str());
        const auto h = pair.find("H");
        if (h != pair.end())
            for (const std::string& v : h->second) x.homography += v + " ";
        ImageTagMap tags;
        x.photo = readImage(x.first, ChannelLayout::fromFormat(ChannelLayout::RGB), DT_UINT8, 0, tags);
        x.warped = readImage(x.second, ChannelLayout::fromFormat(ChannelLayout::RGB), DT_UINT8, 0, tags);
        return x;
    }();
    return f;
}

// Downscale 1 (octave 0 the photo itself, the "high accuracy" of alignment) finds about 31,000 points here;
// downscale 0 (octave 0 upsampled, as SIFT does) reaches the 40,000 of the limit. The weak-point filter also
// selects the strongest points of the whole photo instead of spreading them over the grid.
int downscale = 1;
bool weakFilter = false;

// One detector per configuration, kept from photo to photo as a pool worker keeps its detector.
void detect(const any_image& photo, bool binary, Keypoints& set0, Keypoints& set1) {
    static std::map<std::string, std::unique_ptr<KeypointDetector>> detectors;
    const std::string key = std::to_string(binary) + std::to_string(downscale) + std::to_string(weakFilter);
    std::unique_ptr<KeypointDetector>& detector = detectors[key];
    if (!detector) {
        KeypointDetectorSettings settings;
        settings.binary_features = binary;
        settings.downscale = downscale;
        settings.filter_weak_points = weakFilter;
        detector = std::make_unique<KeypointDetector>(settings);
    }
    detector->detect(photo, any_image(), set0, set1, kLimit, 0, false);
}

// Standard output sent to /dev/null for a while: the weak-point filter's lines would drown the tables.
class QuietOutput {
public:
    QuietOutput() {
        std::cout.flush();
        std::fflush(stdout);
        saved_ = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            close(null);
        }
    }
    ~QuietOutput() {
        std::cout.flush();
        std::fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, 1);
            close(saved_);
        }
    }

private:
    int saved_;
};

void BM_Detect(benchmark::State& state, bool binary, int mode, bool weak) {
    downscale = mode;
    weakFilter = weak;
    const any_image& photo = fixture().photo;
    Keypoints set0, set1;
    QuietOutput quiet;
    for (auto _ : state) {
        detect(photo, binary, set0, set1);
        benchmark::DoNotOptimize(set0.points.data());
    }
    state.counters["points"] = double(set0.size());
    state.counters["threads"] = omp_get_max_threads();
}
BENCHMARK_CAPTURE(BM_Detect, float, false, 1, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_Detect, binary, true, 1, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_Detect, float_upsampled, false, 0, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_Detect, float_upsampled_strongest, false, 0, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_Detect, binary_upsampled_strongest, true, 0, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) seconds[run.benchmark_name()] = run.GetAdjustedRealTime() / 1e3;
    }
    std::map<std::string, double> seconds;
};

void writePoints(const Keypoints& set, const std::string& path) {
    std::ofstream out(path);
    out.precision(9);
    for (const KeypointRecord& p : set.points) out << p.x << " " << p.y << " " << p.size << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    // Idle OpenMP workers sleep instead of spinning, so that a machine shared with other work does not hold a
    // parallel region up on a preempted spinning worker. The runtime reads the policy when it loads.
    if (!std::getenv("OMP_WAIT_POLICY")) {
        setenv("OMP_WAIT_POLICY", "passive", 1);
        execv("/proc/self/exe", argv);
    }
    benchmark::Initialize(&argc, argv);
    fixture();
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n%d x %d photo, limit %d, OpenMP with %d threads, OpenCV with %s threads; ratio = OpenCV / ours "
                "(above 1: we are faster)\n",
                kWidth, kHeight, kLimit, omp_get_max_threads(), firstValue(runReference("threads"), "threads").c_str());
    const struct {
        bool binary;
        int mode;
        bool weak;
        const char* name;
    } variants[] = {{false, 1, false, "float"},
                    {true, 1, false, "binary"},
                    {false, 0, false, "float_upsampled"},
                    {false, 0, true, "float_upsampled_strongest"},
                    {true, 0, true, "binary_upsampled_strongest"}};
    for (const auto& v : variants) {
        downscale = v.mode;
        weakFilter = v.weak;
        Keypoints a0, a1, b0, b1;
        {
            QuietOutput quiet;
            detect(fixture().photo, v.binary, a0, a1);
            detect(fixture().warped, v.binary, b0, b1);
        }
        writePoints(a0, folder() + "/a.txt");
        writePoints(b0, folder() + "/b.txt");
        const char* kind = v.binary ? "akaze" : "sift";
        const auto lines = runReference("repeat '" + fixture().first + "' '" + fixture().second + "' '" + folder() +
                                        "/a.txt' '" + folder() + "/b.txt' " + fixture().homography + " " + kind + " 5");
        auto cv = [&lines](const std::string& name) { return firstValue(lines, name); };
        const std::string name = std::string("BM_Detect/") + v.name + "/repeats:5/real_time_median";
        const double ours = reporter.seconds.count(name) ? reporter.seconds.at(name) : 0;
        const double theirs = std::atof(cv(std::string(kind) + "_seconds").c_str());
        std::printf("%-7s downscale %d%s: ours %7.1f ms (%zu points, repeatability %.3f)  OpenCV %-5s %7.1f ms (%s points, "
                    "repeatability %.3f)  ratio %.2f\n",
                    v.binary ? "MLDB" : "float", v.mode, v.weak ? ", strongest" : ", spread   ", ours * 1e3, a0.size(), std::atof(cv("ours").c_str()), kind,
                    theirs * 1e3, cv(std::string(kind) + "_count").c_str(), std::atof(cv(kind).c_str()),
                    ours > 0 ? theirs / ours : 0.0);
    }
    return 0;
}
