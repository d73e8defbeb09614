/*
 * Grades tie points under one of four criteria, then selects or removes those that pass a
 * threshold. An init call clears the old grades, binds a chunk or a frame, and appends one value
 * and one count per point record, frame after frame. Selection and removal walk the same frames in
 * the same order and find a grade at the running offset plus the record index. They therefore need
 * an init first, and point sets whose numbering has not changed since then.
 */
#include "tasks/camera/task_clean_tie_points.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "camera/camera_transform.h"
#include "core/exceptions.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/object_key.h"
#include "document/point_cloud.h"
#include "document/processing_settings.h"
#include "document/tie_points.h"
#include "geom/dense_solvers.h"

namespace {

// Marks a track id that has no point record; the grading loop skips observations that lead to it.
constexpr std::uint32_t kNoPoint = 0xFFFFFFFFu;

// The criterion parameter is cast straight to these numbers in process, so they have to agree with
// its enumeration.
enum : std::int32_t { ReprojectionError = 0, ReconstructionUncertainty = 1, ImageCount = 2, ProjectionAccuracy = 3 };

// The model that projects a group's observations, and whether its depth residual counts.
struct GroupModel {
    CameraTransform model;
    bool depth = false;
};

// Finds the model for the owner of a projection group. False tells analyzeFrame to skip the whole
// group: the camera is absent or not aligned, the point cloud is not found, or the owner is of
// another type.
bool groupModel(const Frame& frame, const ProjectionKey& key, GroupModel& out) {
    if (key.owner.type == object_type::Camera) {
        const std::shared_ptr<Camera> camera = frame.camera(key.owner.key);
        const std::shared_ptr<CameraBase> base = camera ? camera->cameraBase() : nullptr;
        if (!base || !base->isAligned(false)) return false;
        out.model = camera->cameraModel();
        out.depth = base->hasDepth();
        return true;
    }
    if (key.owner.type == object_type::PointCloud) {
        const std::shared_ptr<PointCloud> cloud = frame.pointCloudByKey(key.owner.key);
        if (!cloud) return false;
        // A laser scan observes its points from its own origin, by direction and distance.
        Calibration calibration;
        calibration.type = 9;
        calibration.width = 0;
        calibration.height = 0;
        // The scan's placement in the chunk serves as the camera pose, so scans and photos go
        // through the same error and derivative calls.
        out.model = CameraTransform(cloud->toChunk(), calibration);
        out.depth = true;
        return true;
    }
    return false;
}

// The point's record for each track id of the set.
std::vector<std::uint32_t> recordsByTrack(const TiePoints::Points& points) {
    // Removed tracks are left out of the maximum, because their marker value would otherwise set
    // the size of the table.
    std::uint32_t largest = 0;
    for (const TiePoints::Point& p : points.records)
        if (p.track_id != kRemovedTrack) largest = std::max(largest, p.track_id);
    // The table is indexed directly by track id. Records with ids 0 and 3 give four entries: 0,
    // none, none, 1. An empty set gives an empty table, which the size check in the grading loop
    // handles.
    std::vector<std::uint32_t> index(points.records.empty() ? 0 : std::size_t(largest) + 1, kNoPoint);
    // If two records share a track id, the later one takes the entry.
    for (std::size_t i = 0; i < points.records.size(); ++i)
        if (points.records[i].track_id != kRemovedTrack) index[points.records[i].track_id] = static_cast<std::uint32_t>(i);
    return index;
}

}  // namespace

bool TaskCleanTiePoints::isApplicableToChunk(const std::shared_ptr<Chunk>& chunk) {
    return chunk && chunk->hasTiePoints();
}

void TaskCleanTiePoints::process(const std::shared_ptr<Frame>& frame, const ProgressCallback& progress) {
    if (!frame) throw null_frame();
    if (!frame->hasTiePoints()) throw null_tie_points();
    // Grading binds the frame as well, and removePoints finds it again through that binding.
    init(frame, static_cast<std::int32_t>(params_.criterion), progress);
    removePoints(params_.threshold);
}

// Clears grades left from an earlier run, since analyzeFrame only appends. The two minimums are
// fixed here and grading does not change them; only the maximums grow, and they cover all frames
// graded since this call.
void TaskCleanTiePoints::reset(std::int32_t criterion) {
    criterion_ = criterion;
    values_.clear();
    counts_.clear();
    minValue_ = 0;
    maxValue_ = 0;
    minCount_ = 2;
    maxCount_ = 0;
}

void TaskCleanTiePoints::init(const std::shared_ptr<Chunk>& chunk, std::int32_t criterion,
                              const ProgressCallback& progress) {
    reset(criterion);
    chunk_ = chunk;
    frame_.reset();
    // A null chunk leaves empty grades and no binding, so later selection or removal does nothing.
    if (!chunk) return;
    progress.status("Analyzing tie points...");
    const std::vector<std::shared_ptr<Frame>> frames = chunk->frames();
    const double n = static_cast<double>(frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Each frame reports into an equal share of the progress: the second of four frames covers
        // 25 to 50.
        ProgressAdaptor part(progress, 100.0 * static_cast<double>(i) / n, 100.0 * static_cast<double>(i + 1) / n);
        analyzeFrame(frames[i], criterion, part);
    }
}

void TaskCleanTiePoints::init(const std::shared_ptr<Frame>& frame, std::int32_t criterion,
                              const ProgressCallback& progress) {
    reset(criterion);
    frame_ = frame;
    chunk_.reset();
    if (!frame) return;
    progress.status("Analyzing tie points...");
    analyzeFrame(frame, criterion, progress);
}

void TaskCleanTiePoints::analyzeFrame(const std::shared_ptr<Frame>& frame, std::int32_t criterion,
                                      const ProgressCallback& progress) {
    // A frame that returns early here adds no grades. filterFrames and the point loops leave out
    // the same frames, which keeps the offsets of later frames right.
    if (!frame || !frame->hasTiePoints()) return;
    const std::shared_ptr<TiePoints> tiePoints = frame->tiePoints();
    const TiePoints::PointsPtr points = tiePoints ? tiePoints->points() : nullptr;
    if (!points) return;
    const std::size_t n = points->records.size();
    std::vector<double> value(n, 0.0);
    std::vector<std::int32_t> count(n, 0);
    // Nine numbers per point hold a 3x3 matrix summed over its observations; the other criteria do
    // not need the memory.
    std::vector<double> accumulator(criterion == ReconstructionUncertainty ? n * 9 : 0, 0.0);
    const double factor = processingSettings().tiepointWeightingFactor;
    const std::vector<std::uint32_t> byTrack = recordsByTrack(*points);

    const std::set<ProjectionKey> keys = tiePoints->projectionKeys();
    std::size_t k = 0;
    for (const ProjectionKey& key : keys) {
        // The counter advances before the group is checked, so skipped groups still move the
        // progress on.
        progress.progress(100.0 * static_cast<double>(k++) / static_cast<double>(keys.size()));
        GroupModel group;
        if (!groupModel(*frame, key, group)) continue;
        const TiePoints::ProjectionsPtr projections = tiePoints->projections(key, false, nullptr);
        if (!projections) continue;
        for (const TiePoints::Projection& projection : projections->records) {
            // An observation may carry a track id beyond the largest one among the points, so the
            // bound is checked before the table is read.
            if (projection.track_id >= byTrack.size()) continue;
            const std::uint32_t index = byTrack[projection.track_id];
            if (index == kNoPoint) continue;
            const TiePoints::Point& point = points->records[index];
            // Invalid points gather no observations but keep their entry, so that grades and
            // records stay aligned.
            if (!point.valid()) continue;
            const vector4<double> position(point.coord[0], point.coord[1], point.coord[2], point.coord[3]);
            const double size = projection.size;
            switch (criterion) {
                case ReprojectionError: {
                    double e2 = 0;
                    bool projected = false;
                    // With depth, the distance residual joins the two image residuals in the
                    // squared error.
                    if (group.depth) {
                        vector3<double> residual;
                        projected = group.model.error(position, vector3<double>(projection.coord[0], projection.coord[1], projection.z), residual);
                        e2 = residual.x * residual.x + residual.y * residual.y + residual.z * residual.z;
                    } else {
                        vector2<double> residual;
                        projected = group.model.error(position, vector2<double>(projection.coord[0], projection.coord[1]), residual);
                        e2 = residual.x * residual.x + residual.y * residual.y;
                    }
                    // A point that its model cannot project gets the largest double. No later
                    // observation can lower it, and its root of about 1.3e154 still exceeds any
                    // ordinary threshold.
                    if (!projected) {
                        value[index] = std::numeric_limits<double>::max();
                        break;
                    }
                    // The error is measured relative to the size of the observation. With size 4
                    // and factor 0.5 the scale is 2, so a squared error of 9 becomes 2.25, which
                    // ends as 1.5 after the root. A size of 0 leaves the error unscaled.
                    if (size != 0) {
                        const double scale = factor == 1.0 ? size : std::pow(size, factor);
                        e2 /= scale * scale;
                    }
                    // The worst observation decides the grade, not the average. Squares are
                    // compared here and the root is taken once at the end.
                    value[index] = std::max(value[index], e2);
                    break;
                }
                case ReconstructionUncertainty: {
                    // A point with w = 0 has no finite position to differentiate at; the final
                    // loop gives it a fixed grade.
                    if (position.w == 0) break;
                    const vector3<double> p(position.x / position.w, position.y / position.w, position.z / position.w);
                    double J[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
                    // When no derivatives can be had, zeros make this observation add nothing to
                    // the sum.
                    if (!group.model.projectDerivatives(p, vector3<double>(projection.coord[0], projection.coord[1], projection.z), J))
                        std::fill(J, J + 9, 0.0);
                    // The third row belongs to the distance residual, which must not count for a
                    // group without depth.
                    if (!group.depth) std::fill(J + 6, J + 9, 0.0);
                    double* A = &accumulator[std::size_t(index) * 9];
                    // Adds J transposed times J, the information this observation gives about x, y
                    // and z. Rays from well spread directions fill all three axes, while nearly
                    // parallel rays leave one of them weak.
                    for (int r = 0; r < 3; ++r)
                        for (int c = 0; c < 3; ++c)
                            for (int i = 0; i < 3; ++i) A[r * 3 + c] += J[i * 3 + r] * J[i * 3 + c];
                    break;
                }
                case ImageCount:
                    ++count[index];
                    break;
                case ProjectionAccuracy:
                    value[index] += size;
                    ++count[index];
                    break;
                default:
                    break;
            }
        }
    }

    // Turns the sums into final grades. Image count needs no step here: its grade is the count
    // itself and its value stays 0.
    for (std::size_t i = 0; i < n; ++i) {
        switch (criterion) {
            case ReprojectionError:
                value[i] = std::sqrt(value[i]);
                break;
            case ReconstructionUncertainty: {
                // 1 is the ratio of a point that is equally well determined in all directions, so
                // thresholds of 1 or more leave points at infinity alone.
                if (points->records[i].coord[3] == 0.0f) {
                    value[i] = 1.0;
                    break;
                }
                double a[9];
                std::copy_n(&accumulator[i * 9], 9, a);
                double w[3] = {0, 0, 0};
                double work[6];
                decomposeDense(a, 3, 3, 3, w, nullptr, 0, nullptr, 0, work);
                // Without any contribution this is 0/0, which stays not a number: no threshold passes it.
                const double ratio = std::sqrt(w[0]) / std::sqrt(w[2]);
                // The ratio compares the best and the worst determined direction: w of 400 and 4
                // at its ends gives 20 / 2 = 10. A zero at the weak end gives infinity, held at
                // 1000. Not a number fails the comparison and is kept as it is.
                value[i] = ratio > 1000.0 ? 1000.0 : ratio;
                break;
            }
            case ProjectionAccuracy:
                // The mean observation size: 2, 3 and 7 give 4. A point without observations gets
                // 0 instead of a division by zero.
                value[i] = count[i] != 0 ? value[i] / count[i] : 0.0;
                break;
            default:
                break;
        }
        // Undefined grades stay out of the maximum, so the reported range remains usable.
        if (!std::isnan(value[i])) maxValue_ = std::max(maxValue_, value[i]);
        maxCount_ = std::max(maxCount_, count[i]);
    }
    // Entries are appended in record order, invalid points included; the offsets used by
    // selectPoints and removePoints rest on this.
    values_.insert(values_.end(), value.begin(), value.end());
    counts_.insert(counts_.end(), count.begin(), count.end());
}

std::vector<std::shared_ptr<Frame>> TaskCleanTiePoints::filterFrames() const {
    std::vector<std::shared_ptr<Frame>> frames;
    if (chunk_)
        frames = chunk_->frames();
    else if (frame_)
        frames.push_back(frame_);
    // The order of the frames is kept, since a frame's offset is the sum of the record counts
    // before it.
    std::vector<std::shared_ptr<Frame>> withTiePoints;
    for (const std::shared_ptr<Frame>& frame : frames)
        if (frame && frame->hasTiePoints()) withTiePoints.push_back(frame);
    return withTiePoints;
}

// Image count passes at or below the threshold, the other criteria strictly above it. A threshold
// of 2.7 is cut to 2, so points seen in 0, 1 or 2 images pass. An entry beyond the grades does not
// pass, which covers a call without init.
bool TaskCleanTiePoints::passes(std::size_t entry, double threshold) const {
    if (criterion_ == ImageCount)
        return entry < counts_.size() && counts_[entry] <= static_cast<std::int64_t>(std::trunc(threshold));
    // Not a number never passes.
    return entry < values_.size() && values_[entry] > threshold;
}

void TaskCleanTiePoints::selectPoints(double threshold) {
    std::size_t offset = 0;
    for (const std::shared_ptr<Frame>& frame : filterFrames()) {
        const std::shared_ptr<TiePoints> tiePoints = frame->tiePoints();
        const TiePoints::PointsPtr points = tiePoints->points();
        // No point set means that no grades were appended either, so the offset stays where it is.
        if (!points) continue;
        {
            // The lock is held while the flags change, and released before the recount.
            std::lock_guard<std::recursive_mutex> lock(tiePoints->editMutex());
            for (std::size_t i = 0; i < points->records.size(); ++i) {
                TiePoints::Point& point = points->records[i];
                if (!point.valid()) continue;
                if (passes(offset + i, threshold))
                    point.flags |= tie_point_flags::Selected;
                else
                    point.flags &= ~tie_point_flags::Selected;
            }
        }
        // Counts all records, valid or not, because each has a grade.
        offset += points->records.size();
        tiePoints->recountSelected();
    }
}

void TaskCleanTiePoints::removePoints(double threshold) {
    std::size_t offset = 0;
    for (const std::shared_ptr<Frame>& frame : filterFrames()) {
        const std::shared_ptr<TiePoints> tiePoints = frame->tiePoints();
        const TiePoints::PointsPtr points = tiePoints->points();
        // The indices are gathered first and handed over in one call, so the loop runs over a set
        // that is not being edited.
        std::vector<std::uint32_t> chosen;
        const std::size_t size = points ? points->records.size() : 0;
        for (std::size_t i = 0; i < size; ++i)
            if (points->records[i].valid() && passes(offset + i, threshold)) chosen.push_back(static_cast<std::uint32_t>(i));
        tiePoints->editPoints(chosen, 0);
        // Uses the size read before the edit, which is the numbering the grades follow.
        offset += size;
    }
}

bool TaskCleanTiePoints::hasSelection() const {
    for (const std::shared_ptr<Frame>& frame : filterFrames())
        if (frame->tiePoints()->selectedPointCount() > 0) return true;
    return false;
}

void TaskCleanTiePoints::removeSelectedPoints() {
    for (const std::shared_ptr<Frame>& frame : filterFrames()) {
        const std::shared_ptr<TiePoints> tiePoints = frame->tiePoints();
        // Frames with nothing selected are passed over, so they are not edited.
        if (tiePoints->selectedPointCount() > 0) tiePoints->removeSelectedPoints();
    }
}

void TaskCleanTiePoints::resetSelection() {
    for (const std::shared_ptr<Frame>& frame : filterFrames()) frame->tiePoints()->resetSelection();
}
