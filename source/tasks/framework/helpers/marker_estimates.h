#pragma once

// The derived numbers every view shows for a marker of the current frame: its estimated location in the
// marker reference system, the error against its reference location, the standard deviation of the
// estimate and the root mean square error of its measurements; beside them the marker's world point for
// drawing, the projection of its reference location into a photo by the photo's reference pose, and the
// label order of per-frame objects.

#include <memory>

#include "geom/vector.h"
#include "tasks/framework/helpers/camera_estimates.h"

class Camera;
class ChunkObject;
class FrameObject;
class Marker;

struct MarkerEstimates {
    // Inputs of the position request: measurements that are pinned only; projections only (the reference
    // location left out).
    bool pinnedOnly = false;
    bool projectionsOnly = false;
    ReferenceVector estimated;
    ReferenceVector error;
    ReferenceVector deviation;
    int projectionCount = 0;
    double projectionError = 0;
    bool projectionErrorValid = false;
};

void initMarkerEstimates(MarkerEstimates& estimates);
// Estimated location, error and deviation; null_chunk for a marker without a chunk.
void markerEstimates(MarkerEstimates& estimates, const std::shared_ptr<Marker>& marker);
// Count and RMS of the measurement residuals; null_frame when the marker's frame is gone.
void markerProjectionError(MarkerEstimates& estimates, const std::shared_ptr<Marker>& marker);
// World coordinates of the marker (the chunk itself or any object of it gives the chunk); false when there
// is none or an argument is null.
bool markerWorldPoint(const std::shared_ptr<ChunkObject>& object, const std::shared_ptr<Marker>& marker,
                      bool projectionsOnly, vector3<double>& out);
// The pixel of the marker's reference location in the photo of the camera placed at its reference pose;
// false without references or a sensor, or when the pixel falls outside the image.
bool projectMarkerReference(const std::shared_ptr<Marker>& marker, const std::shared_ptr<Camera>& camera,
                            vector2<double>& out);
// By the labels of the chunk-level objects, in natural order.
bool frameObjectLabelLess(const std::shared_ptr<FrameObject>& a, const std::shared_ptr<FrameObject>& b);
