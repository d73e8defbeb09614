// Coordinate systems read from and written to GeoTIFF key sets, and read from GeoTIFF files that GDAL wrote
// (their keys read back with tifffile, their coordinates checked with PROJ's cct).

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "core/geo_keys.h"
#include "crs/coordinate_system.h"
#include "crs/crsdb.h"
#include "crs/geotiff_crs.h"
#include "crs/projection_methods.h"
#include "support/test_support.h"

namespace {

using testing_support::TempDir;

// Builds a key set directly, without the encoded arrays. If a key occurs twice in the list, the
// later value replaces the earlier one.
GeoKeys keysOf(std::initializer_list<std::pair<int, Variant>> values) {
    GeoKeys keys;
    for (const auto& [key, value] : values) keys.keys[key] = value;
    return keys;
}

// GeoTIFF stores codes as unsigned 16-bit values, so the tests use the same type; 32767 is the
// standard's code for a user-defined item.
Variant code(int value) {
    return Variant(static_cast<uint16_t>(value));
}

TEST(GeoTiffKeys, CodesSettleTheSystem) {
    // A projected code is enough by itself, even without the model type key 1024. In the
    // geographic case the name comes from the registry and the citation in key 2049 is not used.
    EXPECT_EQ(coordinateSystemFromGeoKeys(keysOf({{3072, code(32633)}})).code, 32633);
    const CoordinateSystem g = coordinateSystemFromGeoKeys(keysOf({{1024, code(2)}, {2048, code(4326)}, {2049, Variant("ignored")}}));
    EXPECT_EQ(g.code, 4326);
    EXPECT_EQ(g.name, "WGS 84");
}

TEST(GeoTiffKeys, DefinitionsBuiltFromKeysAndCitations) {
    // A local system in metres.
    CrsDefinition local = horizontalCrsFromGeoKeys(
        keysOf({{1024, code(1)}, {3072, code(32767)}, {3076, code(9001)}, {3073, Variant("PCS Name = Site grid|")}}));
    // Key 3072 says user-defined, yet there is neither a projection method nor a geographic base,
    // so the result is a local system with only a unit and a placeholder datum name.
    EXPECT_EQ(local.kind, CrsLocal);
    EXPECT_EQ(local.name, "Site grid");
    EXPECT_EQ(local.datum.name, "Local Datum");
    EXPECT_EQ(local.unit.code, 9001);
    // A citation without a label is taken whole as the name, whereas the labelled form above is
    // cut out between "PCS Name = " and the bar.
    local = horizontalCrsFromGeoKeys(keysOf({{1024, code(1)}, {3072, code(32767)}, {3076, code(9001)}, {3073, Variant("Site")}}));
    EXPECT_EQ(local.name, "Site");

    // A user-defined Mercator on a user-defined ellipsoid given by its axes.
    const GeoKeys mercator = keysOf({{1024, code(1)}, {3072, code(32767)}, {3074, code(32767)}, {3075, code(7)},
                                     {3076, code(9001)}, {2048, code(32767)}, {2050, code(32767)}, {2054, code(9102)},
                                     {2056, code(32767)}, {2057, Variant(6378137.0)}, {2058, Variant(6356752.314245)},
                                     {3080, Variant(12.0)}, {3092, Variant(0.99)}, {3082, Variant(1000.0)},
                                     {2049, Variant("GCS Name = My GCS|Datum = My Datum|Ellipsoid = Mine|")}});
    const CrsDefinition m = horizontalCrsFromGeoKeys(mercator);
    ASSERT_EQ(m.kind, CrsProjected);
    EXPECT_EQ(m.conversion.method, MethodMercatorA);
    // Conversion parameters have fixed places whatever key they came from: 1 is the longitude of
    // origin (key 3080), 3 the scale (3092), 4 the false easting (3082) and 5 the false northing.
    EXPECT_EQ(m.conversion.parameters[3], 0.99);
    EXPECT_EQ(m.conversion.parameters[1], 12.0);
    const CrsDefinition& base = m.baseOrEmpty();
    EXPECT_EQ(base.name, "My GCS");
    EXPECT_EQ(base.datum.name, "My Datum");
    EXPECT_EQ(base.datum.ellipsoid.name, "Mine");
    // The file gives only the two axes, so the inverse flattening is derived as a / (a - b):
    // 6378137 / 21384.685755 is about 298.2572.
    EXPECT_NEAR(base.datum.ellipsoid.inverseFlattening, 6378137.0 / (6378137.0 - 6356752.314245), 1e-12);
    GeoKeys other = mercator;
    // A method that cannot be used makes the whole system invalid; no half-built projection is
    // returned even though the other keys are still good.
    other.keys[3075] = code(12);
    EXPECT_FALSE(coordinateSystemFromGeoKeys(other).isValid());

    // False easting and northing are kept in the projected unit, as GeoTIFF gives them.
    GeoKeys feet = mercator;
    feet.keys[3076] = code(9003);
    feet.keys[3082] = Variant(2000000.0);
    const CoordinateSystem f = coordinateSystemFromGeoKeys(feet);
    EXPECT_EQ(f.unit.code, 9003);
    EXPECT_EQ(f.conversion.parameters[4], 2000000.0);
    // At the natural origin the projection contributes nothing, so the easting is the false
    // easting itself. Had 2000000 been read as metres, the result would be about 6561666.67 US
    // survey feet.
    const vector3<double> origin = CoordinateSystem::transform({12.0, 0.0, 0.0}, CoordinateSystem(f.baseOrEmpty()), f);
    EXPECT_NEAR(origin.x, 2000000.0, 1e-6);

    // A whole-system citation holding " = " is no name; "ESRI PE String" wins over unusable codes.
    EXPECT_EQ(coordinateSystemFromGeoKeys(keysOf({{1024, code(2)}, {2048, code(4326)}, {1026, Variant("A = B")}})).name, "WGS 84");
    // The complete definition is embedded in the citation as WKT. It settles the system alone, so
    // the vertical key 4096 adds no height part and the result is not compound.
    const GeoKeys esri = keysOf({{1024, code(1)}, {3072, code(32767)}, {4096, code(5773)},
                                 {3073, Variant("ESRI PE String = " + CoordinateSystem(32633).wkt() + "|")}});
    const CoordinateSystem fromText = coordinateSystemFromGeoKeys(esri);
    EXPECT_EQ(fromText.code, 32633);
    EXPECT_FALSE(fromText.isCompound());
}

TEST(GeoTiffKeys, DatumShiftsAndVerticalKeys) {
    const GeoKeys custom = keysOf({{1024, code(2)}, {2048, code(32767)}, {2050, code(32767)}, {2054, code(9102)},
                                   {2056, code(7022)}, {2049, Variant("GCS Name = Custom|Datum = Custom Datum|")}});
    GeoKeys keys = custom;
    // Six values are neither the three of a translation nor the seven of a full shift, so the
    // shift is ignored rather than partly filled.
    keys.keys[2062] = Variant(std::vector<double>{1, 2, 3, 4, 5, 6});
    EXPECT_FALSE(coordinateSystemFromGeoKeys(keys).towgs84Set);
    keys.keys[2062] = Variant(std::vector<double>{1, 2, 3, 4, 5, 6, 7});
    CoordinateSystem s = coordinateSystemFromGeoKeys(keys);
    ASSERT_TRUE(s.towgs84Set);
    // The seven values are stored in the order dx, dy, dz, rx, ry, rz, scale; distinct numbers in
    // the test make a swapped pair visible.
    EXPECT_EQ(s.towgs84.rz, 6.0);
    EXPECT_EQ(s.towgs84.scale, 7.0);
    // Translation-only shifts come as three values.
    keys.keys[2062] = Variant(std::vector<double>{-87, -98, -121});
    s = coordinateSystemFromGeoKeys(keys);
    ASSERT_TRUE(s.towgs84Set);
    EXPECT_EQ(s.towgs84.dz, -121.0);
    // Rotations that the file does not give must be zero, not values left over from the
    // seven-value case before.
    EXPECT_EQ(s.towgs84.rx, 0.0);

    GeoKeys vertical = keysOf({{1024, code(2)}, {2048, code(4326)}, {4096, code(5010)}});
    // A vertical code that cannot be used is dropped and the horizontal system is kept, so a bad
    // height key does not cost the whole reading.
    EXPECT_FALSE(coordinateSystemFromGeoKeys(vertical).isCompound());
    vertical.keys[4096] = code(5773);
    const CoordinateSystem c = coordinateSystemFromGeoKeys(vertical);
    ASSERT_TRUE(c.isCompound());
    EXPECT_EQ(c.name, "WGS 84 + EGM96 height");
    EXPECT_EQ(c.verticalOrEmpty().code, 5773);
}

TEST(GeoTiffKeys, WritingCodesValuesAndCitations) {
    GeoKeys keys;
    ASSERT_TRUE(geoKeysFromCoordinateSystem(keys, CoordinateSystem(4326)));
    EXPECT_EQ(keys.get(1024).toInt32(), 2);
    EXPECT_EQ(keys.get(2048).toInt32(), 4326);
    EXPECT_EQ(keys.get(2049).toString(), "WGS 84");
    // The vertical unit key is written as metres although 4326 is a plain geographic system, while
    // the datum shift key 2062 stays out because there is no shift to write.
    EXPECT_EQ(keys.get(4099).toInt32(), 9001);
    EXPECT_FALSE(keys.get(2062).isValid());

    // An ellipsoid without a usable code is named in the geographic citation.
    CoordinateSystem utm(32633);
    CrsDefinition base = utm.baseOrEmpty();
    // An object counts as registered through its row, authority and code, so all three are
    // cleared. The changes to the base are finished before setBase hands it to the projected
    // definition.
    base.row = -1;
    base.authority.clear();
    base.code = 0;
    base.datum.ellipsoid.authority.clear();
    base.datum.ellipsoid.code = 0;
    base.datum.ellipsoid.row = -1;
    base.datum.ellipsoid.name = "Own ellipsoid";
    CrsDefinition projected = utm.definition();
    projected.setBase(base);
    projected.authority.clear();
    projected.code = 0;
    projected.row = -1;
    CoordinateSystem own;
    // The qualified call assigns only the CrsDefinition part of the CoordinateSystem, which is how
    // a hand-made definition is put into one.
    own.CrsDefinition::operator=(projected);
    GeoKeys written;
    ASSERT_TRUE(geoKeysFromCoordinateSystem(written, own));
    EXPECT_EQ(written.get(2056).toInt32(), 32767);
    // Only what has lost its code needs naming: the ellipsoid appears in the citation, but the
    // datum, which keeps its code, does not.
    EXPECT_EQ(written.get(2049).toString(), "GCS Name = WGS 84|Ellipsoid = Own ellipsoid|");
    EXPECT_EQ(written.get(3072).toInt32(), 32767);
    EXPECT_EQ(written.get(3075).toInt32(), 1);

    GeoKeys mercator;
    ASSERT_TRUE(geoKeysFromCoordinateSystem(mercator, CoordinateSystem(3395)));
    // These two systems have no numbered method written: 3395 gets 32767 and no longitude key
    // 3080, and 3857 gets no method key at all.
    EXPECT_EQ(mercator.get(3075).toInt32(), 32767);
    EXPECT_FALSE(mercator.get(3080).isValid());
    GeoKeys web;
    ASSERT_TRUE(geoKeysFromCoordinateSystem(web, CoordinateSystem(3857)));
    EXPECT_FALSE(web.get(3075).isValid());

    GeoKeys untouched = keysOf({{1024, code(1)}});
    // An invalid system must be refused before any key is touched, so the caller's existing set
    // still holds its one entry.
    EXPECT_FALSE(geoKeysFromCoordinateSystem(untouched, CoordinateSystem()));
    EXPECT_EQ(untouched.keys.size(), 1u);
}

// Definitions that exist only as keys: built from a registry system with its codes removed.
CoordinateSystem withoutCodes(int registryCode) {
    // Clears the identity of the system, its base and its conversion, while datum, ellipsoid and
    // unit keep their codes. The casts give the three pointers one common type, which the braced
    // list needs. The "Own " prefix makes the names differ from the registry's as well.
    CrsDefinition d = CoordinateSystem(registryCode).definition();
    CrsDefinition base = d.baseOrEmpty();
    for (CrsObject* o : {static_cast<CrsObject*>(&d), static_cast<CrsObject*>(&base), static_cast<CrsObject*>(&d.conversion)}) {
        o->row = -1;
        o->authority.clear();
        o->code = 0;
    }
    d.name = "Own " + d.name;
    base.name = "Own " + base.name;
    d.setBase(base);
    CoordinateSystem s;
    s.CrsDefinition::operator=(d);
    return s;
}

TEST(GeoTiffKeys, UserDefinedSystemsSurviveARoundTrip) {
    for (int registryCode : {2227, 27572, 3031, 2154, 32633, 28992, 5070, 2046}) {
        const CoordinateSystem original = withoutCodes(registryCode);
        GeoKeys keys;
        ASSERT_TRUE(geoKeysFromCoordinateSystem(keys, original));
        // The keys pass through the encoded arrays and back, so the check also covers what the
        // file format does to them, not only the mapping between keys and definitions.
        GeoKeyArrays arrays;
        ASSERT_TRUE(encodeGeoKeys(keys, arrays));
        GeoKeys decoded;
        ASSERT_TRUE(decodeGeoKeys(decoded, arrays));
        const CoordinateSystem back = coordinateSystemFromGeoKeys(decoded);
        ASSERT_EQ(back.kind, CrsProjected) << registryCode;
        EXPECT_EQ(back.unit.code, original.unit.code) << registryCode;
        const CoordinateSystem base(original.baseOrEmpty());
        const double lon = original.conversion.parameters[1] + 0.3 * base.unit.factor / 0.017453292519943278;
        // An origin at a pole is replaced by latitude -75, since 90 + 0.2 would be no latitude at
        // all; elsewhere the point lies a little off the origin, where a lost parameter shows in
        // the coordinates.
        const double lat = std::fabs(original.conversion.parameters[0]) == 90.0 ? -75.0 : original.conversion.parameters[0] + 0.2;
        // Each system is entered from its own geographic base, so no datum shift takes part and
        // the comparison is between the two projections alone.
        const vector3<double> expected = CoordinateSystem::transform({lon, lat, 0.0}, base, original);
        const vector3<double> got = CoordinateSystem::transform({lon, lat, 0.0}, CoordinateSystem(back.baseOrEmpty()), back);
        EXPECT_NEAR(got.x, expected.x, 1e-6) << registryCode;
        EXPECT_NEAR(got.y, expected.y, 1e-6) << registryCode;
    }
}

// The keys of GeoTIFF files, read with tifffile in one run.
std::vector<GeoKeys> keysOfFiles(const std::vector<std::string>& paths) {
    // The paths are joined by spaces without quotes, so they must not contain spaces themselves.
    // One run for all files avoids starting Python again for each.
    std::string command = std::string(testing_support::systemPython()) + " " + testing_support::dataPath("crs/dump_geokeys.py");
    for (const std::string& path : paths) command += " " + path;
    const auto result = testing_support::runCommand(command);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    std::istringstream in(result.output);
    std::vector<GeoKeys> out;
    // The script's output is read as three lines per file, in the order of the paths: directory
    // numbers, double parameters, text parameters. An empty line is a valid answer and gives an
    // empty array. The text line is taken whole because citations contain spaces.
    for (std::size_t i = 0; i < paths.size(); ++i) {
        std::string line;
        GeoKeyArrays arrays;
        std::getline(in, line);
        std::istringstream words(line);
        for (int w; words >> w;) arrays.directory.push_back(static_cast<uint16_t>(w));
        std::getline(in, line);
        std::istringstream doubles(line);
        for (double d; doubles >> d;) arrays.doubleParams.push_back(d);
        std::getline(in, arrays.asciiParams);
        GeoKeys keys;
        EXPECT_TRUE(decodeGeoKeys(keys, arrays)) << paths[i];
        out.push_back(keys);
    }
    return out;
}

std::string gdalFile(const TempDir& dir, const std::string& name, const std::string& srs) {
    const std::string path = dir.file(name);
    // Writes a 2 by 2 raster with pixels of one unit; only its keys matter. The system text stands
    // in quotes because PROJ definitions contain spaces.
    const auto result = testing_support::runCommand("gdal_create -of GTiff -outsize 2 2 -bands 1 -ot Float32 -a_srs \"" + srs +
                                                    "\" -a_ullr 0 2 2 0 " + path);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return path;
}

vector2<double> cctPoint(const std::string& proj, double lon, double lat) {
    // cct reads four coordinates per line, so height and time are given as 0. std::to_string
    // writes six decimals, for example -121.300000, which holds the test points exactly enough;
    // only the first two output columns are read.
    const auto result = testing_support::runCommand("echo '" + std::to_string(lon) + " " + std::to_string(lat) +
                                                    " 0 0' | cct -d 6 " + proj);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    std::istringstream in(result.output);
    vector2<double> p;
    in >> p.x >> p.y;
    return p;
}

TEST(GeoTiffKeys, FilesWrittenByGdal) {
    // A missing tool fails the test instead of skipping it, so the comparison cannot silently drop
    // out.
    ASSERT_TRUE(testing_support::haveTool("gdal_create"));
    ASSERT_TRUE(testing_support::haveTool("cct"));
    TempDir dir;
    // User-defined projections, checked at a point against PROJ's own reading of the definition.
    struct UserCase {
        std::string proj;
        double lon, lat;
        int unit;
    };
    // The unit is the code expected from reading the file. PROJ takes x_0 and y_0 in metres
    // whatever the units: in the first case 609601.219202438 m is 2000000 US survey feet, so the
    // offsets must be converted to match.
    const UserCase cases[] = {
        {"+proj=lcc +lat_0=36.5 +lon_0=-120.5 +lat_1=38.4333333333333 +lat_2=37.0666666666667 "
         "+x_0=609601.219202438 +y_0=152400.304800610 +ellps=GRS80 +units=us-ft +no_defs",
         -121.3, 37.9, 9003},
        {"+proj=tmerc +lat_0=49 +lon_0=-2 +k=0.9996012717 +x_0=400000 +y_0=-100000 +ellps=airy "
         "+towgs84=446.448,-125.157,542.06,0.15,0.247,0.842,-20.489 +units=m +no_defs",
         -1.5, 52.5, 9001},
        {"+proj=stere +lat_0=-90 +lat_ts=-71 +lon_0=0 +x_0=0 +y_0=0 +datum=WGS84 +units=m +no_defs", 40.0, -75.0, 9001},
        {"+proj=stere +lat_0=90 +lon_0=0 +k=0.994 +x_0=2000000 +y_0=2000000 +datum=WGS84 +units=m +no_defs", 40.0, 75.0,
         9001},
        {"+proj=laea +lat_0=52 +lon_0=10 +x_0=4321000 +y_0=3210000 +ellps=GRS80 +units=ft +no_defs", 12.0, 50.0, 9002},
        {"+proj=omerc +lat_0=4 +lonc=115 +alpha=53.3158204722222 +gamma=53.1301023611111 +k=0.99984 +x_0=590476.87 "
         "+y_0=442857.65 +ellps=evrstSS +units=m +no_defs",
         115.8, 5.4, 9001},
    };
    std::vector<std::string> files = {gdalFile(dir, "code.tif", "EPSG:2227"), gdalFile(dir, "grads.tif", "EPSG:27572"),
                                      gdalFile(dir, "compound.tif", "EPSG:32633+5773"),
                                      gdalFile(dir, "shift.tif", "+proj=longlat +ellps=intl +towgs84=-87,-98,-121,0,0,0,0 +no_defs")};
    // The first four files have fixed places 0 to 3, so case i is file 4 + i, as the loop below
    // relies on. The names follow the same count: the first case becomes user4.tif.
    for (const UserCase& c : cases) files.push_back(gdalFile(dir, "user" + std::to_string(files.size()) + ".tif", c.proj));
    const std::vector<GeoKeys> keys = keysOfFiles(files);
    ASSERT_EQ(keys.size(), files.size());

    EXPECT_EQ(coordinateSystemFromGeoKeys(keys[0]).code, 2227);
    EXPECT_EQ(coordinateSystemFromGeoKeys(keys[1]).code, 27572);
    const CoordinateSystem compound = coordinateSystemFromGeoKeys(keys[2]);
    ASSERT_TRUE(compound.isCompound());
    EXPECT_EQ(compound.horizontalOrEmpty().code, 32633);
    EXPECT_EQ(compound.verticalOrEmpty().code, 5773);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const UserCase& c = cases[i];
        const CoordinateSystem s = coordinateSystemFromGeoKeys(keys[4 + i]);
        ASSERT_EQ(s.kind, CrsProjected) << c.proj;
        EXPECT_EQ(s.unit.code, c.unit) << c.proj;
        // The geographic companion carries the datum shift the file gives.
        const vector3<double> ours = CoordinateSystem::transform({c.lon, c.lat, 0.0}, s.geogcs(), s);
        // cct would read a datum shift in the text as a shift from WGS 84: the projection alone is asked for.
        std::string projection = c.proj;
        const std::size_t shift = projection.find("+towgs84=");
        // Removes the parameter from its plus sign up to the next space: "+ellps=airy
        // +towgs84=446.448,... +units=m" keeps the ellipsoid and the units, and the doubled space
        // does no harm on a command line.
        if (shift != std::string::npos) projection.erase(shift, projection.find(' ', shift) - shift);
        const vector2<double> proj = cctPoint(projection, c.lon, c.lat);
        // The tolerance is in the system's own unit, so it is a millimetre for metres and a
        // thousandth of a foot for the systems in feet.
        EXPECT_NEAR(ours.x, proj.x, 1e-3) << c.proj;
        EXPECT_NEAR(ours.y, proj.y, 1e-3) << c.proj;
    }
    // A geographic system with a translation-only shift keeps it.
    const CoordinateSystem shifted = coordinateSystemFromGeoKeys(keys[3]);
    ASSERT_TRUE(shifted.towgs84Set);
    EXPECT_EQ(shifted.towgs84.dx, -87.0);
}

}  // namespace
