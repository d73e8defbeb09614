#pragma once

// The camera of the 3D model view as a plain value: orbit centre, rotation (columns are the camera axes in
// model coordinates; the camera looks along minus the third), magnification (model size of a pixel at the
// orbit centre), vertical field of view (0 for an orthographic camera) and window size. Also the check that
// a region box holds only finite numbers.

#include <cstdint>

#include "geom/bbox.h"
#include "geom/oriented_bbox.h"
#include "geom/matrix.h"
#include "geom/vector.h"

class GLViewpoint {
public:
    std::int32_t width = 100;
    std::int32_t height = 100;
    vector3<double> coo{0.0, 0.0, 0.0};
    matrix3x3<double> rot = matrix3x3<double>::identity();
    double mag = 1.0;
    double fov = 30.0;

    double cameraDistance() const;
    // Changes mag so that the camera stands at the distance; nothing for an orthographic camera or d <= 0.
    void setCameraDistance(double d);
    void setCameraDistance(double d, double fieldOfView);
    vector3<double> axisX() const;
    vector3<double> axisY() const;
    // The camera position.
    vector3<double> center() const;
    double pixelSize(const vector3<double>& point) const;
    matrix4x4<double> viewMatrix() const;
    matrix4x4<double> projectionMatrix() const;
    // Re-expresses the viewpoint in a new frame; m carries new-frame coordinates into the current frame.
    void transform(const matrix4x4<double>& m);

    bool operator==(const GLViewpoint&) const = default;
};

bool isFiniteRegion(const oriented_bbox3<double>& region);
// Throws "Infinite values in region are not allowed" unless the region is finite.
void checkRegion(const oriented_bbox3<double>& region);
