/*
 * Checks a two-pass float filter with odd-length row and column kernels whose out-of-range taps
 * read the nearest edge sample. Random planes with padded rows go through the parallel, serial and
 * object forms, and the results are compared with a direct double-precision computation. Exact
 * equality is demanded between in-place and out-of-place runs and between serial and parallel
 * ones, while the reference allows a small rounding tolerance. Further tests cover the kernel
 * classification that selects a column formula, the refusal of even tap counts, scratch memory
 * reuse and calls from several threads.
 */
#include "image/filters/separable_filter.h"

#include <omp.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Interleaved float image whose stride counts floats, not bytes, and may exceed width * channels;
// the surplus at the end of each row is padding.
struct Plane {
    uint64_t width, height, channels, stride;
    std::vector<float> samples;
    float& at(uint64_t x, uint64_t y, uint64_t c) { return samples[y * stride + x * channels + c]; }
    float at(uint64_t x, uint64_t y, uint64_t c) const { return samples[y * stride + x * channels + c]; }
};

Plane randomPlane(uint64_t w, uint64_t h, uint64_t c, uint64_t padding, unsigned seed) {
    Plane p{w, h, c, w * c + padding, {}};
    p.samples.resize(p.stride * h);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(-10.0f, 10.0f);
    // Padding receives random values as well, so a filter that reads past the end of a row picks
    // up noise instead of zeros.
    for (float& v : p.samples)
        v = value(rng);
    return p;
}

// Repeats the edge sample for an index at any distance outside, which kernels wider than the image
// need. n must be at least 1, since n = 0 would yield -1.
int64_t clampIndex(int64_t i, int64_t n) {
    return i < 0 ? 0 : (i >= n ? n - 1 : i);
}

// The filter written out directly in double precision, for comparison.
std::vector<double> referenceFilter(const Plane& src, const std::vector<float>& kx, const std::vector<float>& ky) {
    // The kernel is not flipped: tap j weighs sample x + j - cx. With 7 taps cx is 3, so at x = 0
    // taps 0 to 3 all read sample 0.
    const int64_t w = int64_t(src.width), h = int64_t(src.height), cx = int64_t(kx.size() / 2),
                  cy = int64_t(ky.size() / 2);
    // Both buffers are compact, unlike the source with its stride, and the column pass reads only
    // the finished row pass.
    std::vector<double> rows(src.width * src.height * src.channels), out(rows.size());
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x)
            for (uint64_t c = 0; c < src.channels; ++c) {
                double s = 0;
                for (int64_t j = 0; j < int64_t(kx.size()); ++j)
                    s += double(kx[j]) * src.at(uint64_t(clampIndex(x + j - cx, w)), uint64_t(y), c);
                rows[(uint64_t(y) * src.width + uint64_t(x)) * src.channels + c] = s;
            }
    for (int64_t y = 0; y < h; ++y)
        for (uint64_t i = 0; i < src.width * src.channels; ++i) {
            double s = 0;
            for (int64_t j = 0; j < int64_t(ky.size()); ++j)
                s += double(ky[j]) * rows[uint64_t(clampIndex(y + j - cy, h)) * src.width * src.channels + i];
            out[uint64_t(y) * src.width * src.channels + i] = s;
        }
    return out;
}

// The bound is absolute near zero and relative for large values: at 2e-6 a reference of 9 may be
// missed by 2e-5. A failed ASSERT leaves only this function, so the calling test carries on.
void expectNear(const Plane& result, const std::vector<double>& reference, double tolerance) {
    for (uint64_t y = 0; y < result.height; ++y)
        for (uint64_t x = 0; x < result.width; ++x)
            for (uint64_t c = 0; c < result.channels; ++c) {
                const double r = reference[(y * result.width + x) * result.channels + c];
                ASSERT_NEAR(result.at(x, y, c), r, tolerance * (1 + std::fabs(r))) << x << "," << y << "," << c;
            }
}

// The taps are binary fractions that float holds exactly, and they sum to 1, so this kernel leaves
// a constant image unchanged.
const std::vector<float> kGauss7 = {0.03125f, 0.109375f, 0.21875f, 0.28125f, 0.21875f, 0.109375f, 0.03125f};
const std::vector<float> kDerivative5 = {-0.125f, -0.5f, 0.25f, 0.5f, 0.125f};  // antisymmetric with a centre
const std::vector<float> kGeneral3 = {0.5f, 0.25f, -1.5f};

struct KernelCase {
    std::vector<float> kx, ky;
    uint64_t width, height, channels;
};

}  // namespace

// Pairs of taps are compared from the outside in, and symmetry wins when both kinds fit, as with
// all zeros. The centre tap does not affect the antisymmetric case, so {-1, 5, 1} still counts.
// NaN equals nothing, itself included, and the last kernel differs by a single float step; both
// therefore fall back to the general kind.
TEST(KernelSymmetry, ClassifiesByExactTapComparison) {
    const float nan = std::nanf("");
    const struct {
        std::vector<float> taps;
        KernelSymmetry expected;
    } cases[] = {
        {{1.0f}, KernelSymmetric},
        {{1, 2, 1}, KernelSymmetric},
        {{0, 0, 0}, KernelSymmetric},
        {{-1, 0, 1}, KernelAntisymmetric},
        {{-1, 5, 1}, KernelAntisymmetric},
        {{1, 2, 3}, KernelGeneral},
        {{nan, 1, nan}, KernelGeneral},
        {{1, 2, 3, 2, 1.0000001f}, KernelGeneral},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kernelSymmetry(c.taps.data(), c.taps.size()), c.expected);
}

TEST(SeparableFilter, EvenTapCountsAreRefusedBeforeWriting) {
    Plane src = randomPlane(8, 6, 1, 0, 1);
    // The value 7 marks the destination, so the final loop can tell that every refusal came before
    // the first write.
    std::vector<float> dst(src.samples.size(), 7.0f);
    const float even[4] = {1, 1, 1, 1};
    const float one[1] = {1};
    // The even kernel is the row kernel here and the column kernel in the next two calls, so both
    // lengths have to be checked.
    EXPECT_THROW(filterOddKernel(src.samples.data(), 8, dst.data(), 8, 8, 6, 1, even, 4, one, 1, true),
                 std::runtime_error);
    EXPECT_THROW(filterOddKernelSerial(src.samples.data(), 8, dst.data(), 8, 8, 6, 1, one, 1, even, 4, true),
                 std::runtime_error);
    // Construction accepts the even kernel; the error is raised only when the filter is applied.
    SeparableFilter filter(one, 1, even, 4);
    typed_image<float> image(static_cast<float*>(src.samples.data()), 8, 6, 1, 8);
    typed_image<float> out(dst.data(), 8, 6, 1, 8);
    try {
        filter.apply(image, out);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid kernel size");
    }
    for (float v : dst)
        ASSERT_EQ(v, 7.0f);
}

// Out of place and in place, parallel, serial and through the filter object, with and without the vector
// path, against the double-precision reference; in place must equal out of place exactly.
TEST(SeparableFilter, MatchesDoublePrecisionReference) {
    const KernelCase cases[] = {
        {kGauss7, kGauss7, 37, 23, 3},       // 111 elements: every vector step and the scalar tail
        {kDerivative5, kGauss7, 64, 40, 1},  // interior long enough for the widest steps
        {kGeneral3, kDerivative5, 19, 9, 2},
        {kGauss7, kGeneral3, 5, 3, 4},  // narrower and lower than the kernel
        {kGauss7, kGauss7, 1, 1, 1},
        {{1.0f}, {1.0f}, 13, 7, 3},
    };
    for (const KernelCase& k : cases) {
        SCOPED_TRACE(testing::Message() << k.width << "x" << k.height << "x" << k.channels);
        // Five floats of padding follow each row, so the stride differs from width * channels in
        // every case.
        const Plane src = randomPlane(k.width, k.height, k.channels, 5, 42);
        const std::vector<double> reference = referenceFilter(src, k.kx, k.ky);
        for (bool vector : {true, false}) {
            // Starting as a copy of the source gives this plane the same padding, which lets the
            // checks below compare whole sample vectors, padding included.
            Plane out = src;
            filterOddKernel(src.samples.data(), src.stride, out.samples.data(), out.stride, k.width, k.height,
                            k.channels, k.kx.data(), k.kx.size(), k.ky.data(), k.ky.size(), vector);
            expectNear(out, reference, 2e-6);

            Plane inPlace = src;
            filterOddKernel(inPlace.samples.data(), inPlace.stride, inPlace.samples.data(), inPlace.stride, k.width,
                            k.height, k.channels, k.kx.data(), k.kx.size(), k.ky.data(), k.ky.size(), vector);
            // No tolerance here: the filter must keep the original samples it still needs before
            // overwriting them.
            EXPECT_EQ(inPlace.samples, out.samples);

            Plane serial = src;
            filterOddKernelSerial(serial.samples.data(), serial.stride, serial.samples.data(), serial.stride,
                                  k.width, k.height, k.channels, k.kx.data(), k.kx.size(), k.ky.data(), k.ky.size(),
                                  vector);
            // This run is in place too; exact equality means that dividing the work among threads
            // must not change any rounding.
            EXPECT_EQ(serial.samples, out.samples);
        }
        // The object filters into another image of the same size, here with compact rows.
        Plane compact{k.width, k.height, k.channels, k.width * k.channels, {}};
        // Rows are compact here while the source keeps its padding, so the two strides differ
        // within one call.
        compact.samples.resize(k.width * k.height * k.channels);
        typed_image<float> in(const_cast<float*>(src.samples.data()), k.width, k.height, k.channels, src.stride);
        typed_image<float> out(compact.samples.data(), k.width, k.height, k.channels, compact.stride);
        SeparableFilter filter(k.kx.data(), k.kx.size(), k.ky.data(), k.ky.size());
        filter.apply(in, out);
        expectNear(compact, reference, 2e-6);
    }
}

// Every tap reads a 2, inside the image or repeated from its edge, so each result is 2 * 15 * 5 =
// 150. All widths are below the 5 row taps and the height of 3 is below the 7 column taps.
TEST(SeparableFilter, ConstantImageSmallerThanKernelScalesByTapSums) {
    const std::vector<float> kx = {1, 2, 3, 4, 5};  // sum 15
    const std::vector<float> ky = {0.5f, 1, 0.5f, 1, 0.5f, 1, 0.5f};  // sum 5
    for (uint64_t w : {1, 2, 4}) {
        std::vector<float> image(w * 3, 2.0f);
        filterOddKernel(image.data(), w, image.data(), w, w, 3, 1, kx.data(), kx.size(), ky.data(), ky.size(), true);
        for (float v : image)
            EXPECT_FLOAT_EQ(v, 150.0f);
    }
}

TEST(SeparableFilter, CentralDifferenceAtBordersAndInterior) {
    const float d[3] = {-1, 0, 1};
    const float one[1] = {1};
    std::vector<float> row = {3, 7, 4, 10, 2, 2, 9};
    std::vector<float> out(row.size());
    filterOddKernel(row.data(), row.size(), out.data(), row.size(), row.size(), 1, 1, d, 3, one, 1, true);
    // At the ends the missing neighbour is the edge sample itself, giving 7 - 3 on the left and 9
    // - 2 on the right. The values are small integers, so exact comparison holds.
    const std::vector<float> expected = {7 - 3, 4 - 3, 10 - 7, 2 - 4, 2 - 10, 9 - 2, 9 - 2};
    EXPECT_EQ(out, expected);
    // The same kernel vertically on a 2-channel column.
    std::vector<float> column = {1, 10, 4, 20, 9, 40};
    // One pixel wide, three high, and in place: the middle row needs the original top value, 9 - 1
    // = 8, although the top row's result is 3. The channels stay separate, 1, 4, 9 and 10, 20, 40.
    filterOddKernel(column.data(), 2, column.data(), 2, 1, 3, 2, one, 1, d, 3, true);
    EXPECT_EQ(column, (std::vector<float>{3, 10, 8, 30, 5, 20}));
}

TEST(SeparableFilter, OneDimensionalRowFilterInPlaceSeesFilteredLeftTaps) {
    const float taps[3] = {1, 1, 1};
    std::vector<float> a = {1, 2, 3, 4};
    std::vector<float> b(4);
    filterRow(a.data(), b.data(), 4, taps, 3);
    EXPECT_EQ(b, (std::vector<float>{4, 6, 9, 11}));
    // Unlike the two-dimensional filter, this one writes straight over its input, so left taps see
    // results: 1 + 1 + 2 = 4, then 4 + 2 + 3 = 9, 9 + 3 + 4 = 16 and 16 + 4 + 4 = 24. Callers that
    // need the true result must pass a separate destination.
    filterRow(a.data(), a.data(), 4, taps, 3);
    EXPECT_EQ(a, (std::vector<float>{4, 9, 16, 24}));
}

TEST(SeparableFilter, ObjectKeepsScratchForSameSizeAndReplacesItOtherwise) {
    SeparableFilter filter(kGauss7.data(), 7, kGauss7.data(), 7);
    // Scratch memory is allocated by the first apply, not by the constructor.
    EXPECT_EQ(filter.scratchSize(), 0u);
    typed_image<float> a(20, 10, 1), b(20, 10, 1), c(30, 10, 1);
    // Runs through all 10 rows from the first row's pointer, which relies on the rows being
    // contiguous.
    for (uint64_t i = 0; i < 200; ++i)
        a.row(0)[i] = float(i % 7);
    for (uint64_t i = 0; i < 300; ++i)
        c.row(0)[i] = 1.0f;
    filter.apply(a, b);
    const void* first = filter.scratch();
    const uint64_t size = filter.scratchSize();
    // The size also depends on the thread count, so the expectation asks for the current one
    // instead of using a fixed number.
    EXPECT_EQ(size, filterOddKernelScratchSize(20, 10, 1, 7, filterOddKernelThreadCount()));
    filter.apply(b, b);
    EXPECT_EQ(filter.scratch(), first);
    // Changing the kernels alone does not release the scratch memory; the wider image below is
    // what changes its size.
    filter.setKernels(kGeneral3.data(), 3, kGauss7.data(), 7);
    EXPECT_EQ(filter.scratch(), first);
    filter.apply(c, c);
    EXPECT_NE(filter.scratchSize(), size);
    // The row taps sum to 0.5 + 0.25 - 1.5 = -0.75 and the column taps to 1, so a constant image
    // of ones becomes -0.75 throughout.
    for (uint64_t i = 0; i < 300; ++i)
        ASSERT_NEAR(c.row(0)[i], -0.75f, 1e-6f);
}

TEST(SeparableFilter, CallInsideParallelRegionGivesSameResult) {
    const Plane src = randomPlane(50, 31, 1, 0, 7);
    Plane expected = src;
    filterOddKernel(src.samples.data(), 50, expected.samples.data(), 50, 50, 31, 1, kGauss7.data(), 7,
                    kDerivative5.data(), 5, true);
    // Each iteration writes only its own plane and all of them share the source read-only, so the
    // calls have no output in common. The copies also provide the right size before the loop
    // starts.
    std::vector<Plane> results(4, src);
#pragma omp parallel for num_threads(4)
    // The filter is called from within a parallel region here, and its result must not depend on
    // how many threads it gets there.
    for (int i = 0; i < 4; ++i)
        filterOddKernel(src.samples.data(), 50, results[i].samples.data(), 50, 50, 31, 1, kGauss7.data(), 7,
                        kDerivative5.data(), 5, true);
    for (const Plane& r : results)
        EXPECT_EQ(r.samples, expected.samples);
}

TEST(SeparableFilter, ColumnVectorPassesComputeTheThreeFormulas) {
    alignas(16) float r0[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    alignas(16) float r1[8] = {2, 2, 2, 2, 2, 2, 2, 2};
    alignas(16) float r2[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    // One row pointer per tap, in tap order; the column pass combines the same element of each
    // row.
    const float* rows[3] = {r0, r1, r2};
    const float general[3] = {1, 10, 100};
    const float symmetric[3] = {1, 10, 1};
    const float anti[3] = {-1, 10, 1};
    // Seven is not a multiple of four, so a remainder follows any four-wide step. The array holds
    // exactly that many floats although the rows hold eight, so nothing may be written beyond the
    // count.
    float out[7];
    // The template argument chooses the formula, so it has to agree with the taps passed in.
    // Element 0 gives 1 + 20 + 800 = 821.
    filterColumnVector<KernelGeneral>(rows, out, 7, general, 3);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(out[i], r0[i] + 20 + 100 * r2[i]);
    // The outer rows share one tap and can be added first: element 0 gives 20 + 1 + 8 = 29.
    filterColumnVector<KernelSymmetric>(rows, out, 7, symmetric, 3);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(out[i], 20 + r0[i] + r2[i]);
    // The first row is subtracted from the last, and the centre tap still contributes: element 0
    // gives 20 + 8 - 1 = 27.
    filterColumnVector<KernelAntisymmetric>(rows, out, 7, anti, 3);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(out[i], 20 + r2[i] - r0[i]);
}
