/*
 * Checks a store of text values under Group/Name keys, together with the functions that turn
 * numbers, coordinates, lists and dates into such text and back. Copies of the store share their
 * data until one of them is written. The parsers tested here answer malformed text with a fallback
 * such as 0 instead of an error, so a caller cannot tell a bad value from a real zero. The date
 * test changes the time zone of the whole process and has to put it back for the tests that run
 * after it.
 */
#include "image/metadata/meta_data.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

TEST(MetaData, HolderBasicsAndCopyOnWrite) {
    MetaData empty;
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_FALSE(empty.contains("Exif/Make"));
    EXPECT_EQ(empty.value("Exif/Make", "none"), "none");
    // An index past the end yields a pair of empty strings, not an error.
    EXPECT_EQ(empty.itemAt(0), (std::pair<std::string, std::string>()));

    MetaData a;
    a.setValue("Exif/Make", "Canon");
    a.setValue("Exif/Model", "EOS");
    MetaData b = a;
    EXPECT_TRUE(b.sharesDataWith(a));
    // The first write to b must detach it from a; without that, a would also read "Nikon" and grow
    // to three entries.
    b.setValue("Exif/Make", "Nikon");
    b.setValue("Exif/Flash", "1");
    EXPECT_FALSE(b.sharesDataWith(a));
    EXPECT_EQ(a.value("Exif/Make"), "Canon");
    EXPECT_EQ(a.size(), 2u);
    EXPECT_EQ(b.size(), 3u);
    // Items are ordered by key, not by insertion: Exif/Flash, Exif/Make, Exif/Model, so index 1 is
    // the make although Flash was added last.
    EXPECT_EQ(b.itemAt(1), (std::pair<std::string, std::string>("Exif/Make", "Nikon")));

    // A key whose value is empty still exists, so presence and having text are separate questions.
    a.setValue("Exif/Make", "");
    EXPECT_TRUE(a.contains("Exif/Make"));
    EXPECT_FALSE(hasText(a.value("Exif/Make")));

    MetaData self = b;
    // Source and target are the same object here, so merge must cope with reading the entries it
    // is writing.
    self.merge(self);
    EXPECT_EQ(self.data(), b.data());
}

TEST(MetaData, KeyAndGroupOperations) {
    MetaData m;
    // Neither key belongs to the group: one has no slash and the other merely starts with the same
    // letters. A group match needs the name followed by the slash.
    m.setValue("Exif", "x");
    m.setValue("ExifTool/Make", "y");
    EXPECT_FALSE(m.hasGroup("Exif"));
    m.setValue("Exif/Make", "Canon");
    EXPECT_TRUE(m.hasGroup("Exif"));

    // Renaming an absent key must not create the new one with an empty value.
    m.renameKey("Missing/Key", "Other/Key");
    EXPECT_FALSE(m.contains("Other/Key"));
    m.setValue("Exif/Model", "EOS");
    // The target key already exists, and the renamed value replaces it: "EOS" takes the place of
    // "Canon".
    m.renameKey("Exif/Model", "Exif/Make");
    EXPECT_EQ(m.value("Exif/Make"), "EOS");
    EXPECT_FALSE(m.contains("Exif/Model"));

    MetaData g;
    g.setValue("BuildDenseCloud/resolution", "2");
    g.setValue("BuildPointCloud/resolution", "1");
    // Both groups hold a resolution key, so the rename collides. The moved value 2 wins over the 1
    // already there, and one entry is left.
    g.renameGroup("BuildDenseCloud", "BuildPointCloud");
    EXPECT_EQ(g.size(), 1u);
    EXPECT_EQ(g.value("BuildPointCloud/resolution"), "2");

    MetaData target;
    MetaData::copyGroup(target, m, "Exif");
    EXPECT_EQ(target.keys(), (std::set<std::string>{"Exif/Make"}));
    MetaData::copyValue(target, m, "ExifTool/Make");
    // Copying a key the source lacks adds nothing, so the size of 2 below comes from Exif/Make and
    // ExifTool/Make.
    MetaData::copyValue(target, m, "None/Key");
    EXPECT_EQ(target.size(), 2u);
    m.removeGroup("Exif");
    EXPECT_EQ(m.keys(), (std::set<std::string>{"Exif", "ExifTool/Make"}));
}

TEST(MetaData, NumberEncodingsUseTheClassicLocale) {
    // A process locale with a decimal comma changes nothing.
    const char* previous = std::setlocale(LC_ALL, nullptr);
    // The text is copied because a later setlocale call may overwrite the buffer behind the
    // returned pointer.
    const std::string saved = previous ? previous : "C";
    std::setlocale(LC_ALL, "de_DE.UTF-8");
    std::locale::global(std::locale::classic());

    EXPECT_EQ(toStringDouble(1.0 / 3), "0.333333333333333");
    // The sum is really 0.30000000000000004; rounding to 15 significant digits hides the error.
    // Floats get six digits, so 1234567 becomes 1.23457e+06.
    EXPECT_EQ(toStringDouble(0.1 + 0.2), "0.3");
    EXPECT_EQ(toStringDouble(1e20), "1e+20");
    EXPECT_EQ(toStringFloat(1.0f / 3), "0.333333");
    EXPECT_EQ(toStringFloat(1234567.0f), "1.23457e+06");
    EXPECT_EQ(toStringInt(-42), "-42");
    EXPECT_EQ(toStringULong(18446744073709551615ull), "18446744073709551615");
    EXPECT_EQ(toStringBool(true), "true");
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(MetaData, ParsingRules) {
    EXPECT_EQ(parseRational("3"), 3);
    EXPECT_EQ(parseRational("1/2"), 0.5);
    EXPECT_EQ(parseRational("abc"), 0);
    EXPECT_EQ(parseRational("12.5 mm"), 12.5);
    EXPECT_EQ(parseRational("1/0"), std::numeric_limits<double>::infinity());
    // The part after the first slash is itself read as a fraction: 1 / (2 / 4) = 2, whereas
    // dividing from left to right would give 0.125.
    EXPECT_EQ(parseRational("1/2/4"), 2);
    EXPECT_FLOAT_EQ(parseRationalFloat("1/3"), 1.0f / 3);

    // Degrees, minutes and seconds add up as 51 + 30/60 + 36/3600 = 51.51. The two-part form below
    // gives the same, as 30.6/60 = 0.51, and so do the fractions, as 3600/100 is 36 seconds.
    EXPECT_DOUBLE_EQ(parseGpsCoordinate("51,30,36N"), 51.51);
    EXPECT_DOUBLE_EQ(parseGpsCoordinate("51,30,36S"), -51.51);
    EXPECT_DOUBLE_EQ(parseGpsCoordinate("51,30,36 W"), -51.51);
    EXPECT_DOUBLE_EQ(parseGpsCoordinate("51,30.6N"), 51.51);
    EXPECT_DOUBLE_EQ(parseGpsCoordinate("51/1,30/1,3600/100N"), 51.51);
    EXPECT_DOUBLE_EQ(parseGpsCoordinate("-12.5"), -12.5);
    // The sign has to come from the letter and apply to the whole sum, because zero degrees cannot
    // carry it: -(0 + 30/60) = -0.5.
    EXPECT_DOUBLE_EQ(parseGpsCoordinate("0,30W"), -0.5);
    EXPECT_EQ(parseGpsCoordinate("N51,30"), 0);
    EXPECT_DOUBLE_EQ(parseGpsCoordinate("51,30,36n"), 51.51);

    EXPECT_FALSE(isTrueString("True"));
    EXPECT_TRUE(isTrueString("yes"));
    EXPECT_EQ(parseIntOrBool("true"), 1);
    EXPECT_EQ(parseIntOrBool("false"), 0);
    EXPECT_EQ(parseIntOrBool(" 7x"), 7);
    EXPECT_EQ(parseIntOrBool("x"), 0);
    EXPECT_EQ(parseUInt64("123456789012"), 123456789012u);
    // A negative number gives 0 instead of wrapping round to a huge unsigned value.
    EXPECT_EQ(parseUInt64("-5"), 0u);

    EXPECT_EQ(splitList("1;2,3"), (std::vector<std::string>{"1", "2", "3"}));
    // Empty fields are kept, so positions in the list stay aligned with those in the text.
    EXPECT_EQ(splitList("a,,b"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(parseDoubleList(""), (std::vector<double>{0}));
    EXPECT_EQ(joinDoubles({0.5, 2}), "0.5;2");
}

TEST(MetaData, DatesAreUtcWhateverTheTimeZone) {
    const char* tz = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    const std::string saved = tz ? tz : "";
    setenv("TZ", "America/New_York", 1);
    tzset();
    // If the text were read as New York time, the result would be five hours, or 18000 seconds,
    // larger.
    EXPECT_EQ(parseDateTime("2020:01:02 03:04:05"), 1577934245);
    EXPECT_EQ(parseDateTime("2020-01-02 03:04:05"), 0);
    EXPECT_EQ(parseDateTime(""), 0);
    // The start of the GPS epoch maps to 18, not 0: the result is the Unix time minus 315964782,
    // and that date is 315964800 in Unix time.
    EXPECT_EQ(parseGpsTime("1980:01:06 00:00:00"), 18);
    EXPECT_EQ(parseGpsTime(""), 0);
    // An unset variable must be unset again, since an empty TZ does not mean the same as none.
    if (tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(MetaData, FileInfoKeys) {
    MetaData m;
    FileInfo info;
    info.size = 12345;
    info.modified = 1577934245;
    m.setFileInfo(info);
    EXPECT_EQ(m.value("System/FileSize"), "12345");
    // Checks the length alone, 19 characters as in "2020:01:02 03:04:05", so the test does not
    // depend on the zone the date is written in.
    EXPECT_EQ(m.value("System/FileModifyDate").size(), 19u);
    m.setImageWidth(4000);
    EXPECT_EQ(m.value("File/ImageWidth"), "4000");
}
