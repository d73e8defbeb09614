#pragma once

// Operation chains: the ordered steps that carry coordinates from one coordinate system to another. Each
// system is reduced step by step to its geodetic datum (projections undone, units converted, heights taken
// through geoid grids), and the two datums are joined directly or through geocentric coordinates and a
// datum shift. Built chains are immutable and may be applied from many threads at once.

#include <memory>
#include <vector>

#include "crs/coordinate_operation.h"
#include "crs/coordinate_operation_context.h"
#include "crs/crs_records.h"
#include "geom/matrix.h"
#include "geom/vector.h"

class CoordinateSystem;

struct OperationStep {
    std::shared_ptr<const CoordinateOperation::Transform> operation;
    // Applied in the opposite of the requested direction.
    bool inverse = false;
};

struct OperationChain {
    std::vector<OperationStep> steps;
};

// The end of a reduction: the datum reached and how coordinates are expressed there.
struct DatumAnchor {
    Datum datum;
    Towgs84 towgs84;
    bool hasTowgs84 = false;
    // Longitude and latitude in degrees from the datum's prime meridian and ellipsoidal height; else
    // geocentric metres.
    bool geographic = false;
};

// Metres per unit for a linear unit (1 for none), degrees per unit for an angular one (exactly 1 for the
// degree family of unit codes).
double unitScale(const CrsDefinition& definition);

// Building. A null context means the effective lookup context.
OperationChain makeSystemChain(const CoordinateSystem& source, const CoordinateSystem& target,
                               const GeoidContextPtr& context = nullptr);
void appendSystemChain(OperationChain& chain, const CoordinateSystem& source, const CoordinateSystem& target,
                       const GeoidContextPtr& context = nullptr);
// Appends the steps from coordinates of `horizontal` (heights in `vertical` when that is valid) to the datum of
// `horizontal`; `system` is the whole system the definitions belong to.
void reduceToDatum(DatumAnchor& anchor, OperationChain& chain, const CoordinateSystem& system,
                   const CrsDefinition& horizontal, const CrsDefinition& vertical, bool endGeographic,
                   const GeoidContextPtr& context = nullptr);
void appendStep(OperationChain& chain, const std::shared_ptr<const CoordinateOperation::Transform>& operation,
                bool inverse);
void appendChain(OperationChain& chain, const OperationChain& other, bool inverted);
// Merged into a trailing (leading) affine step; nothing for the identity.
void appendAffineStep(OperationChain& chain, const matrix4x4<double>& matrix);
void prependAffineStep(OperationChain& chain, const matrix4x4<double>& matrix);
OperationChain makeAffineChain(const matrix4x4<double>& matrix);
void appendGeocentricConversion(OperationChain& chain, DatumAnchor& anchor);
// Cancels grid steps followed by their own inverse.
void simplifyOperationChain(OperationChain& chain);
void clearOperationChain(OperationChain& chain);
// Throws unsupported_datum_transform without a datum shift.
matrix4x4<double> datumShiftMatrix(const DatumAnchor& anchor);

// Applying.
vector3<double> applyOperationChainWithOptions(const OperationChain& chain, const vector3<double>& point,
                                               const OperationOptions& options);
vector3<double> applyOperationChain(const OperationChain& chain, const vector3<double>& point, int direction = 0);
// At height 0 with vertical grid steps skipped.
vector2<double> applyOperationChain2D(const OperationChain& chain, const vector2<double>& point, int direction = 0);
// The chain's affine approximation at the point.
matrix4x4<double> linearizeOperationChain(const OperationChain& chain, const vector3<double>& point,
                                          const OperationOptions& options);
// The geocentric length in metres of a unit step along each axis of the system at the point (grid steps
// skipped), and the geocentric distance between two points of the system.
vector3<double> axisScales(const CoordinateSystem& system, const vector3<double>& point,
                           const GeoidContextPtr& context = nullptr);
double geocentricDistance(const CoordinateSystem& system, const vector3<double>& p1, const vector3<double>& p2,
                          const GeoidContextPtr& context = nullptr);

// Inspecting.
bool isAffineChain(const OperationChain& chain);
bool isEmptyChain(const OperationChain& chain);
struct GridShiftEntry {
    CrsDefinition source;
    CrsDefinition target;
    std::shared_ptr<GeodeticGrid> grid;
};
// One entry per grid step in chain order; a step without grid gives its stored definitions and null.
std::vector<GridShiftEntry> listGridShifts(const OperationChain& chain);
