/*
 * Checks that a palette written as a JSON array, with one object per entry that maps the value's
 * text to three colour numbers, reads back equal. It also pins what a single entry becomes when
 * its JSON is short, out of range or of the wrong type.
 */
#include "core/palette.h"

#include <jsoncpp/json/json.h>

#include <gtest/gtest.h>

namespace {

Json::Value parsed(const std::string& text) {
    Json::Value value;
    std::string errors;
    EXPECT_TRUE(parseJson(text, value, errors)) << errors;
    return value;
}

TEST(PaletteJson, WriteAndReadBack) {
    Palette palette;
    palette.entries = {{0, 0, 0, 255}, {1, 255, 0, 0}, {0.5f, 1, 2, 3}, {-1, 9, 9, 9}, {0.1f, 7, 7, 7}};
    Json::Value json;
    writePalette(palette, json);
    // Whole values keep a ".0", and 0.1f needs nine significant digits to come back as the same
    // float.
    EXPECT_EQ(writeJsonCompact(json),
              "[{\"0.0\":[0,0,255]},{\"1.0\":[255,0,0]},{\"0.5\":[1,2,3]},{\"-1.0\":[9,9,9]},"
              "{\"0.100000001\":[7,7,7]}]");
    Palette back;
    // Leftover entries must be replaced, not added to.
    back.entries.resize(9);
    readPalette(parsed(writeJsonCompact(json)), back);
    EXPECT_EQ(back, palette);

    Palette empty{{{3, 3, 3, 3}}};
    readPalette(parsed("[]"), empty);
    EXPECT_TRUE(empty.entries.empty());
    Json::Value none;
    writePalette(Palette(), none);
    EXPECT_EQ(writeJsonCompact(none), "[]");
}

TEST(PaletteJson, EntryEdgeCases) {
    PaletteEntry entry{5, 5, 5, 5};
    readPaletteEntry(entry, parsed("{\"2.5\": [10, 20]}"));
    // A missing third number reads as 0.
    EXPECT_EQ(entry, (PaletteEntry{2.5f, 10, 20, 0}));
    readPaletteEntry(entry, parsed("{\"x\": [256, -1, 511]}"));
    // A name that is no number gives the value 0. Colours keep their low eight bits: 256 becomes
    // 0, -1 and 511 become 255.
    EXPECT_EQ(entry, (PaletteEntry{0, 0, 255, 255}));
    // Names are taken in the library's sorted order.
    readPaletteEntry(entry, parsed("{\"9\": [1, 1, 1], \"10\": [2, 2, 2]}"));
    // As text "10" sorts before "9", so it is the member that is used.
    EXPECT_EQ(entry, (PaletteEntry{10, 2, 2, 2}));
    readPaletteEntry(entry, parsed("{}"));
    EXPECT_EQ(entry, PaletteEntry());

    EXPECT_THROW(readPaletteEntry(entry, parsed("{\"1\": {\"r\": 1}}")), Json::LogicError);
    EXPECT_THROW(readPaletteEntry(entry, parsed("{\"1\": [\"red\", 0, 0]}")), Json::LogicError);
    EXPECT_THROW(readPaletteEntry(entry, parsed("{\"1\": [5000000000, 0, 0]}")), Json::LogicError);
}

}  // namespace
