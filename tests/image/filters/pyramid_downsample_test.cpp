/*
 * Tests halving an image with a binomial kernel, both plainly and with a weight map that is
 * reduced along with its tile. The helpers build images whose sums are exact in double, recompute
 * each output pixel straight from the definition, and then apply the rounding rule of the element
 * type. Near image borders the mean is taken over the taps that fall inside, divided by their own
 * weight sum. Further tests cover 64-bit overflow, non-finite samples, refused arguments, equal
 * results for one and many threads, and the exact order of float additions.
 */
#include "image/filters/pyramid_downsample.h"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "image/array_reference.h"
#include "core/omp_toggle.h"

using image_test::randomImage;
using image_test::sameSamples;

namespace {

// Fills the samples linearly through data: row by row, with the channels of a pixel side by side.
// There must be no more values than w * h * c.
template <class T> typed_image<T> imageOf(uint64_t w, uint64_t h, uint64_t c, const std::vector<T>& values) {
    typed_image<T> image(w, h, c);
    for (uint64_t i = 0; i < values.size(); ++i) static_cast<T*>(image.data)[i] = values[i];
    return image;
}

// The taps sum to 16 here and to 4 in kTaps3, so a full two-dimensional kernel weighs 256 or 16.
const int kTaps5[5] = {1, 4, 6, 4, 1};
const int kTaps3[3] = {1, 2, 1};

double sampleValue(const any_image& image, uint64_t x, uint64_t y, uint64_t c) {
    double v = 0;
    switch (image.type) {
    case DT_INT8: v = typed_image<int8_t>(image).at(x, y, c); break;
    case DT_UINT8: v = typed_image<uint8_t>(image).at(x, y, c); break;
    case DT_INT16: v = typed_image<int16_t>(image).at(x, y, c); break;
    case DT_UINT16: v = typed_image<uint16_t>(image).at(x, y, c); break;
    case DT_FLOAT16: v = float(typed_image<half>(image).at(x, y, c)); break;
    case DT_INT32: v = typed_image<int32_t>(image).at(x, y, c); break;
    case DT_UINT32: v = typed_image<uint32_t>(image).at(x, y, c); break;
    case DT_FLOAT32: v = typed_image<float>(image).at(x, y, c); break;
    case DT_INT64: v = double(typed_image<int64_t>(image).at(x, y, c)); break;
    case DT_UINT64: v = double(typed_image<uint64_t>(image).at(x, y, c)); break;
    case DT_FLOAT64: v = typed_image<double>(image).at(x, y, c); break;
    default: break;
    }
    return v;
}

// Integer-valued samples small enough that every sum is exact in double.
any_image exactImage(uint64_t w, uint64_t h, uint64_t c, DataType type, uint32_t seed) {
    // Base values are 0 to 119, or -60 to 59 for signed types, scaled to use much of each range
    // without overflow: 119 * 500 = 59500 fits 16 bits and 119 * 30000000 = 3.57e9 fits 32. The
    // worst weighted sum, 119e9 * 256 * 255, is about 7.8e15 and stays below 2^53, the limit for
    // exact integers in double.
    any_image image(w, h, c, type);
    std::mt19937 rng(seed);
    const bool isSigned = type == DT_INT8 || type == DT_INT16 || type == DT_INT32 || type == DT_INT64 ||
                          type == DT_FLOAT16 || type == DT_FLOAT32 || type == DT_FLOAT64;
    for (uint64_t y = 0; y < h; ++y)
        for (uint64_t i = 0; i < w * c; ++i) {
            const int v = int(rng() % 120) - (isSigned ? 60 : 0);
            void* p = static_cast<uint8_t*>(image.rowAddress(y)) + i * image.elem_size;
            switch (type) {
            case DT_INT8: *static_cast<int8_t*>(p) = int8_t(v); break;
            case DT_UINT8: *static_cast<uint8_t*>(p) = uint8_t(v); break;
            case DT_INT16: *static_cast<int16_t*>(p) = int16_t(v * 200); break;
            case DT_UINT16: *static_cast<uint16_t*>(p) = uint16_t(v * 500); break;
            case DT_FLOAT16: *static_cast<half*>(p) = half(float(v)); break;
            case DT_INT32: *static_cast<int32_t*>(p) = v * 1000000; break;
            case DT_UINT32: *static_cast<uint32_t*>(p) = uint32_t(v) * 30000000u; break;
            case DT_FLOAT32: *static_cast<float*>(p) = float(v); break;
            case DT_INT64: *static_cast<int64_t*>(p) = int64_t(v) * 1000000000LL; break;
            case DT_UINT64: *static_cast<uint64_t*>(p) = uint64_t(v) * 1000000000ULL; break;
            case DT_FLOAT64: *static_cast<double*>(p) = double(v) / 4; break;
            default: break;
            }
        }
    return image;
}

// The quotient rule of the element type applied to an exact sum and weight.
double expectedQuotient(DataType type, double sum, double weight) {
    // Integer types drop the fraction toward zero, so -0.04 becomes 0. Half is rounded twice,
    // first to float and then to half, and the expectation has to follow the same route.
    const double q = sum / weight;
    switch (type) {
    case DT_FLOAT16: return float(half(float(q)));
    case DT_FLOAT32: return float(q);
    case DT_FLOAT64: return q;
    default: return std::trunc(q);
    }
}

}  // namespace

TEST(DownsampleHalf, SizesAndSmallCases) {
    // Output x is centred on input 2x and reaches two samples either way, so it exists as long as
    // 2x - 2 is inside the image. That gives (w + 3) / 2 outputs: 2 for w = 1, 3 for w = 4, 5 for
    // w = 7.
    const uint64_t sizes[][2] = {{1, 2}, {2, 2}, {3, 3}, {4, 3}, {5, 4}, {6, 4}, {7, 5}};
    for (const auto& s : sizes) {
        const any_image r = pyramid::downsampleHalf(randomImage(s[0], 1, 1, DT_UINT8, 1));
        EXPECT_EQ(r.width, s[1]);
        EXPECT_EQ(r.height, 2u);
    }
    const any_image one = pyramid::downsampleHalf(imageOf<float>(1, 1, 1, {0.75f}));
    EXPECT_EQ(typed_image<float>(one).row(0)[0], 0.75f);
    EXPECT_EQ(typed_image<float>(one).row(1)[1], 0.75f);

    const int a = 10, b = 200, c = 33, d = 250;
    const typed_image<uint8_t> r =
        pyramid::downsampleHalf(imageOf<uint8_t>(2, 2, 1, {uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d)}));
    // Output (1, 1) is centred on (2, 2), outside the image, and sees the inputs with taps 1 and 4
    // per axis, hence the divisor 5 * 5. Output (0, 0) uses taps 6 and 4, hence 10 * 10. The
    // quotients 197.68 and 99.52 must give 197 and 99, which tells truncation from rounding.
    EXPECT_EQ(r.at(1, 1, 0), (a + 4 * b + 4 * c + 16 * d) / 25);
    EXPECT_EQ(r.at(0, 0, 0), (36 * a + 24 * b + 24 * c + 16 * d) / 100);
    const typed_image<int8_t> n = pyramid::downsampleHalf(imageOf<int8_t>(2, 2, 1, {-1, 0, 0, 0}));
    EXPECT_EQ(n.at(1, 1, 0), 0);  // -1 / 25 truncates toward zero

    std::vector<uint8_t> spot(81, 255);
    spot[4 * 9 + 4] = 0;
    // The centre tap weighs 6 * 6 = 36, so the result is 220 * 255 / 256 = 219.14, cut to 219.
    EXPECT_EQ(pyramid::downsampleHalf(imageOf<uint8_t>(9, 9, 1, spot)).at(2, 2, 0), 219);

    EXPECT_TRUE(pyramid::downsampleHalf(any_image()).empty());
    EXPECT_EQ(pyramid::downsampleHalf(any_image()).type, DT_UNDEFINED);
}

// Every element type against the definition: the binomial mean over the taps that fall inside the image.
TEST(DownsampleHalf, MatchesRenormalisedBinomialMeanForEveryType) {
    for (int t = 1; t <= 11; ++t) {
        any_image source = exactImage(11, 8, 2, DataType(t), 10 + t);
        source.setLayout(ChannelLayout::fromFormat(ChannelLayout::GrayAlpha));
        // The channel layout must survive the reduction, whereas this origin must come back as 0.
        source.origin_x = 5;
        const any_image result = pyramid::downsampleHalf(source);
        ASSERT_EQ(result.type, DataType(t));
        ASSERT_EQ(result.width, 7u);
        ASSERT_EQ(result.height, 5u);
        EXPECT_EQ(result.origin_x, 0);
        EXPECT_TRUE(result.layout() == ChannelLayout::fromFormat(ChannelLayout::GrayAlpha));
        for (uint64_t y = 0; y < result.height; ++y)
            for (uint64_t x = 0; x < result.width; ++x)
                for (uint64_t c = 0; c < 2; ++c) {
                    double sum = 0, weight = 0;
                    for (int dy = -2; dy <= 2; ++dy)
                        for (int dx = -2; dx <= 2; ++dx) {
                            const int64_t u = int64_t(2 * x) + dx, v = int64_t(2 * y) + dy;
                            // Skipped taps add to neither sum nor weight, which is what
                            // renormalises the mean at the borders.
                            if (u < 0 || v < 0 || u >= 11 || v >= 8) continue;
                            const double k = kTaps5[dx + 2] * kTaps5[dy + 2];
                            sum += k * sampleValue(source, uint64_t(u), uint64_t(v), c);
                            weight += k;
                        }
                    ASSERT_EQ(sampleValue(result, x, y, c), expectedQuotient(DataType(t), sum, weight))
                        << "type " << t << " at " << x << "," << y << "," << c;
                }
    }
}

TEST(DownsampleHalf, ConstantImagesStayConstantAndWideSamplesDoNotWrap) {
    for (int t = 1; t <= 11; ++t) {
        any_image source = exactImage(6, 5, 1, DataType(t), 1);
        const any_image single = exactImage(1, 1, 1, DataType(t), 2);
        for (uint64_t y = 0; y < 5; ++y)
            for (uint64_t x = 0; x < 6; ++x)
                std::memcpy(static_cast<uint8_t*>(source.rowAddress(y)) + x * source.elem_size, single.data,
                            source.elem_size);
        const any_image result = pyramid::downsampleHalf(source);
        for (uint64_t y = 0; y < result.height; ++y)
            for (uint64_t x = 0; x < result.width; ++x)
                ASSERT_EQ(sampleValue(result, x, y, 0), sampleValue(single, 0, 0, 0)) << "type " << t;
    }
    // 64-bit samples near the top of their range: 256 times a sample exceeds 64 bits.
    const int64_t big = INT64_MAX - 5;
    // The height of 1 leaves a single row tap for output row 1, and column 1 sees taps 1, 4 and 6,
    // so even this sum is 11 times the sample. The comparison stays in int64_t because double
    // cannot hold this value exactly.
    const typed_image<int64_t> r = pyramid::downsampleHalf(imageOf<int64_t>(3, 1, 1, {big, big, big}));
    EXPECT_EQ(r.at(1, 1, 0), big);
    const uint64_t huge = UINT64_MAX - 7;
    const typed_image<uint64_t> u = pyramid::downsampleHalf(imageOf<uint64_t>(2, 2, 1, {huge, huge, huge, huge}));
    EXPECT_EQ(u.at(0, 0, 0), huge);
}

TEST(DownsampleHalfWeighted, WideSamplesDoNotWrap) {
    // The negative end of the range, with map weights of 255 multiplying the kernel taps on top.
    const int64_t big = INT64_MIN + 3;
    any_image tile = imageOf<int64_t>(3, 3, 1, std::vector<int64_t>(9, big));
    any_image weights = imageOf<uint8_t>(3, 3, 1, std::vector<uint8_t>(9, 255));
    downsampleHalfWeighted(tile, weights, 5);
    for (uint64_t i = 0; i < tile.width * tile.height; ++i) EXPECT_EQ(typed_image<int64_t>(tile).row(0)[i], big);
}

namespace {

// The definition of the weighted reduction, pixel by pixel, in double.
void expectWeightedReduction(const any_image& tile, const any_image& weights, int k, const any_image& coarse,
                             const any_image& coarseWeights) {
    const int F = (k - 1) / 2;
    const int* c = k == 3 ? kTaps3 : kTaps5;
    // Coarse X covers fine columns 2X - F to 2X + F, and X1 is exclusive. The division truncates
    // toward zero, which matters for negative numerators: origin 0 with k = 5 gives -1 / 2 = 0.
    // Replacing it by a shift or a floor would move the expected origin to -1.
    const int64_t X0 = (tile.origin_x + 1 - F) / 2, X1 = (tile.origin_x + int64_t(tile.width) + F + 1) / 2;
    const int64_t Y0 = (tile.origin_y + 1 - F) / 2, Y1 = (tile.origin_y + int64_t(tile.height) + F + 1) / 2;
    ASSERT_EQ(coarse.origin_x, X0);
    ASSERT_EQ(coarse.origin_y, Y0);
    ASSERT_EQ(coarseWeights.origin_x, X0);
    ASSERT_EQ(int64_t(coarse.width), X1 - X0);
    ASSERT_EQ(int64_t(coarse.height), Y1 - Y0);
    const typed_image<uint8_t> wv(weights), cw(coarseWeights);
    for (int64_t Y = Y0; Y < Y1; ++Y)
        for (int64_t X = X0; X < X1; ++X) {
            double sw = 0;
            std::vector<double> s(tile.channels, 0.0);
            for (int j = -F; j <= F; ++j)
                for (int i = -F; i <= F; ++i) {
                    const int64_t u = 2 * X + i - tile.origin_x, v = 2 * Y + j - tile.origin_y;
                    if (u < 0 || v < 0 || u >= int64_t(tile.width) || v >= int64_t(tile.height)) continue;
                    const double a = double(c[i + F]) * c[j + F] * wv.at(uint64_t(u), uint64_t(v), 0);
                    sw += a;
                    for (uint64_t ch = 0; ch < tile.channels; ++ch)
                        s[ch] += a * sampleValue(tile, uint64_t(u), uint64_t(v), ch);
                }
            const uint64_t cx = uint64_t(X - X0), cy = uint64_t(Y - Y0);
            // The shift divides by the full kernel sum, 16 or 256, so full coverage with weight
            // 255 stays 255. A non-zero sum that shifts down to 0 is raised to 1, which keeps
            // weight 0 for pixels that received nothing.
            const int expectedWeight = sw == 0 ? 0 : std::max(1, int(sw) >> (k == 3 ? 4 : 8));
            ASSERT_EQ(cw.at(cx, cy, 0), expectedWeight) << X << "," << Y;
            // Samples are divided by the unshifted sum sw, not by the stored 8-bit weight; with no
            // weight at all the sample is 0.
            for (uint64_t ch = 0; ch < tile.channels; ++ch)
                ASSERT_EQ(sampleValue(coarse, cx, cy, ch), sw == 0 ? 0.0 : expectedQuotient(tile.type, s[ch], sw))
                    << "type " << tile.type << " at " << X << "," << Y << "," << ch;
        }
}

}  // namespace

TEST(DownsampleHalfWeighted, SingleTileCases) {
    // For k = 3 the centre tap gives 4 * 255 >> 4 = 63. For k = 5 the four outputs see the pixel
    // with taps 36, 6, 6 and 1: 9180 >> 8 = 35, 1530 >> 8 = 5 twice, and 255 >> 8 = 0, raised to
    // 1. The sample stays -77 throughout because its weight cancels.
    for (int k : {3, 5}) {
        any_image tile = imageOf<int16_t>(1, 1, 1, {-77});
        any_image weights = imageOf<uint8_t>(1, 1, 1, {255});
        downsampleHalfWeighted(tile, weights, k);
        const typed_image<uint8_t> w(weights);
        if (k == 3) {
            ASSERT_EQ(tile.width, 1u);
            EXPECT_EQ(w.at(0, 0, 0), 63);
        } else {
            ASSERT_EQ(tile.width, 2u);
            ASSERT_EQ(tile.height, 2u);
            EXPECT_EQ(w.at(0, 0, 0), 35);
            EXPECT_EQ(w.at(1, 0, 0), 5);
            EXPECT_EQ(w.at(0, 1, 0), 5);
            EXPECT_EQ(w.at(1, 1, 0), 1);
        }
        for (uint64_t i = 0; i < tile.width * tile.height; ++i) EXPECT_EQ(typed_image<int16_t>(tile).row(0)[i], -77);
    }

    // Grid placement: a width-4 tile at column 5 with k = 3 covers coarse columns 2 to 4.
    any_image tile = randomImage(4, 3, 1, DT_UINT8, 1), weights = randomImage(4, 3, 1, DT_UINT8, 2);
    // An origin is set on the tile alone, yet both results must report column 2.
    tile.origin_x = 5;
    downsampleHalfWeighted(tile, weights, 3);
    EXPECT_EQ(tile.origin_x, 2);
    EXPECT_EQ(tile.width, 3u);
    EXPECT_EQ(weights.origin_x, 2);
    for (int64_t origin : {0, 1, 2, 3}) {
        any_image t = randomImage(4, 3, 1, DT_UINT8, 1), w = randomImage(4, 3, 1, DT_UINT8, 2);
        t.origin_x = origin;
        downsampleHalfWeighted(t, w, 5);
        // The start is (origin - 1) / 2 for k = 5, which is 0 for origins 0 to 2 and 1 for origin
        // 3.
        EXPECT_EQ(t.origin_x, origin == 3 ? 1 : 0);
    }

    // Centre weight 0 with k = 3: weight (16 - 4) * 255 >> 4 and the mean of the eight neighbours.
    any_image centre = imageOf<int32_t>(3, 3, 1, {1, 2, 3, 4, 1000, 6, 7, 8, 9});
    any_image centreWeights = imageOf<uint8_t>(3, 3, 1, {255, 255, 255, 255, 0, 255, 255, 255, 255});
    // Origin 1 puts the tile's middle pixel at fine position (2, 2), the centre of coarse pixel
    // (1, 1). The weight is 12 * 255 >> 4 = 191 and the mean 60 / 12 = 5; any share of the 1000
    // would show.
    centre.origin_x = centre.origin_y = centreWeights.origin_x = centreWeights.origin_y = 1;
    downsampleHalfWeighted(centre, centreWeights, 3);
    EXPECT_EQ(typed_image<uint8_t>(centreWeights).at(1, 1, 0), 191);
    EXPECT_EQ(typed_image<int32_t>(centre).at(1, 1, 0), (1 + 2 * 2 + 3 + 2 * 4 + 2 * 6 + 7 + 2 * 8 + 9) / 12);

    any_image zeroTile = randomImage(5, 5, 2, DT_FLOAT32, 3), zeroWeights = imageOf<uint8_t>(5, 5, 1, std::vector<uint8_t>(25, 0));
    downsampleHalfWeighted(zeroTile, zeroWeights, 5);
    for (uint64_t i = 0; i < zeroTile.width * zeroTile.height; ++i) {
        EXPECT_EQ(typed_image<uint8_t>(zeroWeights).row(0)[i], 0);
        EXPECT_EQ(typed_image<float>(zeroTile).row(0)[2 * i], 0.0f);
    }
}

TEST(DownsampleHalfWeighted, MatchesTheDefinitionForEveryTypeAndPlacement) {
    for (int t = 1; t <= 11; ++t) {
        // Half tiles are refused by the weighted reduction, as the refusal test below checks.
        if (t == DT_FLOAT16) continue;
        for (int k : {3, 5})
            for (int64_t ox : {0, 3, -4})
                for (int64_t oy : {0, 2, 7}) {
                    any_image tile = exactImage(9, 7, 3, DataType(t), uint32_t(t * 100 + k + ox * 7 + oy));
                    tile.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGB));
                    any_image weights = randomImage(9, 7, 1, DT_UINT8, uint32_t(t + ox + oy));
                    typed_image<uint8_t> wv(weights);
                    for (uint64_t i = 0; i < 9 * 7; i += 5) wv.row(0)[i] = 0;  // some holes
                    tile.origin_x = weights.origin_x = ox;
                    tile.origin_y = weights.origin_y = oy;
                    // Copying an image object shares its samples, so deep clones are needed as the
                    // reference; otherwise a reduction writing in place would change the expected
                    // data too.
                    const any_image fine = tile.clone(), fineWeights = weights.clone();
                    any_image coarse = tile, coarseWeights = weights;
                    downsampleHalfWeighted(coarse, coarseWeights, k);
                    EXPECT_TRUE(coarse.layout() == ChannelLayout::fromFormat(ChannelLayout::RGB));
                    // The caller's old objects keep their samples.
                    EXPECT_TRUE(sameSamples(fine, tile));
                    expectWeightedReduction(fine, fineWeights, k, coarse, coarseWeights);
                }
    }
}

TEST(DownsampleHalfWeighted, NonFiniteSamplesOfZeroWeight) {
    const float inf = std::numeric_limits<float>::infinity();
    // Interior columns form every product: the infinite sample of weight 0 at column 3 poisons them.
    any_image tile = imageOf<float>(7, 1, 1, {1, 1, 1, inf, 1, 1, 1});
    any_image weights = imageOf<uint8_t>(7, 1, 1, {255, 255, 255, 0, 255, 255, 255});
    downsampleHalfWeighted(tile, weights, 3);
    const typed_image<float> r(tile);
    // Column 1 taps samples 1 to 3 and column 2 taps samples 3 to 5, so both form infinity times
    // 0, which is NaN. Column 0 reaches samples 0 and 1 only.
    EXPECT_TRUE(std::isnan(r.at(1, 0, 0)));
    EXPECT_TRUE(std::isnan(r.at(2, 0, 0)));
    EXPECT_EQ(r.at(0, 0, 0), 1.0f);
    // In a border column a tap of weight 0 is skipped.
    any_image edge = imageOf<float>(3, 1, 1, {inf, 1, 1});
    any_image edgeWeights = imageOf<uint8_t>(3, 1, 1, {0, 255, 255});
    downsampleHalfWeighted(edge, edgeWeights, 3);
    // The definition used by expectWeightedReduction multiplies each tap inside the tile and would
    // yield NaN here, so the expected value is written out by hand.
    EXPECT_EQ(typed_image<float>(edge).at(0, 0, 0), 1.0f);
}

TEST(DownsampleHalfWeighted, RefusalsLeaveBothObjectsUnchanged) {
    auto check = [](any_image tile, any_image weights, int k, const std::string& message) {
        // These copies share the sample buffers and keep them alive, so equal data pointers
        // afterwards prove that neither object was given a new buffer.
        const any_image oldTile = tile, oldWeights = weights;
        try {
            downsampleHalfWeighted(tile, weights, k);
            ADD_FAILURE() << "no error, expected " << message;
        } catch (const std::bad_cast&) {
            // bad_cast does not derive from runtime_error and would escape the handler below; here
            // it is reported as a message mismatch instead.
            EXPECT_EQ(message, "bad_cast");
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), message);
        }
        EXPECT_EQ(tile.data, oldTile.data);
        EXPECT_EQ(tile.width, oldTile.width);
        EXPECT_EQ(weights.data, oldWeights.data);
    };
    const any_image w = randomImage(4, 4, 1, DT_UINT8, 1);
    check(randomImage(4, 4, 1, DT_FLOAT16, 1), w, 5, "Unsupported data type: 16f");
    check(randomImage(4, 4, 1, DT_UINT8, 1), w, 7, "Invalid kernel size");
    check(randomImage(4, 4, 1, DT_UINT8, 1), randomImage(3, 4, 1, DT_UINT8, 1), 5,
          "Weight map does not match the tile");
    check(randomImage(4, 4, 1, DT_UINT8, 1), randomImage(4, 4, 1, DT_UINT16, 1), 5,
          "Weight map does not match the tile");
    check(randomImage(4, 4, 1, DT_UINT8, 1), randomImage(4, 4, 2, DT_UINT8, 1), 5, "Unexpected channel count");
    typed_image<int8_t> wrongWeights(randomImage(4, 4, 1, DT_INT8, 1));
    any_image tile = randomImage(4, 4, 1, DT_UINT8, 1);
    const void* before = tile.data;
    // Called directly because check takes any_image by value and would slice off the typed object.
    // The exception must come before the tile is replaced, hence the pointer comparison.
    EXPECT_THROW(downsampleHalfWeighted(tile, wrongWeights, 5), std::bad_cast);
    EXPECT_EQ(tile.data, before);

    any_image empty, weights = w;
    // An empty tile returns without an error, even though the 4 x 4 weight map does not match it.
    downsampleHalfWeighted(empty, weights, 5);
    EXPECT_EQ(weights.data, w.data);
}

namespace {

// Bands of rows run on different threads; the sums must come out bit for bit as on one thread, also for
// fractional float samples where the order of additions shows.
TEST(DownsampleHalf, SameResultOnOneAndOnAllThreads) {
    for (DataType type : {DT_FLOAT32, DT_FLOAT64, DT_UINT16, DT_FLOAT16}) {
        for (uint64_t w : {1u, 4u, 5u, 6u, 97u}) {
            const any_image source = randomImage(w, 203, 3, type, uint32_t(w) + 7);
            const any_image parallel = pyramid::downsampleHalf(source);
            any_image serial;
            {
                // The inner block limits the toggle's lifetime to the serial run, so it does not
                // reach into the parallel run of the next width.
                OMPToggle single(false);
                serial = pyramid::downsampleHalf(source);
            }
            EXPECT_TRUE(sameSamples(serial, parallel)) << DataTypeInfo(type).name << " width " << w;
        }
    }
}

}  // namespace

// The vectorised single-channel float path (wide rows, every block length and its tail) gives the sums of
// the definition in their fixed order, bit for bit: horizontal taps first, then vertical, as products and
// sums without fused steps. The large image takes the streaming path, whose rows start at every alignment;
// there every 61st row is checked.
TEST(DownsampleHalf, FloatRowsKeepTheOrderOfSums) {
    // The widths give 8, 8, 17, 36, 36 and 2049 interior columns, so both block lengths and
    // leftovers occur, and neighbouring odd and even widths share a column count.
    const struct {
        uint64_t w, h, rowStep;
    } cases[] = {{19, 9, 1}, {20, 9, 1}, {37, 9, 1}, {75, 9, 1}, {76, 9, 1}, {4101, 4100, 61}};
    for (const auto& c : cases) {
        const uint64_t w = c.w, h = c.h;
        typed_image<float> source(w, h, 1);
        std::mt19937 random{uint32_t(w)};
        std::uniform_real_distribution<float> value(-1000.0f, 1000.0f);
        for (uint64_t y = 0; y < h; ++y)
            for (uint64_t x = 0; x < w; ++x) source.at(x, y, 0) = value(random);
        const typed_image<float> result = pyramid::downsampleHalf(source);
        auto horizontal = [&](uint64_t r, uint64_t x) {
            const float* p = source.row(r) + 2 * x - 2;
            // volatile forces each partial sum to be stored as a float, so the additions cannot be
            // regrouped or carried in higher precision. Multiplying by 4 is exact but by 6 can
            // round, so the last bit depends on how the steps are done.
            volatile float v = 0.0f;
            v = v + p[0];
            v = v + 4.0f * p[1];
            v = v + 6.0f * p[2];
            v = v + 4.0f * p[3];
            v = v + p[4];
            return float(v);
        };
        // Only outputs with all 25 taps inside the image are checked, which keeps the pointer in
        // horizontal within its row and the divisor fixed at 256.
        for (uint64_t y = 1; 2 * y + 2 < h; y += c.rowStep)
            for (uint64_t x = 1; 2 * x + 2 < w; ++x) {
                volatile float sum = 0.0f;
                sum = sum + horizontal(2 * y - 2, x);
                sum = sum + 4.0f * horizontal(2 * y - 1, x);
                sum = sum + 6.0f * horizontal(2 * y, x);
                sum = sum + 4.0f * horizontal(2 * y + 1, x);
                sum = sum + horizontal(2 * y + 2, x);
                const float expected = float(sum) / 256.0f;
                // Comparing bytes is stricter than comparing floats, since it also tells 0 from
                // -0. Dividing by 256 adds no rounding of its own, so a difference comes from the
                // sums.
                ASSERT_EQ(std::memcmp(&expected, &result.at(x, y, 0), 4), 0)
                    << "width " << w << " at " << x << "," << y << ": " << expected << " " << result.at(x, y, 0);
            }
    }
}
