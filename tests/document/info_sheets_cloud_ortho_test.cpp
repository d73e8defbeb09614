/*
 * Builds an orthomosaic in memory, turns it into information rows and checks them by index, so the
 * row order is itself under test. The same object then receives an orthophoto block from a
 * temporary zip and is rendered again into the cleared sheet. A null orthomosaic must add no rows.
 */
#include <gtest/gtest.h>

#include "core/zip_writer.h"
#include "document/information.h"
#include "document/orthomosaic.h"
#include "support/test_support.h"

namespace {

TEST(OrthomosaicSheet, RowsInOrder) {
    auto ortho = std::make_shared<Orthomosaic>();
    ortho->setSize(10001, 8000);
    // Both extent sides are the pixel counts times 0.05, so 500.05 / 10001 gives the 5 cm
    // resolution expected below.
    ortho->setExtent({0, 8000 * 0.05}, {10001 * 0.05, 0});
    OrthoProjection projection(CoordinateSystem("LOCAL"), matrix4x4<double>::identity());
    ortho->setProjection(projection);
    Information::Sheet sheet;
    orthomosaicInfoRows(ortho, sheet);
    ASSERT_GE(sheet.size(), 6u);
    EXPECT_EQ(sheet[0].name, "Size");
    EXPECT_EQ(sheet[0].value, "10,001 x 8,000");
    EXPECT_EQ(sheet[1].name, "Resolution");
    EXPECT_EQ(sheet[1].value, "5 cm");
    EXPECT_EQ(sheet[2].name, "Coordinate system");
    EXPECT_EQ(sheet[3].value, "3 bands, uint8");
    EXPECT_EQ(sheet[4].name, "Orthophotos");
    EXPECT_EQ(sheet[4].value, "No");
    EXPECT_EQ(sheet[5].name, "Reconstruction parameters");
    ASSERT_FALSE(sheet[5].children.empty());
    EXPECT_EQ(sheet[5].children[0].name, "Blending mode");
    EXPECT_EQ(sheet[5].children[0].value, "Mosaic");

    testing_support::TempDir dir;
    ZipWriter block;
    block.open(dir.file("block.zip"));
    block.addFile("doc.xml", std::string(2000, ' '), false);
    block.close();
    ortho->addOrthophotoBlock(dir.file("block.zip"));
    sheet.clear();
    orthomosaicInfoRows(ortho, sheet);
    EXPECT_NE(sheet[4].value, "No");
    Information::Sheet none;
    orthomosaicInfoRows(nullptr, none);
    EXPECT_TRUE(none.empty());
}

}  // namespace
