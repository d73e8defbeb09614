#pragma once

// The coordinate reference system value of the whole program: a definition plus its datum shift to
// WGS 84, an optional fixed geoid height and the user-defined mark.

#include <string>
#include <vector>

#include "crs/crs_definition.h"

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

    // Appends a copy, marked user-defined, to the process-wide user list; an invalid system is ignored.
    void addUserSystem() const;
    // Every built-in system in table order, then the user systems.
    static std::vector<CoordinateSystem> listAll();
};
