// Built-in systems written as WKT1, WKT2 and PROJ.4 text: read back by us, and read by PROJ (through pyproj)
// as the same systems as PROJ's own registry entries.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>

#include "crs/coordinate_system.h"
#include "crs/crsdb.h"
#include "crs/projection_methods.h"
#include "crs/wkt1.h"
#include "crs/wkt2.h"
#include "support/test_support.h"

namespace {

using testing_support::TempDir;

// About forty rows of every table kind, evenly spread, plus the first row of every projection method.
std::vector<int> sampleRows() {
    std::set<int> rows;
    for (int kind = crsdb::TableGeographic2D; kind <= crsdb::TableLocal; ++kind) {
        std::vector<int> ofKind;
        for (int row = 0; row < crsdb::crsRowCount; ++row) {
            if (crsdb::crsRows[row].kind == kind) ofKind.push_back(row);
        }
        std::size_t stride = std::max<std::size_t>(1, ofKind.size() / 40);
        for (std::size_t i = 0; i < ofKind.size(); i += stride) rows.insert(ofKind[i]);
        if (!ofKind.empty()) rows.insert(ofKind.back());
    }
    std::set<int> methods;
    for (int row = 0; row < crsdb::crsRowCount; ++row) {
        const crsdb::CrsRow& r = crsdb::crsRows[row];
        if (r.kind == crsdb::TableProjected && methods.insert(crsdb::conversionRows[r.conversion].method).second) {
            rows.insert(row);
        }
    }
    return {rows.begin(), rows.end()};
}

// Drops every table row and authority text, so that reading back must find the system from its content.
void stripIdentity(CrsDefinition& d) {
    for (CrsObject* o : std::initializer_list<CrsObject*>{&d, &d.datum, &d.datum.ellipsoid, &d.datum.primeMeridian,
                                                         &d.unit, &d.conversion}) {
        o->authority.clear();
        o->code = 0;
        o->row = -1;
    }
    if (d.baseMutable()) stripIdentity(*d.baseMutable());
    if (d.horizontalMutable()) stripIdentity(*d.horizontalMutable());
    if (d.verticalMutable()) stripIdentity(*d.verticalMutable());
}

// The parts that coordinates depend on.
void expectSameContent(const CrsDefinition& a, const CrsDefinition& b, const std::string& where) {
    ASSERT_EQ(a.kind, b.kind) << where;
    EXPECT_DOUBLE_EQ(a.unit.factor, b.unit.factor) << where;
    if (a.kind == CrsCompound) {
        expectSameContent(a.horizontalOrEmpty(), b.horizontalOrEmpty(), where + " horizontal");
        expectSameContent(a.verticalOrEmpty(), b.verticalOrEmpty(), where + " vertical");
        return;
    }
    if (a.kind == CrsProjected) {
        EXPECT_EQ(a.conversion.method, b.conversion.method) << where;
        EXPECT_TRUE(a.conversion.matches(b.conversion, 1e-14)) << where;
        expectSameContent(a.baseOrEmpty(), b.baseOrEmpty(), where + " base");
        return;
    }
    EXPECT_EQ(a.datum.type, b.datum.type) << where;
    EXPECT_EQ(a.datum.name, b.datum.name) << where;
    EXPECT_EQ(a.datum.ellipsoid.semiMajorAxis, b.datum.ellipsoid.semiMajorAxis) << where;
    EXPECT_EQ(a.datum.ellipsoid.inverseFlattening, b.datum.ellipsoid.inverseFlattening) << where;
    EXPECT_EQ(a.datum.primeMeridian.longitude, b.datum.primeMeridian.longitude) << where;
}

// WKT1 has no geographic 3D system and no name for some projection methods.
bool hasWkt1Form(const CrsDefinition& d) {
    switch (d.kind) {
        case CrsGeographic3D: return false;
        case CrsCompound: return hasWkt1Form(d.horizontalOrEmpty()) && hasWkt1Form(d.verticalOrEmpty());
        case CrsProjected: return !wkt1MethodName(crsdb::methodCode(d.conversion.method)).empty();
        default: return true;
    }
}

TEST(RegistryInterop, TextsReadBackAsTheSameSystems) {
    for (int row : sampleRows()) {
        CoordinateSystem system;
        ASSERT_TRUE(system.initFromRow(row));
        const std::string where = system.title() + " row " + std::to_string(row);

        const std::string wkt1 = system.wkt();
        EXPECT_EQ(wkt1.empty(), !hasWkt1Form(system)) << where;
        if (!wkt1.empty()) {
            CoordinateSystem back(wkt1);
            EXPECT_EQ(CoordinateSystem::compare(back, system), 0) << where;
            EXPECT_EQ(back.towgs84Set, system.towgs84Set) << where;
            // Numbers are written with 16 significant digits.
            const Towgs84 &t = back.towgs84, &u = system.towgs84;
            const double read[] = {t.dx, t.dy, t.dz, t.rx, t.ry, t.rz, t.scale};
            const double held[] = {u.dx, u.dy, u.dz, u.rx, u.ry, u.rz, u.scale};
            for (int i = 0; i < 7; ++i) EXPECT_NEAR(read[i], held[i], std::fabs(held[i]) * 1e-15) << where;
        }
        CoordinateSystem back2(system.wkt2());
        EXPECT_EQ(CoordinateSystem::compare(back2, system), 0) << where;

        // Without any identifiers the content must carry the system, and identification finds it again
        // (or a registry twin of the same name and content).
        CrsDefinition stripped = system;
        stripIdentity(stripped);
        std::vector<std::string> texts = {toWktText(wkt2Tree(stripped))};
        if (!wkt1.empty()) texts.push_back(toWktText(wkt1Tree(stripped)));
        for (const std::string& text : texts) {
            CoordinateSystem read(text);
            ASSERT_TRUE(read.isValid()) << where << "\n" << text;
            expectSameContent(read, system, where);
            if (read.code != system.code) {
                EXPECT_EQ(read.name, system.name) << where << " read as " << read.title();
            }
        }
    }
}

void writeLine(std::ofstream& out, const char* form, const CoordinateSystem& system, const std::string& text) {
    out << form << '\t' << (isEpsgCode(system.code) ? "EPSG:" : "ESRI:") << system.code << '\t' << text << '\n';
}

TEST(RegistryInterop, ProjReadsOurTextsAsTheRegistrySystems) {
    ASSERT_TRUE(testing_support::haveTool(testing_support::systemPython()));
    // Methods whose WKT1 form PROJ reads differently: the dialect's own names for polar stereographic B
    // and C, the west-orientated Lambert, Hotine B, north-orientated Krovak and the cylindrical equal area;
    // its spelling "recitified_grid_angle" (Hotine A); and the axis-less "Krovak", which PROJ takes as
    // north-orientated. Their WKT2 texts name the method by its code and are checked.
    const std::set<int> noWkt1Check = {MethodPolarStereographicB,  MethodPolarStereographicC, MethodLambertConicWest,
                                       MethodHotineB,              MethodKrovakNorth,         MethodHotineA,
                                       MethodKrovak,               MethodLambertCylindricalEqualArea};
    TempDir dir;
    const std::string input = dir.file("texts.tsv");
    std::ofstream out(input);
    int written = 0;
    std::set<int> kinds;
    for (int row : sampleRows()) {
        CoordinateSystem system;
        ASSERT_TRUE(system.initFromRow(row));
        // Deprecated entries carry errors that PROJ and the registry mended in different ways.
        if (system.code == 0 || system.deprecated) continue;
        kinds.insert(system.kind);
        const std::string wkt1 = system.wkt();
        if (!wkt1.empty() && !noWkt1Check.count(system.projectionMethod())) writeLine(out, "wkt1", system, wkt1);
        writeLine(out, "wkt2", system, system.wkt2());
        ++written;
    }
    // PROJ.4 text of systems whose datums it can name.
    for (int code : {4326, 4978, 32633, 32733, 26915, 2227, 3035, 3078, 5070, 3031, 3413, 3995, 3395, 6350, 3078, 29873, 2056}) {
        CoordinateSystem system(code);
        ASSERT_TRUE(system.isValid()) << code;
        const std::string text = system.proj4();
        ASSERT_FALSE(text.empty()) << code;
        writeLine(out, "proj4", system, text);
    }
    out.close();
    EXPECT_EQ(kinds.size(), 6u);  // every kind with registry codes: the local systems have none
    EXPECT_GT(written, 200);
    auto result = testing_support::runCommand(std::string(testing_support::systemPython()) + " " +
                                              testing_support::dataPath("crs/pyproj_compare.py") + " " + input);
    EXPECT_EQ(result.exit_code, 0) << result.output;
}

TEST(RegistryInterop, DatumShiftsAgreeWithProjOperations) {
    // Every shift with rotations (where coordinate frame entries had their signs turned) and a spread of
    // translation-only ones, on datums with the Greenwich meridian.
    TempDir dir;
    const std::string input = dir.file("shifts.tsv");
    std::ofstream out(input);
    out.precision(17);
    int translations = 0, rotations = 0;
    for (int row = 0; row < crsdb::datumShiftRowCount; ++row) {
        const crsdb::DatumShiftRow& s = crsdb::datumShiftRows[row];
        Datum datum = crsdb::datum(s.datum);
        if (s.deprecated || s.area < 0 || datum.primeMeridian.longitude != 0.0) continue;
        bool rotated = s.rx != 0 || s.ry != 0 || s.rz != 0;
        if (!rotated && (row % 25 != 0)) continue;
        (rotated ? rotations : translations)++;
        const crsdb::AreaRow& a = crsdb::areaRows[s.area];
        double lon = a.east >= a.west ? (a.east + a.west) / 2 : (a.east + a.west + 360) / 2;
        if (lon > 180) lon -= 360;
        Towgs84 t = crsdb::datumShift(row);
        out << t.code << '\t' << datum.ellipsoid.semiMajorAxis << '\t' << datum.ellipsoid.inverseFlattening << '\t'
            << t.dx << '\t' << t.dy << '\t' << t.dz << '\t' << t.rx << '\t' << t.ry << '\t' << t.rz << '\t' << t.scale
            << '\t' << lon << '\t' << (a.south + a.north) / 2 << '\n';
    }
    out.close();
    EXPECT_GT(rotations, 50);
    EXPECT_GT(translations, 5);
    auto result = testing_support::runCommand(std::string(testing_support::systemPython()) + " " +
                                              testing_support::dataPath("crs/pyproj_shifts.py") + " " + input);
    EXPECT_EQ(result.exit_code, 0) << result.output;
}

}  // namespace

namespace {

TEST(RegistryInterop, UnitTableAgreesWithTheRegistryExtract) {
    // Factors and names against the unit table of the EPSG extract that PROJ ships (proj-data).
    TempDir dir;
    const std::string input = dir.file("units.tsv");
    std::ofstream out(input);
    out.precision(17);
    for (int row = 0; row < crsdb::unitRowCount; ++row) {
        Unit u = crsdb::unit(static_cast<std::uint64_t>(row));
        out << u.code << '\t' << u.factor << '\t' << u.kind << '\t' << u.name << '\n';
    }
    out.close();
    const std::string script = dir.file("units.py");
    testing_support::writeFileBytes(script, R"(
import sqlite3, sys
kinds = {'length': 1, 'angle': 2, 'scale': 3, 'time': 4}
db = sqlite3.connect('file:/usr/share/proj/proj.db?mode=ro', uri=True)
failed = 0
for line in open(sys.argv[1], encoding='utf-8'):
    code, factor, kind, name = line.rstrip('\n').split('\t')
    row = db.execute("SELECT name, type, conv_factor FROM unit_of_measure WHERE auth_name='EPSG' AND code=?",
                     (code,)).fetchone()
    problems = []
    if row is None:
        problems.append('missing')
    else:
        # Sexagesimal representations carry no factor in the extract.
        expected = row[2]
        if expected is not None and abs(float(factor) - expected) > 1e-14 * abs(expected):
            problems.append('factor %s vs %r' % (factor, expected))
        if kinds[row[1]] != int(kind):
            problems.append('kind')
        if not row[0].startswith(name):
            problems.append('name %r vs %r' % (name, row[0]))
    if problems:
        failed += 1
        print(code, problems)
sys.exit(1 if failed else 0)
)");
    auto result = testing_support::runCommand(std::string(testing_support::systemPython()) + " " + script + " " + input);
    EXPECT_EQ(result.exit_code, 0) << result.output;
}

}  // namespace
