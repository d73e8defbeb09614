#pragma once

// The elementary operations that coordinate conversions are made of, and the errors they raise. Points are
// (x, y, z); geographic points are (longitude, latitude, ellipsoidal height) in degrees and metres, the
// others in metres. Operations are immutable after construction and shared between chains.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "crs/crs_definition.h"
#include "crs/operation_options.h"
#include "geom/matrix.h"
#include "geom/vector.h"

namespace GeographicLib {
class Geocentric;
}

class CoordinateSystem;
class CoordinateOperationContext;
class GeodeticGrid;
struct Towgs84;

class unsupported_datum_transform : public std::runtime_error {
public:
    unsupported_datum_transform() : std::runtime_error("Unsupported datum transformation") {}
};

class vertical_datum_range : public std::runtime_error {
public:
    vertical_datum_range() : std::runtime_error("Vertical datum out of range") {}
};

// A conversion needs a grid that is not loaded; the two definitions say which.
class vertical_datum_missing : public std::runtime_error {
public:
    vertical_datum_missing(const std::string& message, const CrsDefinition& source, const CrsDefinition& target)
        : std::runtime_error(message), source(source), target(target) {}
    CrsDefinition source;
    CrsDefinition target;
};

// "Vertical datum missing: " (a vertical target) or "Geodetic grid missing: ", then the source's and the
// target's titles joined by " to ".
[[noreturn]] void throwVerticalDatumMissing(const CrsDefinition& source, const CrsDefinition& target);
// The same for the geoid of a compound system.
[[noreturn]] void throwVerticalDatumMissingFor(const CoordinateSystem& system);

namespace CoordinateOperation {

class Transform {
public:
    virtual ~Transform() = default;
    // The point carried through the operation in the options' direction.
    virtual vector3<double> apply(const vector3<double>& point, const OperationOptions& options) const = 0;
    // d(output)/d(input) at the point; the point is left carried through the operation.
    virtual matrix3x3<double> derivative(vector3<double>& point, const OperationOptions& options) const;
    // The same operation (used to cancel a step followed by its own inverse).
    virtual bool isSame(const Transform& other) const;
};

// A map projection: forward takes latitude and longitude in degrees to metres, with the meridian
// convergence (degrees) and point scale where the projection computes them (left as the caller set them
// otherwise); reverse goes back.
class Projection : public Transform {
public:
    Projection(double a, double f) : a(a), f(f) {}
    vector3<double> apply(const vector3<double>& point, const OperationOptions& options) const override;
    matrix3x3<double> derivative(vector3<double>& point, const OperationOptions& options) const override;
    virtual void forward(double lat, double lon, double& x, double& y, double& gamma, double& k) const;
    virtual void reverse(double x, double y, double& lat, double& lon, double& gamma, double& k) const;

    double a;
    double f;
};

class AffineTransform : public Transform {
public:
    explicit AffineTransform(const matrix4x4<double>& matrix);
    vector3<double> apply(const vector3<double>& point, const OperationOptions& options) const override;
    // The upper 3x3 block of the matrix applied (the inverse's in the inverse direction).
    matrix3x3<double> derivative(vector3<double>& point, const OperationOptions& options) const override;

    matrix4x4<double> matrix;
    matrix4x4<double> inverse;
};

// Geographic to geocentric coordinates on one ellipsoid (forward) and back.
class GeocentricTransform : public Transform {
public:
    GeocentricTransform(double a, double f);
    ~GeocentricTransform() override;
    vector3<double> apply(const vector3<double>& point, const OperationOptions& options) const override;
    matrix3x3<double> derivative(vector3<double>& point, const OperationOptions& options) const override;

private:
    std::unique_ptr<GeographicLib::Geocentric> earth_;
};

// A horizontal datum shift between two geographic systems through geocentric coordinates at zero height;
// the height passes unchanged.
class HelmertTransform : public Transform {
public:
    HelmertTransform(const CrsDefinition& source, const Towgs84& sourceShift, const CrsDefinition& target,
                     const Towgs84& targetShift);
    ~HelmertTransform() override;
    vector3<double> apply(const vector3<double>& point, const OperationOptions& options) const override;

private:
    std::unique_ptr<GeographicLib::Geocentric> sourceEarth_, targetEarth_;
    matrix4x4<double> sourceUnits_, sourceUnitsInverse_, targetUnits_, targetUnitsInverse_, shift_, shiftInverse_;
};

// Cartesian frame coordinates to cylinder or sphere coordinates (forward) and back.
class SurfaceTransform : public Transform {
public:
    SurfaceTransform(std::int32_t type, double radius, bool interior) : type(type), radius(radius), interior(interior) {}
    vector3<double> apply(const vector3<double>& point, const OperationOptions& options) const override;

    std::int32_t type;
    double radius;
    bool interior;
};

// Offsets from a grid found in the lookup context for the pair of systems; without a grid the step fails
// when applied (unless the options skip it).
class GridShift : public Transform {
public:
    GridShift(const std::shared_ptr<CoordinateOperationContext>& context, const CrsDefinition& source,
              const CrsDefinition& target, bool vertical);
    vector3<double> apply(const vector3<double>& point, const OperationOptions& options) const override;
    bool isSame(const Transform& other) const override;

    std::shared_ptr<CoordinateOperationContext> context;
    std::shared_ptr<GeodeticGrid> grid;
    // Kept only when no grid was found, for the error message.
    CrsDefinition source;
    CrsDefinition target;
    bool vertical;
};

}  // namespace CoordinateOperation
