/*
 * Fills depth maps and an elevation with known sizes and metadata, renders them into sheets and
 * checks the rows. Leading rows are checked by index, while parameter groups are looked up by name
 * through a helper that yields null when the row is absent. The elevation is reused with a changed
 * projection or extent, and a fresh sheet is rendered after each change so that earlier rows
 * cannot answer a lookup.
 */
#include <gtest/gtest.h>

#include "crs/coordinate_system.h"
#include "crs/ortho_projection.h"

#include "document/depth_maps.h"
#include "document/elevation.h"
#include "document/information.h"

namespace {

// The result points into the sheet passed in, so it is valid only while that sheet lives
// unmodified. With duplicate names the first row wins.
const Information::Item* row(const Information::Sheet& sheet, const std::string& name) {
    for (const auto& item : sheet)
        if (item.name == name) return &item;
    return nullptr;
}

}  // namespace

TEST(InfoSheetsDepthElevation, CountsSizesAndParameterGroups) {
    auto depthMaps = std::make_shared<DepthMaps>();
    for (int camera : {1, 4, 9}) {
        auto record = std::make_shared<DepthMap>();
        depthMaps->setDepthMap(camera, 0, record);
    }
    depthMaps->setMetaValue("depth/depth_downscale", "4");
    Information::Sheet sheet;
    depthMapsInfoRows(depthMaps, sheet);
    ASSERT_FALSE(sheet.empty());
    EXPECT_EQ(sheet[0].name, "Count");
    EXPECT_EQ(sheet[0].value, "3");
    // The legacy key reaches the parameter group under its current name.
    const auto* group = row(sheet, "Depth maps generation parameters");
    ASSERT_TRUE(group);
    ASSERT_FALSE(group->children.empty());
    EXPECT_EQ(group->children[0].value, "Medium");

    auto elevation = std::make_shared<Elevation>();
    elevation->setDimensions(10001, 8000);
    // A width of 10001 over 10001 pixels gives the 1 m resolution. The first corner has the larger
    // y, 8000 against 0, which matters for the north-up row below.
    elevation->setExtent({0.0, 8000.0}, {10001.0, 0.0});
    elevation->setMetaValue("BuildDem/source_data", "6");
    elevation->setMetaValue("BuildDem/duration", "12.5");
    Information::Sheet dem;
    elevationInfoRows(elevation, dem);
    ASSERT_GE(dem.size(), 3u);
    EXPECT_EQ(dem[0].name, "Size");
    EXPECT_EQ(dem[0].value, "10,001 x 8,000");
    EXPECT_EQ(dem[1].name, "Resolution");
    EXPECT_EQ(dem[1].value, "1 m");
    EXPECT_TRUE(row(dem, "Depth maps generation parameters") == nullptr);
    EXPECT_EQ(dem[2].name, "Coordinate system");
    EXPECT_TRUE(row(dem, "Reconstruction parameters"));
    // No north-up row without a plain south-oriented projection; in one it follows the extent's corners.
    const auto northUp = [&](const Information::Sheet& sheet) -> std::string {
        // The two fallback texts differ so that a failed check tells a missing group from a
        // missing row.
        const auto* group = row(sheet, "Reconstruction parameters");
        if (!group) return "no group";
        for (const auto& child : group->children)
            if (child.name == "Use North Up orientation") return child.value;
        return "no row";
    };
    EXPECT_EQ(northUp(dem), "no row");
    elevation->setProjection(OrthoProjection(CoordinateSystem("EPSG::32633"), matrix4x4<double>::identity()));
    Information::Sheet north;
    elevationInfoRows(elevation, north);
    EXPECT_EQ(northUp(north), "no row");
    // Hartebeesthoek94 / Lo15: transverse Mercator, south-oriented.
    elevation->setProjection(OrthoProjection(CoordinateSystem("EPSG::2046"), matrix4x4<double>::identity()));
    Information::Sheet south;
    elevationInfoRows(elevation, south);
    EXPECT_EQ(northUp(south), "No");
    // Only the y order of the corners changes, now 0 first and 8000 second; with the projection
    // kept, that alone turns No into Yes.
    elevation->setExtent({0.0, 0.0}, {10001.0, 8000.0});
    Information::Sheet flipped;
    elevationInfoRows(elevation, flipped);
    EXPECT_EQ(northUp(flipped), "Yes");

    Information::Sheet none;
    elevationInfoRows(nullptr, none);
    depthMapsInfoRows(nullptr, none);
    EXPECT_TRUE(none.empty());
}
