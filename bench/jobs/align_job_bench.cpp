// The first job, photos to aligned cameras, timed as a user runs it (the program as a child process on a folder
// of photos, all cores, CPU only) against Debian's colmap run on the same photos (feature extraction,
// exhaustive matching, mapper; CPU only). Both are scored by the median distance of their camera centres from
// the true ones after the best similarity, relative to the extent of the true centres.
//
// Environment:
//   CORVANTIS_BENCH_PHOTOS   photo folder (default build/sample/photos of the source tree, as scripts/run-sample
//                            renders it)
//   CORVANTIS_BENCH_POSES    true poses, a CSV with label,x,y,z,... (default poses.csv in the photo folder, else
//                            beside it)
//   CORVANTIS_BENCH_PROGRAM  the program to run (default the one built with this benchmark)
//   CORVANTIS_BENCH_SCRIPT   the job script (default examples/align_photos.py of the source tree)
//   CORVANTIS_BENCH_COLMAP   the colmap program (default colmap from PATH; bench/jobs/install-colmap installs it)
//   CORVANTIS_BENCH_COLMAP_THREADS  threads of colmap's feature extraction (default: all cores, fewer when the
//                            free memory would not hold them; see extractionThreads)
//   CORVANTIS_BENCH_KEEP     when set, the work folder with the logs and models is kept (it always is after a
//                            failure)
//
// Run the children one after the other, never two at once, so each has the whole machine.

#include "align_job_harness.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace corvantis::bench;

namespace {

std::string environment(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

std::string photoFolder() {
    return environment("CORVANTIS_BENCH_PHOTOS", std::string(CORVANTIS_BENCH_SOURCE_DIR) + "/build/sample/photos");
}

std::string posesPath() {
    const char* given = std::getenv("CORVANTIS_BENCH_POSES");
    if (given != nullptr && *given != '\0') return given;
    const fs::path folder = fs::absolute(photoFolder()).lexically_normal();
    const fs::path inside = folder / "poses.csv";
    if (fs::exists(inside)) return inside.string();
    return (folder.parent_path() / "poses.csv").string();
}

// One folder for every run of this process; kept after a failure so that its logs can be read.
struct WorkFolder {
    std::string path;
    bool keep = std::getenv("CORVANTIS_BENCH_KEEP") != nullptr;

    WorkFolder() {
        std::string pattern = (fs::temp_directory_path() / "corvantis-align-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~WorkFolder() {
        if (path.empty()) return;
        if (keep) {
            std::fprintf(stderr, "Logs and models kept in %s\n", path.c_str());
            return;
        }
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

WorkFolder& work() {
    static WorkFolder folder;
    return folder;
}

std::string lastLines(const std::string& path, std::size_t count) {
    std::ifstream stream(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(stream, line)) {
        if (!line.empty()) lines.push_back(line);
    }
    std::string text;
    for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
        text += (text.empty() ? "" : " | ") + lines[i];
    return text;
}

std::string readFile(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

// What either side measured; error is set when it could not be measured.
struct Outcome {
    std::string error;
    double seconds = 0.0;
    double peakMiB = 0.0;
    std::vector<std::pair<std::string, double>> stages;  // in running order
    std::size_t photos = 0;
    std::size_t aligned = 0;
    CentreError centres;
    int threads = 0;  // colmap's extraction threads
};

// Loads the truth and checks the photos before either side runs, so that both skip with the same message.
std::string checkInputs(Centres& truth) {
    const std::string folder = photoFolder();
    if (!fs::is_directory(folder))
        return "no photo folder " + folder + " (render it with scripts/run-sample or set CORVANTIS_BENCH_PHOTOS)";
    if (listPhotos(folder).empty()) return "the folder " + folder + " holds no photos";
    std::string error;
    if (!readCentresCsv(posesPath(), truth, error))
        return "no true poses: " + error + " (set CORVANTIS_BENCH_POSES)";
    if (work().path.empty()) return "cannot make a work folder below " + fs::temp_directory_path().string();
    return {};
}

void score(Outcome& outcome, const Centres& estimated, const Centres& truth) {
    outcome.aligned = estimated.size();
    std::string error;
    if (!centreError(estimated, truth, outcome.centres, error)) outcome.error = "no centre error: " + error;
}

Outcome runOurs() {
    Outcome outcome;
    Centres truth;
    outcome.error = checkInputs(truth);
    if (!outcome.error.empty()) return outcome;
    const std::string program = environment("CORVANTIS_BENCH_PROGRAM", CORVANTIS_BENCH_PROGRAM);
    const std::string script =
        environment("CORVANTIS_BENCH_SCRIPT", std::string(CORVANTIS_BENCH_SOURCE_DIR) + "/examples/align_photos.py");
    const fs::path folder = fs::path(work().path) / "ours";
    fs::create_directories(folder);
    const std::string log = (folder / "job.log").string();
    const std::string csv = (folder / "cameras.csv").string();
    // The job never uses a GPU with an empty device mask.
    const ChildRun run = runChild({program, "--gpu-mask", "0", "-r", script, fs::absolute(photoFolder()).string(),
                                   (folder / "bench.qlx").string(), "--csv", csv},
                                  log, folder.string());
    if (!run.started) {
        outcome.error = "cannot run our program: " + run.error + " (set CORVANTIS_BENCH_PROGRAM)";
        return outcome;
    }
    outcome.seconds = run.seconds;
    outcome.peakMiB = run.peakMiB;
    if (run.exitCode != 0) {
        work().keep = true;
        outcome.error = "our job ended with exit code " + std::to_string(run.exitCode) + ": " + lastLines(log, 1) +
                        " (log " + log + ")";
        return outcome;
    }
    JobSummary summary;
    std::string error;
    if (!parseJobSummary(readFile(log), summary, error)) {
        work().keep = true;
        outcome.error = error + " (log " + log + ")";
        return outcome;
    }
    for (const char* stage : {"adding", "matching", "aligning", "saving"}) {
        const auto found = summary.stageSeconds.find(stage);
        outcome.stages.emplace_back(stage, found == summary.stageSeconds.end() ? 0.0 : found->second);
    }
    outcome.photos = static_cast<std::size_t>(summary.photos);
    Centres estimated;
    if (!readCentresCsv(csv, estimated, error)) {
        work().keep = true;
        outcome.error = "cannot read our cameras: " + error;
        return outcome;
    }
    score(outcome, estimated, truth);
    return outcome;
}

// colmap's extraction holds about 1.5 GiB per thread on 6-megapixel photos, so on all cores of a machine with
// less memory than that it is killed for lack of memory. It gets as many threads as half of the free memory
// holds, so that the run leaves room for everything else on the machine.
int extractionThreads() {
    const char* given = std::getenv("CORVANTIS_BENCH_COLMAP_THREADS");
    if (given != nullptr && std::atoi(given) > 0) return std::atoi(given);
    const int cores = std::max(1u, std::thread::hardware_concurrency());
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    long long kilobytes = 0;
    std::string unit;
    while (meminfo >> key >> kilobytes >> unit) {
        if (key == "MemAvailable:") {
            const double perThread = 1.5 * 1024 * 1024;  // kilobytes
            return std::clamp(static_cast<int>(0.5 * static_cast<double>(kilobytes) / perThread), 1, cores);
        }
    }
    return cores;
}

Outcome runColmap() {
    Outcome outcome;
    Centres truth;
    outcome.error = checkInputs(truth);
    if (!outcome.error.empty()) return outcome;
    const std::string colmap = findInPath(environment("CORVANTIS_BENCH_COLMAP", "colmap"));
    if (colmap.empty()) {
        outcome.error = "colmap is not installed (run bench/jobs/install-colmap or set CORVANTIS_BENCH_COLMAP)";
        return outcome;
    }
    const fs::path folder = fs::path(work().path) / "colmap";
    const fs::path sparse = folder / "sparse";
    fs::create_directories(sparse);
    const std::string photos = fs::absolute(photoFolder()).string();
    const std::string database = (folder / "database.db").string();
    // The same photos the job takes, so that a poses file or other files in the folder play no part.
    const std::string list = (folder / "photos.txt").string();
    {
        std::ofstream stream(list);
        for (const std::string& name : listPhotos(photos)) stream << name << '\n';
    }
    outcome.photos = listPhotos(photos).size();
    outcome.threads = extractionThreads();

    const auto step = [&](const std::string& stage, std::vector<std::string> arguments) {
        const std::string log = (folder / (stage + ".log")).string();
        arguments.insert(arguments.begin(), colmap);
        const ChildRun run = runChild(arguments, log, folder.string());
        outcome.seconds += run.seconds;
        outcome.peakMiB = std::max(outcome.peakMiB, run.peakMiB);
        outcome.stages.emplace_back(stage, run.seconds);
        if (!run.started) {
            outcome.error = "cannot run colmap: " + run.error;
        } else if (run.exitCode != 0) {
            work().keep = true;
            outcome.error = "colmap " + arguments[1] + " ended with exit code " + std::to_string(run.exitCode) + ": " +
                            lastLines(log, 1) + " (log " + log + ")";
        }
        return outcome.error.empty();
    };
    if (!step("extracting", {"feature_extractor", "--database_path", database, "--image_path", photos,
                             "--image_list_path", list, "--SiftExtraction.use_gpu", "0",
                             "--SiftExtraction.num_threads", std::to_string(outcome.threads)}) ||
        !step("matching", {"exhaustive_matcher", "--database_path", database, "--SiftMatching.use_gpu", "0"}) ||
        !step("mapping", {"mapper", "--database_path", database, "--image_path", photos,
                          "--output_path", sparse.string()}))
        return outcome;

    // The mapper writes one numbered model per connected part; the largest one counts, as a user would take it.
    std::vector<fs::path> models;
    for (const auto& entry : fs::directory_iterator(sparse))
        if (entry.is_directory()) models.push_back(entry.path());
    std::sort(models.begin(), models.end());
    if (models.empty()) {
        work().keep = true;
        outcome.error = "colmap mapper made no model (log " + (folder / "mapping.log").string() + ")";
        return outcome;
    }
    Centres best;
    double converting = 0.0;
    for (const fs::path& model : models) {
        if (!step("converting", {"model_converter", "--input_path", model.string(), "--output_path", model.string(),
                                 "--output_type", "TXT"}))
            return outcome;
        converting += outcome.stages.back().second;
        outcome.stages.pop_back();
        Centres centres;
        std::string error;
        if (!readTextModelImages((model / "images.txt").string(), centres, error)) {
            work().keep = true;
            outcome.error = "cannot read the colmap model: " + error;
            return outcome;
        }
        if (centres.size() > best.size()) best = std::move(centres);
    }
    outcome.stages.emplace_back("converting", converting);
    score(outcome, best, truth);
    return outcome;
}

// Each side runs once per process, whichever benchmark asks first.
const Outcome& ours() {
    static const Outcome outcome = runOurs();
    return outcome;
}

const Outcome& reference() {
    static const Outcome outcome = runColmap();
    return outcome;
}

double stage(const Outcome& outcome, const std::string& name) {
    for (const auto& [stageName, seconds] : outcome.stages)
        if (stageName == name) return seconds;
    return 0.0;
}

void report(benchmark::State& state, const std::string& prefix, const Outcome& outcome) {
    state.counters[prefix + "_s"] = outcome.seconds;
    for (const auto& [name, seconds] : outcome.stages) state.counters[prefix + "_" + name + "_s"] = seconds;
    state.counters[prefix + "_peak_MiB"] = outcome.peakMiB;
    state.counters[prefix + "_photos"] = static_cast<double>(outcome.photos);
    state.counters[prefix + "_aligned"] = static_cast<double>(outcome.aligned);
    state.counters[prefix + "_err"] = outcome.centres.median;
    state.counters[prefix + "_err_rel"] = outcome.centres.relative;
    if (outcome.threads > 0) state.counters[prefix + "_extracting_threads"] = outcome.threads;
}

void measure(benchmark::State& state, const Outcome& (*side)(), const char* prefix) {
    for (auto _ : state) {
        const Outcome& outcome = side();
        if (!outcome.error.empty()) {
            state.SkipWithError(outcome.error.c_str());
            break;
        }
        state.SetIterationTime(outcome.seconds);
        report(state, prefix, outcome);
    }
}

void BM_AlignJob_Ours(benchmark::State& state) { measure(state, ours, "ours"); }

void BM_AlignJob_Colmap(benchmark::State& state) { measure(state, reference, "colmap"); }

// The targets: the whole job at least twice as fast as colmap, with a lower median centre error.
void BM_AlignJob_Ratios(benchmark::State& state) {
    for (auto _ : state) {
        const Outcome& a = ours();
        const Outcome& b = reference();
        if (!a.error.empty() || !b.error.empty()) {
            const std::string message =
                "no ratios: " + (a.error.empty() ? "colmap: " + b.error : "ours: " + a.error);
            state.SkipWithError(message.c_str());
            break;
        }
        state.SetIterationTime(a.seconds);
        report(state, "ours", a);
        report(state, "colmap", b);
        const double ourMatching = stage(a, "adding") + stage(a, "matching");
        const double theirMatching = stage(b, "extracting") + stage(b, "matching");
        state.counters["speedup"] = b.seconds / a.seconds;
        state.counters["speedup_matching"] = ourMatching > 0 ? theirMatching / ourMatching : 0.0;
        state.counters["speedup_aligning"] = stage(a, "aligning") > 0 ? stage(b, "mapping") / stage(a, "aligning") : 0.0;
        state.counters["err_ratio"] = a.centres.relative > 0 ? b.centres.relative / a.centres.relative : 0.0;
        state.counters["memory_ratio"] = a.peakMiB > 0 ? b.peakMiB / a.peakMiB : 0.0;
        const bool met = b.seconds >= 2.0 * a.seconds && a.centres.relative < b.centres.relative;
        state.counters["target_met"] = met ? 1.0 : 0.0;
        std::fprintf(stderr,
                     "ours %.1f s (%zu/%zu aligned, median centre error %.4g = %.3g%% of the extent, peak %.0f MiB)\n"
                     "colmap %.1f s (%zu/%zu aligned, median centre error %.4g = %.3g%% of the extent, peak %.0f "
                     "MiB)\n"
                     "colmap/ours time %.2f, error %.2f: target %s\n",
                     a.seconds, a.aligned, a.photos, a.centres.median, 100.0 * a.centres.relative, a.peakMiB,
                     b.seconds, b.aligned, b.photos, b.centres.median, 100.0 * b.centres.relative, b.peakMiB,
                     b.seconds / a.seconds, a.centres.relative > 0 ? b.centres.relative / a.centres.relative : 0.0,
                     met ? "met" : "not met");
    }
}

// One run each: a job takes minutes, and the children measure themselves.
BENCHMARK(BM_AlignJob_Ours)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_AlignJob_Colmap)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_AlignJob_Ratios)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
