// Cleaning of depth photos and depth images: samples next to missing ones are dropped.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "image/metadata/depth_photo.h"

namespace {

TEST(DepthPhoto, ErodesTheValidPixelsByOne) {
    typed_image<uint16_t> photo(6, 5, 2);
    std::memset(photo.data, 0, 6 * 5 * 2 * 2);
    for (uint64_t y = 1; y < 5; ++y)
        for (uint64_t x = 1; x < 6; ++x) photo.at(x, y, 1) = 500;  // valid through its second channel
    cleanDepthPhoto(photo, 0);
    for (uint64_t y = 0; y < 5; ++y)
        for (uint64_t x = 0; x < 6; ++x) {
            // Kept: valid and every neighbour inside the image valid too.
            const bool kept = x >= 2 && y >= 2;
            EXPECT_EQ(photo.at(x, y, 1), kept ? 500 : 0) << x << " " << y;
        }
}

TEST(DepthPhoto, DepthImagesLoseInvalidValuesFirst) {
    typed_image<float> depth(5, 5, 1);
    for (uint64_t i = 0; i < 25; ++i) static_cast<float*>(depth.data)[i] = 3.0f;
    depth.at(2, 2, 0) = NAN;
    cleanDepthImage(depth);
    for (uint64_t y = 0; y < 5; ++y)
        for (uint64_t x = 0; x < 5; ++x) {
            const bool near = std::abs(int(x) - 2) <= 1 && std::abs(int(y) - 2) <= 1;
            EXPECT_EQ(depth.at(x, y, 0), near ? 0.0f : 3.0f) << x << " " << y;
        }
    typed_image<uint8_t> bytes(2, 2, 1);
    EXPECT_THROW(cleanDepthImage(bytes), std::runtime_error);
}

}  // namespace
