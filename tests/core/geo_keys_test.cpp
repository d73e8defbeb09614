/*
 * Checks the conversion between a map of GeoTIFF keys and the three arrays that store it: a
 * directory of 16-bit words, a list of doubles and one text. The first tests compare exact words,
 * try values that cannot be encoded, decode damaged arrays, and cover the tag map and citation
 * parsing. The fixture then brings in outside tools: gdal_translate makes files, a Python script
 * moves raw arrays in and out of TIFFs, and listgeo prints the keys. Agreement is thus judged by
 * programs that do not share the tested encoder and decoder.
 */
#include "core/geo_keys.h"

#include <sstream>

#include <gtest/gtest.h>

#include "core/json_helpers.h"
#include "support/test_support.h"

namespace {

using testing_support::CommandResult;
using testing_support::TempDir;
using testing_support::runCommand;

TEST(GeoKeys, EncodeAndDecodeTheDirectory) {
    GeoKeys keys;
    keys.setShort(1024, 1);
    keys.setShort(3072, 32633);
    keys.keys[3073] = Variant("UTM");
    GeoKeyArrays arrays;
    ASSERT_TRUE(encodeGeoKeys(keys, arrays));
    // Four header words come first: version 1, key revision 1, minor revision 0 and 3 keys. Four
    // words per key follow: id, where the value is kept, count, and the value or its offset.
    // Location 0 means the last word is the value itself, as in 1024, 0, 1, 1. Key 3073 points
    // into the text instead, with 4 characters from offset 0.
    EXPECT_EQ(arrays.directory, (std::vector<uint16_t>{1, 1, 0, 3, 1024, 0, 1, 1, 3072, 0, 1, 32633, 3073, 34737, 4, 0}));
    // The bar ends the text and is counted, so the three letters of UTM take 4 characters.
    EXPECT_EQ(arrays.asciiParams, "UTM|");
    EXPECT_TRUE(arrays.doubleParams.empty());

    GeoKeys back;
    ASSERT_TRUE(decodeGeoKeys(back, arrays));
    EXPECT_EQ(back.keys.size(), 3u);
    EXPECT_EQ(back.get(1024), Variant(uint16_t(1)));
    EXPECT_EQ(back.get(3072).toInt32(), 32633);
    EXPECT_EQ(back.get(3073).toString(), "UTM");
    EXPECT_EQ(back.get(9999, Variant(-1)).toInt32(), -1);

    GeoKeys doubles;
    doubles.keys[2062] = Variant(std::vector<double>{1, 2, 3});
    doubles.setDouble(3078, 45.5);
    doubles.setInt(1025, 2);
    ASSERT_TRUE(encodeGeoKeys(doubles, arrays));
    // Keys come out in ascending order of id, whatever order they were set in. Key 2062 takes
    // doubles 0 to 2, so key 3078 starts at offset 3. The arrays object still held the previous
    // result, which is replaced, not extended.
    EXPECT_EQ(arrays.directory, (std::vector<uint16_t>{1, 1, 0, 3, 1025, 0, 1, 2, 2062, 34736, 3, 0, 3078, 34736, 1, 3}));
    EXPECT_EQ(arrays.doubleParams, (std::vector<double>{1, 2, 3, 45.5}));
    EXPECT_EQ(doubles.rasterType(), 2);
    // Without key 1025 the raster type is 0.
    EXPECT_EQ(GeoKeys().rasterType(), 0);
    GeoKeys decoded;
    ASSERT_TRUE(decodeGeoKeys(decoded, arrays));
    EXPECT_EQ(decoded.get(2062).toDoubleArray(), (std::vector<double>{1, 2, 3}));
    // A count of 1 decodes to a plain double, not to an array of one.
    EXPECT_EQ(decoded.get(3078).type(), Variant::Double);
}

TEST(GeoKeys, KindsGeoTiffCannotHold) {
    // The integer kinds here are refused for their type, not their size: the value 1 would fit a
    // directory word.
    const Variant unsupported[] = {Variant(true), Variant(int8_t(1)), Variant(int64_t(1)), Variant(1.5f),
                                   Variant(std::vector<std::string>{"a"}), Variant(std::vector<int32_t>{1, 2})};
    for (const Variant& value : unsupported) {
        GeoKeys keys;
        keys.keys[1024] = value;
        GeoKeyArrays arrays;
        EXPECT_FALSE(encodeGeoKeys(keys, arrays)) << value.type();
    }
    // Numbers that do not fit the directory's 16-bit words.
    GeoKeys big;
    // The id itself has to fit a word, whose largest value is 65535.
    big.keys[70000] = Variant(1);
    GeoKeyArrays arrays;
    EXPECT_FALSE(encodeGeoKeys(big, arrays));
    GeoKeys longText;
    // Here it is the count that overflows: 70000 characters, before the closing bar is added.
    longText.keys[1026] = Variant(std::string(70000, 'x'));
    EXPECT_FALSE(encodeGeoKeys(longText, arrays));
}

TEST(GeoKeys, DecodingDamagedArrays) {
    GeoKeys keys;
    // Three words are fewer than the four of the header.
    EXPECT_FALSE(decodeGeoKeys(keys, GeoKeyArrays{{1, 1, 0}, {}, ""}));

    GeoKeyArrays wrongVersion{{2, 3, 4, 0}, {}, ""};
    EXPECT_FALSE(decodeGeoKeys(keys, wrongVersion));
    // The revisions are stored even though version 2 makes the call fail, so a false result does
    // not mean the object is unchanged.
    EXPECT_EQ(keys.keyRevision, 3);
    EXPECT_EQ(keys.minorRevision, 4);

    // Five keys announced, two present.
    GeoKeyArrays shortDir{{1, 1, 0, 5, 1024, 0, 1, 2, 1025, 0, 1, 1, 1026, 34737}, {}, ""};
    GeoKeys two;
    ASSERT_TRUE(decodeGeoKeys(two, shortDir));
    // The directory has 14 words: 4 of header, 8 for two full entries, and 2 left over. Key 1026
    // lacks its count and offset and is dropped, yet decoding still succeeds.
    EXPECT_EQ(two.keys.size(), 2u);

    // Out-of-range values are skipped, the rest decoded; keys not named keep their values.
    GeoKeyArrays damaged{{1, 1, 0, 5, 1026, 34737, 10, 0, 2049, 34737, 5, 0, 2057, 34736, 2, 1, 2059, 34736, 0, 5,
                          3000, 99, 1, 1},
                         {6378137.0, 298.25},
                         "abc||"};
    // Key 4000 is set beforehand because the directory does not name it; it shows that decoding
    // adds to the map without clearing it.
    GeoKeys partial;
    partial.setShort(4000, 7);
    ASSERT_TRUE(decodeGeoKeys(partial, damaged));
    // It asks for 10 characters where the text has 5; the value is dropped whole, not cut short.
    EXPECT_FALSE(partial.keys.count(1026));
    EXPECT_EQ(partial.get(2049).toString(), "abc|");  // only the final '|' goes
    // Two doubles from offset 1 would need a third element, and the array has two.
    EXPECT_FALSE(partial.keys.count(2057));
    EXPECT_FALSE(partial.keys.count(2059));
    // Location 99 is none of the places a value can be kept in.
    EXPECT_FALSE(partial.keys.count(3000));
    EXPECT_EQ(partial.get(4000).toInt32(), 7);
}

TEST(GeoKeys, TagValues) {
    GeoKeys keys;
    keys.setShort(1024, 2);
    keys.setDouble(2057, 6378137.0);
    std::map<int, Variant> tags;
    ASSERT_TRUE(writeGeoKeysToTags(keys, tags));
    // Tag 38 carries the directory and tag 39 the doubles. No key holds text here, and tag 40 is
    // left out instead of being stored empty.
    EXPECT_EQ(tags.at(38).type(), Variant::UInt16Array);
    EXPECT_EQ(tags.at(39).toDoubleArray(), std::vector<double>{6378137.0});
    EXPECT_EQ(tags.count(40), 0u);
    GeoKeys back;
    ASSERT_TRUE(readGeoKeysFromTags(back, tags));
    // The comparison covers the kinds of the values too, so a short has to come back as a short.
    EXPECT_EQ(back.keys, keys.keys);
    EXPECT_FALSE(readGeoKeysFromTags(back, {}));
    keys.keys[1] = Variant(true);
    std::map<int, Variant> untouched;
    // Key 1 holds a bool, which cannot be encoded. The call fails before it puts anything in the
    // map, so a caller never sees half a set of tags.
    EXPECT_FALSE(writeGeoKeysToTags(keys, untouched));
    EXPECT_TRUE(untouched.empty());
}

TEST(GeoKeys, Citations) {
    std::map<std::string, std::string> pairs{{"GCS Name", "old"}};
    // Pairs are split at the bars and merged into the map, where a new value replaces an old one:
    // GCS Name goes from "old" to "WGS 84".
    parseCitation("PCS Name = UTM 33|GCS Name = WGS 84|", pairs);
    EXPECT_EQ(pairs.at("PCS Name"), "UTM 33");
    EXPECT_EQ(pairs.at("GCS Name"), "WGS 84");
    // Only the first equals sign splits a pair, so "a" gets "b = c". Blanks, tabs and line ends
    // around names and values are trimmed, and a piece without an equals sign adds nothing.
    parseCitation(" a = b = c |no equals|\tk\t=\r\nv\n", pairs);
    EXPECT_EQ(pairs.at("a"), "b = c");
    EXPECT_EQ(pairs.at("k"), "v");
    EXPECT_EQ(pairs.size(), 4u);
    parseCitation("", pairs);
    EXPECT_EQ(pairs.size(), 4u);
}

// Key arrays of files that GDAL writes, read and re-written by us, as listgeo lists them.
class GeoKeysWithGdal : public ::testing::Test {
protected:
    // A missing tool fails the test instead of skipping it, and a fatal failure in SetUp keeps the
    // test body from running.
    void SetUp() override {
        ASSERT_TRUE(testing_support::haveTool("gdal_translate")) << "gdal_translate (gdal-bin) is needed";
        ASSERT_TRUE(testing_support::haveTool("listgeo")) << "listgeo (geotiff-bin) is needed";
        // With 2 by 2 pixels and a maximum of 255, the image data is one byte per pixel, four in
        // all.
        testing_support::writeFileBytes(dir.file("in.pgm"), std::string("P5 2 2 255\n") + std::string("\1\2\3\4", 4));
    }

    // EXPECT is used because gtest's ASSERT macros need a function returning void. After a failure
    // the output is still returned, and the caller goes on with it.
    std::string python(const std::string& arguments) {
        const CommandResult result = runCommand(std::string(testing_support::systemPython()) + " " +
                                                testing_support::dataPath("core/geotiff_arrays.py") + " " + arguments);
        EXPECT_EQ(result.exit_code, 0) << result.output;
        return result.output;
    }

    GeoKeyArrays arraysOf(const std::string& tif) {
        Json::Value json;
        std::string errors;
        EXPECT_TRUE(parseJson(python("read " + tif), json, errors)) << errors;
        GeoKeyArrays arrays;
        for (const Json::Value& word : json["directory"])
            arrays.directory.push_back(static_cast<uint16_t>(word.asUInt()));
        for (const Json::Value& value : json["doubles"])
            arrays.doubleParams.push_back(value.asDouble());
        arrays.asciiParams = json["ascii"].asString();
        return arrays;
    }

    // The arrays travel through a JSON file named after the tif, so two calls within one test need
    // different names to keep both files.
    std::string writeTiff(const GeoKeyArrays& arrays, const std::string& name) {
        Json::Value json;
        json["directory"] = Json::Value(Json::arrayValue);
        for (uint16_t word : arrays.directory)
            json["directory"].append(word);
        json["doubles"] = Json::Value(Json::arrayValue);
        for (double value : arrays.doubleParams)
            json["doubles"].append(value);
        json["ascii"] = arrays.asciiParams;
        testing_support::writeFileBytes(dir.file(name + ".json"), writeJson(json));
        python("write " + dir.file(name + ".json") + " " + dir.file(name + ".tif"));
        return dir.file(name + ".tif");
    }

    // The version lines and the keys as listgeo prints them.
    std::string listKeys(const std::string& tif) {
        const CommandResult result = runCommand("listgeo -no_norm '" + tif + "'");
        EXPECT_EQ(result.exit_code, 0) << result.output;
        std::string keys;
        // The flag is raised before a line is added and lowered after, so the Keyed_Information
        // and End_Of_Keys lines are part of the result.
        bool inKeys = false;
        std::istringstream lines(result.output);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("Version:") != std::string::npos || line.find("Key_Revision:") != std::string::npos)
                keys += line + "\n";
            if (line.find("Keyed_Information:") != std::string::npos)
                inKeys = true;
            if (inKeys)
                keys += line + "\n";
            if (line.find("End_Of_Keys.") != std::string::npos)
                inKeys = false;
        }
        return keys;
    }

    TempDir dir;
};

TEST_F(GeoKeysWithGdal, KeySetsRoundTripAsListgeoShowsThem) {
    const std::string systems[] = {
        "EPSG:32633",
        "EPSG:4326",
        "EPSG:2263",
        "+proj=lcc +lat_1=45 +lat_2=55 +lat_0=50 +lon_0=10 +x_0=100 +y_0=0 +ellps=GRS80 +units=m",
    };
    int index = 0;
    for (const std::string& srs : systems) {
        const std::string gdalFile = dir.file("gdal" + std::to_string(index) + ".tif");
        // The image has no position of its own, so the corners are given: x from 0 to 20 and y
        // from 20 down to 0, which over 2 pixels makes 10 units per pixel.
        const CommandResult made = runCommand("gdal_translate -q -of GTiff -a_srs '" + srs +
                                              "' -a_ullr 0 20 20 0 '" + dir.file("in.pgm") + "' '" + gdalFile + "'");
        ASSERT_EQ(made.exit_code, 0) << made.output;
        const GeoKeyArrays gdalArrays = arraysOf(gdalFile);
        GeoKeys keys;
        ASSERT_TRUE(decodeGeoKeys(keys, gdalArrays)) << srs;
        ASSERT_GE(gdalArrays.directory.size(), 4u);
        // Word 3 is the number of keys the file announces. Decoding skips bad entries without
        // failing, so this count is what reveals a lost key.
        EXPECT_EQ(keys.keys.size(), gdalArrays.directory[3]) << srs;

        GeoKeyArrays ours;
        ASSERT_TRUE(encodeGeoKeys(keys, ours)) << srs;
        EXPECT_EQ(ours.asciiParams, gdalArrays.asciiParams) << srs;
        const std::string listed = listKeys(gdalFile);
        // Two empty listings would also be equal; this makes sure there is something to compare.
        EXPECT_NE(listed.find("End_Of_Keys."), std::string::npos) << listed;
        EXPECT_EQ(listKeys(writeTiff(ours, "ours" + std::to_string(index))), listed) << srs;

        GeoKeys again;
        ASSERT_TRUE(decodeGeoKeys(again, ours));
        EXPECT_EQ(again.keys, keys.keys) << srs;
        ++index;
    }
}

TEST_F(GeoKeysWithGdal, DecodedValuesOfAProjectedSystem) {
    const std::string file = dir.file("utm.tif");
    ASSERT_EQ(runCommand("gdal_translate -q -of GTiff -a_srs EPSG:32633 -a_ullr 0 20 20 0 '" + dir.file("in.pgm") +
                         "' '" + file + "'").exit_code, 0);
    GeoKeys keys;
    ASSERT_TRUE(decodeGeoKeys(keys, arraysOf(file)));
    // listgeo: ModelTypeProjected, RasterPixelIsArea, "WGS 84 / UTM zone 33N", "WGS 84", Angular_Degree,
    // PCS_WGS84_UTM_zone_33N, Linear_Meter.
    EXPECT_EQ(keys.get(1024).toInt32(), 1);
    EXPECT_EQ(keys.rasterType(), GeoKeys::RasterPixelIsArea);
    EXPECT_EQ(keys.get(1026).toString(), "WGS 84 / UTM zone 33N");
    EXPECT_EQ(keys.get(2049).toString(), "WGS 84");
    EXPECT_EQ(keys.get(2054).toInt32(), 9102);
    EXPECT_EQ(keys.get(3072).toInt32(), 32633);
    EXPECT_EQ(keys.get(3076).toInt32(), 9001);
    // Codes are kept as unsigned shorts; the toInt32 calls above convert them.
    EXPECT_EQ(keys.get(3072).type(), Variant::UInt16);
}

TEST_F(GeoKeysWithGdal, ArraysOfOurOwnReadByListgeo) {
    GeoKeys keys;
    keys.setShort(1024, 2);
    keys.setShort(1025, 2);
    keys.setShort(2048, 4326);
    keys.keys[2049] = Variant("GCS Name = WGS 84|Datum = WGS_1984|");
    keys.keys[2062] = Variant(std::vector<double>{1.5, -2, 3.25});
    // Set after 2062 but lower in id: GeoTIFF wants the directory sorted, so the order of these
    // calls must not show in the file.
    keys.setDouble(2057, 6378137.0);
    GeoKeyArrays arrays;
    ASSERT_TRUE(encodeGeoKeys(keys, arrays));
    const std::string listed = listKeys(writeTiff(arrays, "own"));
    EXPECT_NE(listed.find("GTModelTypeGeoKey (Short,1): ModelTypeGeographic"), std::string::npos) << listed;
    EXPECT_NE(listed.find("GTRasterTypeGeoKey (Short,1): RasterPixelIsPoint"), std::string::npos) << listed;
    EXPECT_NE(listed.find("GeographicTypeGeoKey (Short,1): GCS_WGS_84"), std::string::npos) << listed;
    // The text has 35 characters, its own final bar included, and the added terminator makes 36.
    // Bars inside a value therefore survive.
    EXPECT_NE(listed.find("GeogCitationGeoKey (Ascii,36): \"GCS Name = WGS 84|Datum = WGS_1984|\""), std::string::npos)
        << listed;
    EXPECT_NE(listed.find("GeogSemiMajorAxisGeoKey (Double,1): 6378137"), std::string::npos) << listed;
    EXPECT_NE(listed.find("GeogTOWGS84GeoKey (Double,3): 1.5"), std::string::npos) << listed;
    EXPECT_NE(listed.find("-2"), std::string::npos) << listed;
    EXPECT_NE(listed.find("3.25"), std::string::npos) << listed;
}

}  // namespace
