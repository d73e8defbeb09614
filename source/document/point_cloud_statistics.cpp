/*
 * Counts a cloud's points per class and keeps two records of the result: the base statistics of
 * the points as stored, and the current statistics with the pending commands applied.
 * updateStatistics() reads every leaf and fills both. The worker takes the cheaper way, starting
 * from the base record and visiting just the leaves that a pending command affects. Both records
 * are guarded by the cloud's mutex, while the worker's atomic state carries restart and hold
 * requests into a running pass.
 */
#include "document/point_cloud_statistics.h"

#include <atomic>
#include <cmath>
#include <exception>
#include <iostream>
#include <mutex>

#include "core/exceptions.h"
#include "core/omp_toggle.h"
#include "document/point_cloud.h"
#include "document/point_cloud_cmd.h"

void PointCloudStatistics::fromReader(PointCloudStatistics& stats, const PointCloudEditor& reader) {
    const PointCloudLayout& layout = reader.layout();
    stats.hasPointColors = layout.colors;
    stats.hasPointNormals = layout.normals;
    stats.hasPointIntensity = layout.intensity;
    stats.hasPointConfidence = layout.confidence;
    stats.hasPointReturnIndex = layout.returnNumber;
    stats.hasPointReturnCount = layout.returnCount;
    stats.hasPointScanAngle = layout.scanAngle;
    stats.hasPointSourceId = layout.sourceId;
    stats.hasPointTimestamp = layout.timestamp;
    stats.hasPointRowIndex = layout.rowIndex;
    stats.hasPointColumnIndex = layout.columnIndex;
    int depth = reader.index().maxDepth();
    // An index without nodes has depth 0 and is treated like a lone root.
    if (depth == 0) depth = 1;
    const double edge = reader.index().bounds.max.x - reader.index().bounds.min.x;
    // The size of one quantisation cell in the deepest nodes, measured along x. With an edge of
    // 64, depth 3 and grid size 1024 it is 64 / (4 * 1024) = 0.015625.
    stats.coordinatePrecision = edge / (std::ldexp(1.0, depth - 1) * reader.gridSize());
}

void PointCloudStatistics::addPoint(PointCloudStatistics& stats, const PointCloudPoint& point) {
    ++stats.totalCount;
    // A class byte of 128 or more carries the deleted mark: such a point counts in totalCount
    // alone. The test also keeps the index inside the 128 class counters.
    if (point.classByte < 128) {
        ++stats.validCount;
        ++stats.classCounts[point.classByte];
    }
}

void PointCloudStatistics::addPoints(PointCloudStatistics& stats, const std::vector<PointCloudPoint>& points) {
    for (const PointCloudPoint& point : points) addPoint(stats, point);
}

// Sums the counts alone; the flags, the precision and `valid` of stats stay as they are.
void PointCloudStatistics::add(PointCloudStatistics& stats, const PointCloudStatistics& other) {
    for (std::size_t c = 0; c < stats.classCounts.size(); ++c) stats.classCounts[c] += other.classCounts[c];
    stats.validCount += other.validCount;
    stats.totalCount += other.totalCount;
}

// ---- The records of a cloud.

PointCloudStatistics PointCloud::statisticsCopy() const {
    std::lock_guard<std::mutex> lock(mutex());
    return statistics_;
}

PointCloudStatistics PointCloud::baseStatisticsCopy() const {
    std::lock_guard<std::mutex> lock(mutex());
    return baseStatistics_;
}

bool PointCloud::statisticsValid() const {
    std::lock_guard<std::mutex> lock(mutex());
    return statistics_.valid;
}

void PointCloud::setStatistics(const PointCloudStatistics& stats, bool base) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (base) {
            baseStatistics_ = stats;
            baseStatistics_.valid = true;
            statistics_ = stats;
            // With edits pending, the stored counts are just a placeholder for the current ones,
            // and marking them invalid makes the worker recount.
            statistics_.valid = undoBuffer_.empty();
            // Requested under the mutex that pass() holds while publishing, so a pass begun on the
            // old base can't overwrite the new record afterwards.
            scheduleStatistics();
        } else {
            statistics_ = stats;
        }
    }
    emitStatisticsChanged();
}

void PointCloud::scheduleStatistics() { thread_->restart(); }

void PointCloud::updateStatistics(const ProgressCallback& progress) {
    progress.status("Updating point cloud statistics...");
    const auto reader = PointCloudEditor::open(sharedAs<PointCloud>(), true);
    PointCloudStatistics edited;
    PointCloudStatistics::fromReader(edited, *reader);
    PointCloudStatistics stored = edited;
    const std::vector<std::uint32_t> leaves = reader->leavesByOffset();
    const std::vector<PointCloudCmdPtr> commands = activeCommands();
    PointCloudIndex::NodeData node;
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        // Read without edits, because the same buffer is counted twice: first as stored, then
        // after the commands have changed it in place. Counting `stored` later would include the
        // edits.
        reader->readNode(leaves[i], node, false);
        PointCloudStatistics::addPoints(stored, node.points);
        for (const auto& cmd : commands) cmd->apply(reader->index(), node, nullptr, nullptr);
        PointCloudStatistics::addPoints(edited, node.points);
        if (i % 100 == 0) progress.progress(100.0 * static_cast<double>(i) / static_cast<double>(leaves.size()));
    }
    stored.valid = true;
    edited.valid = true;
    // The base record must go first, since this call also overwrites the current statistics with
    // the stored counts; the second call puts the edited ones in their place.
    setStatistics(stored, true);
    setStatistics(edited, false);
}

// ---- The worker.

namespace {

// Shared by the workers of all clouds and read again at each idle wait.
std::atomic<int> pollInterval{1000};

}  // namespace

PointCloudThread::PointCloudThread(PointCloud* owner) : owner_(owner) {}

PointCloudThread::~PointCloudThread() = default;

void PointCloudThread::setPollInterval(int milliseconds) { pollInterval.store(milliseconds); }

// NeverStarted is the sole sign that start() has not been called yet. A started worker just gets a
// request, which also ends a hold.
void PointCloudThread::restart() {
    if (state_.load() != NeverStarted) {
        state_.store(RestartRequested);
        return;
    }
    state_.store(Running);
    start();
}

void PointCloudThread::hold() {
    // A worker that never started must stay NeverStarted, or restart() would take it for a running
    // one and never start it.
    if (state_.load() != NeverStarted) state_.store(Hold);
}

void PointCloudThread::run() {
    OMPToggle serial(false);
    state_.store(Running);
    bool failed = false;
    while (!quit_.load()) {
        // A pass that failed is not retried until the statistics are asked for again.
        if (state_.load() == Hold || owner_->statisticsValid() || (failed && state_.load() != RestartRequested)) {
            const int wait = pollInterval.load();
            // Sleeps in slices of at most 10 ms, so a quit request needn't wait for the whole
            // interval; a wait of 25 is slept as 10, 10 and 5.
            for (int slept = 0; slept < wait && !quit_.load(); slept += 10) sleepMilliseconds(std::min(10, wait - slept));
            continue;
        }
        // Uses up the request that allowed this retry. Left in place, it would cut the pass short
        // and let a second failure be retried at once.
        if (failed) state_.store(Running);
        try {
            pass();
            failed = false;
        } catch (const std::exception& error) {
            std::cerr << "Error: " << error.what() << std::endl;
            failed = true;
        } catch (...) {
            std::cerr << "Error: point cloud statistics failed" << std::endl;
            failed = true;
        }
    }
}

void PointCloudThread::pass() {
    // The worker never holds the cloud: the owner's destructor joins it, so the cloud outlives every pass.
    const auto reader = PointCloudEditor::openTile(owner_->firstTile(), true);
    // The counts start from the base record, so leaves that no command affects are already right
    // and needn't be read.
    PointCloudStatistics counts = owner_->baseStatisticsCopy();
    const std::vector<PointCloudCmdPtr> commands = owner_->activeCommands();
    const PointCloudIndex& index = reader->index();
    PointCloudIndex::NodeData node;
    for (std::uint32_t leaf : index.leaves()) {
        if (quit_.load()) return;
        PointCloudIndex::NodeData probe;
        probe.node = leaf;
        bool touches = false;
        for (const auto& cmd : commands)
            if (cmd->affectsNode(index, probe)) {
                touches = true;
                break;
            }
        if (!touches) continue;
        reader->readNode(leaf, node, false);
        for (const auto& cmd : commands) cmd->apply(index, node, &counts, nullptr);
        // A restart or hold makes these counts useless, so the remaining leaves are skipped.
        if (state_.load() != Running) break;
    }
    bool publish = false;
    {
        std::lock_guard<std::mutex> lock(owner_->mutex());
        // The state is checked again under the lock, as a request may have come after the last
        // leaf. A restart drops the counts and returns to Running, so that run() begins a new
        // pass; a hold drops them and stays in force.
        if (state_.load() == Running) {
            counts.valid = true;
            owner_->statistics_ = counts;
            publish = true;
        } else if (state_.load() == RestartRequested) {
            state_.store(Running);
        }
    }
    if (publish) owner_->emitStatisticsChanged();
}
