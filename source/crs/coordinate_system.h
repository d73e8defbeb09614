#pragma once

// The coordinate reference system value of the whole program: a definition plus its datum shift to
// WGS 84, an optional fixed geoid height and the user-defined mark.

#include <memory>
#include <string>
#include <vector>

#include "crs/crs_definition.h"
#include "crs/operation_options.h"
#include "geom/bbox.h"
#include "geom/matrix.h"
#include "geom/vector.h"

class CoordinateOperationContext;
class GeodeticGrid;

class CoordinateSystem : public CrsDefinition {
public:
    Towgs84 towgs84;
    bool towgs84Set = false;
    double fixedGeoidHeight = 0.0;
    bool fixedGeoidHeightSet = false;
    // Belongs to the user's list of systems.
    bool userDefined = false;

    CoordinateSystem() = default;
    // The definition, identified, with the preferred built-in datum shift of its datum.
    explicit CoordinateSystem(const CrsDefinition& definition);
    // The built-in system of the code; empty (invalid) for an unknown code.
    explicit CoordinateSystem(int code);
    // Any definition string (see init); empty when the text is not usable.
    explicit CoordinateSystem(const std::string& text);

    static CoordinateSystem fromCode(int code);

    const CrsDefinition& definition() const { return *this; }
    // The name, with " (" + authority + ")" when there is an authority text.
    std::string title() const;
    bool isPredefined() const { return userDefined || row >= 0; }

    // Datum shift to WGS 84.
    const Towgs84& towgs84Params() const { return towgs84; }
    void setTowgs84(const Towgs84& record);
    void clearTowgs84() { towgs84Set = false; }
    // The system is on the WGS 84 datum or carries its own shift.
    bool hasTowgs84() const;
    // Recomputes the shift from the datum (identity for WGS 84, else the preferred built-in shift).
    bool initTowgs84();

    double geoidHeight() const { return fixedGeoidHeightSet ? fixedGeoidHeight : 0.0; }
    bool hasGeoidHeight() const { return fixedGeoidHeightSet; }
    void setGeoidHeight(double height);
    void clearGeoidHeight();

    // Same datum, or both convertible to WGS 84.
    static bool datumsCompatible(const CoordinateSystem& a, const CoordinateSystem& b);
    // On the definition parts only.
    static int compare(const CoordinateSystem& a, const CoordinateSystem& b) {
        return CrsDefinition::compare(a, b);
    }
    // The same definition, datum shift and geoid height (task parameters compare with their defaults so).
    bool operator==(const CoordinateSystem& other) const;

    // Replaces the definition, identifies it and takes the datum shift of its datum; the geoid height
    // and the user-defined mark stay.
    void setDefinition(const CrsDefinition& definition);
    bool initFromRow(int row);
    bool initFromCode(int code);

    // Definition strings: "LOCAL", "EPSG::<code>" / "ESRI::<code>", "EPSG::<horizontal>+<vertical>",
    // PROJ.4 text (starting with "+") or WKT.
    bool init(const std::string& text);
    bool initFromAuthority(const std::string& text);
    bool initFromProj4(const std::string& text);
    bool initFromWkt(const std::string& text);
    // One definition per file (an ESRI ".prj" file, for example); throws file_io_error when the file
    // cannot be opened and std::runtime_error when it holds no usable definition.
    void readFile(const std::string& path);

    std::string wkt(bool withGeoidHeight = false) const;
    std::string wkt2() const;
    // Empty when the system has no PROJ.4 form.
    std::string proj4() const;
    // The multi-line description; empty for an invalid system.
    std::string descriptionText() const;

    // ---- Conversions between systems. Each call builds a chain from source to target, uses it once and
    // drops it. The direction of the options is always forward; a null context means the effective geoid
    // and grid lookup context.
    using Context = std::shared_ptr<CoordinateOperationContext>;

    // The point unchanged when either system is invalid.
    static vector3<double> transform(const vector3<double>& point, const CoordinateSystem& source,
                                     const CoordinateSystem& target, const OperationOptions& options = {},
                                     const Context& context = nullptr);
    // At height 0 with vertical grid steps skipped.
    static vector2<double> transform2D(const vector2<double>& point, const CoordinateSystem& source,
                                       const CoordinateSystem& target, const Context& context = nullptr);
    // Bounds of the converted corners.
    static bbox3<double> transformBox(const bbox3<double>& box, const CoordinateSystem& source,
                                      const CoordinateSystem& target, const Context& context = nullptr);
    static bbox2<double> transformBox2D(const bbox2<double>& box, const CoordinateSystem& source,
                                        const CoordinateSystem& target, const Context& context = nullptr);
    // The conversion's affine approximation at the point.
    static matrix4x4<double> transformationMatrix(const vector3<double>& point, const CoordinateSystem& source,
                                                  const CoordinateSystem& target, const OperationOptions& options = {},
                                                  const Context& context = nullptr);
    // The inverse of transformationMatrix(point, b, a): a's coordinates near the image of the point back to
    // b's.
    static matrix4x4<double> inverseTransformationMatrix(const CoordinateSystem& a, const CoordinateSystem& b,
                                                         const vector3<double>& point,
                                                         const OperationOptions& options = {},
                                                         const Context& context = nullptr);
    // Frames from world coordinates to metric offsets from the point: along crs's axes, or east-north-up.
    static matrix4x4<double> crsAxesFrame(const CoordinateSystem& world, const CoordinateSystem& crs,
                                          const vector3<double>& point, const OperationOptions& options = {},
                                          const Context& context = nullptr);
    static matrix4x4<double> localFrame(const vector3<double>& worldPoint, const CoordinateSystem& world,
                                        const CoordinateSystem& crs, bool useCrsAxes,
                                        const OperationOptions& options = {}, const Context& context = nullptr);
    static matrix4x4<double> transformFrame(const CoordinateSystem& world, const CoordinateSystem& crs,
                                            const vector3<double>& crsPoint, bool useCrsAxes,
                                            const OperationOptions& options = {}, const Context& context = nullptr);
    // Geocentric shifts between datums; throw unsupported_datum_transform when a shift is missing.
    static matrix4x4<double> towgs84Matrix(const CoordinateSystem& system);
    static matrix4x4<double> towgs84Shift(const CoordinateSystem& a, const CoordinateSystem& b);
    static matrix4x4<double> datumMatrix(const CoordinateSystem& a, const CoordinateSystem& b);
    // The linear conversion between two geocentric or local systems; throws otherwise.
    static matrix4x4<double> datumTransform(const CoordinateSystem& source, const CoordinateSystem& target);
    // Geocentric metres of a unit step along each axis at the point.
    static vector3<double> scaleFactors(const CoordinateSystem& system, const vector3<double>& point);
    static vector3<double> scaleFactors(const CoordinateSystem& system, const vector2<double>& point);
    static vector2<double> scaleFactors2D(const CoordinateSystem& system, const vector3<double>& point);
    static vector2<double> scaleFactors2D(const CoordinateSystem& system, const vector2<double>& point);
    // Straight-line geocentric distance in metres.
    static double distance(const CoordinateSystem& system, const vector3<double>& p1, const vector3<double>& p2,
                           const Context& context = nullptr);
    // The datum shift of the system (valid `system`), else the preferred built-in shift of the definition's
    // datum; false when there is none.
    static bool datumShiftParameters(const CoordinateSystem& system, const CrsDefinition& definition, Towgs84& out);

    // ---- Companion systems.
    CoordinateSystem geogcs() const;
    CoordinateSystem geogcs3D() const;
    CoordinateSystem geoccs() const;
    // The geocentric world system in which a chunk's coordinates are placed.
    CoordinateSystem geocentricCrs() const;
    // The world system to use for crs: `world` when valid, else crs's geocentric system; throws
    // "Invalid global crs: ..." when it is neither geocentric nor local, or not in metres.
    static CoordinateSystem resolveWorldCrs(const CoordinateSystem& crs, const CoordinateSystem& world);
    // Inspections of the conversion from the world system to this system.
    bool hasMissingGrid() const;
    std::shared_ptr<GeodeticGrid> verticalGrid() const;
    // The east-north-up frame at a point of the world system, turned to grid north for a projected system.
    matrix4x4<double> localframe(const vector3<double>& point, bool gridNorth, bool zeroHeight) const;
    static CoordinateSystem topocentric(const CoordinateSystem& source, const vector3<double>& point, bool allowed);
    static CoordinateSystem pseudoMercator(const CoordinateSystem& source, bool withVertical);
    // The WGS 84 UTM zone system that holds the point.
    static CoordinateSystem utmZone(const CoordinateSystem& source, const vector3<double>& point);

    // Appends a copy, marked user-defined, to the process-wide user list; an invalid system is ignored.
    void addUserSystem() const;
    // Every built-in system in table order, then the user systems.
    static std::vector<CoordinateSystem> listAll();
};
