/*
 * Stores a frame scale bar's marker pair and camera pair as given, without checks or locks, and
 * gives access to its chunk-level base.
 */
#include "document/scalebar.h"

#include "document/camera.h"
#include "document/marker.h"
#include "document/scalebar_base.h"

Scalebar::Scalebar(const std::shared_ptr<Frame>& frame, const std::shared_ptr<ScalebarBase>& base)
    : FrameObject(object_type::Scalebar, frame, base) {}

Scalebar::~Scalebar() = default;

std::shared_ptr<ScalebarBase> Scalebar::scalebarBase() const {
    // The cast is unchecked and relies on the constructor accepting only a ScalebarBase.
    return std::static_pointer_cast<ScalebarBase>(base());
}

void Scalebar::setMarkers(const std::shared_ptr<Marker>& first, const std::shared_ptr<Marker>& second) {
    marker0_ = first;
    marker1_ = second;
}

void Scalebar::setCameras(const std::shared_ptr<Camera>& first, const std::shared_ptr<Camera>& second) {
    camera0_ = first;
    camera1_ = second;
}
