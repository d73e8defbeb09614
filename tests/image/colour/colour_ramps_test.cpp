/*
 * Checks ramp images, whose rows run from x = 1 at the top to x = 0 at the bottom, and the
 * generator of random colours. The built-in ramps take their colours from globally installed
 * services, so the first test installs its own and removes them at the end.
 */
#include "image/colour/colour_ramps.h"

#include <gtest/gtest.h>

#include "image/colour/colour_map_services.h"

namespace {

// Stand-in colour maps: grey and "heat" ramps that encode x, a two-colour palette table.
class RampMaps : public ColourMapServices {
public:
    std::vector<vector3<float>> paletteTable(const Palette&, bool) const override {
        // The fractions make truncation visible: 10.9 must come out as 10. Only the last entry
        // differs, which marks the top row.
        std::vector<vector3<float>> t(256, vector3<float>(10.9f, 20.2f, 30.5f));
        t.back() = vector3<float>(200, 100, 0);
        return t;
    }
    uint32_t shadeColor(uint8_t, uint8_t, uint8_t, double) const override { return 0; }
    uint32_t heatColor(int lightness, double x) const override { return uint32_t(lightness) << 16 | uint32_t(x * 100); }
    uint32_t grayRamp(double x) const override {
        const uint32_t v = x < 0 ? 0 : (x > 1 ? 255 : uint32_t(x * 255));
        return v | v << 8 | v << 16;
    }
};

}  // namespace

TEST(ColourRamps, RowsRunFromOneToZero) {
    setColourMapServices(std::make_shared<RampMaps>());
    const ColorFunction value = [](double x) { return uint32_t(x * 200); };
    const typed_image<uint8_t> one = colorRampImage(2, 1, value);
    EXPECT_EQ(one.at(1, 0, 0), 200);
    const typed_image<uint8_t> two = colorRampImage(1, 2, value);
    EXPECT_EQ(two.at(0, 0, 0), 200);
    EXPECT_EQ(two.at(0, 1, 0), 0);
    const typed_image<uint8_t> grey = colorRampImage(1, 3, true);
    EXPECT_EQ(grey.role(ChannelRole::R), 0);
    EXPECT_EQ(grey.at(0, 0, 1), 255);
    // The middle of three rows has x = 0.5, and 0.5 * 255 = 127.5 is cut to 127.
    EXPECT_EQ(grey.at(0, 1, 2), 127);
    const typed_image<uint8_t> heat = colorRampImage(1, 100, false);
    EXPECT_EQ(heat.at(0, 0, 0), 100);
    EXPECT_EQ(heat.at(0, 99, 0), 0);
    // The blue byte carries the lightness that the ramp passed in.
    EXPECT_EQ(heat.at(0, 99, 2), 128);
    const typed_image<uint8_t> palette = paletteRampImage(1, 2, Palette());
    EXPECT_EQ(palette.at(0, 0, 0), 200);
    EXPECT_EQ(palette.at(0, 1, 0), 10);
    EXPECT_EQ(palette.at(0, 1, 2), 30);
    EXPECT_TRUE(colorRampImage(3, 3, ColorFunction()).empty());
    EXPECT_TRUE(colorRampImage(0, 3, value).empty());
    setColourMapServices(nullptr);
}

TEST(ColourRamps, RandomColours) {
    const auto first = randomColors(1, 0);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], (std::array<uint8_t, 3>{0x29, 0x41, 0x41}));
    // The first colour averages (41 + 65 + 65) / 3 = 57, which must exceed the second argument: 56
    // still accepts it, 57 does not.
    EXPECT_EQ(randomColors(1, 56)[0], first[0]);
    EXPECT_NE(randomColors(1, 57)[0], first[0]);
    const auto many = randomColors(500, 100);
    EXPECT_EQ(many, randomColors(500, 100));
    for (const auto& c : many) EXPECT_GT((c[0] + c[1] + c[2]) / 3, 100);
    EXPECT_TRUE(randomColors(0, 0).empty());
    try {
        // No average can exceed 255, so the call has to fail.
        randomColors(1, 255);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Can't get random colors");
    }
}
