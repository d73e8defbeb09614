/*
 * Checks in-place erosion and dilation of masks by two routes: the mask_morphology operators,
 * which take a kernel list and a border mode, and erodeMask and dilateMask, which use a square
 * window. Expected results come from small cases worked out by hand and from OpenCV, run through
 * Python on a random mask. Calls pass the row stride before width and height, and padding beyond
 * the width must stay untouched.
 */
#include "core/mask_morphology.h"

#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(MaskMorphology, KernelBuildersAndChecks) {
    std::vector<uint64_t> k;
    // Entry i describes the rows i away from the centre, as half width plus one, and a zero ends
    // the list. Width 3 gives 1 + 1 = 2; height 5 gives distances 0, 1 and 2, hence three entries.
    makeRectKernel(k, 3, 5);
    EXPECT_EQ(k, (std::vector<uint64_t>{2, 2, 2, 0}));
    EXPECT_EQ(errorOf([&] { makeRectKernel(k, 4, 3); }), "Unsupported kernel size");
    // For squared radius 10, row 1 reaches x = 3, since 9 + 1 = 10 still counts, giving 4; row 2
    // reaches 2 (4 + 4 = 8), giving 3; row 3 reaches 1, giving 2; row 4 is outside because 16 >
    // 10.
    makeDiscKernel(k, 10);
    EXPECT_EQ(k, (std::vector<uint64_t>{4, 4, 3, 2, 0}));
    makeDiscKernel(k, 0);
    EXPECT_EQ(k, (std::vector<uint64_t>{1, 0}));
    makeDiscKernel(k, 1);
    EXPECT_EQ(k, (std::vector<uint64_t>{2, 1, 0}));

    mask_morphology<uint8_t> m8;
    mask_morphology<float> mf;
    uint8_t pixel = 0;
    float fpixel = 0;
    // Rows may not widen away from the centre, so 2 followed by 3 is refused.
    EXPECT_EQ(errorOf([&] { m8.dilate(&pixel, 1, 1, 1, {2, 3, 0}, 0); }), "Unsupported kernel");
    EXPECT_EQ(errorOf([&] { m8.erode(&pixel, 1, 1, 1, {2, 1}, 0); }), "Kernel don't ends with zero");
    EXPECT_EQ(errorOf([&] { m8.erode(&pixel, 1, 1, 1, {}, 0); }), "Kernel don't ends with zero");
    EXPECT_EQ(errorOf([&] { m8.dilate(&pixel, 1, 1, 1, {256, 0}, 0); }), "Kernel is too large");
    // This list has 255 rows and the closing zero. Both a long list and a large entry exceed what
    // the 8-bit operator takes, while the float one accepts them.
    std::vector<uint64_t> long256(256, 1);
    long256.back() = 0;
    EXPECT_EQ(errorOf([&] { m8.dilate(&pixel, 1, 1, 1, long256, 0); }), "Kernel is too large");
    EXPECT_EQ(errorOf([&] { mf.dilate(&fpixel, 1, 1, 1, long256, 0); }), "");
    EXPECT_EQ(errorOf([&] { mf.dilate(&fpixel, 1, 1, 1, {256, 0}, 0); }), "");
}

TEST(MaskMorphology, BorderModesAndSinglePixels) {
    mask_morphology<uint8_t> m;
    const uint64_t w = 9, h = 7;
    const std::vector<uint64_t> cross = {2, 1, 0};
    const auto frame = [&](uint64_t x, uint64_t y) { return x == 0 || y == 0 || x == w - 1 || y == h - 1; };
    // The cross reaches one pixel, so only the outer frame can feel the border. Mode 2 makes
    // dilation treat the outside as set, mode 1 makes erosion treat it as clear, and mode 0 lets
    // it change neither.
    for (int mode : {0, 1, 2}) {
        std::vector<uint8_t> zeros(w * h, 0), full(w * h, 255);
        m.dilate(zeros.data(), w, w, h, cross, mode);
        m.erode(full.data(), w, w, h, cross, mode);
        for (uint64_t y = 0; y < h; ++y)
            for (uint64_t x = 0; x < w; ++x) {
                EXPECT_EQ(zeros[y * w + x], mode == 2 && frame(x, y) ? 255 : 0) << mode;
                EXPECT_EQ(full[y * w + x], mode == 1 && frame(x, y) ? 0 : 255) << mode;
            }
    }
    // One pixel dilated by the disc of squared radius 10 becomes its 37 pixels.
    std::vector<uint8_t> dot(15 * 15, 0);
    // 200 counts as set, and the result is written as 255, not as the source value.
    dot[7 * 15 + 7] = 200;
    m.dilate(dot.data(), 15, 15, 15, {4, 4, 3, 2, 0}, 0);
    int count = 0;
    for (int y = 0; y < 15; ++y)
        for (int x = 0; x < 15; ++x) {
            const bool inside = (x - 7) * (x - 7) + (y - 7) * (y - 7) <= 10;
            EXPECT_EQ(dot[std::size_t(y * 15 + x)], inside ? 255 : 0);
            count += inside;
        }
    EXPECT_EQ(count, 37);
}

TEST(MaskMorphology, SquareWindowEdgeCases) {
    std::vector<uint8_t> mask(5 * 4, 255);
    EXPECT_EQ(errorOf([&] { erodeMask(mask.data(), 5, 5, 4, 2, nullptr); }), "Invalid erosion kernel size: 2");
    EXPECT_EQ(errorOf([&] { dilateMask(mask.data(), 5, 5, 4, 4, nullptr); }), "Invalid dilation kernel size: 4");
    erodeMask(mask.data(), 5, 5, 4, 7, nullptr);
    EXPECT_EQ(mask, std::vector<uint8_t>(20, 255));  // the border does not erode
    mask[0] = 0;
    erodeMask(mask.data(), 5, 5, 4, 3, nullptr);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x) EXPECT_EQ(mask[std::size_t(y * 5 + x)], x <= 1 && y <= 1 ? 0 : 255);
    std::vector<uint8_t> dot(9 * 9, 0);
    dot[4 * 9 + 4] = 7;
    std::vector<int32_t> work(9);
    dilateMask(dot.data(), 9, 9, 9, 5, work.data());
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 9; ++x)
            EXPECT_EQ(dot[std::size_t(y * 9 + x)], std::abs(x - 4) <= 2 && std::abs(y - 4) <= 2 ? 255 : 0);
    uint8_t a[] = {1, 0}, b[] = {2, 255};
    // Halves round up: (1 + 2 + 1) / 2 = 2 and (0 + 255 + 1) / 2 = 128. The result replaces the
    // first buffer.
    averageBuffers(a, b, 2, 1);
    EXPECT_EQ(a[0], 2);
    EXPECT_EQ(a[1], 128);
}

TEST(MaskMorphology, EqualsOpenCvOnRandomMasks) {
    // Each row carries 45 - 41 = 4 padding bytes of value 77, which compare expects to find
    // unchanged. The script gets the pixels alone, and its reshape(29, 41) has to agree with h and
    // w.
    const uint64_t w = 41, h = 29, stride = 45;
    std::mt19937 rng(17);
    std::bernoulli_distribution on(0.15);
    std::vector<uint8_t> mask(stride * h, 77);
    std::vector<double> data;
    for (uint64_t y = 0; y < h; ++y)
        for (uint64_t x = 0; x < w; ++x) {
            mask[y * stride + x] = on(rng) ? 255 : 0;
            data.push_back(mask[y * stride + x]);
        }
    // OpenCV's default border: the outside never changes the result of erode or dilate.
    const std::vector<double> out = testing_support::runPython(
        "import numpy as np, cv2\n"
        "m = np.array(data, dtype=np.uint8).reshape(29, 41)\n"
        "disc = np.array([[1 if dx*dx + dy*dy <= 10 else 0 for dx in range(-3, 4)] for dy in range(-3, 4)], np.uint8)\n"
        "rect = cv2.getStructuringElement(cv2.MORPH_RECT, (5, 3))\n"
        "for k in (disc, rect):\n"
        "    out.extend(cv2.dilate(m, k).reshape(-1).tolist())\n"
        "    out.extend(cv2.erode(255 - m, k).reshape(-1).tolist())\n"
        "out.extend(cv2.erode(255 - m, np.ones((5, 5), np.uint8)).reshape(-1).tolist())\n"
        "out.extend(cv2.dilate(m, np.ones((3, 3), np.uint8)).reshape(-1).tolist())\n",
        data);
    ASSERT_EQ(out.size(), 6 * w * h);
    std::vector<uint64_t> disc, rect;
    makeDiscKernel(disc, 10);
    makeRectKernel(rect, 5, 3);
    mask_morphology<uint8_t> m8;
    mask_morphology<float> mf;
    // Counts the OpenCV images, w * h values each, already compared. The calls of compare must
    // follow the order in which the script extends out: dilate and erode for the disc, the same
    // for the rectangle, then erodeMask and dilateMask.
    std::size_t block = 0;
    const auto compare = [&](const std::vector<uint8_t>& got, const char* what) {
        for (uint64_t y = 0; y < h; ++y)
            for (uint64_t x = 0; x < w; ++x)
                ASSERT_EQ(got[y * stride + x], out[block * w * h + y * w + x]) << what << " " << x << "," << y;
        for (uint64_t y = 0; y < h; ++y)
            for (uint64_t x = w; x < stride; ++x) ASSERT_EQ(got[y * stride + x], 77) << what;
        ++block;
    };
    const auto inverted = [&] {
        std::vector<uint8_t> v = mask;
        for (uint64_t y = 0; y < h; ++y)
            for (uint64_t x = 0; x < w; ++x) v[y * stride + x] = uint8_t(255 - v[y * stride + x]);
        return v;
    };
    for (const auto* kernel : {&disc, &rect}) {
        std::vector<uint8_t> d = mask, e = inverted();
        m8.dilate(d.data(), stride, w, h, *kernel, 0);
        compare(d, "dilate");
        // The float operator gives the same set.
        std::vector<float> f(stride * h, 77.0f);
        // Filled from e before m8.erode overwrites it, so both operators start from the same mask,
        // here scaled to 0 and 1.
        for (uint64_t i = 0; i < f.size(); ++i)
            if (i % stride < w) f[i] = e[i] / 255.0f;
        mf.erode(f.data(), stride, w, h, *kernel, 0);
        m8.erode(e.data(), stride, w, h, *kernel, 0);
        for (uint64_t i = 0; i < f.size(); ++i)
            if (i % stride < w) ASSERT_EQ(f[i] * 255.0f, float(e[i]));
        compare(e, "erode");
    }
    std::vector<uint8_t> e = inverted(), d = mask;
    erodeMask(e.data(), stride, w, h, 5, nullptr);
    compare(e, "erodeMask");
    dilateMask(d.data(), stride, w, h, 3, nullptr);
    compare(d, "dilateMask");
}
