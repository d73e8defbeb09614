#pragma once

// The placement that asset entries and asset groups carry: an optional coordinate system of their own (which
// locks them in the world) with the geocentric system a locked transform is expressed in, and an optional
// 4x4 transform. Readers on other threads always see whole values.

#include <mutex>

#include "crs/coordinate_system.h"
#include "geom/matrix.h"

class Chunk;

class Placement {
public:
    Placement(const matrix4x4<double>& transform, bool hasTransform)
        : transform_(transform), hasTransform_(hasTransform) {}
    Placement(const Placement&) = delete;
    Placement& operator=(const Placement&) = delete;

    CoordinateSystem crs() const;
    CoordinateSystem globalCrs() const;
    // An invalid system unlocks; otherwise the world system is the given one when valid, else the system's
    // geocentric one, and must be geocentric in metres ("Invalid global crs: "). Nothing changes on failure.
    void setCrs(const CoordinateSystem& crs, const CoordinateSystem& globalCrs);

    // The transform when set, else the identity.
    matrix4x4<double> transform() const;
    bool hasTransform() const;
    void setTransform(const matrix4x4<double>& matrix);
    // False when no transform was set.
    bool clearTransform();

    void copyFrom(const Placement& other);

private:
    mutable std::mutex mutex_;
    CoordinateSystem crs_;
    CoordinateSystem globalCrs_;
    matrix4x4<double> transform_;
    bool hasTransform_;
};

matrix4x4<double> multiply(const matrix4x4<double>& a, const matrix4x4<double>& b);
// M^-1 * D * T: a transform expressed in the world frame of `global`, brought into the chunk's internal
// coordinates through the chunk's world system and transform (a singular chunk transform gives zero).
matrix4x4<double> worldToChunk(const Chunk& chunk, const CoordinateSystem& global, const matrix4x4<double>& t);
