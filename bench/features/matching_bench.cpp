// Matching of about 40,000 keypoints against 40,000 (the descriptors of a 3072 x 2048 photo and its warped copy)
// on all cores: brute-force Hamming 2-NN of the 63-byte binary descriptors next to OpenCV's BFMatcher, and the
// KD forest on the 128-float descriptors next to OpenCV's FLANN, both at the budget that reaches a recall of at
// least 0.9 of the exact accepted matches. Prints times, recalls and ratios.

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "algorithm/features/brute_force_matcher.h"
#include "bench_reference.h"
#include "algorithm/features/feature_points.h"
#include "algorithm/features/keypoint_detector.h"
#include "algorithm/features/keypoint_matcher.h"
#include "algorithm/features/keypoints.h"
#include "algorithm/features/rkd_tree.h"
#include "image/image_io.h"

namespace {

// Compares the matchers here with OpenCV's on descriptors of the same two photos. The reference
// script first makes the photo pair, the detector turns both into binary and float descriptors,
// and the matchers run on them in this process. The descriptors and the exact matches are then
// written as raw files to the temporary folder, where the script finds them for its own runs, so
// the files must be complete before it is called again. The approximate matchers are compared at
// the smallest budget that reaches the wanted recall, not at equal budgets.
constexpr int kWidth = 3072;
constexpr int kHeight = 2048;
constexpr int kLimit = 40000;

// The file holds only the elements in native byte order, with no header, so the reader must know
// the type and the row length. n counts elements, not bytes.
template <class T>
void writeRaw(const std::string& path, const T* data, size_t n) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(n * sizeof(T)));
}

// Returns the median, which one slow run cannot shift: times of 5, 3 and 4 sort to 3, 4, 5 and
// index 1 gives 4. repeats must be at least 1, or there is no element to return.
template <class Run>
double seconds(Run&& run, int repeats) {
    std::vector<double> times;
    for (int i = 0; i < repeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Share of the exact matches that were found again. Queries without an exact match (negative) are
// skipped, so extra matches there cost nothing: exact 5, -1, 7, 2 against found 5, 3, 7, 9 gives 2
// of 3. found needs at least as many entries as exact.
double recall(const std::vector<int>& found, const std::vector<int>& exact) {
    int accepted = 0, same = 0;
    for (size_t i = 0; i < exact.size(); ++i) {
        if (exact[i] < 0) continue;
        ++accepted;
        same += found[i] == exact[i];
    }
    return accepted ? double(same) / accepted : 0;
}

}  // namespace

int main(int, char** argv) {
    // Idle OpenMP workers sleep instead of spinning (see the detection benchmark).
    if (!std::getenv("OMP_WAIT_POLICY")) {
        // The setting has to be in the environment before the OpenMP runtime loads, hence the
        // restart of the same program. The second start finds the variable and goes straight on;
        // execv returns only if it fails, and then the run continues without the restart.
        setenv("OMP_WAIT_POLICY", "passive", 1);
        execv("/proc/self/exe", argv);
    }
    char pattern[] = "/tmp/corvantis-bench.XXXXXX";
    // mkdtemp replaces the X's in place, so on success pattern itself holds the name of the new
    // folder.
    const std::string folder = mkdtemp(pattern) ? pattern : "/tmp";
    std::ostringstream args;
    args << "pair '" << folder << "/a.png' '" << folder << "/b.png' " << kWidth << " " << kHeight << " mosaic 0.25 0.9 0.1";
    // The answer is not needed, only the two image files, which must exist before they are read
    // below.
    runReference(args.str());
    ImageTagMap tags;
    // Photo 0 supplies the rows of the index from here on, photo 1 the queries.
    const any_image photos[2] = {readImage(folder + "/a.png", ChannelLayout::fromFormat(ChannelLayout::RGB), DT_UINT8, 0, tags),
                                 readImage(folder + "/b.png", ChannelLayout::fromFormat(ChannelLayout::RGB), DT_UINT8, 0, tags)};
    // Octave 0 upsampled, so that both photos give the full 40,000 points.
    Keypoints binary[2], floats[2];
    for (int i = 0; i < 2; ++i) {
        for (const bool b : {true, false}) {
            KeypointDetectorSettings settings;
            settings.binary_features = b;
            settings.downscale = 0;
            KeypointDetector detector(settings);
            // The detector fills two sets; only the first is matched.
            Keypoints unused;
            detector.detect(photos[i], any_image(), b ? binary[i] : floats[i], unused, kLimit, 0, false);
        }
    }
    std::printf("%zu x %zu binary, %zu x %zu float descriptors; OpenMP with %d threads\n", binary[1].size(),
                binary[0].size(), floats[1].size(), floats[0].size(), omp_get_max_threads());

    // Brute-force Hamming 2-NN over all rows (classes ignored, as OpenCV sees them), rows widened to 64 bytes as
    // the keypoint matcher does.
    Keypoints padded[2];
    // The 64 passed as row length below relies on this padding. The files for the script take the
    // rows from binary, not from padded.
    padBinaryDescriptors(binary[0], padded[0]);
    padBinaryDescriptors(binary[1], padded[1]);
    const int nt = int(padded[0].size()), nq = int(padded[1].size());
    std::vector<int> bfMatches(static_cast<size_t>(nq));
    feat::BruteForceMatcherHamming bf;
    // Each of the three runs builds the index and matches, so the median covers both.
    const double bfSeconds = seconds(
        [&] {
            bf.buildIndex(padded[0].descriptors.data(), 64, nt, true);
            bf.match(padded[1].descriptors.data(), 64, nq, bfMatches.data(), true);
        },
        3);

    // Float rows: the exact accepted matches by brute force, then the forest at growing budgets.
    FeaturePoints train, query;
    Keypoints::toFeaturePoints(floats[0], train);
    Keypoints::toFeaturePoints(floats[1], query);
    const int ft = int(train.size()), fq = int(query.size());
    // The reference for every recall below: one index row for each query, or a negative value
    // where no match was accepted.
    std::vector<int> exact(static_cast<size_t>(fq));
    feat::BruteForceMatcher exactMatcher;
    exactMatcher.buildIndex(train.descriptors(), 128, ft, true);
    exactMatcher.match(query.descriptors(), 128, fq, exact.data(), true);
    writeRaw(folder + "/train.u8", binary[0].descriptors.data(), binary[0].descriptors.size());
    writeRaw(folder + "/query.u8", binary[1].descriptors.data(), binary[1].descriptors.size());
    writeRaw(folder + "/train.f32", train.descriptors(), size_t(ft) * 128);
    writeRaw(folder + "/query.f32", query.descriptors(), size_t(fq) * 128);
    writeRaw(folder + "/exact.i32", exact.data(), exact.size());

    // Must stay in rising order and free of zero: the first budget that reaches the recall is
    // kept, and zero means that none has been found yet.
    const int budgets[] = {2, 4, 8, 16, 32, 64, 128, 256};
    double forestSeconds = 0, forestRecall = 0;
    int forestChecks = 0;
    for (const int checks : budgets) {
        // A fresh forest for each budget, so nothing carries over from a smaller one.
        feat::RKDTree forest;
        forest.treeCount = 8;
        forest.maxChecks = checks;
        std::vector<int> found(static_cast<size_t>(fq));
        const double s = seconds(
            [&] {
                forest.buildIndex(train.descriptors(), 128, ft, true);
                forest.match(query.descriptors(), 128, fq, found.data(), true);
            },
            3);
        // found holds the result of the last of the three timed runs.
        const double r = recall(found, exact);
        std::printf("KD forest, 8 trees, %4d checks: %8.1f ms, recall %.3f\n", checks, s * 1e3, r);
        // With recalls of 0.85 at 32 checks, 0.93 at 64 and 0.97 at 128, the 64 is kept, while the
        // larger budgets are still run and printed.
        if (r >= 0.9 && forestChecks == 0) {
            forestChecks = checks;
            forestSeconds = s;
            forestRecall = r;
        }
    }

    // The script gets the same budgets, each with a leading space that also separates the first
    // from the folder.
    std::ostringstream budgetList;
    for (const int b : budgets) budgetList << " " << b;
    auto cv = runReference("match '" + folder + "'" + budgetList.str());
    // runReference creates a name only together with its first value, so a name that is present
    // has an element 0. If the script could not be run, the map is empty and the time stays 0.
    const double cvBf = cv.count("bf_seconds") ? std::atof(cv["bf_seconds"][0].c_str()) : 0;
    double flannSeconds = 0, flannRecall = 0;
    int flannChecks = 0;
    for (const int b : budgets) {
        // operator[] adds an empty list for a budget without an answer, and the size test then
        // skips it. The first value is the time in seconds, the second the recall.
        const auto& v = cv["flann_" + std::to_string(b)];
        if (v.size() < 2) continue;
        const double s = std::atof(v[0].c_str()), r = std::atof(v[1].c_str());
        std::printf("FLANN,     8 trees, %4d checks: %8.1f ms, recall %.3f\n", b, s * 1e3, r);
        if (r >= 0.9 && flannChecks == 0) {
            flannChecks = b;
            flannSeconds = s;
            flannRecall = r;
        }
    }
    std::printf("\nratio = OpenCV / ours (above 1: we are faster); OpenCV with %s threads\n",
                cv.count("threads") ? cv["threads"][0].c_str() : "?");
    std::printf("brute-force Hamming 2-NN  ours %8.1f ms  OpenCV BFMatcher %8.1f ms  ratio %.2f\n", bfSeconds * 1e3,
                cvBf * 1e3, bfSeconds > 0 ? cvBf / bfSeconds : 0);
    // The two check counts may differ, since recall is what is held equal. The ratio prints as 0
    // if either side never reached 0.9.
    std::printf("KD forest at recall 0.9   ours %8.1f ms (%d checks, recall %.3f)  FLANN %8.1f ms (%d checks, recall "
                "%.3f)  ratio %.2f\n",
                forestSeconds * 1e3, forestChecks, forestRecall, flannSeconds * 1e3, flannChecks, flannRecall,
                forestSeconds > 0 ? flannSeconds / forestSeconds : 0);
    return 0;
}
