/*
 * Checks bilinear sampling at fractional positions, first on tiny images with answers worked out
 * by hand, then against OpenCV and a numpy version of the formula for every element type. The
 * second test sends one set of samples and positions to Python and compares all types with the
 * answers of that single run. Positions outside the image are included on purpose: they must read
 * the nearest border pixel.
 */
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "image/any_image.h"
#include "support/test_support.h"

TEST(BilinearSampling, EdgeCases) {
    typed_image<uint8_t> two(2, 1, 1);
    two.at(0, 0, 0) = 0;
    two.at(1, 0, 0) = 255;
    // Halfway between 0 and 255 lies 127.5. It rounds to 128, and divided by the type's maximum of
    // 255 it gives 0.5.
    EXPECT_FLOAT_EQ(two.sampleBilinear(0.5f, 0.0f, 0), 127.5f);
    EXPECT_EQ(two.sampleBilinearRounded(0.5f, 0.0f, 0), 128);
    EXPECT_FLOAT_EQ(two.sampleBilinearNormalized(0.5f, 0.0f, 0), 0.5f);
    EXPECT_EQ(two.sampleBilinear(-0.5f, -0.5f, 0), 0.0f);
    EXPECT_EQ(two.sampleBilinear(7.25f, 3.0f, 0), 255.0f);

    typed_image<double> one(1, 1, 1);
    one.at(0, 0, 0) = 4.25;
    // All four neighbors are clamped to the one pixel, so the result is its value times the sum of
    // the weights. That sum is 1 up to rounding, hence the small tolerance.
    for (float p : {-3.0f, 0.3f, 9.7f}) EXPECT_NEAR(one.sampleBilinearDouble(p, -p, 0), 4.25, 1e-6);

    typed_image<int32_t> i32(1, 1, 1);
    // The largest value must normalize to exactly 1, in float as well, although float cannot hold
    // 2^31 - 1 exactly.
    i32.at(0, 0, 0) = std::numeric_limits<int32_t>::max();
    EXPECT_EQ(i32.sampleBilinearNormalized(0, 0, 0), 1.0f);
    EXPECT_EQ(i32.sampleBilinearNormalizedDouble(0, 0, 0), 1.0);
    typed_image<uint32_t> u32(1, 1, 1);
    u32.at(0, 0, 0) = std::numeric_limits<uint32_t>::max();
    EXPECT_EQ(u32.sampleBilinearNormalized(0, 0, 0), 1.0f);
    EXPECT_EQ(u32.sampleBilinearNormalizedDouble(0, 0, 0), 1.0);
    typed_image<float> neg(1, 1, 1);
    neg.at(0, 0, 0) = -0.7f;
    // Rounding to the nearest integer would give -1, but the expected result is 0.
    EXPECT_EQ(neg.sampleBilinearRounded(0, 0, 0), 0);
    typed_image<int64_t> big(1, 1, 1);
    big.at(0, 0, 0) = int64_t(1) << 40;
    // 2^40 does not fit the 32-bit result, which must stop at its maximum instead of wrapping.
    EXPECT_EQ(big.sampleBilinearRounded(0, 0, 0), std::numeric_limits<int32_t>::max());

    any_image untyped(2, 2, 1, DT_UINT8);
    // With the type overwritten, the sampler cannot tell how to read the bytes and must throw.
    untyped.type = DT_UNDEFINED;
    EXPECT_THROW(untyped.sampleBilinear(0, 0, 0), std::runtime_error);
}

namespace {

// The script below repeats these sizes as W, H and C; change both together.
constexpr uint64_t kW = 7, kH = 5, kC = 2;

template <class T> typed_image<T> filled(const std::vector<double>& values) {
    typed_image<T> image(kW, kH, kC);
    // Indexing past the first row works because a new image has no padding: 14 elements per row,
    // 70 in all.
    for (uint64_t i = 0; i < values.size(); ++i) image.row(0)[i] = T(values[i]);
    return image;
}

}  // namespace

TEST(BilinearSampling, AgreesWithOpenCvRemapAndTheFormulaOnEveryType) {
    std::mt19937 rng(5);
    // Samples from 0 to 100 fit int8 and are exact in half, so one list of expected values serves
    // every type. The grid runs from -64 to 256, which is -2 to 8 pixels.
    std::uniform_int_distribution<int> sample(0, 100), grid(-64, int(kW) * 32 + 32);
    std::uniform_real_distribution<float> anywhere(-2.0f, 8.0f);
    std::vector<double> values(kW * kH * kC);
    for (double& v : values) v = sample(rng);
    // 64 positions on the 1/32 grid (OpenCV's resolution), then 64 anywhere.
    std::vector<float> px, py;
    for (int i = 0; i < 64; ++i) {
        px.push_back(float(grid(rng)) / 32.0f);
        // The remainder keeps its sign in C++, so y runs from -64 / 32 = -2 to 191 / 32, just
        // under 6, past both borders.
        py.push_back(float(grid(rng) % int(kH * 32 + 32)) / 32.0f);
    }
    for (int i = 0; i < 64; ++i) {
        px.push_back(anywhere(rng));
        py.push_back(anywhere(rng) * 0.7f);
    }
    // One flat list: 70 samples, then 128 pairs of x and y. The script splits it at W * H * C.
    std::vector<double> data = values;
    for (std::size_t i = 0; i < px.size(); ++i) {
        data.push_back(px[i]);
        data.push_back(py[i]);
    }
    // Out: cv2.remap of the first 64 positions (float32, then uint8), then the plain formula at all 128.
    const std::vector<double> out = testing_support::runPython(
        "import numpy as np, cv2\n"
        "W, H, C = 7, 5, 2\n"
        "img = np.array(data[:W*H*C]).reshape(H, W, C)\n"
        "pos = np.array(data[W*H*C:], dtype=np.float32).reshape(-1, 2)\n"
        "mx = pos[:64, 0].reshape(1, -1).copy(); my = pos[:64, 1].reshape(1, -1).copy()\n"
        "for t in (np.float32, np.uint8):\n"
        "    r = cv2.remap(img.astype(t), mx, my, cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE)\n"
        "    out.extend(r.reshape(-1).astype(float).tolist())\n"
        "x, y = pos[:, 0], pos[:, 1]\n"
        "x0 = np.floor(x); y0 = np.floor(y)\n"
        "fx = (x - x0).astype(np.float32); fy = (y - y0).astype(np.float32)\n"
        "one = np.float32(1)\n"
        "c0 = np.clip(x0, 0, W-1).astype(int); c1 = np.clip(x0+1, 0, W-1).astype(int)\n"
        "r0 = np.clip(y0, 0, H-1).astype(int); r1 = np.clip(y0+1, 0, H-1).astype(int)\n"
        "w = [(one-fx)*(one-fy), fx*(one-fy), (one-fx)*fy, fx*fy]\n"
        "for c in range(C):\n"
        "    v = img[r0, c0, c]*w[0] + img[r0, c1, c]*w[1] + img[r1, c0, c]*w[2] + img[r1, c1, c]*w[3]\n"
        "    out.extend(v.tolist())\n",
        data);
    // 256 values from OpenCV and 256 from the formula. It has to be an ASSERT, because the code
    // below indexes into the result unchecked.
    ASSERT_EQ(out.size(), 64 * 2 * 2 + 128 * 2);
    const typed_image<float> f32 = filled<float>(values);
    const typed_image<uint8_t> u8 = filled<uint8_t>(values);
    for (int i = 0; i < 64; ++i)
        for (uint64_t c = 0; c < kC; ++c) {
            const double cvFloat = out[std::size_t(i) * kC + c];
            // The byte results follow the 64 * 2 = 128 float results. Both blocks hold the two
            // channels of a position side by side.
            const double cvByte = out[128 + std::size_t(i) * kC + c];
            EXPECT_NEAR(f32.sampleBilinear(px[i], py[i], c), cvFloat, 1e-4 * std::max(1.0, cvFloat)) << i;
            // OpenCV interpolates bytes with fixed-point weights, so its rounding may differ by
            // one step.
            EXPECT_NEAR(u8.sampleBilinearRounded(px[i], py[i], c), cvByte, 1.0) << i;
        }
    const double* formula = out.data() + 256;
    const auto check = [&](const any_image& image, const char* name) {
        for (std::size_t i = 0; i < px.size(); ++i)
            for (uint64_t c = 0; c < kC; ++c) {
                // The formula's results are stored one channel after the other, unlike OpenCV's:
                // channel 1 of position 0 is at 1 * 128 + 0.
                const double expected = formula[c * px.size() + i];
                EXPECT_NEAR(image.sampleBilinear(px[i], py[i], c), expected, 2e-5 * std::max(1.0, expected)) << name;
                // The script computes the weights in float32 but sums in float64. The narrow limit
                // of 1e-9 therefore also requires float weights in the double version.
                EXPECT_NEAR(image.sampleBilinearDouble(px[i], py[i], c), expected, 1e-9 * std::max(1.0, expected))
                    << name;
            }
    };
    // Passing the image as any_image hides its static type, so the sampler has to choose the
    // element type at run time.
    check(filled<int8_t>(values), "int8");
    check(u8, "uint8");
    check(filled<int16_t>(values), "int16");
    check(filled<uint16_t>(values), "uint16");
    check(filled<half>(values), "float16");
    check(filled<int32_t>(values), "int32");
    check(filled<uint32_t>(values), "uint32");
    check(f32, "float32");
    check(filled<int64_t>(values), "int64");
    check(filled<uint64_t>(values), "uint64");
    check(filled<double>(values), "float64");
}
