/*
 * Checks colour palettes from their text form through to finished pixels. Palettes are written and
 * read back, then turned by paletteColorize into the 256-entry table of a PaletteEvaluator, which
 * color and colorAt look up. Python serves as an outside reference twice: as a reader of the text
 * and, through colorsys, for the HSL conversion. The colour-bar test installs the colour maps
 * before it draws and clears the services at its end.
 */
#include "image/colour/palette_evaluation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "image/colour/colour_ramps.h"
#include "support/test_support.h"

namespace {

// Keeps the entries in the order given, unsorted and unchecked, because the tests need descending,
// duplicate and NaN values.
Palette paletteOf(std::initializer_list<PaletteEntry> entries) {
    Palette p;
    p.entries = entries;
    return p;
}

// Red sits in the low byte, and the shift binds tighter than the mask: 0xDE3232 gives (50, 50,
// 222). The top byte is dropped.
vector3<int> unpack(uint32_t c) { return vector3<int>(int(c & 0xff), int(c >> 8 & 0xff), int(c >> 16 & 0xff)); }

}  // namespace

TEST(PaletteText, WritesPercentLinesThatAnOutsideReaderParses) {
    const Palette p = paletteOf({{0, 0, 0, 255}, {0.5f, 0, 255, 0}, {1, 255, 0, 0}});
    const std::string text = paletteToString(p);
    EXPECT_EQ(text, "ColorMap 1 1\n0 0 0 255\n50 0 255 0\n100 255 0 0\n");
    // The script receives numbers, so the text travels as character codes and is joined again
    // there. An empty last item after the split proves that the text ends in a newline.
    const std::vector<double> parsed = testing_support::runPython(R"(
text = ''.join(chr(int(c)) for c in data)
lines = text.split('\n')
assert lines[0] == 'ColorMap 1 1' and lines[-1] == ''
for line in lines[1:-1]:
    out.extend(float(f) for f in line.split(' '))
)", std::vector<double>(text.begin(), text.end()));
    EXPECT_EQ(parsed, (std::vector<double>{0, 0, 0, 255, 50, 0, 255, 0, 100, 255, 0, 0}));
    EXPECT_EQ(paletteFromString(text), p);
}

TEST(PaletteText, ReadingRules) {
    // Fractions and percent give the same palette; a descending palette down to -20 keeps its values.
    EXPECT_EQ(paletteFromString("ColorMap 1 1\n0 0 0 0\n1 255 255 255\n"),
              paletteFromString("ColorMap 1 1\n0 0 0 0\n100 255 255 255\n"));
    // The comparison above would also pass if both texts gave 100, so the value itself is pinned
    // to 1.
    EXPECT_EQ(paletteFromString("ColorMap 1 1\n0 0 0 0\n1 255 255 255\n").entries[1].value, 1.0f);
    const Palette dem = paletteOf({{500, 255, 0, 0}, {250, 0, 255, 0}, {100, 0, 0, 255}, {0, 9, 9, 9}, {-20, 1, 2, 3}});
    EXPECT_EQ(paletteFromString(paletteToString(dem)), dem);

    // Garbage, NaN and blank lines are skipped; colour numbers keep their low byte; text after the colour
    // is ignored.
    const Palette mixed = paletteFromString("ColorMap 2 0\n\nabc\nnan 1 2 3\n50 300 0 0 trailing\n60 1 2\n");
    // Only the line starting with 50 survives; the one starting with 60 has two colour numbers
    // instead of three.
    ASSERT_EQ(mixed.entries.size(), 1u);
    // 300 is 256 + 44, so the low byte is 44.
    EXPECT_EQ(mixed.entries[0].red, 44);
    EXPECT_FLOAT_EQ(mixed.entries[0].value, 0.5f);

    // Header checks: a refused header leaves the palette as it was; no line at all succeeds unchanged.
    for (const char* header : {"ColorMap 4 1\n10 1 1 1\n", "colormap 1 1\n10 1 1 1\n", "0 0 0 0\n"}) {
        Palette kept = dem;
        std::istringstream in(header);
        EXPECT_FALSE(readPalette(kept, in)) << header;
        EXPECT_EQ(kept, dem);
    }
    EXPECT_EQ(paletteFromString("ColorMap 3 7\n10 1 1 1\n").entries.size(), 1u);
    Palette untouched = dem;
    std::istringstream nothing("");
    EXPECT_TRUE(readPalette(untouched, nothing));
    EXPECT_EQ(untouched, dem);
    EXPECT_TRUE(paletteFromString("ColorMap 5 1\n").entries.empty());

    // Order matters for equality; an empty palette has min above max.
    EXPECT_NE(paletteOf({{0, 1, 1, 1}, {1, 2, 2, 2}}), paletteOf({{1, 2, 2, 2}, {0, 1, 1, 1}}));
    // Both start equal, so the check below fails if the call leaves them alone.
    float lo = 0, hi = 0;
    paletteValueRange(Palette(), &lo, &hi);
    EXPECT_GT(lo, hi);
    // A null pointer is accepted for the bound the caller does not want.
    paletteValueRange(dem, &lo, nullptr);
    EXPECT_EQ(lo, -20.0f);
}

TEST(PaletteEvaluation, Tables) {
    const Palette bw = paletteOf({{0, 0, 0, 0}, {1, 255, 255, 255}});
    PaletteEvaluator e;
    paletteColorize(e, bw, true);
    ASSERT_EQ(e.colors.size(), 256u);
    for (int j : {0, 1, 100, 254, 255}) EXPECT_NEAR(e.colors[j].x, float(j), 1e-3) << j;
    // Entry j stands for j / 255. The value 0.5 falls at 127.5 and takes entry 127, without
    // blending towards 128.
    EXPECT_NEAR(e.color(0.5).x, 127.0f, 1e-3);
    EXPECT_EQ(e.color(-4).x, e.colors[0].x);
    EXPECT_EQ(e.color(9).x, e.colors[255].x);

    paletteColorize(e, bw, false);
    // Without interpolation a colour holds until the next entry is reached: 254 / 255 is still
    // below 1, so it stays black.
    EXPECT_EQ(e.colors[254].x, 0.0f);
    EXPECT_EQ(e.colors[255].x, 255.0f);

    // Both entries share the value 5, so the range has zero width and cannot be divided by. The
    // later entry wins below, at and above it.
    paletteColorize(e, paletteOf({{5, 1, 2, 3}, {5, 7, 8, 9}}), true);
    for (double v : {-1.0, 5.0, 100.0}) EXPECT_EQ(e.color(v).z, 9.0f);
    // A NaN value neither breaks the sort nor the range.
    Palette withNan = paletteOf({{1, 255, 255, 255}, {NAN, 9, 9, 9}, {0, 0, 0, 0}, {NAN, 1, 1, 1}});
    // NaN breaks the strict weak ordering that std::sort requires, and a long list makes the
    // damage likelier to show than four entries would.
    for (int i = 0; i < 200; ++i) withNan.entries.push_back({i % 3 ? NAN : 0.5f, 3, 3, 3});
    paletteColorize(e, withNan, true);
    EXPECT_EQ(e.min, 0.0f);
    EXPECT_EQ(e.max, 1.0f);
    EXPECT_EQ(e.colors[0].x, 0.0f);
    paletteColorize(e, Palette(), true);
    // An empty palette still fills the whole table, with black, so lookups need no special case.
    EXPECT_EQ(e.colors.size(), 256u);
    EXPECT_EQ(e.color(3).x, 0.0f);
    EXPECT_EQ(PaletteEvaluator().colorAt(0.5).x, 0.0f);

    // Built-in palettes: the default one is the heat ramp's five colours.
    const Palette def = makePalette(3);
    ASSERT_EQ(def.entries.size(), 5u);
    EXPECT_EQ(def.entries[0], (PaletteEntry{0, 50, 50, 222}));
    EXPECT_EQ(def.entries[2], (PaletteEntry{0.5f, 50, 222, 50}));
    EXPECT_EQ(def.entries[4], (PaletteEntry{1, 222, 50, 50}));
    EXPECT_EQ(makePalette(0).entries[2].value, 0.1f);
    EXPECT_TRUE(makePalette(4).entries.empty());

    std::vector<vector3<unsigned char>> log;
    makeLogColorTable(log, 1000, 1, false);
    ASSERT_EQ(log.size(), 1000u);
    // Captures the table by reference, so the same lambda reads the new contents after the second
    // makeLogColorTable call.
    const auto rgb = [&](int i) { return vector3<int>(log[i].x, log[i].y, log[i].z); };
    // Zero has no logarithm and that of 1 is 0, so entries 0 and 1 are both pure blue. Entry 31 is
    // nearly pure green because 31 * 31 = 961 puts it near the middle of a logarithmic scale up to
    // 1000.
    EXPECT_EQ(rgb(0), vector3<int>(0, 0, 255));
    EXPECT_EQ(rgb(1), vector3<int>(0, 0, 255));
    EXPECT_EQ(rgb(2), vector3<int>(0, 100, 255));
    EXPECT_EQ(rgb(31), vector3<int>(0, 255, 5));
    EXPECT_EQ(rgb(999), vector3<int>(255, 3, 0));
    // With a single entry the logarithm of the size is 0, which must not end up as a divisor.
    makeLogColorTable(log, 1, 1, false);
    EXPECT_EQ(rgb(0), vector3<int>(0, 0, 255));
}

TEST(PaletteEvaluation, HslRampsAgreeWithColorsys) {
    std::vector<double> hsl;
    for (int h = 0; h <= 12; ++h)
        for (double s : {0.0, 0.3, 0.7166666666666667, 1.0})
            for (double l : {0.1, 0.5, 0.5333333333333333, 0.8}) hsl.insert(hsl.end(), {h / 12.0, s, l});
    // colorsys expects hue, lightness, saturation, while the triples hold saturation second; hence
    // index i + 2 before i + 1.
    const std::vector<double> ref = testing_support::runPython(R"(
import colorsys
for i in range(0, len(data), 3):
    out.extend(v * 255 for v in colorsys.hls_to_rgb(data[i], data[i + 2], data[i + 1]))
)", hsl);
    ASSERT_EQ(ref.size(), hsl.size());
    for (std::size_t i = 0; i < hsl.size(); i += 3) {
        const vector3<int> c = unpack(hslToRgb({hsl[i], hsl[i + 1], hsl[i + 2]}));
        // The reference keeps its fraction and the packed bytes are whole numbers, so up to one
        // step of difference is allowed.
        EXPECT_NEAR(c.x, ref[i], 1.0) << i;
        EXPECT_NEAR(c.y, ref[i + 1], 1.0) << i;
        EXPECT_NEAR(c.z, ref[i + 2], 1.0) << i;
    }
    EXPECT_EQ(unpack(hslToRgb({0, 0, 0.5})), vector3<int>(127, 127, 127));
    EXPECT_EQ(unpack(hslToRgb({0, 1, 0.5})), vector3<int>(255, 0, 0));
    // Hue is a fraction of a full turn: green is the largest component and red equals blue, which
    // gives exactly one third.
    const hsl_color back = rgbToHsl(50, 222, 50);
    EXPECT_NEAR(back.hue, 1.0 / 3.0, 1e-12);

    EXPECT_EQ(unpack(heatColor(128, 0)), vector3<int>(50, 50, 222));
    EXPECT_EQ(unpack(heatColor(128, 1)), vector3<int>(222, 50, 50));
    EXPECT_EQ(heatColor(128, -3), heatColor(128, 0));
    EXPECT_EQ(unpack(shadeColor(51, 52, 53, 1.0)), vector3<int>(51, 52, 53));
    EXPECT_EQ(shadeColor(200, 100, 50, 0.0), 0u);
    EXPECT_EQ(unpack(grayRamp(0.5)), vector3<int>(127, 127, 127));
    EXPECT_EQ(grayRamp(-1), 0u);
    EXPECT_EQ(grayRamp(2), 0xffffffu);
}

TEST(PaletteEvaluation, ColourBarFunctions) {
    installColourMaps();
    // The high end of the ramp is in row 0 and the low end in the last row.
    const typed_image<uint8_t> heat = colorRampImage(1, 100, false);
    EXPECT_EQ(vector3<int>(heat.at(0, 99, 0), heat.at(0, 99, 1), heat.at(0, 99, 2)), vector3<int>(50, 50, 222));
    EXPECT_EQ(vector3<int>(heat.at(0, 0, 0), heat.at(0, 0, 1), heat.at(0, 0, 2)), vector3<int>(222, 50, 50));
    const typed_image<uint8_t> grey = colorRampImage(1, 3, true);
    EXPECT_EQ(grey.at(0, 1, 0), 127);
    // Palette form: components truncated, so 254.9 becomes 254.
    const typed_image<uint8_t> bar = paletteRampImage(1, 2, paletteOf({{0, 10, 0, 0}, {1, 255, 0, 255}}));
    EXPECT_EQ(bar.at(0, 0, 0), 255);
    EXPECT_EQ(bar.at(0, 1, 0), 10);
    PaletteEvaluator e;
    // Every table entry is the same, so the position 0.3 does not matter and only the truncation
    // to int is tested.
    e.colors.assign(256, vector3<float>(254.9f, 0.5f, 255.0f));
    const vector3<float> c = e.colorAt(0.3);
    EXPECT_EQ(vector3<int>(int(c.x), int(c.y), int(c.z)), vector3<int>(254, 0, 255));
    // EXPECT failures do not leave the test, so this reset runs after them too.
    setColourMapServices(nullptr);
}
