/*
 * Checks that the quality score falls as an image gets blurrier, using a variance computed in
 * Python as the yardstick, and pins what the score does with degenerate input. One synthetic
 * picture goes to OpenCV, which returns it at four blur strengths with a Laplacian variance for
 * each. The C++ side scores those same pixels, so both measures judge identical data.
 */
#include "image/image_quality.h"

#include <random>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

// Random grey rectangles on a mid-grey ground: edges in every direction.
typed_image<uint8_t> rectangles(uint64_t size) {
    // The fixed seed repeats the picture on each run with the same standard library. Both ends of
    // a rectangle are filled, so equal corners still paint one pixel, and later rectangles cover
    // earlier ones.
    typed_image<uint8_t> image(size, size, 1);
    for (uint64_t y = 0; y < size; ++y)
        for (uint64_t x = 0; x < size; ++x) image.at(x, y, 0) = 128;
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> pos(0, int(size) - 1), grey(0, 255);
    for (int i = 0; i < 40; ++i) {
        int x0 = pos(rng), x1 = pos(rng), y0 = pos(rng), y1 = pos(rng);
        if (x0 > x1) std::swap(x0, x1);
        if (y0 > y1) std::swap(y0, y1);
        const uint8_t v = uint8_t(grey(rng));
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) image.at(uint64_t(x), uint64_t(y), 0) = v;
    }
    return image;
}

}  // namespace

TEST(ImageQuality, RanksBlurLikeTheLaplacianVariance) {
    const uint64_t n = 96;
    // The script hard-codes 96 in its reshape, so n has to change together with it.
    const typed_image<uint8_t> sharp = rectangles(n);
    std::vector<double> pixels;
    for (uint64_t y = 0; y < n; ++y)
        for (uint64_t x = 0; x < n; ++x) pixels.push_back(sharp.at(x, y, 0));
    // For sigma 0 (the sharp image), 1, 2 and 3: the Laplacian's variance, then the pixels.
    const std::vector<double> out = testing_support::runPython(
        "import numpy as np, cv2\n"
        "img = np.array(data, dtype=np.uint8).reshape(96, 96)\n"
        "for s in [0, 1, 2, 3]:\n"
        "    b = img if s == 0 else cv2.GaussianBlur(img, (0, 0), s)\n"
        "    out.append(cv2.Laplacian(b, cv2.CV_64F).var())\n"
        "    out.extend(b.flatten().tolist())\n",
        pixels);
    // Each block is one variance plus 96 * 96 pixels, 9217 values, so four make 36868. A shorter
    // reply would send the block pointers below past the end.
    ASSERT_EQ(out.size(), 4 * (1 + n * n));
    std::vector<double> laplacian, quality;
    for (int k = 0; k < 4; ++k) {
        const double* block = out.data() + k * (1 + n * n);
        laplacian.push_back(block[0]);
        typed_image<uint8_t> image(n, n, 1);
        // The pixels arrive row by row, so i = 97 lands at x = 1, y = 1.
        for (uint64_t i = 0; i < n * n; ++i) image.at(i % n, i / n, 0) = uint8_t(block[1 + i]);
        quality.push_back(estimateImageQuality(image));
    }
    for (int k = 1; k < 4; ++k) {
        EXPECT_LT(laplacian[k], laplacian[k - 1]);
        EXPECT_LT(quality[k], quality[k - 1]) << "sigma " << k;
    }
    EXPECT_GT(quality[0], 0.5f);
    EXPECT_LT(quality[3], 0.5f);
}

TEST(ImageQuality, EmptyUniformAndMaskErrors) {
    // The two-channel mask would be refused for a real image; an empty image gives 0 before that
    // matters.
    EXPECT_EQ(estimateImageQuality(any_image(), typed_image<uint8_t>(3, 3, 2)), 0.0f);
    typed_image<uint8_t> flat(32, 32, 3);
    // The inner bound 96 is 32 pixels times 3 interleaved channels.
    for (uint64_t y = 0; y < 32; ++y)
        for (uint64_t x = 0; x < 96; ++x) flat.row(y)[x] = 90;
    EXPECT_EQ(estimateImageQuality(flat), 0.0f);
    try {
        // Width and height match here, so it is the second channel alone that makes the mask
        // wrong.
        estimateImageQuality(flat, typed_image<uint8_t>(32, 32, 2));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Wrong mask size");
    }
    EXPECT_THROW(estimateImageQuality(flat, typed_image<uint8_t>(31, 32, 1)), std::runtime_error);
    // A mask that admits nothing leaves no edge.
    typed_image<uint8_t> none(32, 32, 1);
    for (uint64_t y = 0; y < 32; ++y)
        for (uint64_t x = 0; x < 32; ++x) none.at(x, y, 0) = 0;
    EXPECT_EQ(estimateImageQuality(rectangles(32), none), 0.0f);
}
