#pragma once

// Services over the tie point buffers of a frame: a bounded per-camera projection cache with the ordering
// repair that must run before buffers are walked side by side, forward joins of projections, tracks and
// points, reprojection error statistics, and the camera distance and ground resolution estimates.

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "core/zip_reader.h"
#include "document/tie_points.h"

class Camera;
class Frame;
class ProgressCallback;

// A least recently used cache of the projection sets of cameras (cost 1 each: the capacity counts cameras).
// One mutex is held for a whole lookup, reads from the archive included, and is taken before the asset's.
class TiePointsCache {
public:
    TiePointsCache(std::shared_ptr<TiePoints> tiePoints, uint64_t capacity);

    TiePoints::ProjectionsPtr projections(int32_t cameraKey);
    TiePoints::ProjectionsPtr cameraProjections(const Camera& camera);
    void setProjections(int32_t cameraKey, const TiePoints::ProjectionsPtr& projections);
    // Replaces out-of-order point and projection sets by sorted copies (covariances move with their points).
    void sortBuffers(const std::vector<std::shared_ptr<Camera>>& cameras);

    uint64_t size() const;
    uint64_t totalCost() const;
    bool contains(int32_t cameraKey) const;

private:
    struct Entry {
        TiePoints::ProjectionsPtr projections;
        uint64_t cost = 0;
        std::list<int32_t>::iterator place;
    };
    void insert(int32_t key, const TiePoints::ProjectionsPtr& projections, uint64_t cost);
    void evict();

    std::shared_ptr<TiePoints> tiePoints_;
    std::map<int32_t, Entry> entries_;
    std::list<int32_t> recency_;
    uint64_t capacity_;
    uint64_t total_ = 0;
    ZipReader reader_;
    mutable std::mutex mutex_;
};

bool isTrackOrdered(const TiePoints::Points& points);
bool isTrackOrdered(const TiePoints::Projections& projections);

// Entry j: the position of projection j's point in the point set, -1 without one.
void pointIndicesOfProjections(const TiePoints::Projections& projections, const TiePoints::Points& points,
                               std::vector<int32_t>& out);
// The tracks of A (in A's order) that B also holds.
void commonTracks(const TiePoints::ProjectionsPtr& a, const TiePoints::ProjectionsPtr& b, std::vector<uint32_t>& out);
// The positions of the points of an ascending track list; tracks without a point add nothing.
void pointIndicesOfTracks(const std::vector<uint32_t>& tracks, const TiePoints::Points& points,
                          std::vector<uint32_t>& out);
// Distinct valid points of the active component seen by a projection set of the stations.
uint64_t countPointsSeenBy(const std::shared_ptr<TiePoints>& tiePoints, const std::set<std::pair<int32_t, int32_t>>& stations);

struct ErrorStatistics {
    double rms = 0;
    double max = 0;
    double rmsNormalized = 0;
    double maxNormalized = 0;
    double meanSize = 0;
    uint64_t count = 0;
};

// Adds one projection set (cameras; laser scans are not modelled yet and add nothing) to the sums.
bool accumulateProjectionErrors(const std::shared_ptr<TiePoints>& tiePoints, const ProjectionKey& key,
                                ErrorStatistics& statistics, ZipReader* reader);
bool stationErrorStatistics(const std::shared_ptr<TiePoints>& tiePoints, const std::pair<int32_t, int32_t>& station,
                            ErrorStatistics& statistics, ZipReader* reader);
void tiePointErrorStatistics(const std::shared_ptr<TiePoints>& tiePoints, ErrorStatistics& statistics,
                             const ProgressCallback& progress);
void finalizeErrorStatistics(ErrorStatistics& statistics);

// The element at min(n - 1, trunc(p * n / 100)) in ascending order (the list is reordered); 0 when empty.
double percentile(std::vector<double>& values, double p);
// Typical camera distance (first) and ground resolution (second), in metres.
std::pair<double, double> estimateCameraDistanceAndResolution(const Frame& frame, const ProgressCallback& progress);
double estimateGroundResolution(const Frame& frame, const ProgressCallback& progress);

class Sensor;

// Weighted mean image residual of the sensor's aligned cameras on a W x H grid over the sensor frame (row
// major); cells without projections stay (0, 0). Cameras missing from a frame are skipped.
void sensorResidualGrid(const std::shared_ptr<Sensor>& sensor, uint64_t W, uint64_t H,
                        std::vector<vector2<double>>& cells, const ProgressCallback& progress);

// Up to K feet, on the viewing ray of the camera's pixel, of the camera's tie points nearest to the ray, the
// nearest first; empty when the camera is not aligned or has no tie points.
std::vector<vector3<double>> tiePointsNearPixelRay(const Camera& camera, float x, float y, uint64_t K);
// The middle of the three feet nearest to the pixel's ray, by distance from the camera.
bool pickPointFromTiePoints(const Camera& camera, float x, float y, vector3<double>& point);
// The median foot, by distance from the origin, of the 10 tie points nearest to the ray (o, q); candidates
// farther than maxDistance (relative to their depth when normalised) are dropped, 0 drops none.
bool pickPointAlongRay(const std::shared_ptr<TiePoints>& tiePoints, const vector3<double>& o, const vector3<double>& q,
                       vector3<double>& point, int mode, bool normalise, double maxDistance);
// The least-squares plane (a, b, c, d) through the points: unit normal (a, b, c), d = -normal . centroid. False,
// with the plane untouched, for fewer than three points, points on one line or non-finite coordinates.
bool fitPlane(const std::vector<vector3<double>>& points, std::array<double, 4>& plane);
// The plane of the 100 tie points nearest to the point picked along the ray (o, q).
bool pickPlaneAlongRay(const std::shared_ptr<TiePoints>& tiePoints, const vector3<double>& o, const vector3<double>& q,
                       std::array<double, 4>& plane);
