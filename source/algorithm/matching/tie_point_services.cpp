/*
 * Answers questions about a set of tie points: which tracks photos share, how large the image
 * residuals are, how far away and how finely the cameras see the ground, and which point or plane
 * lies along a viewing ray. Most of it joins point records with projection records by walking both
 * forward on track id, so both must be in ascending track order. sortBuffers restores that order
 * and belongs before such work. Projections come either straight from the tie points or through a
 * mutex-guarded cache that drops the least recently used cameras first.
 */
#include "algorithm/matching/tie_point_services.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <numeric>

#include "camera/camera_transform.h"
#include "core/exceptions.h"
#include "core/progress_callback.h"
#include "core/timer.h"
#include "document/camera.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/processing_settings.h"
#include "document/sensor.h"

TiePointsCache::TiePointsCache(std::shared_ptr<TiePoints> tiePoints, uint64_t capacity)
    : tiePoints_(std::move(tiePoints)), capacity_(capacity) {}

// Takes no lock itself, so the caller must already hold the mutex. Existing keys are updated in
// place and count as just used. Both callers pass a cost of 1, which makes the capacity a number
// of cameras.
void TiePointsCache::insert(int32_t key, const TiePoints::ProjectionsPtr& projections, uint64_t cost) {
    auto it = entries_.find(key);
    if (it != entries_.end()) {
        total_ = total_ + cost - it->second.cost;
        it->second.projections = projections;
        it->second.cost = cost;
        // Splicing moves the list node without invalidating iterators, so the stored place stays
        // correct and needs no update.
        recency_.splice(recency_.end(), recency_, it->second.place);
    } else {
        recency_.push_back(key);
        Entry entry;
        entry.projections = projections;
        entry.cost = cost;
        // The key was just pushed to the back, so the last node is its own; the entry keeps that
        // iterator to be moved later without searching the list.
        entry.place = std::prev(recency_.end());
        entries_.emplace(key, std::move(entry));
        total_ += cost;
    }
    if (total_ > capacity_) evict();
}

// Drops entries from the front of the recency list, the least recently used end, until the total
// fits. With capacity 2, inserting 1 and 2, reading 1 and then inserting 3 gives the order 2, 1, 3
// and a total of 3, so 2 goes. An entry that costs more than the whole capacity is dropped too,
// even if it was just inserted.
void TiePointsCache::evict() {
    while (total_ > capacity_ && !recency_.empty()) {
        const int32_t key = recency_.front();
        const auto it = entries_.find(key);
        total_ -= it->second.cost;
        entries_.erase(it);
        recency_.pop_front();
    }
}

// Returns the cached set and marks it as recently used, or loads it and caches the result. A null
// result is stored as well but counts as a miss, so the next call tries the load again.
TiePoints::ProjectionsPtr TiePointsCache::projections(int32_t cameraKey) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(cameraKey);
    if (it != entries_.end() && it->second.projections) {
        recency_.splice(recency_.end(), recency_, it->second.place);
        return it->second.projections;
    }
    // The load runs with the mutex held because the one reader is shared by all calls; other
    // threads wait until it is done.
    auto loaded = tiePoints_->projectionsOfCamera(cameraKey, false, &reader_);
    insert(cameraKey, loaded, 1);
    return loaded;
}

TiePoints::ProjectionsPtr TiePointsCache::cameraProjections(const Camera& camera) { return projections(camera.key()); }

// Writes through: the tie points get the new set first, then the cache. Both happen under one
// lock, so a concurrent projections call cannot reload the old set in between, and a later
// eviction loses nothing.
void TiePointsCache::setProjections(int32_t cameraKey, const TiePoints::ProjectionsPtr& projections) {
    std::lock_guard<std::mutex> lock(mutex_);
    tiePoints_->setCameraProjections(cameraKey, projections);
    insert(cameraKey, projections, 1);
}

uint64_t TiePointsCache::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

uint64_t TiePointsCache::totalCost() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return total_;
}

bool TiePointsCache::contains(int32_t cameraKey) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.count(cameraKey) != 0;
}

// Equal neighbouring ids pass, as do empty and single-record sets; only a step down in track id
// fails.
bool isTrackOrdered(const TiePoints::Points& points) {
    for (std::size_t i = 1; i < points.records.size(); ++i)
        if (points.records[i].track_id < points.records[i - 1].track_id) return false;
    return true;
}

bool isTrackOrdered(const TiePoints::Projections& projections) {
    for (std::size_t i = 1; i < projections.records.size(); ++i)
        if (projections.records[i].track_id < projections.records[i - 1].track_id) return false;
    return true;
}

// Checks the points and the projections of the given cameras, and replaces a set only when it is
// out of order. It must not hold the mutex itself, because projections and setProjections each
// lock it and a std::mutex cannot be locked twice by one thread.
void TiePointsCache::sortBuffers(const std::vector<std::shared_ptr<Camera>>& cameras) {
    if (!tiePoints_) return;
    Timer timer;
    timer.start();
    std::cout << "sorting tie points... " << std::flush;
    const auto points = tiePoints_->points();
    if (points && !isTrackOrdered(*points)) {
        // Sorting the copy moves each covariance with its point; the old set stays as its holders saw it.
        auto copy = points->copy();
        copy->sortByTrack();
        tiePoints_->setPoints(copy);
        std::cout << "warning: fixed not sorted points buffer" << std::endl;
    }
    uint64_t fixed = 0;
    for (const auto& camera : cameras) {
        // Cameras without projections are skipped before the cache is asked, so they do not take
        // up places in it.
        if (!camera || !tiePoints_->hasCameraProjections(camera->key())) continue;
        const auto set = projections(camera->key());
        if (!set || isTrackOrdered(*set)) continue;
        // The set is shared with the cache and perhaps with other holders, so a copy is sorted and
        // installed instead of reordering records under them.
        auto copy = set->copy();
        copy->sortByTrack();
        setProjections(camera->key(), copy);
        ++fixed;
    }
    if (fixed > 0) std::cout << "warning: fixed " << fixed << " not sorted projections buffers" << std::endl;
    std::cout << "done in " << timer.elapsed() << " sec" << std::endl;
}

// Fills out with one entry per projection: the index of its point, or -1 when the track has no
// point. Both inputs must be in track order. Points with tracks 2, 5, 9 and projections on 2, 3, 9
// give 0, -1, 2.
void pointIndicesOfProjections(const TiePoints::Projections& projections, const TiePoints::Points& points,
                               std::vector<int32_t>& out) {
    out.assign(projections.records.size(), -1);
    std::size_t cursor = 0;
    for (std::size_t j = 0; j < projections.records.size(); ++j) {
        const uint32_t t = projections.records[j].track_id;
        while (cursor < points.records.size() && points.records[cursor].track_id < t) ++cursor;
        // Past the last point no later projection can match either; the remaining entries keep the
        // -1 they were given at the start.
        if (cursor == points.records.size()) break;
        if (points.records[cursor].track_id == t) out[j] = int32_t(cursor);
    }
}

// Lists the tracks of a that also occur in b, in ascending order, provided both sets are in track
// order. The cursor does not move past a match, so a track repeated in a is repeated in the
// result: 1, 4, 4, 7 against 4, 7 gives 4, 4, 7.
void commonTracks(const TiePoints::ProjectionsPtr& a, const TiePoints::ProjectionsPtr& b, std::vector<uint32_t>& out) {
    out.clear();
    if (!a || !b || a->records.empty() || b->records.empty()) return;
    std::size_t cursor = 0;
    for (const auto& p : a->records) {
        while (cursor < b->records.size() && b->records[cursor].track_id < p.track_id) ++cursor;
        if (cursor == b->records.size()) break;
        if (b->records[cursor].track_id == p.track_id) out.push_back(p.track_id);
    }
}

// Unlike pointIndicesOfProjections, tracks without a point are left out, so the result can be
// shorter than the input and its positions need not line up with it. The tracks must be ascending,
// as commonTracks returns them for ordered sets.
void pointIndicesOfTracks(const std::vector<uint32_t>& tracks, const TiePoints::Points& points,
                          std::vector<uint32_t>& out) {
    out.clear();
    std::size_t cursor = 0;
    for (const uint32_t t : tracks) {
        while (cursor < points.records.size() && points.records[cursor].track_id < t) ++cursor;
        if (cursor == points.records.size()) break;
        if (points.records[cursor].track_id == t) out.push_back(uint32_t(cursor));
    }
}

// Counts the distinct valid points of the active component that at least one of the given stations
// observes. Stations are pairs of owner type and key. Missing tie points, frame, chunk or points
// give 0.
uint64_t countPointsSeenBy(const std::shared_ptr<TiePoints>& tiePoints,
                           const std::set<std::pair<int32_t, int32_t>>& stations) {
    if (!tiePoints || stations.empty()) return 0;
    const auto frame = tiePoints->frame();
    const auto chunk = frame ? frame->chunk() : nullptr;
    if (!chunk) return 0;
    const auto points = tiePoints->componentPoints(chunk->activeComponentKey());
    if (!points) return 0;
    // One mark per point rather than a running count, so a point seen by several stations, or
    // through several projection sets of one station, is counted once.
    std::vector<uint8_t> marks(points->records.size(), 0);
    ZipReader reader;
    for (const ProjectionKey& key : tiePoints->projectionKeys()) {
        if (!stations.count({key.owner.type, key.owner.key})) continue;
        const auto set = tiePoints->projections(key, false, &reader);
        if (!set) continue;
        // The cursor starts again for each set, since every set begins at its own lowest track.
        uint64_t cursor = 0;
        for (const auto& p : set->records)
            if (points->findTrack(p.track_id, cursor) && points->records[cursor].valid()) marks[cursor] = 1;
    }
    return uint64_t(std::count(marks.begin(), marks.end(), uint8_t(1)));
}

namespace {

// Visits every projection whose point is valid and projects, with the image residual (projected minus
// observed) and the point's depth in the camera. Both sets must be in track order.
template <class Visit>
void forEachResidual(const CameraTransform& model, const TiePoints::Points& points,
                     const TiePoints::Projections& set, Visit&& visit) {
    // The cursor is carried from one projection to the next, so the points are walked once instead
    // of being searched from the start for each record.
    uint64_t cursor = 0;
    for (const auto& p : set.records) {
        if (!points.findTrack(p.track_id, cursor)) continue;
        const auto& point = points.records[cursor];
        if (!point.valid()) continue;
        vector2<double> pixel;
        double depth = 0;
        if (!model.project(vector4<double>(point.coord[0], point.coord[1], point.coord[2], point.coord[3]), pixel,
                           depth))
            continue;
        visit(p, pixel.x - double(p.coord[0]), pixel.y - double(p.coord[1]), depth);
    }
}

}  // namespace

// Adds one projection set to running sums. Until finalizeErrorStatistics runs, rms and max hold
// squared values and meanSize holds a plain sum, so several sets can be pooled. Returns false when
// the set is absent, its owner is not of type 6 or the camera is not aligned; missing tie points
// or frame throw.
bool accumulateProjectionErrors(const std::shared_ptr<TiePoints>& tiePoints, const ProjectionKey& key,
                                ErrorStatistics& s, ZipReader* reader) {
    if (!tiePoints) throw null_tie_points();
    const auto frame = tiePoints->frame();
    if (!frame) throw null_frame();
    const auto set = tiePoints->projections(key, false, reader);
    if (!set) return false;
    if (key.owner.type != 6) return false;
    const auto camera = frame->camera(key.owner.key);
    if (!camera || !camera->cameraBase()->isAligned(false)) return false;
    const auto sensor = camera->cameraBase()->sensor();
    const bool depth = sensor && sensor->hasDepth();
    const CameraTransform model = camera->cameraModel();
    const auto points = tiePoints->points();
    // Without points nothing is added, yet the result is true: the station does have projections
    // of an aligned camera.
    if (!points) return true;
    const double factor = processingSettings().tiepointWeightingFactor;
    forEachResidual(model, *points, *set, [&](const TiePoints::Projection& p, double rx, double ry, double z) {
        // Depth enters the error only for a sensor with depth and a projection whose stored z is
        // not zero; otherwise the residual is purely two-dimensional.
        const double rz = depth && p.z != 0 ? z - double(p.z) : 0.0;
        const double e = rx * rx + ry * ry + rz * rz;
        s.rms += e;
        s.max = std::max(s.max, e);
        double n = e;
        if (p.size != 0) {
            // The normalised error divides the residual by the keypoint size raised to the
            // weighting factor. With rx 3, ry 4, size 2 and factor 1, e is 25 and n is 1.5² + 2² =
            // 6.25. A size of 0 skips the division, and n stays equal to e.
            const double w = factor == 1.0 ? double(p.size) : std::pow(double(p.size), factor);
            n = (rx / w) * (rx / w) + (ry / w) * (ry / w) + (rz / w) * (rz / w);
            s.meanSize += double(p.size);
        }
        s.rmsNormalized += n;
        s.maxNormalized = std::max(s.maxNormalized, n);
        ++s.count;
    });
    return true;
}

// Turns the sums into final figures and must run exactly once per accumulation, since a second
// call would take the roots again. Squared errors 25 and 1 give an rms of sqrt(13), about 3.61,
// and a maximum of 5. With no projections the statistics are left as they are.
void finalizeErrorStatistics(ErrorStatistics& s) {
    if (s.count == 0) return;
    const double n = double(s.count);
    s.rms = std::sqrt(s.rms / n);
    s.rmsNormalized = std::sqrt(s.rmsNormalized / n);
    s.max = std::sqrt(s.max);
    s.maxNormalized = std::sqrt(s.maxNormalized);
    s.meanSize /= n;
}

// Pools both keypoint types of one station into a single result. The roots are taken only after
// both were added, because separately finished rms values could not simply be summed. False means
// neither type could be used, and the statistics are then reset.
bool stationErrorStatistics(const std::shared_ptr<TiePoints>& tiePoints, const std::pair<int32_t, int32_t>& station,
                            ErrorStatistics& statistics, ZipReader* reader) {
    statistics = ErrorStatistics();
    bool any = false;
    for (const uint32_t kind : {1u, 2u}) {
        ProjectionKey key;
        key.owner = ObjectKey{station.first, station.second};
        key.keypointType = kind;
        if (accumulateProjectionErrors(tiePoints, key, statistics, reader)) any = true;
    }
    if (!any) {
        statistics = ErrorStatistics();
        return false;
    }
    finalizeErrorStatistics(statistics);
    return true;
}

void tiePointErrorStatistics(const std::shared_ptr<TiePoints>& tiePoints, ErrorStatistics& statistics,
                             const ProgressCallback& progress) {
    statistics = ErrorStatistics();
    if (!tiePoints) throw null_tie_points();
    const auto keys = tiePoints->projectionKeys();
    ZipReader reader;
    std::size_t i = 0;
    for (const ProjectionKey& key : keys) {
        // The return value is ignored on purpose of the total: sets that cannot be used add
        // nothing and do not stop the loop.
        accumulateProjectionErrors(tiePoints, key, statistics, &reader);
        // The index rises after use, so progress tells the share before the current set: four sets
        // report 0, 25, 50 and 75.
        progress.progress(100.0 * double(i++) / double(keys.size()));
    }
    finalizeErrorStatistics(statistics);
}

// Picks an actual element at rank p·n/100, without interpolation, and reorders the caller's vector
// while doing so. For 10 values the 50th percentile is index 5, the sixth smallest; p = 100 is
// clamped to the last one. An empty vector gives 0.
double percentile(std::vector<double>& values, double p) {
    if (values.empty()) return 0;
    const std::size_t n = values.size();
    const std::size_t k = std::min(n - 1, std::size_t(p * double(n) / 100));
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(k), values.end());
    return values[k];
}

namespace {

// The cameras with projections that are regular masters of the chunk, in key order.
std::vector<std::shared_ptr<Camera>> resolutionCameras(const Frame& frame, const Chunk& chunk, const TiePoints& tp) {
    std::vector<std::shared_ptr<Camera>> cameras;
    const KeySet masters = chunk.cameraKeys(72);
    for (const auto key : tp.projectedCameras())
        if (masters.count(key))
            if (auto camera = frame.camera(key)) cameras.push_back(camera);
    return cameras;
}

// 20th-percentile distance to the camera's valid tie points; false without any.
bool cameraDistance(const Camera& camera, const TiePoints::Points& points, const TiePoints::Projections& set,
                    double& distance) {
    const vector3<double> c = camera.cameraBase()->center();
    std::vector<double> squared;
    uint64_t cursor = 0;
    for (const auto& p : set.records) {
        if (!points.findTrack(p.track_id, cursor)) continue;
        const auto& point = points.records[cursor];
        // A zero fourth coordinate means a homogeneous point at infinity, which has no finite
        // distance.
        if (!point.valid() || point.coord[3] == 0) continue;
        const double dx = point.coord[0] - c[0], dy = point.coord[1] - c[1], dz = point.coord[2] - c[2];
        squared.push_back(dx * dx + dy * dy + dz * dz);
    }
    if (squared.empty()) return false;
    // Square roots keep the order, so the percentile can be taken on the squared values and one
    // root at the end is enough.
    distance = std::sqrt(percentile(squared, 20));
    return true;
}

// Size on the ground of one photo pixel at the given distance, in chunk units before the chunk
// scale is applied.
double cameraResolution(const Camera& camera, double distance) {
    const CameraTransform model = camera.cameraModel();
    const matrix3x3<double>& M = model.pixelTransform();
    // Mean scale of the upper left 2 x 2 block of the pixel transform, unaffected by rotation. A
    // pure scaling by 2 gives sqrt(0.5 · (4 + 4)) = 2, and so does the same scaling turned by 90
    // degrees.
    const double k = std::sqrt(0.5 * (M(0, 0) * M(0, 0) + M(0, 1) * M(0, 1) + M(1, 0) * M(1, 0) + M(1, 1) * M(1, 1)));
    double g = model.calibration().focalScale() / k;
    const int type = model.calibration().type;
    // For calibration types 8 and 9 the result does not depend on the distance, so it is not
    // multiplied in.
    if (type != 8 && type != 9) g *= distance;
    return g;
}

}  // namespace

// Returns the median distance and the median resolution over the aligned cameras with usable
// points, both multiplied by the chunk scale. The medians are taken separately and may come from
// different cameras. If no camera qualifies, both are 0; a missing chunk, tie points or points
// throws.
std::pair<double, double> estimateCameraDistanceAndResolution(const Frame& frame, const ProgressCallback& progress) {
    const auto chunk = frame.chunk();
    if (!chunk) throw null_chunk();
    const auto tiePoints = frame.tiePoints();
    if (!tiePoints) throw null_tie_points();
    const auto points = tiePoints->points();
    if (!points) throw null_tie_point_points();
    const auto cameras = resolutionCameras(frame, *chunk, *tiePoints);
    std::vector<double> distances, resolutions;
    ZipReader reader;
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        // Reports only the range from 20 up to 40, so this step fills a part of a longer progress
        // scale.
        progress.progress(20 + 20 * double(i) / double(cameras.size()));
        if (!cameras[i]->cameraBase()->isAligned(false)) continue;
        const auto set = tiePoints->projectionsOfCamera(cameras[i]->key(), false, &reader);
        double d = 0;
        if (!set || !cameraDistance(*cameras[i], *points, *set, d)) continue;
        distances.push_back(d);
        resolutions.push_back(cameraResolution(*cameras[i], d));
    }
    const double s = chunk->transform().scale();
    return {percentile(distances, 50) * s, percentile(resolutions, 50) * s};
}

// The resolution half of estimateCameraDistanceAndResolution, with two differences: missing points
// give 0 instead of an exception, and cameras without a sensor are passed over. Zero therefore
// also means that no estimate was possible.
double estimateGroundResolution(const Frame& frame, const ProgressCallback& progress) {
    const auto chunk = frame.chunk();
    if (!chunk) throw null_chunk();
    const auto tiePoints = frame.tiePoints();
    if (!tiePoints) throw null_tie_points();
    const auto points = tiePoints->points();
    if (!points) return 0;
    const auto cameras = resolutionCameras(frame, *chunk, *tiePoints);
    std::vector<double> resolutions;
    ZipReader reader;
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        progress.progress(100 * double(i) / double(cameras.size()));
        const auto base = cameras[i]->cameraBase();
        if (!base->isAligned(false) || !base->sensor() || !tiePoints->hasCameraProjections(cameras[i]->key())) continue;
        const auto set = tiePoints->projectionsOfCamera(cameras[i]->key(), false, &reader);
        double d = 0;
        if (!set || !cameraDistance(*cameras[i], *points, *set, d)) continue;
        resolutions.push_back(cameraResolution(*cameras[i], d));
    }
    return percentile(resolutions, 50) * chunk->transform().scale();
}

// Averages the image residuals of one sensor over a W x H grid, row by row, across all frames of
// the chunk. Each residual is weighted by the inverse of its keypoint size, so coarse keypoints
// count less. W and H must be at least 1.
void sensorResidualGrid(const std::shared_ptr<Sensor>& sensor, uint64_t W, uint64_t H,
                        std::vector<vector2<double>>& cells, const ProgressCallback& progress) {
    if (!sensor) throw null_sensor();
    const auto chunk = sensor->chunk();
    if (!chunk) throw null_chunk();
    const double x0 = 0, y0 = 0, x1 = double(sensor->width()), y1 = double(sensor->height());
    if (x0 > x1 || y0 > y1) return;
    std::vector<std::shared_ptr<CameraBase>> cameras;
    for (const auto& camera : chunk->cameras(66))
        if (camera->isAligned(false) && camera->sensor() == sensor) cameras.push_back(camera);
    const auto frames = chunk->frames();
    cells.assign(W * H, vector2<double>(0, 0));
    std::vector<double> weights(W * H, 0);
    const double factor = processingSettings().tiepointWeightingFactor;
    for (std::size_t p = 0; p < frames.size(); ++p) {
        const double b = 100.0 * double(p) / double(frames.size());
        // Each frame gets an equal slice of the progress, and its cameras divide that slice. With
        // two frames and four cameras, the third camera of the second frame reports 50 + 50 · 50 /
        // 100 = 75.
        const double span = 100.0 * double(p + 1) / double(frames.size()) - b;
        const auto tiePoints = frames[p] ? frames[p]->tiePoints() : nullptr;
        const auto points = tiePoints ? tiePoints->points() : nullptr;
        if (!points || cameras.empty()) continue;
        for (std::size_t i = 0; i < cameras.size(); ++i) {
            progress.progress(b + (100.0 * double(i) / double(cameras.size())) * span / 100);
            // A camera missing from one frame of a multi-frame chunk only drops out of that frame.
            const auto camera = frames[p]->camera(cameras[i]->key());
            if (!camera) continue;
            const auto set = tiePoints->projectionsOfCamera(camera->key(), true, nullptr);
            if (!set) continue;
            const CameraTransform model = camera->cameraModel();
            matrix3x3<double> N;
            // The inverse takes photo pixels back to the frame in which the pixel transform
            // starts, so photos with different transforms are binned on the same grid.
            if (!invertMatrix3x3(model.pixelTransform(), N)) N = matrix3x3<double>();
            forEachResidual(model, *points, *set, [&](const TiePoints::Projection& pr, double rx, double ry, double) {
                const double x = pr.coord[0], y = pr.coord[1];
                const double h = N(2, 0) * x + N(2, 1) * y + N(2, 2);
                const double u = (N(0, 0) * x + N(0, 1) * y + N(0, 2)) / h, v = (N(1, 0) * x + N(1, 1) * y + N(1, 2)) / h;
                // A residual is a difference of two positions, so the translation cancels and only
                // the 2 x 2 part of the inverse applies to it.
                const double du = N(0, 0) * rx + N(0, 1) * ry, dv = N(1, 0) * rx + N(1, 1) * ry;
                const auto cell = [](double value, double lo, double hi, uint64_t n) {
                    // Clamping keeps positions on or beyond the border in the outer cells. With a
                    // width of 6000 and 4 columns, 3200 falls in column 2, while 6000 would give 4
                    // and is held at 3.
                    const double c = std::trunc((value - lo) * double(n) / (hi - lo));
                    return uint64_t(std::clamp(c, 0.0, double(n) - 1));
                };
                const uint64_t c = cell(u, x0, x1, W), r = cell(v, y0, y1, H);
                const double s = factor == 1.0 ? double(pr.size) : std::pow(double(pr.size), factor);
                // A keypoint of size 4 with factor 1 weighs 0.25; size 0 has no inverse and weighs
                // 1.
                const double g = s == 0 ? 1.0 : 1.0 / s;
                cells[r * W + c].x += du * g;
                cells[r * W + c].y += dv * g;
                weights[r * W + c] += g;
            });
        }
    }
    // Weighted sums become means here. Cells that received nothing keep their zero vector, and the
    // check avoids dividing zero by zero.
    for (std::size_t k = 0; k < cells.size(); ++k)
        if (weights[k] != 0) cells[k] = vector2<double>(cells[k].x / weights[k], cells[k].y / weights[k]);
    progress.progress(100);
}

// Among the points this camera observes, finds the K closest to the ray through the pixel and
// returns their feet on the ray, not the points themselves, ordered by distance from the ray. The
// result is empty for an unaligned camera, missing data, K = 0 or a pixel that cannot be
// unprojected.
std::vector<vector3<double>> tiePointsNearPixelRay(const Camera& camera, float x, float y, uint64_t K) {
    std::vector<std::pair<double, vector3<double>>> kept;
    const auto base = camera.cameraBase();
    if (!base || !base->isAligned(false)) return {};
    const auto frame = camera.frame();
    const auto tiePoints = frame ? frame->tiePoints() : nullptr;
    const auto points = tiePoints ? tiePoints->points() : nullptr;
    const auto set = tiePoints ? tiePoints->projectionsOfCamera(camera.key(), true, nullptr) : nullptr;
    if (!points || !set || K == 0) return {};
    const CameraTransform model = camera.cameraModel();
    const vector3<double> o = model.centerOfProjection();
    vector3<double> q;
    if (!model.unprojectWorld(vector2<double>(x, y), q)) return {};
    vector3<double> u = q - o;
    const double length = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
    if (length < 1e-20) return {};
    u = vector3<double>(u[0] / length, u[1] / length, u[2] / length);
    std::size_t i = 0, j = 0;
    while (i < points->records.size() && j < set->records.size()) {
        const uint32_t ti = points->records[i].track_id, tj = set->records[j].track_id;
        if (ti < tj) {
            ++i;
            continue;
        }
        if (tj < ti) {
            ++j;
            continue;
        }
        const auto& c = points->records[i].coord;
        const vector3<double> p(c[0], c[1], c[2]);
        ++i, ++j;
        const vector3<double> d = p - o;
        // Since u has unit length, t is the distance along the ray to the foot. From the origin
        // looking along z, the point (1, 2, 10) gives t = 10, foot (0, 0, 10) and squared distance
        // 5. A negative t lies behind the centre of projection.
        const double t = d[0] * u[0] + d[1] * u[1] + d[2] * u[2];
        if (t < 0) continue;
        const vector3<double> f(o[0] + t * u[0], o[1] + t * u[1], o[2] + t * u[2]);
        const vector3<double> g = f - p;
        const double e = g[0] * g[0] + g[1] * g[1] + g[2] * g[2];
        // Once K feet are kept, a new one must be strictly closer than the worst of them; on a tie
        // the earlier track stays. The list is sorted at all times, so its back is the worst.
        if (kept.size() == K && !(e < kept.back().first)) continue;
        const auto at = std::upper_bound(kept.begin(), kept.end(), e,
                                         [](double value, const auto& entry) { return value < entry.first; });
        kept.insert(at, {e, f});
        if (kept.size() > K) kept.pop_back();
    }
    std::vector<vector3<double>> feet;
    for (const auto& [e, f] : kept) feet.push_back(f);
    return feet;
}

namespace {

double squaredDistance(const vector3<double>& a, const vector3<double>& b) {
    const vector3<double> d = a - b;
    return d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
}

}  // namespace

// Takes the middle one of up to three feet by distance from the camera, so a single stray tie
// point does not decide the depth: distances 4, 5 and 30 give 5. With two feet the farther one is
// used. The point is written only on success.
bool pickPointFromTiePoints(const Camera& camera, float x, float y, vector3<double>& point) {
    const auto base = camera.cameraBase();
    if (!base || !base->isAligned(false)) return false;
    const vector3<double> c = base->center();
    auto feet = tiePointsNearPixelRay(camera, x, y, 3);
    std::sort(feet.begin(), feet.end(),
              [&](const auto& a, const auto& b) { return squaredDistance(a, c) < squaredDistance(b, c); });
    if (feet.empty()) return false;
    point = feet.size() >= 2 ? feet[1] : feet[0];
    return true;
}

// Like pickPointFromTiePoints, but for a free ray from o through q and without a camera: asks for
// 10 candidates, projects them onto the ray and returns the foot of middle depth. Of an even
// number it takes the farther of the two middle ones.
bool pickPointAlongRay(const std::shared_ptr<TiePoints>& tiePoints, const vector3<double>& o, const vector3<double>& q,
                       vector3<double>& point, int mode, bool normalise, double maxDistance) {
    if (!tiePoints) return false;
    vector3<double> u = q - o;
    const double length = std::sqrt(squaredDistance(q, o));
    u = length < 1e-20 ? vector3<double>() : vector3<double>(u[0] / length, u[1] / length, u[2] / length);
    std::vector<vector3<double>> feet;
    for (const vector3<double>& p : tiePoints->pickPoints(o, q, 10, normalise, mode)) {
        const vector3<double> d = p - o;
        const double t = d[0] * u[0] + d[1] * u[1] + d[2] * u[2];
        const vector3<double> f(o[0] + t * u[0], o[1] + t * u[1], o[2] + t * u[2]);
        double e = squaredDistance(f, p);
        // Dividing by t² turns the squared distance into the squared tangent of the angle off the
        // ray. A point 0.5 away at t = 10 gives 0.0025, that is 0.05². With normalise set,
        // maxDistance is therefore a tangent rather than a length; 0 or less disables the limit.
        if (normalise && t != 0) e /= t * t;
        if (maxDistance > 0 && e > maxDistance * maxDistance) continue;
        feet.push_back(f);
    }
    std::sort(feet.begin(), feet.end(),
              [&](const auto& a, const auto& b) { return squaredDistance(a, o) < squaredDistance(b, o); });
    if (feet.empty()) return false;
    point = feet[feet.size() / 2];
    return true;
}

// Least-squares plane a·x + b·y + c·z + d = 0 with a unit normal whose sign is arbitrary. The
// points (0, 0, 2), (1, 0, 2) and (0, 1, 2) give (0, 0, 1, -2). Returns false, with the plane
// untouched, for fewer than three points, non-finite sums or points on one line.
bool fitPlane(const std::vector<vector3<double>>& points, std::array<double, 4>& plane) {
    if (points.size() < 3) return false;
    double c[3] = {0, 0, 0};
    for (const auto& p : points)
        for (int k = 0; k < 3; ++k) c[k] += p[k];
    for (double& v : c) v /= double(points.size());
    // Scatter matrix about the centroid; the normal is its eigenvector of the smallest eigenvalue.
    double A[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    for (const auto& p : points) {
        const double d[3] = {p[0] - c[0], p[1] - c[1], p[2] - c[2]};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) A[i][j] += d[i] * d[j];
    }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (!std::isfinite(A[i][j])) return false;
    // V gathers the rotations applied to A, so its columns end up as the eigenvectors while the
    // diagonal of A becomes the eigenvalues in the same order.
    double V[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // Cyclic Jacobi rotations: a 3 x 3 symmetric matrix converges in a handful of sweeps.
    for (int sweep = 0; sweep < 50; ++sweep) {
        const double off = A[0][1] * A[0][1] + A[0][2] * A[0][2] + A[1][2] * A[1][2];
        const double scale = A[0][0] * A[0][0] + A[1][1] * A[1][1] + A[2][2] * A[2][2];
        if (off <= 1e-30 * scale || off == 0) break;
        for (int p = 0; p < 2; ++p)
            for (int q = p + 1; q < 3; ++q) {
                // An entry that is already zero needs no rotation, and theta would divide by it.
                if (A[p][q] == 0) continue;
                const double theta = (A[q][q] - A[p][p]) / (2 * A[p][q]);
                // The smaller of the two possible tangents, which keeps the rotation within 45
                // degrees. Theta = 0 must count as positive: it gives t = 1, whereas a sign of 0
                // would rotate nothing.
                const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
                const double cs = 1 / std::sqrt(t * t + 1), sn = t * cs;
                // Columns first, then rows: together they apply the rotation from both sides,
                // which keeps A symmetric and brings its p, q entry to zero up to rounding.
                for (int k = 0; k < 3; ++k) {
                    const double akp = A[k][p], akq = A[k][q];
                    A[k][p] = cs * akp - sn * akq;
                    A[k][q] = sn * akp + cs * akq;
                }
                for (int k = 0; k < 3; ++k) {
                    const double apk = A[p][k], aqk = A[q][k];
                    A[p][k] = cs * apk - sn * aqk;
                    A[q][k] = sn * apk + cs * aqk;
                }
                for (int k = 0; k < 3; ++k) {
                    const double vkp = V[k][p], vkq = V[k][q];
                    V[k][p] = cs * vkp - sn * vkq;
                    V[k][q] = sn * vkp + cs * vkq;
                }
            }
    }
    int order[3] = {0, 1, 2};
    std::sort(order, order + 3, [&](int a, int b) { return A[a][a] < A[b][b]; });
    // Eigenvalues are sums of squared distances along their axes, so the ratio of 1e-12 used below
    // corresponds to a spread a millionth as wide as it is long.
    const double largest = A[order[2]][order[2]], middle = A[order[1]][order[1]];
    // Points on one line (or one point) leave the plane's orientation open.
    if (!(largest > 0) || !(middle > 1e-12 * largest)) return false;
    const int n = order[0];
    double normal[3] = {V[0][n], V[1][n], V[2][n]};
    const double length = std::sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]);
    for (double& v : normal) v /= length;
    // The last term makes the plane pass through the centroid.
    plane = {normal[0], normal[1], normal[2], -(normal[0] * c[0] + normal[1] * c[1] + normal[2] * c[2])};
    return true;
}

// Picks a point along the ray with no distance limit, then fits a plane to the tie points nearest
// to it, asking for 100. Null tie points are caught by the pick, which returns false before they
// are used here.
bool pickPlaneAlongRay(const std::shared_ptr<TiePoints>& tiePoints, const vector3<double>& o, const vector3<double>& q,
                       std::array<double, 4>& plane) {
    vector3<double> point;
    if (!pickPointAlongRay(tiePoints, o, q, point, 1, true, 0)) return false;
    return fitPlane(tiePoints->nearestPoints(point, 100), plane);
}
