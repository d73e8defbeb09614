#pragma once

// A chunk-level scale bar between two cameras or two markers, with its reference distance and group. The
// per-frame Scalebar of each frame refers to it.

#include <memory>

#include "document/chunk_object.h"

class CameraBase;
class MarkerBase;
class ScalebarGroup;

class ScalebarBase : public ChunkObject {
public:
    struct Reference {
        double distance = 0.0;
        double accuracy = 0.0;
        bool distancePresent = false;
        bool accuracyPresent = false;
        bool enabled = true;

        // Only a distance that is present takes part in the reference.
        bool inUse() const { return distancePresent && enabled; }
    };

    ScalebarBase(const std::weak_ptr<Chunk>& chunk, key_t key);
    ~ScalebarBase() override;

    // The end points are set by the chunk while it creates the scale bar: no announcement.
    void setCameras(const std::shared_ptr<CameraBase>& first, const std::shared_ptr<CameraBase>& second);
    void setMarkers(const std::shared_ptr<MarkerBase>& first, const std::shared_ptr<MarkerBase>& second);
    std::shared_ptr<CameraBase> camera1() const;
    std::shared_ptr<CameraBase> camera2() const;
    std::shared_ptr<MarkerBase> marker1() const;
    std::shared_ptr<MarkerBase> marker2() const;
    std::shared_ptr<ScalebarGroup> group() const;
    // The link is weak: removing a group leaves its scale bars without one. Announces flag 2.
    void setGroup(const std::shared_ptr<ScalebarGroup>& group);
    Reference reference() const;
    // Announces flag 1.
    void setReference(const Reference& reference);

    // 1 selected.
    bool matchesFilter(int mask) const;
    // Attributes, reference values and flags; not the endpoints.
    void copyFrom(const ScalebarBase& other);

private:
    std::shared_ptr<CameraBase> camera1_;
    std::shared_ptr<CameraBase> camera2_;
    std::shared_ptr<MarkerBase> marker1_;
    std::shared_ptr<MarkerBase> marker2_;
    std::weak_ptr<ScalebarGroup> group_;
    Reference reference_;
};
