#pragma once

// The recursive description of a coordinate reference system: its kind, datum, projection, axis unit and
// child systems (the base of a projected or fitted local system, the parts of a compound system).

#include <cstdint>
#include <iosfwd>
#include <memory>

#include "crs/crs_object.h"
#include "crs/crs_records.h"
#include "crs/unit.h"

enum CrsKind : std::int32_t {
    CrsNone = 0,
    CrsGeographic = 1,
    CrsGeographic3D = 2,
    CrsGeocentric = 3,
    CrsProjected = 4,
    CrsVertical = 5,
    CrsCompound = 6,
    CrsLocal = 7,
};

class CrsDefinition : public CrsObject {
public:
    std::int32_t kind = CrsNone;
    // Geographic, geographic 3D, geocentric, vertical and local systems; a projected system's own datum
    // stays empty (the datum is its base's).
    Datum datum;
    // Projected systems: the map projection; fitted local systems: the affine method and coefficients.
    Conversion conversion;
    // The axis unit: angular for geographic kinds, linear for the others, unset for compound systems.
    Unit unit;

    CrsDefinition() = default;
    CrsDefinition(const CrsDefinition& other);
    CrsDefinition(CrsDefinition&& other) noexcept = default;
    CrsDefinition& operator=(const CrsDefinition& other);
    CrsDefinition& operator=(CrsDefinition&& other) noexcept = default;
    ~CrsDefinition();

    // The shared empty definition that absent children read as. Never modified.
    static const CrsDefinition& empty();

    // Present children, or null.
    const CrsDefinition* base() const { return base_.get(); }
    const CrsDefinition* horizontal() const { return horizontal_.get(); }
    const CrsDefinition* vertical() const { return vertical_.get(); }
    // Writable access for readers that complete a child in place; null when absent.
    CrsDefinition* baseMutable() { return base_.get(); }
    CrsDefinition* horizontalMutable() { return horizontal_.get(); }
    CrsDefinition* verticalMutable() { return vertical_.get(); }
    // The child, or the empty definition.
    const CrsDefinition& baseOrEmpty() const;
    const CrsDefinition& horizontalOrEmpty() const;
    const CrsDefinition& verticalOrEmpty() const;
    // Replace the child by a deep copy; the argument may be the old child itself or lie inside it.
    void setBase(const CrsDefinition& definition);
    void setHorizontal(const CrsDefinition& definition);
    void setVertical(const CrsDefinition& definition);
    void clearChildren();

    bool isValid() const { return kind != CrsNone; }
    bool isGeographic() const;
    bool isGeographic3D() const { return kind == CrsGeographic3D; }
    bool isGeocentric() const { return kind == CrsGeocentric; }
    bool isVertical() const { return kind == CrsVertical; }
    bool isCompound() const { return kind == CrsCompound; }
    bool hasHorizontalKind() const;
    // Projected, also through compound systems and fitted local systems.
    bool isProjected() const;
    bool isTopocentric() const;
    bool hasWestingSouthing() const;
    bool isBritishNationalGridOdn() const { return code == 7405; }
    bool isAmersfoortRdNap() const { return code == 7415; }
    bool isDeprecated() const { return deprecated; }
    bool hasLocalDatum() const;

    // The definition that carries the datum: through compound (horizontal part), projected and fitted
    // local systems (base); the empty definition when a child on the way is absent.
    const CrsDefinition& baseGeodetic() const;
    // The datum of baseGeodetic.
    const Datum& baseDatum() const;
    // The conversion method of a projected system, of the horizontal part of a compound one; else 0.
    int projectionMethod() const;
    int horizontalProjectionMethod() const;
    Unit horizontalUnit() const;
    Unit heightUnit() const;

    // The definition of a geodetic kind (geographic, geographic 3D or geocentric) on the same datum; empty
    // when there is none.
    static CrsDefinition geodeticCompanion(const CrsDefinition& definition, std::int32_t kind);

    // Becomes the built-in definition of the code; false (unchanged) when the code is not in the table.
    bool initFromCode(int code);
    // Matches the definition and its parts against the built-in tables.
    void identify();

    // -1, 0 or 1; equality of systems and the order of maps keyed by them.
    static int compare(const CrsDefinition& a, const CrsDefinition& b);
    // The readable multi-line summary, one item per line.
    static void describe(std::ostream& out, const CrsDefinition& definition);

private:
    std::unique_ptr<CrsDefinition> base_;
    std::unique_ptr<CrsDefinition> horizontal_;
    std::unique_ptr<CrsDefinition> vertical_;
};
