// Matching records and definitions read from text against the built-in tables. Rows are compared, not
// values: a unit and a datum must themselves be identified before a system that uses them can match.

#include <strings.h>

#include <cmath>

#include "crs/crs_definition.h"
#include "crs/crsdb.h"

namespace {

// The tolerance is relative to the table value: 6378137 allows a difference of about 0.64. A table
// value of 0 allows none, so it needs an exact match, and a NaN matches nothing.
bool matchesTableValue(double value, double tableValue) {
    return std::fabs(tableValue) * 1e-7 >= std::fabs(value - tableValue);
}

bool sameName(const char* tableName, const std::string& name) {
    return strcasecmp(tableName, name.c_str()) == 0;
}

// Case matters here, unlike in sameName. The loop goes on after a replacement, so a later pair may
// act on the new name and the order of the pairs counts.
std::string substituted(std::string name, const crsdb::NameSubstitution* pairs, int count) {
    for (int i = 0; i < count; ++i) {
        if (name == pairs[i].esriName) name = pairs[i].registryName;
    }
    return name;
}

// The first-axis unit row of a CRS row's axis system, -1 when it has none.
int axisUnitRow(const crsdb::CrsRow& row) {
    if (row.axes < 0 || row.axes >= crsdb::axisSystemRowCount) return -1;
    return crsdb::axisSystemRows[row.axes].axes[0].unit;
}

}  // namespace

// A record that already has an authority is left as it is. Otherwise name and longitude must both
// fit one row, which then replaces the whole record; without a match nothing changes.
void PrimeMeridian::identify() {
    if (!authority.empty()) return;
    for (int row = 0; row < crsdb::primeMeridianRowCount; ++row) {
        const crsdb::PrimeMeridianRow& r = crsdb::primeMeridianRows[row];
        if (sameName(r.name, name) && matchesTableValue(longitude, r.longitude)) {
            *this = crsdb::primeMeridian(row);
            return;
        }
    }
}

void Ellipsoid::identify() {
    if (!authority.empty()) return;
    std::string normalised;
    if (name == "WGS_1984") {
        normalised = "WGS 84";
    } else if (name == "Mars_2000_Sphere_IAU_IAG") {
        normalised = "Mars_2000_(Sphere)";
    } else {
        normalised = name;
        for (char& c : normalised) {
            if (c == '_') c = ' ';
        }
    }
    // A row may match by the normalised name, the name as given or an alias. Underscores become
    // blanks, so "GRS_1980" is looked up as "GRS 1980"; the two spellings handled above need more
    // than that.
    std::set<int> aliases = crsdb::aliasCodes(crsdb::AliasEllipsoid, normalised);
    for (int row = 0; row < crsdb::ellipsoidRowCount; ++row) {
        const crsdb::EllipsoidRow& r = crsdb::ellipsoidRows[row];
        bool named = sameName(r.name, normalised) || sameName(r.name, name) || aliases.count(r.code) != 0;
        if (!named) continue;
        // A fitting name is not enough: if the dimensions differ, the search moves on to the next
        // row.
        if (!matchesTableValue(semiMajorAxis, r.semiMajorAxis)) continue;
        if (!matchesTableValue(inverseFlattening, r.inverseFlattening)) continue;
        *this = crsdb::ellipsoid(row);
        return;
    }
}

void Datum::identify() {
    if (!authority.empty()) return;
    std::string normalised = substituted(name, crsdb::datumSubstitutions, crsdb::datumSubstitutionCount);
    // Must come before the loop, which compares ellipsoid rows. An ellipsoid that stays
    // unidentified keeps its row, normally -1, and so can't match a datum row that refers to a
    // real ellipsoid.
    if (type == DatumGeodetic) ellipsoid.identify();
    std::set<int> aliases = crsdb::aliasCodes(crsdb::AliasDatum, normalised);
    for (int row = 0; row < crsdb::datumRowCount; ++row) {
        const crsdb::DatumRow& r = crsdb::datumRows[row];
        // A datum whose type is not known yet is tried against rows of each type; otherwise the
        // type limits the candidates.
        bool suits = type == DatumNone || (type == DatumGeodetic && r.type == 0) ||
                     (type == DatumVertical && r.type == 1) || (type == DatumLocal && r.type == 2);
        if (!suits) continue;
        if (!sameName(r.name, normalised) && aliases.count(r.code) == 0) continue;
        if (r.ellipsoid != ellipsoid.row) continue;
        *this = crsdb::datum(row);
        return;
    }
}

// Parts are identified before the whole, because the table search compares their row numbers. A
// compound system matches by its two parts, a projected one by name, base, unit and conversion,
// and the others by name, datum and unit.
void CrsDefinition::identify() {
    if (kind == CrsCompound) {
        if (horizontal_) horizontal_->identify();
        if (vertical_) vertical_->identify();
        // The parts have been identified by this point even if the compound system has an
        // authority of its own.
        if (!authority.empty() || !horizontal_ || !vertical_) return;
        for (int row = 0; row < crsdb::crsRowCount; ++row) {
            const crsdb::CrsRow& r = crsdb::crsRows[row];
            if (r.kind == crsdb::TableCompound && r.horizontal == horizontal_->row && r.vertical == vertical_->row) {
                // Only row and code are taken over here, so the name and the parts stay as they
                // were read, while the other branches replace the whole definition.
                this->row = row;
                setCode(r.code);
                return;
            }
        }
        return;
    }

    if (kind == CrsProjected) {
        if (!authority.empty() || !base_) return;
        base_->identify();
        std::string normalised =
            substituted(name, crsdb::projectedSubstitutions, crsdb::projectedSubstitutionCount);
        std::set<int> aliases = crsdb::aliasCodes(crsdb::AliasCrs, normalised);
        for (int row = 0; row < crsdb::crsRowCount; ++row) {
            const crsdb::CrsRow& r = crsdb::crsRows[row];
            if (r.kind != crsdb::TableProjected) continue;
            // A system without a name can match any row that is not deprecated, and the tests
            // below then decide. A named one may match a deprecated row too.
            bool named = normalised.empty() ? r.deprecated == 0
                                            : (sameName(r.name, normalised) || aliases.count(r.code) != 0);
            if (!named || r.base != base_->row) continue;
            // The full definition is built only for rows that pass the name and base tests, since
            // units and conversion can't be compared on the bare row.
            CrsDefinition candidate = crsdb::crsDefinition(row);
            if (Unit::compare(candidate.unit, unit) != 0) continue;
            if (candidate.conversion.method != conversion.method) continue;
            if (!conversion.matches(candidate.conversion, 1e-7)) continue;
            *this = candidate;
            return;
        }
        return;
    }

    // A set row or authority ends the work here, which is why geodeticCompanion clears both before
    // it calls this.
    if (this->row >= 0 || !authority.empty()) return;
    datum.identify();
    std::string normalised = substituted(name, crsdb::geographicSubstitutions, crsdb::geographicSubstitutionCount);
    std::set<int> aliases = crsdb::aliasCodes(crsdb::AliasCrs, normalised);
    int tableKind = crsdb::TableGeographic2D;
    switch (kind) {
        case CrsGeographic3D: tableKind = crsdb::TableGeographic3D; break;
        case CrsGeocentric: tableKind = crsdb::TableGeocentric; break;
        case CrsVertical: tableKind = crsdb::TableVertical; break;
        case CrsLocal: tableKind = crsdb::TableLocal; break;
        default: break;
    }
    for (int row = 0; row < crsdb::crsRowCount; ++row) {
        const crsdb::CrsRow& r = crsdb::crsRows[row];
        // Rows with a conversion are left out, because this branch has no test that compares one.
        if (r.kind != tableKind || r.conversion >= 0) continue;
        bool named = normalised.empty() ? r.deprecated == 0
                                        : (sameName(r.name, normalised) || aliases.count(r.code) != 0);
        if (!named || r.datum != datum.row) continue;
        // The unit is not identified in this function, so its row must be set beforehand or no row
        // with a proper axis unit can match.
        if (axisUnitRow(r) != unit.row) continue;
        *this = crsdb::crsDefinition(row);
        return;
    }
}
