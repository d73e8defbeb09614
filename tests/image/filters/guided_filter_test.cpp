/*
 * Compares the guided filter with independent evaluations and pins its conversions and error
 * messages. Synthetic guides with a step edge come from stepImage, and samples flattens results
 * row by row for comparison. A Python script computes the mono and colour references in numpy and
 * OpenCV, while the other tests rely on properties such as identity, channel independence and
 * uniform weights.
 */
#include "image/filters/guided_filter.h"

#include <cmath>

#include <gtest/gtest.h>

#include "image/array_reference.h"
#include "core/exceptions.h"

using image_test::PyArray;

namespace {

// A smooth float32 image with a sharp step, so that the guide has edges worth keeping.
any_image stepImage(uint64_t w, uint64_t h, uint64_t c, uint32_t seed) {
    // Columns beyond w / 2 start at 180 and the others at 40; each channel adds 10 and the noise
    // at most 24, so the noise stays far below the step of 140.
    typed_image<float> image(w, h, c);
    const any_image noise = image_test::randomImage(w, h, c, DT_UINT8, seed);
    const typed_image<uint8_t> n(noise);
    for (uint64_t y = 0; y < h; ++y)
        for (uint64_t x = 0; x < w; ++x)
            for (uint64_t k = 0; k < c; ++k)
                image.at(x, y, k) = (x > w / 2 ? 180.0f : 40.0f) + float(k * 10) + float(n.at(x, y, k) % 25);
    return image;
}

// Reading through row() keeps any padding between rows out of the result, so index i matches a
// packed numpy array.
std::vector<float> samples(const any_image& image) {
    typed_image<float> view(image);
    std::vector<float> out;
    for (uint64_t y = 0; y < view.height; ++y)
        for (uint64_t i = 0; i < view.width * view.channels; ++i) out.push_back(view.row(y)[i]);
    return out;
}

}  // namespace

// The mono and colour filters against a numpy evaluation of the same window statistics (edge samples
// repeated, double precision) over the whole image, and against OpenCV's guided filter away from the
// border, where its mirrored border plays no part.
TEST(GuidedFilter, MatchesNumpyAndOpenCV) {
    // Guide and input come from different seeds, so a filter that mixed up the two arguments would
    // not match.
    const any_image mono = stepImage(40, 30, 1, 1), colour = stepImage(40, 30, 3, 2), input = stepImage(40, 30, 1, 3);
    const uint32_t radius = 3;
    const double eps = 50.0;
    // Radius and eps are written again inside the script and must change together with the
    // constants above. box takes window sums from a cumulative table with an added zero row and
    // column. The colour case solves a 3 x 3 covariance system per pixel, with eps on the
    // diagonal. Outputs arrive as numpy mono, numpy colour, OpenCV mono, OpenCV colour.
    const std::string script = R"(
import cv2
def box(a, r):
    p = np.pad(a, r, mode='edge')
    c = np.cumsum(np.cumsum(np.pad(p, ((1, 0), (1, 0))), 0), 1)
    k = 2 * r + 1
    return (c[k:, k:] - c[:-k, k:] - c[k:, :-k] + c[:-k, :-k]) / (k * k)
r, eps = 3, 50.0
I, C, p = inputs[0][:, :, 0].astype(np.float64), inputs[1].astype(np.float64), inputs[2][:, :, 0].astype(np.float64)
mI, mp = box(I, r), box(p, r)
a = (box(I * p, r) - mI * mp) / (box(I * I, r) - mI * mI + eps)
b = mp - a * mI
outputs.append((box(a, r) * I + box(b, r)).astype(np.float32))
m = [box(C[:, :, i], r) for i in range(3)]
S = np.zeros(C.shape[:2] + (3, 3))
for i in range(3):
    for j in range(3):
        S[:, :, i, j] = box(C[:, :, i] * C[:, :, j], r) - m[i] * m[j] + (eps if i == j else 0)
cov = np.stack([box(C[:, :, i] * p, r) - m[i] * mp for i in range(3)], -1)
A = np.linalg.solve(S, cov[..., None])[..., 0]
b = mp - sum(A[:, :, i] * m[i] for i in range(3))
outputs.append((sum(box(A[:, :, i], r) * C[:, :, i] for i in range(3)) + box(b, r)).astype(np.float32))
outputs.append(cv2.ximgproc.guidedFilter(inputs[0][:, :, 0], inputs[2][:, :, 0], r, eps))
outputs.append(cv2.ximgproc.guidedFilter(inputs[1], inputs[2][:, :, 0], r, eps))
)";
    const std::vector<PyArray> expected = image_test::runPythonArrays(
        script, {image_test::toPyArray(mono), image_test::toPyArray(colour), image_test::toPyArray(input)});
    const std::vector<float> gotMono = samples(guidedFilter(mono, input, radius, eps));
    const std::vector<float> gotColour = samples(guidedFilter(colour, input, radius, eps));
    // Both results have one channel, since the input has one whatever the guide has, so a single
    // index serves both.
    for (size_t i = 0; i < gotMono.size(); ++i) {
        ASSERT_NEAR(gotMono[i], expected[0].as<float>()[i], 2e-3) << "mono sample " << i;
        ASSERT_NEAR(gotColour[i], expected[1].as<float>()[i], 2e-2) << "colour sample " << i;
    }
    // Two box averages follow one another, first over the statistics and then over the
    // coefficients, so a pixel depends on samples up to 2 * 3 = 6 away. Rows 6 to 23 and columns 6
    // to 33 therefore never see the border.
    for (uint64_t y = 2 * radius; y + 2 * radius < 30; ++y)
        for (uint64_t x = 2 * radius; x + 2 * radius < 40; ++x) {
            const uint64_t i = y * 40 + x;
            ASSERT_NEAR(gotMono[i], expected[2].as<float>()[i], 2e-2) << x << "," << y;
            ASSERT_NEAR(gotColour[i], expected[3].as<float>()[i], 5e-2) << x << "," << y;
        }
}

TEST(GuidedFilter, TrivialWindowsGiveTheInputBack) {
    const any_image input = stepImage(12, 9, 1, 4);
    // With radius 0 the window variance is zero, so the slope is 0 and the offset is the input
    // sample itself. Radius 20 exceeds the 12 x 9 image, and the filter is expected to return the
    // input rather than a global average. For 4000000000, 2 * radius + 1 no longer fits in 32
    // bits.
    for (uint32_t radius : {0u, 20u, 4000000000u}) {
        const std::vector<float> a = samples(input);
        const std::vector<float> mono = samples(guidedFilter(stepImage(12, 9, 1, 5), input, radius, 0.5));
        const std::vector<float> colour = samples(guidedFilter(stepImage(12, 9, 3, 6), input, radius, 0.5));
        for (size_t i = 0; i < a.size(); ++i) {
            EXPECT_NEAR(mono[i], a[i], 1e-3) << "radius " << radius;
            EXPECT_NEAR(colour[i], a[i], 1e-3) << "radius " << radius;
        }
    }
}

TEST(GuidedFilter, ChannelsTypesAndWeights) {
    // A uint8 guide keeps its grey levels; a four-channel uint8 image comes back as uint8 with its roles.
    const any_image guide = image_test::randomImage(16, 12, 1, DT_UINT8, 7);
    any_image rgba = image_test::randomImage(16, 12, 4, DT_UINT8, 8);
    rgba.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGBA));
    // One filter object holds the guide and serves both the four-channel image and the single
    // plane below.
    const std::unique_ptr<GuidedFilterImpl> filter = createGuidedFilter(guide, 2, 100.0);
    EXPECT_EQ(filter->dataType(), DT_FLOAT32);
    const any_image result = applyGuidedFilter(filter, rgba);
    EXPECT_EQ(result.type, DT_UINT8);
    EXPECT_EQ(result.channels, 4u);
    EXPECT_TRUE(result.layout() == ChannelLayout::fromFormat(ChannelLayout::RGBA));
    // Channel by channel with the same guide.
    std::vector<any_image> planes;
    // splitChannels accepts only floating-point images, as the Refusals test shows, so the
    // conversion has to come first.
    splitChannels(withDataType(rgba, DT_FLOAT32), planes);
    // Converting back to uint8 applies the same narrowing to the plane as to the whole image,
    // which allows an exact comparison.
    const any_image green = withDataType(applyGuidedFilter(*filter, planes[1]), DT_UINT8);
    for (uint64_t y = 0; y < 12; ++y)
        for (uint64_t x = 0; x < 16; ++x)
            EXPECT_EQ(typed_image<uint8_t>(result).at(x, y, 1), typed_image<uint8_t>(green).at(x, y, 0));

    // Weights of zero give zero everywhere; uniform weights give the unweighted filter.
    const any_image input = stepImage(16, 12, 1, 9);
    any_image zero(16, 12, 1, DT_FLOAT32), one(16, 12, 1, DT_FLOAT32);
    // Fills the samples as one run, which relies on new images having no padding between rows.
    for (uint64_t i = 0; i < 16 * 12; ++i) {
        static_cast<float*>(zero.data)[i] = 0.0f;
        static_cast<float*>(one.data)[i] = 1.0f;
    }
    // The exact comparison also fails on NaN, so windows whose weights sum to zero must still
    // produce a number.
    for (float v : samples(weightedGuidedFilter(guide, input, zero, 2, 10.0))) EXPECT_EQ(v, 0.0f);
    const std::vector<float> weighted = samples(weightedGuidedFilter(guide, input, one, 2, 10.0));
    const std::vector<float> plain = samples(guidedFilter(guide, input, 2, 10.0));
    for (size_t i = 0; i < plain.size(); ++i) EXPECT_NEAR(weighted[i], plain[i], 1e-2);
}

TEST(GuidedFilter, Refusals) {
    // Returns an empty string when nothing is thrown, so a missing refusal fails the comparison
    // just as a wrong message does.
    auto message = [](auto f) {
        try {
            f();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    const any_image gray = image_test::randomImage(8, 8, 1, DT_FLOAT32, 1);
    EXPECT_EQ(message([] { createGuidedFilter(image_test::randomImage(8, 8, 2, DT_UINT8, 1), 1, 1); }),
              "GuidedFilter supports only 1 and 3 channels!");
    EXPECT_EQ(message([] { createGuidedFilter(image_test::randomImage(8, 8, 4, DT_UINT8, 1), 1, 1); }),
              "GuidedFilter supports only 1 and 3 channels!");
    // The weighted variant takes mono guides only, although the unweighted one accepts three
    // channels.
    EXPECT_EQ(message([&] { createWeightedGuidedFilter(image_test::randomImage(8, 8, 3, DT_UINT8, 1), gray, 1, 1); }),
              "WeightedGuidedFilter supports only 1 channel!");
    // An input of another size than the guide, here 9 x 8 against 8 x 8, is reported with the same
    // text as an empty image.
    EXPECT_EQ(message([&] { guidedFilter(gray, image_test::randomImage(9, 8, 1, DT_FLOAT32, 2), 1, 1); }),
              "Empty image");
    EXPECT_EQ(message([] { createGuidedFilter(image_test::randomImage(8, 8, 1, DT_FLOAT64, 1), 1, 1); }),
              "Unsupported data type: 64f");
    EXPECT_EQ(message([] { createGuidedFilter(any_image(0, 0, 1, DT_FLOAT32), 1, 1); }), "Empty image");
    std::vector<any_image> planes;
    EXPECT_EQ(message([&] { splitChannels(image_test::randomImage(2, 2, 2, DT_UINT8, 1), planes); }),
              "splitChannels support only 32f and 64f");
    // Both factors must be float; here the second one is uint8.
    EXPECT_EQ(message([&] { productBoxMean(gray, image_test::randomImage(8, 8, 1, DT_UINT8, 1), 3); }),
              "Only float supported!");
}
