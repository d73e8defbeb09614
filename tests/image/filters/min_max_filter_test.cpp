/*
 * Checks minimum and maximum filters over rectangular windows given as width and height. Reference
 * results come from SciPy for every element type, and short hand-worked images fix the rules for
 * borders, signedness, ties and NaN. The remaining tests cover which sizes filter, copy or throw,
 * filtering in place, the image header, and the typed worker with its explicit strides.
 */
#include "image/filters/min_max_filter.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "image/array_reference.h"

using image_test::PyArray;
using image_test::randomImage;
using image_test::sameSamples;

namespace {

template <class T> any_image imageOf(uint64_t w, uint64_t h, uint64_t c, const std::vector<T>& values) {
    typed_image<T> image(w, h, c);
    for (uint64_t i = 0; i < values.size(); ++i) static_cast<T*>(image.data)[i] = values[i];
    return image;
}

// Collects samples row by row through row(), so padding never reaches the comparison.
template <class T> std::vector<T> samplesOf(const any_image& image) {
    typed_image<T> view(image);
    std::vector<T> out;
    for (uint64_t y = 0; y < view.height; ++y)
        for (uint64_t j = 0; j < view.width * view.channels; ++j) out.push_back(view.row(y)[j]);
    return out;
}

}  // namespace

// Every element type and several window shapes against SciPy's grey erosion and dilation. With edge
// repetition ("nearest") SciPy's windows hold the same samples as windows cut off at the borders.
TEST(MinMaxFilter, MatchesScipyForEveryElementType) {
    // The script repeats this list, and both must keep the same order. The largest window, 13 x 9,
    // equals the image size and must still filter.
    const int32_t shapes[][2] = {{3, 1}, {1, 3}, {5, 3}, {3, 7}, {7, 7}, {13, 9}, {1, 1}};
    std::vector<PyArray> inputs;
    std::vector<any_image> sources;
    for (int t = 1; t <= 11; ++t) {
        // Types 3, 6 and 9 get three channels, so interleaved samples are tested too.
        const uint64_t channels = t % 3 == 0 ? 3 : 1;
        any_image source = randomImage(13, 9, channels, DataType(t), 100 + t);
        // SciPy filters 64-bit integers through double: keep their samples exact in double.
        if (t == DT_INT64 || t == DT_UINT64)
            for (uint64_t i = 0; i < 13 * 9 * channels; ++i) {
                // The signed shift keeps the sign, so negative int64 samples remain in the test.
                // After losing 12 bits, both 64-bit types fit into the 53-bit precision of a
                // double.
                if (t == DT_INT64)
                    static_cast<int64_t*>(source.data)[i] >>= 12;
                else
                    static_cast<uint64_t*>(source.data)[i] >>= 12;
            }
        sources.push_back(source);
        inputs.push_back(image_test::toPyArray(source));
    }
    // Numpy axes run height, width, channel, so the size is passed as (ky, kx, 1), and the final 1
    // keeps channels apart. Each shape yields the minimum first and then the maximum.
    const std::string script = R"(
from scipy import ndimage
shapes = [(3, 1), (1, 3), (5, 3), (3, 7), (7, 7), (13, 9), (1, 1)]
for a in inputs:
    # float16 has no SciPy kernel: filter the exact float32 values and narrow them back.
    work = a.astype(np.float32) if a.dtype == np.float16 else a
    for kx, ky in shapes:
        for f in (ndimage.minimum_filter, ndimage.maximum_filter):
            outputs.append(f(work, size=(ky, kx, 1), mode='nearest').astype(a.dtype))
)";
    const std::vector<PyArray> expected = image_test::runPythonArrays(script, inputs);
    // 11 types, 7 shapes and 2 filters make 154 results; stopping on a mismatch keeps the indexing
    // below in range.
    ASSERT_EQ(expected.size(), sources.size() * std::size(shapes) * 2);
    size_t next = 0;
    for (const any_image& source : sources) {
        for (const auto& shape : shapes) {
            SCOPED_TRACE(testing::Message() << "type " << source.type << " window " << shape[0] << "x" << shape[1]);
            EXPECT_TRUE(sameSamples(image_test::fromPyArray(expected[next++]), minimumFilter(source, shape)));
            EXPECT_TRUE(sameSamples(image_test::fromPyArray(expected[next++]), maximumFilter(source, shape)));
        }
    }
}

TEST(MinMaxFilter, WindowsAreCutOffAtTheBorders) {
    const int32_t row3[2] = {3, 1};
    const any_image line = imageOf<int32_t>(4, 1, 1, {3, 5, 7, 9});
    // At the left end the window holds just 3 and 5, at the right end 7 and 9, so the minima there
    // are 3 and 7.
    EXPECT_EQ(samplesOf<int32_t>(minimumFilter(line, row3)), (std::vector<int32_t>{3, 3, 5, 7}));
    EXPECT_EQ(samplesOf<int32_t>(maximumFilter(line, row3)), (std::vector<int32_t>{5, 7, 9, 9}));

    const any_image square = imageOf<uint8_t>(3, 3, 1, {9, 8, 7, 6, 5, 4, 3, 2, 1});
    // A single number means a square window. At the top left it holds 9, 8, 6 and 5, so the
    // minimum is 5.
    EXPECT_EQ(samplesOf<uint8_t>(minimumFilter(square, 3)), (std::vector<uint8_t>{5, 4, 4, 2, 1, 1, 2, 1, 1}));
    EXPECT_EQ(samplesOf<uint8_t>(maximumFilter(square, 3)), (std::vector<uint8_t>{9, 9, 8, 9, 9, 8, 6, 6, 5}));

    // The first entry is the width and the second the height, so this window looks up and down:
    // the first minimum is min(9, 6) = 6.
    const int32_t column3[2] = {1, 3};
    EXPECT_EQ(samplesOf<uint8_t>(minimumFilter(square, column3)),
              (std::vector<uint8_t>{6, 5, 4, 3, 2, 1, 3, 2, 1}));
}

TEST(MinMaxFilter, ComparesBySignednessAndKeepsChannelsApart) {
    const int32_t row3[2] = {3, 1};
    // The byte 0xFF is -1, the smallest sample, when signed, but 255, the largest, when unsigned.
    EXPECT_EQ(samplesOf<int8_t>(minimumFilter(imageOf<int8_t>(3, 1, 1, {-1, 1, 1}), row3)),
              (std::vector<int8_t>{-1, -1, 1}));
    EXPECT_EQ(samplesOf<uint8_t>(minimumFilter(imageOf<uint8_t>(3, 1, 1, {255, 1, 1}), row3)),
              (std::vector<uint8_t>{1, 1, 1}));
    // Interleaved RGB: red 1 2 3, green 90 80 70, blue 5 5 5.
    const any_image rgb = imageOf<uint8_t>(3, 1, 3, {1, 90, 5, 2, 80, 5, 3, 70, 5});
    // Red stays at most 3 beside a green of 90, which would change if the window stepped by
    // samples instead of pixels.
    EXPECT_EQ(samplesOf<uint8_t>(maximumFilter(rgb, row3)),
              (std::vector<uint8_t>{2, 90, 5, 3, 90, 5, 3, 80, 5}));
}

TEST(MinMaxFilter, FloatTiesGoToTheLaterSampleAndNaNReplaces) {
    const int32_t row3[2] = {3, 1};
    // Zeros of either sign compare equal, so the sign bit is needed to tell which sample was
    // chosen.
    auto signs = [](const any_image& image) {
        std::vector<bool> negative;
        for (float v : samplesOf<float>(image)) negative.push_back(std::signbit(v));
        return negative;
    };
    EXPECT_EQ(signs(minimumFilter(imageOf<float>(3, 1, 1, {+0.0f, -0.0f, 1.0f}), row3)),
              (std::vector<bool>{true, true, true}));
    EXPECT_EQ(signs(minimumFilter(imageOf<float>(3, 1, 1, {-0.0f, +0.0f, 1.0f}), row3)),
              (std::vector<bool>{false, false, false}));

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The running value is kept only if it is strictly smaller than the next sample. Any
    // comparison with NaN is false, so in 1, NaN, 2 the NaN replaces 1 and then 2 replaces the
    // NaN. The first window ends at the NaN and returns it.
    const std::vector<float> result = samplesOf<float>(minimumFilter(imageOf<float>(3, 1, 1, {1, nan, 2}), row3));
    EXPECT_TRUE(std::isnan(result[0]));
    EXPECT_EQ(result[1], 2.0f);
    EXPECT_EQ(result[2], 2.0f);

    // float16 compares by value but keeps the bit pattern of the chosen sample.
    const any_image halves = imageOf<half>(3, 1, 1, {half(-0.0f), half(0.0f), half(-2.0f)});
    const std::vector<half> maxima = samplesOf<half>(maximumFilter(halves, row3));
    EXPECT_EQ(maxima[0].bits(), half(0.0f).bits());
    EXPECT_EQ(maxima[2].bits(), half(0.0f).bits());
}

TEST(MinMaxFilter, CopiesWhenTheWindowDoesNotFilter) {
    const any_image source = randomImage(5, 4, 2, DT_INT16, 7);
    // One unsuitable side is enough to turn the whole filter into a copy: 7 exceeds the width 5, 5
    // exceeds the height 4, and negative odd sizes count as unsuitable too.
    const int32_t cases[][2] = {{1, 1}, {7, 3}, {3, 5}, {-1, 3}, {3, -3}};
    for (const auto& sizes : cases) {
        SCOPED_TRACE(testing::Message() << sizes[0] << "x" << sizes[1]);
        EXPECT_TRUE(sameSamples(source, minimumFilter(source, sizes)));
        EXPECT_TRUE(sameSamples(source, maximumFilter(source, sizes)));
    }
    // A window exactly the image's size filters.
    const int32_t whole[2] = {5, 3};
    const any_image filtered = maximumFilter(source, whole);
    // The window width 5 equals the image width, so the limit is inclusive.
    EXPECT_FALSE(sameSamples(source, filtered));
}

TEST(MinMaxFilter, RefusesEvenSizesAndEmptySources) {
    const any_image source = randomImage(4, 4, 1, DT_FLOAT32, 3);
    // Zero and negative even numbers count as even and throw, while the negative odd sizes in the
    // previous test copy.
    const int32_t bad[][2] = {{4, 3}, {3, 0}, {-2, 3}};
    for (const auto& sizes : bad) {
        try {
            maximumFilter(source, sizes);
            ADD_FAILURE() << "no error for " << sizes[0] << "x" << sizes[1];
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid kernel size");
        }
    }

    any_image destination = randomImage(2, 2, 1, DT_UINT8, 1);
    const void* before = destination.data;
    const int32_t three[2] = {3, 3};
    EXPECT_THROW(minimumFilter(destination, any_image(), three), empty_image);
    EXPECT_THROW(minimumFilter(destination, any_image(0, 0, 0, DT_UINT8), three), empty_image);
    // The refusal must come before the destination is reallocated, so its buffer and width are
    // unchanged.
    EXPECT_EQ(destination.data, before);
    EXPECT_EQ(destination.width, 2u);
}

TEST(MinMaxFilter, InPlaceEqualsSeparateDestinationAndKeepsHeader) {
    any_image source = randomImage(11, 8, 3, DT_FLOAT64, 42);
    source.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGB));
    source.origin_x = -5;
    source.origin_y = 12;
    const int32_t sizes[2] = {5, 3};
    const any_image separate = minimumFilter(source, sizes);
    EXPECT_EQ(separate.origin_x, -5);
    EXPECT_EQ(separate.origin_y, 12);
    EXPECT_TRUE(separate.layout() == ChannelLayout::fromFormat(ChannelLayout::RGB));

    any_image shared = source;  // shares the samples: filtering in place shows through
    // Source and destination are the same object here, so results must not overwrite samples that
    // later windows still read.
    minimumFilter(source, source, sizes);
    EXPECT_TRUE(sameSamples(separate, source));
    EXPECT_TRUE(sameSamples(separate, shared));

    // A typed destination of another element type refuses the result.
    typed_image<float> wrong;
    // The destination is fixed to float while the source holds 64-bit floats, so the result cannot
    // be stored in it.
    EXPECT_THROW(maximumFilter(wrong, separate, sizes), std::bad_cast);
}

TEST(MinMaxFilter, TypedWorkerHonoursStrides) {
    // A 4 x 3 view inside rows of 6 samples, filtered into rows of 5.
    std::vector<uint16_t> src = {4, 8, 1, 9, 77, 77, 3, 3, 3, 3, 77, 77, 7, 2, 6, 5, 77, 77};
    // The padding value 77 exceeds every real sample, so a maximum that read past column 3 would
    // show it.
    std::vector<uint16_t> dst(15, 0);
    maximumFilterTyped<uint16_t>(src.data(), 6, dst.data(), 5, 4, 3, 1, 3, 3);
    // Every fifth entry is destination padding and must keep its initial 0.
    EXPECT_EQ(dst, (std::vector<uint16_t>{8, 8, 9, 9, 0, 8, 8, 9, 9, 0, 7, 7, 6, 6, 0}));
}
