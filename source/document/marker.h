#pragma once

// The marker of one frame: its measurements in the photos of the frame's cameras (type 6) and in its point
// clouds (type 22), the covariance of its estimated position, and what follows from the measurements: the
// number of independent observations, whether the marker has a position, the point triangulated from its
// photos and the position the alignment engine estimates, kept in the chunk's position cache.
//
// The measurement maps of all markers share the marker type mutex; it is held only for the map work, and
// the frame is marked and listeners are told after it is released.

#include <array>
#include <functional>
#include <map>
#include <memory>

#include "document/frame_object.h"
#include "geom/vector.h"

class Camera;
class MarkerBase;
class MarkerPositionCache;

namespace marker_change {
constexpr int Projections = 4096;
constexpr int Covariance = 8192;
}  // namespace marker_change

class Marker : public FrameObject {
public:
    struct Projection {
        // Pixel column and row for a photo (the centre of a marked rectangle).
        float x = 0, y = 0;
        // A non-zero z on a camera whose sensor has depth is a depth measurement.
        float z = 0;
        // The marked rectangle; 0 for a point.
        float dx = 0, dy = 0;
        float dz = 0;
        float size = 0;
        double time = 0;
        bool pinned = false;
        // false: the marker is known not to be usable in that photo.
        bool valid = false;
    };
    // (6, camera key) or (22, point cloud key); camera measurements sort first.
    using ProjectionKey = ObjectKey;

    Marker(const std::shared_ptr<Frame>& frame, const std::shared_ptr<MarkerBase>& base);
    ~Marker() override;

    std::shared_ptr<MarkerBase> markerBase() const;

    static ProjectionKey cameraKey(key_t key) { return ProjectionKey{object_type::Camera, key}; }
    static ProjectionKey cameraKey(const Camera& camera);

    bool hasProjection(const ProjectionKey& key) const;
    bool hasProjection(key_t cameraKey) const { return hasProjection(Marker::cameraKey(cameraKey)); }
    bool hasProjection(const Camera& camera) const { return hasProjection(cameraKey(camera)); }
    // A record of zeros (not valid, not pinned) when absent.
    Projection projection(const ProjectionKey& key) const;
    Projection projection(key_t cameraKey) const { return projection(Marker::cameraKey(cameraKey)); }
    Projection projection(const Camera& camera) const { return projection(cameraKey(camera)); }
    // Inserts or overwrites; marks the frame and announces 4096.
    void setProjection(const ProjectionKey& key, const Projection& projection);
    void setProjection(key_t cameraKey, const Projection& projection) {
        setProjection(Marker::cameraKey(cameraKey), projection);
    }
    void setProjection(const Camera& camera, const Projection& projection) {
        setProjection(cameraKey(camera), projection);
    }
    // Marks the frame and announces 4096 only when something was removed.
    void removeProjection(const ProjectionKey& key);
    void removeProjection(key_t cameraKey) { removeProjection(Marker::cameraKey(cameraKey)); }
    void removeProjection(const Camera& camera) { removeProjection(cameraKey(camera)); }
    void removeProjections(const ObjectKeySet& keys);
    void removeProjections(const KeySet& cameraKeys);
    // Drops the camera measurements of these cameras and marks the frame, without announcement: the frame
    // calls it while it removes the cameras and announces that itself.
    void removeCameraProjections(const KeySet& cameraKeys);
    std::map<ProjectionKey, Projection> projections() const;
    // The cameras with a measurement (valid or not); with a mask only those of the chunk passing it
    // (null_chunk without a chunk).
    KeySet projectionCameraKeys(int mask = 0) const;

    // Independent observations: one per camera station, one per rig position, one per other camera, one
    // more per depth measurement and two per aligned point cloud.
    int observationCount(bool pinnedOnly) const;
    // From the reference location in a referenced chunk, else from more than one observation.
    bool hasPosition(bool pinnedOnly) const;
    bool hasSingleObservation() const { return observationCount(false) == 1; }
    // The point best agreeing with the rays of the valid measurements in aligned cameras; false (and `out`
    // untouched) with fewer than two rays.
    bool triangulate(vector3<double>& out) const;
    // The estimated position (x, y, z, w), through the chunk's cache; all zero when none was estimated.
    std::array<double, 4> position(bool pinnedOnly, bool option) const;
    // The same without the cache.
    std::array<double, 4> computePosition(bool pinnedOnly, bool option) const;

    // Row by row.
    std::array<double, 9> positionCovariance() const;
    // Marks the frame and announces 8192; nine zeros mean no covariance.
    void setPositionCovariance(const std::array<double, 9>& covariance);

private:
    void markAndAnnounce();

    std::map<ProjectionKey, Projection> projections_;
    std::array<double, 9> covariance_{};
};

// The alignment engine's estimate of a marker position from its measurements: fills the homogeneous point
// (left zero when it fails) and reports success. The engine registers it at start-up; without one no
// position is estimated.
using MarkerPositionEstimator =
    std::function<bool(const std::shared_ptr<const Marker>& marker, std::array<double, 4>& point, bool pinnedOnly,
                       bool option)>;
void setMarkerPositionEstimator(MarkerPositionEstimator estimator);

// The chunk cache's answer for a marker: the stored value, or one computed with Marker::computePosition and
// stored. The processing helpers register it at start-up; without one every request computes.
using MarkerPositionLookup = std::function<std::array<double, 4>(
    MarkerPositionCache& cache, const std::shared_ptr<const Marker>& marker, bool pinnedOnly, bool option)>;
void setMarkerPositionLookup(MarkerPositionLookup lookup);
