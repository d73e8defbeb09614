/*
 * Fills a system from a definition, a code or a table row and derives its datum shift. A code is
 * resolved to a row, the row to a definition, and setDefinition then identifies it and looks up
 * the shift. The shift and the fixed geoid height count only while their flags are set.
 */
#include "crs/coordinate_system.h"

#include "crs/crsdb.h"

CoordinateSystem::CoordinateSystem(const CrsDefinition& definition) {
    setDefinition(definition);
}

CoordinateSystem::CoordinateSystem(int code) {
    initFromCode(code);
}

CoordinateSystem::CoordinateSystem(const std::string& text) {
    init(text);
}

CoordinateSystem CoordinateSystem::fromCode(int code) {
    return CoordinateSystem(code);
}

std::string CoordinateSystem::title() const {
    if (authority.empty()) return name;
    return name + " (" + authority + ")";
}

void CoordinateSystem::setTowgs84(const Towgs84& record) {
    towgs84 = record;
    towgs84Set = true;
}

// Values behind a cleared flag are ignored, since clearTowgs84 leaves the old record in place. The
// user-defined mark plays no part.
bool CoordinateSystem::operator==(const CoordinateSystem& other) const {
    if (compare(*this, other) != 0 || towgs84Set != other.towgs84Set ||
        fixedGeoidHeightSet != other.fixedGeoidHeightSet)
        return false;
    return (!towgs84Set || towgs84 == other.towgs84) &&
           (!fixedGeoidHeightSet || fixedGeoidHeight == other.fixedGeoidHeight);
}

bool CoordinateSystem::hasTowgs84() const {
    return baseDatum().isWgs84() || towgs84Set;
}

bool CoordinateSystem::initTowgs84() {
    towgs84 = Towgs84();
    towgs84Set = false;
    switch (kind) {
        case CrsGeographic:
        case CrsGeographic3D:
        case CrsGeocentric:
        case CrsProjected:
        case CrsCompound:
        case CrsLocal: {
            int datumCode = baseDatum().code;
            // WGS 84 keeps the default record assigned above and only marks it as set; other
            // datums depend on the lookup.
            if (datumCode == 6326) {
                towgs84Set = true;
            } else {
                towgs84Set = crsdb::bestDatumShift(datumCode, towgs84);
            }
            return towgs84Set;
        }
        default:
            return false;
    }
}

void CoordinateSystem::setGeoidHeight(double height) {
    fixedGeoidHeight = height;
    fixedGeoidHeightSet = true;
}

void CoordinateSystem::clearGeoidHeight() {
    fixedGeoidHeight = 0.0;
    fixedGeoidHeightSet = false;
}

bool CoordinateSystem::datumsCompatible(const CoordinateSystem& a, const CoordinateSystem& b) {
    if (datumsEqual(a.baseDatum(), b.baseDatum())) return true;
    return a.hasTowgs84() && b.hasTowgs84();
}

void CoordinateSystem::setDefinition(const CrsDefinition& definition) {
    CrsDefinition::operator=(definition);
    CrsDefinition::identify();
    // Must follow the assignment because it reads the new datum. It also discards a shift given
    // through setTowgs84, so a custom shift has to be set afterwards.
    initTowgs84();
}

bool CoordinateSystem::initFromRow(int row) {
    if (row < 0 || row >= crsdb::crsRowCount) return false;
    setDefinition(crsdb::crsDefinition(row));
    return true;
}

// On failure the object keeps its previous contents.
bool CoordinateSystem::initFromCode(int code) {
    if (code <= 0) return false;
    int row = crsdb::findCrs(code);
    if (row < 0) return false;
    return initFromRow(row);
}
