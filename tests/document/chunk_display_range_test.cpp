/*
 * Checks that an image brightness range survives conversion to brightness and contrast, and that
 * unusable ranges are refused.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/exceptions.h"
#include "document/chunk.h"

TEST(ChunkDisplayRange, RangeAndBrightnessAreInverseAndEmptyRangesAreRefused) {
    auto chunk = Chunk::createDetached();
    chunk->setImageBrightnessRange(0.25, 0.75);
    EXPECT_DOUBLE_EQ(chunk->imageBrightness(), 1.0);
    EXPECT_DOUBLE_EQ(chunk->imageContrast(), 2.0);
    EXPECT_EQ(chunk->imageBrightnessRange(), (std::pair<double, double>{0.25, 0.75}));
    // The last range has a width of 1 but is centred on zero, and is refused too. The contrast
    // stays 2.0, so a refused call changes nothing.
    for (const auto& [lo, hi] : std::vector<std::pair<double, double>>{{0.5, 0.5}, {0.7, 0.2}, {-0.5, 0.5}}) {
        EXPECT_THROW(chunk->setImageBrightnessRange(lo, hi), invalid_parameter) << lo << " " << hi;
        EXPECT_DOUBLE_EQ(chunk->imageContrast(), 2.0);
    }
}
