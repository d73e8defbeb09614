/*
 * Checks the built-in tables of coordinate systems and the datums, conversions, shifts and aliases
 * joined to them. Systems are mostly built from a code, while raw rows are read where table order
 * or the ranking of shifts is the point. A row is a position counted from zero and a code is an
 * identifier; code 0 means that the entry has none, so such entries must be reached by row or
 * name. Some expectations are fixed counts or positions and have to follow when the tables change.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "crs/coordinate_system.h"
#include "crs/crsdb.h"
#include "crs/projection_methods.h"

namespace {

// Linear search that returns the first match, or -1 when there is none. Names are not unique,
// since both 4326 and 4978 are called WGS 84, so this suits names known to occur once. It also
// reaches entries whose code is 0.
int rowNamed(const char* name) {
    for (int row = 0; row < crsdb::crsRowCount; ++row) {
        if (std::strcmp(crsdb::crsRows[row].name, name) == 0) return row;
    }
    return -1;
}

TEST(BuiltInDefinitions, NamedSystems) {
    CoordinateSystem wgs84(4326);
    EXPECT_EQ(wgs84.kind, CrsGeographic);
    EXPECT_EQ(wgs84.name, "WGS 84");
    EXPECT_EQ(wgs84.authority, "EPSG::4326");
    EXPECT_EQ(wgs84.unit.code, 9102);
    EXPECT_EQ(wgs84.datum.name, "World Geodetic System 1984 ensemble");
    EXPECT_EQ(wgs84.datum.code, 6326);
    EXPECT_TRUE(wgs84.datum.isWgs84());
    // The flag separates a known shift of zero, as here, from no known shift at all, as for the
    // local system further down. The values alone cannot tell the two apart.
    EXPECT_TRUE(wgs84.towgs84Set);
    EXPECT_TRUE(wgs84.towgs84 == Towgs84());
    EXPECT_EQ(wgs84.datum.ellipsoid.semiMajorAxis, 6378137.0);
    EXPECT_EQ(wgs84.datum.primeMeridian.code, 8901);
    EXPECT_EQ(CoordinateSystem::compare(crsdb::wgs84(), wgs84), 0);

    CoordinateSystem geocentric(4978);
    EXPECT_EQ(geocentric.kind, CrsGeocentric);
    EXPECT_EQ(geocentric.name, "WGS 84");
    EXPECT_EQ(geocentric.unit.code, 9001);

    CoordinateSystem mercator(3857);
    EXPECT_EQ(mercator.kind, CrsProjected);
    EXPECT_EQ(mercator.conversion.method, MethodPseudoMercator);
    for (double v : mercator.conversion.parameters) EXPECT_EQ(v, 0.0);
    EXPECT_EQ(mercator.unit.code, 9001);
    EXPECT_EQ(mercator.baseOrEmpty().name, "WGS 84");
    // A projected system leaves its own datum empty and relies on its base system for it. Code
    // that needs the datum has to ask baseDatum, which finds 6326 here.
    EXPECT_TRUE(mercator.datum.name.empty());
    EXPECT_EQ(mercator.baseDatum().code, 6326);

    CoordinateSystem local;
    // The local system has code 0 and cannot be built by code, so it is initialised by its row.
    // One past the last row is refused below.
    EXPECT_TRUE(local.initFromRow(0));
    EXPECT_EQ(local.name, "Local Coordinates (m)");
    EXPECT_EQ(local.kind, CrsLocal);
    EXPECT_EQ(local.datum.type, DatumLocal);
    EXPECT_EQ(local.datum.name, "Local Datum");
    EXPECT_EQ(local.unit.code, 9001);
    EXPECT_EQ(local.code, 0);
    EXPECT_EQ(local.authority, "");
    EXPECT_FALSE(local.towgs84Set);
    EXPECT_FALSE(local.initFromRow(crsdb::crsRowCount));

    // Zero, a negative number and an unused code fail quietly: init returns false and the
    // constructor leaves an invalid system without throwing.
    for (int code : {0, -5, 999999}) {
        CoordinateSystem s;
        EXPECT_FALSE(s.initFromCode(code));
        EXPECT_FALSE(CoordinateSystem(code).isValid());
    }

    EXPECT_EQ(crsdb::etrs89().name, "ETRS89");
    EXPECT_EQ(crsdb::mars2000().name, "GCS_Mars_2000");
    EXPECT_EQ(CoordinateSystem(5773).name, "EGM96 height");
    // This code follows directly after the last northern UTM zone, 32660, but belongs to a polar
    // projection, so the zone pattern tested below must stop at 60.
    EXPECT_EQ(CoordinateSystem(32661).conversion.method, MethodPolarStereographicA);
    for (int zone = 1; zone <= 60; ++zone) {
        EXPECT_EQ(CoordinateSystem(32600 + zone).name, "WGS 84 / UTM zone " + std::to_string(zone) + "N");
        EXPECT_EQ(CoordinateSystem(32700 + zone).name, "WGS 84 / UTM zone " + std::to_string(zone) + "S");
    }
}

TEST(BuiltInDefinitions, ProjectedSystemsKeepTheirUnits) {
    // Angles in the base's angle unit (grads here), false origin in the system's own unit.
    CoordinateSystem lambert(27572);
    // The expected 52.0 is right only in grads, where it equals 46.8 degrees, so the unit is
    // asserted first.
    ASSERT_EQ(lambert.baseOrEmpty().unit.code, 9105);
    EXPECT_NEAR(lambert.conversion.parameterValue(8801), 52.0, 1e-12);
    EXPECT_NEAR(lambert.conversion.parameterValue(8806), 600000.0, 1e-9);
    CoordinateSystem feet(2227);  // NAD83 / California zone 3 (ftUS)
    ASSERT_EQ(feet.unit.code, 9003);
    // In US survey feet this is 2000000 m: 6561666.667 * 1200 / 3937. The parallel checked next
    // stays in degrees, 38 degrees 26 minutes, although the system's coordinates are in feet.
    EXPECT_NEAR(feet.conversion.parameterValue(8826), 6561666.667, 1e-3);
    EXPECT_NEAR(feet.conversion.parameterValue(8823), 38.4333333333333, 1e-9);
    // Sexagesimal parameters of the dataset arrive as decimal degrees.
    CoordinateSystem krovak(5514);
    // The angle is 30 degrees 17 minutes 17.30311 seconds, about 30.28814 in decimal degrees.
    // Digits packed as 30.1717 and taken for a decimal number would miss it clearly.
    EXPECT_NEAR(krovak.conversion.parameterValue(1036), 30 + 17 / 60.0 + 17.30311 / 3600, 1e-12);
    EXPECT_NEAR(krovak.conversion.parameterValue(8818), 78.5, 1e-12);
}

TEST(BuiltInDefinitions, RowOrder) {
    ASSERT_GT(crsdb::crsRowCount, 3);
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(crsdb::crsRows[row].kind, crsdb::TableLocal);
        EXPECT_EQ(crsdb::crsRows[row].axes, row);
    }
    // EPSG groups by ascending code: geographic (2D and 3D together), geocentric, projected, vertical,
    // compound; then the planetary entries.
    auto group = [](int kind) { return kind <= crsdb::TableGeographic3D ? 0 : kind - 1; };
    // The walk starts behind the three local rows. The variable row outlives the loop, because the
    // place where the EPSG codes end is checked afterwards.
    int row = 3;
    int lastGroup = 0, lastCode = 0;
    for (; row < crsdb::crsRowCount && isEpsgCode(crsdb::crsRows[row].code); ++row) {
        const crsdb::CrsRow& r = crsdb::crsRows[row];
        int g = group(r.kind);
        ASSERT_GE(g, lastGroup) << r.name;
        // Codes are compared only inside a group, as they may start low again in the next one. The
        // comparison is strict, so a duplicate code fails too.
        if (g == lastGroup) {
            ASSERT_GT(r.code, lastCode) << r.name;
        }
        lastGroup = g;
        lastCode = r.code;
    }
    EXPECT_EQ(row, crsdb::findCrs(104900));
    EXPECT_EQ(crsdb::crsRowCount - row, 12);
    EXPECT_EQ(crsdb::crsRows[crsdb::findCrs(104971)].name, std::string("Mars_2000_(Sphere)"));
    int marsCompound = rowNamed("Mars_2000_(Sphere) + MOLA areoid height");
    ASSERT_GE(marsCompound, 0);
    // Having no code, this compound entry is found by name and then built by row.
    EXPECT_EQ(crsdb::crsRows[marsCompound].code, 0);
    CoordinateSystem fromRow;
    ASSERT_TRUE(fromRow.initFromRow(marsCompound));
    EXPECT_EQ(fromRow.verticalOrEmpty().name, "MOLA areoid height");
    EXPECT_EQ(fromRow.verticalOrEmpty().datum.name, "MOLA areoid");
    EXPECT_EQ(CoordinateSystem(103885).conversion.method, MethodEquidistantCylindrical);
    EXPECT_EQ(crsdb::datumRows[crsdb::datumRowCount - 1].name, std::string("MOLA areoid"));
    EXPECT_EQ(crsdb::datumRows[0].name, std::string("Local Datum"));
}

TEST(BuiltInDefinitions, RecordsByCode) {
    Datum d;
    d.name = "untouched";
    // A failed lookup returns false and must not write to the output record, which is why the name
    // is set beforehand and checked afterwards.
    EXPECT_FALSE(crsdb::datumByCode(0, d));
    EXPECT_FALSE(crsdb::datumByCode(1, d));
    EXPECT_EQ(d.name, "untouched");
    EXPECT_TRUE(crsdb::datumByCode(6269, d));
    EXPECT_EQ(d.ellipsoid.code, 7019);
    Ellipsoid e;
    EXPECT_TRUE(crsdb::ellipsoidByCode(1024, e));
    EXPECT_EQ(e.name, "CGCS2000");
    PrimeMeridian p;
    EXPECT_TRUE(crsdb::primeMeridianByCode(1026, p));
    EXPECT_EQ(p.name, "Copenhagen");
    EXPECT_TRUE(crsdb::primeMeridianByCode(8903, p));
    // The Paris meridian is defined as 2.5969213 grads; times 0.9 this gives the stored 2.33722917
    // degrees.
    EXPECT_NEAR(p.longitude, 2.33722917, 1e-12);
    // Rows outside a table, below zero or one past the end, give an empty record instead of an
    // out-of-range read.
    EXPECT_EQ(crsdb::datum(-1).row, -1);
    EXPECT_EQ(crsdb::conversion(crsdb::conversionRowCount).code, 0);
    EXPECT_FALSE(crsdb::crsDefinition(crsdb::crsRowCount).isValid());
}

TEST(BuiltInDefinitions, PreferredDatumShift) {
    CoordinateSystem bng(7405);
    ASSERT_TRUE(bng.isCompound());
    EXPECT_EQ(bng.horizontalOrEmpty().name, "OSGB36 / British National Grid");
    EXPECT_EQ(bng.verticalOrEmpty().name, "ODN height");
    ASSERT_TRUE(bng.towgs84Set);
    EXPECT_EQ(bng.towgs84.name, "OSGB36 to WGS 84 (6)");
    EXPECT_EQ(bng.towgs84.dx, 446.448);

    // Over the whole table: the chosen shift is never beaten by a better-ranked candidate.
    auto area = [](const crsdb::DatumShiftRow& s) {
        // A shift without an area counts as zero and so ranks below those with an extent.
        if (s.area < 0) return 0.0;
        const crsdb::AreaRow& a = crsdb::areaRows[s.area];
        double width = a.east - a.west;
        // An area across the 180 degree meridian has east less than west: from 170 to -170 the
        // difference is -340, and adding 360 gives the real width of 20. The product is in square
        // degrees and serves for ranking only.
        return (width < 0 ? width + 360 : width) * (a.north - a.south);
    };
    int checked = 0;
    for (int datumRow = 0; datumRow < crsdb::datumRowCount; ++datumRow) {
        int code = crsdb::datumRows[datumRow].code;
        std::vector<Towgs84> all = crsdb::datumShifts(code);
        Towgs84 best;
        // A best shift must exist exactly when there are candidates and the code is positive. The
        // same condition decides which datums are skipped on the next line.
        ASSERT_EQ(crsdb::bestDatumShift(code, best), !all.empty() && code > 0);
        if (all.empty() || code <= 0) continue;
        ++checked;
        const crsdb::DatumShiftRow& chosen = crsdb::datumShiftRows[best.row];
        for (const Towgs84& other : all) {
            const crsdb::DatumShiftRow& o = crsdb::datumShiftRows[other.row];
            // Deprecation is the first criterion. When the two differ here, the chosen one has to
            // be the current one, and area and accuracy no longer matter.
            if (o.deprecated != chosen.deprecated) {
                EXPECT_TRUE(chosen.deprecated == 0) << chosen.name << " over " << o.name;
                continue;
            }
            EXPECT_LE(area(o), area(chosen)) << chosen.name << " over " << o.name;
            if (area(o) != area(chosen)) continue;
            // Accuracy 0 stands for unknown and is replaced by a huge value, so a stated accuracy
            // wins over it when the areas are equal.
            double oa = o.accuracy == 0 ? 1e10 : o.accuracy, ca = chosen.accuracy == 0 ? 1e10 : chosen.accuracy;
            EXPECT_GE(oa, ca) << chosen.name << " over " << o.name;
            if (oa == ca) {
                // On a complete tie the later row wins. The chosen shift is itself among the
                // candidates, so this and the comparisons above must allow equality.
                EXPECT_LE(other.row, best.row);
            }
        }
    }
    // Guards against a pass in which nearly all datums were skipped and nothing was compared.
    EXPECT_GT(checked, 100);
    Towgs84 untouched;
    untouched.name = "x";
    EXPECT_FALSE(crsdb::bestDatumShift(0, untouched));
    EXPECT_EQ(untouched.name, "x");

    CoordinateSystem vertical(5773);
    // A height system has no shift to WGS 84; the call reports false and the values stay at their
    // defaults.
    EXPECT_FALSE(vertical.initTowgs84());
    EXPECT_TRUE(vertical.towgs84 == Towgs84());
}

TEST(BuiltInDefinitions, Aliases) {
    EXPECT_EQ(crsdb::aliasCodes(crsdb::AliasCrs, "genuk / neiez"), std::set<int>{21100});
    // One alias can belong to several systems, hence a set as the result. Aliases of systems and
    // datums are kept apart, and empty text matches nothing, as the neighbouring checks show.
    EXPECT_EQ(crsdb::aliasCodes(crsdb::AliasCrs, "NAD83(CSRS98) / SCoPQ zone 3"), (std::set<int>{2140, 22243}));
    EXPECT_TRUE(crsdb::aliasCodes(crsdb::AliasDatum, "genuk / neiez").empty());
    EXPECT_TRUE(crsdb::aliasCodes(crsdb::AliasCrs, "").empty());
    EXPECT_EQ(crsdb::aliasCodes(crsdb::AliasDatum, "world geodetic system 1984").count(6326), 1u);
    const std::vector<crsdb::AliasRow>& index = crsdb::aliasIndex();
    EXPECT_EQ(static_cast<int>(index.size()), crsdb::aliasRowCount);
}

}  // namespace
