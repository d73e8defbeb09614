#pragma once

// The value form of a camera track: viewpoints in travel order with relative speeds, a duration, a field
// of view and a loop flag. The track files, the animation views and the mission planner work on it.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "geom/matrix.h"
#include "geom/vector.h"

struct CameraAnimation {
    enum Interpolation { Linear = 0, Smooth = 1 };

    struct Viewpoint {
        // Camera centre in chunk coordinates.
        vector3<double> location{};
        // Camera-to-chunk rotation as x, y, z, w; any non-zero length.
        std::array<double, 4> rotation{0, 0, 0, 0};
        double speed = 1.0;
        bool selected = false;
        std::int32_t aircraftAction = 0;
    };

    std::string label;
    std::vector<Viewpoint> viewpoints;
    double duration = 30.0;
    double field_of_view = 30.0;
    bool loop = false;

    // Seconds at which viewpoint k is reached; 0 for k = 0 and past the end.
    double keyframeTime(std::size_t k) const;
    // The pose at a time: linear (0) with speeds blended too, or smooth (1) through a centripetal spline
    // of the locations and a Bezier curve of the rotations; the default viewpoint for other modes, for an
    // empty path and, in the smooth mode, for a path without length.
    Viewpoint interpolate(int mode, double time) const;
    // The spline's knots: the accumulated segment measures with one extra knot beyond each end; empty
    // below two viewpoints.
    std::vector<double> pathKnots() const;

private:
    Viewpoint interpolateSmooth(double time) const;
};

// Rotation matrix of a quaternion (x, y, z, w) of any non-zero length; the zero quaternion of an empty
// pose gives the identity rather than a matrix of NaNs.
matrix3x3<double> quaternionToMatrix(const std::array<double, 4>& q);
std::array<double, 4> matrixToQuaternion(const matrix3x3<double>& R);
// Shortest arc when `shortest`; a linear blend when the two are nearly equal. Not renormalised.
std::array<double, 4> quaternionSlerp(const std::array<double, 4>& a, std::array<double, 4> b, double t, bool shortest);
