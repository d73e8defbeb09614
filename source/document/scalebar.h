#pragma once

// The scale bar of one frame, between two of the frame's markers or two of its cameras.

#include <memory>
#include <optional>

#include "document/frame_object.h"

class Camera;
class Marker;
class ScalebarBase;

// The length of a scale bar in the scaled chunk and its difference from the reference distance; each is
// absent when it cannot be computed.
struct ScalebarMeasurement {
    std::optional<double> distance;
    std::optional<double> error;
};

class Scalebar : public FrameObject {
public:
    Scalebar(const std::shared_ptr<Frame>& frame, const std::shared_ptr<ScalebarBase>& base);
    ~Scalebar() override;

    std::shared_ptr<ScalebarBase> scalebarBase() const;
    void setMarkers(const std::shared_ptr<Marker>& first, const std::shared_ptr<Marker>& second);
    void setCameras(const std::shared_ptr<Camera>& first, const std::shared_ptr<Camera>& second);
    std::shared_ptr<Marker> marker0() const { return marker0_; }
    std::shared_ptr<Marker> marker1() const { return marker1_; }
    std::shared_ptr<Camera> camera0() const { return camera0_; }
    std::shared_ptr<Camera> camera1() const { return camera1_; }

    // Fills in what can be measured; null_chunk for a scale bar outside any chunk.
    static void measurement(ScalebarMeasurement& out, const std::shared_ptr<Scalebar>& scalebar);

private:
    // Set before the frame publishes the scale bar, read without a lock afterwards.
    std::shared_ptr<Marker> marker0_;
    std::shared_ptr<Marker> marker1_;
    std::shared_ptr<Camera> camera0_;
    std::shared_ptr<Camera> camera1_;
};
