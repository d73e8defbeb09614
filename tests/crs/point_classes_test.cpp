/*
 * Checks the names and colours of point classes and the rules that turn a point's attributes into
 * a packed colour. Class codes lead to a name, a colour and a position in the ordered class list.
 * For colouring, a mode is first reduced to one the available attributes can serve, and the
 * settings then compute the colour of a single point. The name lookup shares a process-wide
 * translator, which a test must reset after use.
 */
#include "crs/point_classes.h"

#include <gtest/gtest.h>

#include "crs/display_text.h"
#include "crs/point_colouring.h"

namespace {

struct ClassRow {
    uint32_t code;
    const char* name;
    int r, g, b;
};

// Red goes into the lowest byte and the top byte stays zero, so pack(1, 2, 3) is 0x030201.
uint32_t pack(int r, int g, int b) { return uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16; }

}  // namespace

TEST(PointClasses, TableNamesColoursAndOrder) {
    const ClassRow rows[] = {
        {0, "Created (never classified)", 211, 211, 211}, {1, "Unclassified", 153, 153, 153},
        {2, "Ground", 99, 79, 55},                        {3, "Low Vegetation", 30, 77, 30},
        {4, "Medium Vegetation", 50, 148, 37},            {5, "High Vegetation", 104, 198, 58},
        {6, "Building", 191, 65, 35},                     {7, "Low Point (noise)", 239, 18, 185},
        {8, "Model Key-point (mass point)", 235, 235, 235}, {9, "Water", 10, 132, 239},
        {10, "Rail", 130, 196, 254},                      {11, "Road Surface", 54, 54, 54},
        {12, "Overlap Points", 255, 255, 255},            {13, "Wire - Guard (Shield)", 244, 163, 77},
        {14, "Wire - Conductor (Phase)", 254, 248, 153},  {15, "Transmission Tower", 237, 198, 41},
        {16, "Wire-structure Connector", 255, 84, 84},    {17, "Bridge Deck", 127, 83, 83},
        {18, "High Noise", 218, 19, 169},                 {66, "Car", 171, 205, 239},
        {67, "Man-made Object", 254, 220, 186},           {19, "19", 255, 0, 0},
        {65, "65", 255, 0, 0},                            {200, "200", 255, 0, 0},
    };
    for (const ClassRow& row : rows) {
        EXPECT_EQ(pointClassName(row.code), row.name) << row.code;
        EXPECT_EQ(pointClassColor(row.code), pack(row.r, row.g, row.b)) << row.code;
        // Unknown codes are listed in pure red (255, 0, 0), and the condition recognises them by
        // it. Classes 12 and 16 also have red 255, but their green is not 0, so they count as
        // known.
        EXPECT_EQ(isPointClass(row.code), row.r != 255 || row.g != 0) << row.code;
    }
    const std::vector<int>& all = allPointClasses();
    ASSERT_EQ(all.size(), 21u);
    EXPECT_EQ(all[18], 18);
    EXPECT_EQ(all[19], 66);
    EXPECT_EQ(all[20], 67);
    const std::vector<int>& index = pointClassIndexTable();
    // The table runs from code 0 to 126 and gives the position in allPointClasses, or -1. Codes 0
    // to 18 map to themselves, while 66 and 67 follow at 19 and 20. A code such as 200 lies past
    // its end.
    ASSERT_EQ(index.size(), 127u);
    EXPECT_EQ(index[18], 18);
    EXPECT_EQ(index[66], 19);
    EXPECT_EQ(index[67], 20);
    EXPECT_EQ(index[19], -1);
    EXPECT_EQ(index[126], -1);

    // The names come out in the order of the codes, not in that of the input.
    EXPECT_EQ(pointClassesText({6, 2}), "Ground, Building");
    EXPECT_EQ(pointClassesText({}), "");
    // Names go through the translator; an empty translation falls back to the code.
    setTranslator([](const std::string& context, const std::string& source, const std::string&, int) {
        if (context != "PointClasses") return source;
        return source == "Car" ? std::string("Auto") : std::string();
    });
    EXPECT_EQ(pointClassName(66), "Auto");
    EXPECT_EQ(pointClassesText({66, 3}), "3, Auto");
    // The translator is global, so leaving it set would change the names seen by later tests in
    // the same process.
    setTranslator(nullptr);
}

TEST(PointColouring, ModesFallBackWithoutTheirAttribute) {
    const PointAttributes none{2};
    const int32_t modes[] = {1, 2, 3, 5, 6, 7, 8, 9, 11};
    for (int32_t mode : modes) EXPECT_EQ(effectivePointColorMode(mode, none), 0) << mode;
    for (int32_t mode : {0, 4, 10, 12, -1}) EXPECT_EQ(effectivePointColorMode(mode, none), mode) << mode;

    ColorArray shortColours;
    // The vector is a temporary that dies at the end of this statement, so append has to copy the
    // bytes. One colour for two points is too few, and mode 1 falls back to 0 until the second is
    // added.
    shortColours.append(std::vector<uint8_t>{1, 2, 3}.data(), 1);
    PointAttributes some{2};
    some.colors = &shortColours;
    EXPECT_EQ(effectivePointColorMode(1, some), 0);
    shortColours.append(std::vector<uint8_t>{4, 5, 6}.data(), 1);
    EXPECT_EQ(effectivePointColorMode(1, some), 1);
    const uint8_t returns[2] = {1, 1};
    some.returnNumber = returns;
    // Mode 6 needs both the return number and the return count; one alone is not enough.
    EXPECT_EQ(effectivePointColorMode(6, some), 0);
    some.returnCount = returns;
    EXPECT_EQ(effectivePointColorMode(6, some), 6);

    // Per-point colours of a small block.
    const vector3<float> positions[2] = {{0, 0, 0}, {0, 0, 1000}};
    const uint8_t classes[2] = {2, 66};
    const uint8_t confidence[2] = {0, 255};
    const uint16_t intensity[2] = {65535, 5000};
    const uint8_t counts[2] = {1, 3};
    const float angles[2] = {-90, 90};
    const uint16_t sources[2] = {19, 3};
    const double times[2] = {0, 1000};
    // The fields are filled by position. Classes, confidence, returns and counts are all byte
    // arrays, so swapping two of them would still compile.
    PointAttributes p{2, positions, classes, confidence, &shortColours, intensity, returns, counts, angles, sources,
                      times};
    PointColorSettings s;
    EXPECT_EQ(s.mode, 1);
    s.solidColor[0] = 7;
    EXPECT_EQ(s.pointColor(1, p, 1), pack(4, 5, 6));
    EXPECT_EQ(s.pointColor(2, p, 1), pack(171, 205, 239));
    EXPECT_EQ(s.pointColor(3, p, 0), pack(255, 255, 255));
    EXPECT_EQ(s.pointColor(4, p, 0), pack(50, 50, 222));
    EXPECT_EQ(s.pointColor(4, p, 1), pack(222, 50, 50));
    // A confidence of 0 takes the solid colour here, whereas confidenceColor(0) called directly
    // gives the red end of the ramp.
    EXPECT_EQ(s.pointColor(5, p, 0), pack(7, 0, 0));
    EXPECT_EQ(s.pointColor(5, p, 1), pack(50, 50, 222));
    EXPECT_EQ(s.pointColor(6, p, 0), pack(153, 153, 153));
    EXPECT_EQ(s.pointColor(6, p, 1), pack(30, 77, 30));
    EXPECT_EQ(s.pointColor(7, p, 1), pack(222, 50, 50));
    EXPECT_EQ(s.pointColor(8, p, 0), pack(211, 211, 211));
    EXPECT_EQ(s.pointColor(9, p, 1), s.differenceColor(999));
    EXPECT_EQ(s.pointColor(11, p, 0), pack(50, 50, 222));
    for (int32_t mode : {0, 10, 12}) EXPECT_EQ(s.pointColor(mode, p, 0), pack(7, 0, 0)) << mode;
}

TEST(PointColouring, RampsAndWindows) {
    PointColorSettings s;
    EXPECT_EQ(s.intensityColor(65535), pack(255, 255, 255));
    // 32768 / 65535 * 255 is about 127.502, and the fraction is cut off.
    EXPECT_EQ(s.intensityColor(32768), pack(127, 127, 127));
    // With a window of zero width there is nothing to scale by, so the low byte of the value
    // becomes the grey: 0x1234 gives 0x34.
    s.intensityMin = s.intensityMax = 100;
    EXPECT_EQ(s.intensityColor(0x1234), pack(0x34, 0x34, 0x34));
    s.intensityMin = 10;
    s.intensityMax = 20;
    EXPECT_EQ(s.intensityColor(5), 0u);
    EXPECT_EQ(s.intensityColor(25), pack(255, 255, 255));

    EXPECT_EQ(s.differenceColor(-5), s.differenceColor(0));
    EXPECT_EQ(s.differenceColor(5000), s.differenceColor(999));
    EXPECT_EQ(s.differenceColor(999), pack(255, 3, 0));
    EXPECT_EQ(s.returnColor(1, 1), pack(153, 153, 153));
    EXPECT_EQ(s.returnColor(1, 3), pack(30, 77, 30));
    // Id 19 gets the colour of id 0 again, so a colour does not identify a source uniquely.
    EXPECT_EQ(s.sourceIdColor(19), s.sourceIdColor(0));
    EXPECT_EQ(s.sourceIdColor(0), pack(211, 211, 211));
    EXPECT_EQ(s.scanAngleColor(-90), pack(50, 50, 222));
    EXPECT_EQ(s.scanAngleColor(0), pack(50, 222, 50));
    EXPECT_EQ(s.scanAngleColor(90), pack(222, 50, 50));
    EXPECT_EQ(s.confidenceColor(0), pack(222, 50, 50));
    EXPECT_EQ(s.confidenceColor(1), pack(222, 50, 50));
    EXPECT_EQ(s.confidenceColor(255), pack(50, 50, 222));

    // Without difference colours: the intensity grey, the note printed once.
    s.differenceColors.clear();
    testing::internal::CaptureStderr();
    // The fallback uses the window 10 to 20 set above: (15 - 10) / 10 * 255 = 127.5, cut to 127.
    // The second call must not print the note again.
    EXPECT_EQ(s.differenceColor(15), pack(127, 127, 127));
    EXPECT_EQ(s.differenceColor(15), pack(127, 127, 127));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Difference range colors empty\n");
}
