#pragma once

// The value form of a camera track: viewpoints in travel order with relative speeds, a duration, a field
// of view and a loop flag. The track files, the animation views and the mission planner work on it.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "geom/matrix.h"
#include "geom/oriented_bbox.h"
#include "geom/vector.h"
#include "image/metadata/meta_data.h"

class CrsTransformer;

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
        // Free key/value data; a path file's options text is kept under "options".
        MetaData meta;

        // Chunk coordinates to the transformer's target system and back; the rotation follows the local
        // frame at the location. Speed and metadata stay.
        void toCrs(const CrsTransformer& transformer);
        void fromCrs(const CrsTransformer& transformer);
    };

    enum Preset { Horizontal = 1, Vertical = 2 };

    std::string label;
    std::vector<Viewpoint> viewpoints;
    double duration = 30.0;
    double field_of_view = 30.0;
    bool loop = false;

    // Seconds at which viewpoint k is reached; 0 for k = 0 and past the end. A path without length
    // spreads its viewpoints evenly over the duration.
    double keyframeTime(std::size_t k) const;
    // Speeds and duration such that viewpoint i is reached at times[i] - times[0]; nothing happens unless
    // there is one time per viewpoint and at least two. A span that is not positive keeps the duration.
    void applyKeyTimes(const std::vector<double>& times);
    // `count` (at least 2) viewpoints of a preset around the region; the label becomes the preset's name.
    // Throws std::invalid_argument for an unknown preset or a count below 2.
    void createPreset(int preset, const oriented_bbox3<double>& region, int count);
    void fromCrs(const CrsTransformer& transformer);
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
// q, negated when it points away from the reference.
std::array<double, 4> quaternionAlign(const std::array<double, 4>& reference, std::array<double, 4> q);
// 2 (a.b) b - a: a reflected through b.
std::array<double, 4> quaternionDouble(const std::array<double, 4>& a, const std::array<double, 4>& b);
std::array<double, 4> quaternionSlerp(const std::array<double, 4>& a, std::array<double, 4> b, double t, bool shortest);

// The viewpoint of a preset at parameter t in [0, 1]: "Horizontal" orbits the region centre at 18 degrees
// above its xy plane, "Vertical" passes along its x axis tilting down to the nadir. Throws
// std::invalid_argument for another preset.
CameraAnimation::Viewpoint presetViewpoint(int preset, const oriented_bbox3<double>& region, double t);

// Appends one viewpoint per line of a camera path file ("time x y z qx qy qz qw [options]", the camera
// looking along -z with +y up), converted into chunk coordinates through the transformer, and applies the
// time stamps once the whole file was read. Reports an unreadable file ("Can't open track file: ") or a
// short line ("Wrong track format: ") on the standard error stream and returns false.
bool readCameraPath(const std::string& path, CameraAnimation& animation, const CrsTransformer& transformer);
