#pragma once

// The marker of one frame: its measurements in photos (camera keys, type 6) and point clouds (type 22) and
// the covariance of its estimated position.

#include <array>
#include <map>
#include <memory>

#include "document/frame_object.h"

class MarkerBase;

class Marker : public FrameObject {
public:
    struct Projection {
        float x = 0, y = 0, z = 0;
        float dx = 0, dy = 0, dz = 0;
        float size = 0;
        double time = 0;
        bool pinned = false;
        bool valid = false;
    };
    using ProjectionKey = ObjectKey;

    Marker(const std::shared_ptr<Frame>& frame, const std::shared_ptr<MarkerBase>& base);
    ~Marker() override;

    std::shared_ptr<MarkerBase> markerBase() const;

    std::map<ProjectionKey, Projection> projections() const;
    // The keys of the cameras on which the marker has a projection.
    KeySet projectionCameraKeys() const;
    // A record of zeros when absent.
    Projection projection(const ProjectionKey& key) const;
    void setProjection(const ProjectionKey& key, const Projection& projection);
    void removeProjection(const ProjectionKey& key);
    // Drops the projections on the cameras with these keys.
    void removeCameraProjections(const KeySet& cameraKeys);

    std::array<double, 9> positionCovariance() const;
    void setPositionCovariance(const std::array<double, 9>& covariance);

private:
    std::map<ProjectionKey, Projection> projections_;
    std::array<double, 9> covariance_{};
};
