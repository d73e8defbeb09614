/*
 * Checks the halving step of an image pyramid and the border arithmetic behind it. The helper
 * pyrDown allocates a destination of half size rounded up, calls pyrDownU8 and returns packed
 * rows, so results with and without row padding compare directly. Expected pixels come from OpenCV
 * run in Python, from constant images, or from the integer formula applied to prepared row sums.
 */
#include "image/filters/gaussian_pyramid.h"

#include <omp.h>

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "core/omp_toggle.h"
#include "image/kernel_reference.h"

namespace {

struct Size {
    int w, h, c;
};

std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v)
        b = uint8_t(rng());
    return v;
}

// The destination starts as 0xEE, so a byte the filter fails to write shows up as a mismatch
// unless 0xEE happens to be the right value. Odd sizes round up: 5 becomes 3, and 1 stays 1.
std::vector<uint8_t> pyrDown(const std::vector<uint8_t>& src, const Size& s, bool vector, uint64_t padding = 0) {
    const int dw = (s.w + 1) / 2, dh = (s.h + 1) / 2;
    const uint64_t srcStride = uint64_t(s.w) * s.c, dstStride = uint64_t(dw) * s.c + padding;
    std::vector<uint8_t> dst(dstStride * dh, 0xEE);
    pyrDownU8(src.data(), srcStride, s.w, s.h, dst.data(), dstStride, dw, dh, s.c, vector);
    if (padding == 0)
        return dst;
    // Drops the padding at the end of each row, whose contents are not compared.
    std::vector<uint8_t> packed;
    for (int y = 0; y < dh; ++y)
        packed.insert(packed.end(), dst.begin() + y * dstStride, dst.begin() + y * dstStride + dw * s.c);
    return packed;
}

}  // namespace

// Reflect-101 repeats with period 2(n - 1): for n = 5, -13 modulo 8 is 3. Plain reflection repeats
// with period 2n, so 12 modulo 10 gives 2. For n = 1 the first period would be zero, hence the
// separate case expecting 0.
TEST(BorderIndex, MapsOutsideIndicesByMode) {
    const struct {
        int p, n;
        BorderMode mode;
        int expected;
    } cases[] = {
        {-1, 5, BorderReflect101, 1}, {5, 5, BorderReflect101, 3}, {-1, 5, BorderReflect, 0},
        {7, 5, BorderWrap, 2},        {-6, 5, BorderWrap, 4},      {9, 1, BorderReflect101, 0},
        {-1, 5, BorderReplicate, 0},  {8, 5, BorderReplicate, 4},  {-1, 5, BorderConstant, -1},
        {3, 5, BorderConstant, 3},    {-13, 5, BorderReflect101, 3}, {-2, 2, BorderReflect101, 0},
        {-1, 5, BorderMode(4), 0},    {12, 5, BorderReflect, 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(borderIndex(c.p, c.n, c.mode), c.expected) << c.p << " " << c.n << " " << c.mode;
}

// OpenCV's pyrDown uses the same kernel, rounding and reflect-101 border: the results must agree exactly,
// with and without the vector pass, for every channel count and for sizes that put taps in the borders.
TEST(PyrDownU8, MatchesOpencvBitForBit) {
    const Size sizes[] = {{1, 1, 1}, {2, 2, 1}, {3, 3, 1}, {1, 7, 3}, {5, 5, 1}, {6, 6, 4}, {7, 2, 2},
                          {37, 29, 1}, {64, 33, 3}, {101, 50, 4}, {255, 17, 2}};
    // The script joins its results without separators, so the checks below must walk the sizes in
    // the same order and compute the same byte counts.
    std::string script = "result = b''\n"
                         "meta = np.frombuffer(blobs[0], dtype=np.int32).reshape(-1, 3)\n"
                         "for i, (w, h, c) in enumerate(meta):\n"
                         "    src = np.frombuffer(blobs[i + 1], dtype=np.uint8).reshape(h, w, c)\n"
                         "    if c == 1:\n"
                         "        src = src[:, :, 0]\n"
                         "    result += cv2.pyrDown(src, dstsize=((int(w) + 1) // 2, (int(h) + 1) // 2)).tobytes()\n";
    std::vector<int32_t> meta;
    // Slot 0 is kept for the size table, which is complete only after the loop; image i therefore
    // travels in blob i + 1.
    std::vector<std::string> blobs(1);
    std::vector<std::vector<uint8_t>> sources;
    for (const Size& s : sizes) {
        meta.insert(meta.end(), {s.w, s.h, s.c});
        sources.push_back(randomBytes(size_t(s.w) * s.h * s.c, unsigned(s.w * 7 + s.h)));
        blobs.push_back(kernel_test::toBlob(sources.back()));
    }
    blobs[0] = kernel_test::toBlob(meta);
    const std::string expected = kernel_test::runPythonOnBlobs(script, blobs);
    size_t offset = 0;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        const Size& s = sizes[i];
        SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << "x" << s.c);
        const size_t n = size_t((s.w + 1) / 2) * ((s.h + 1) / 2) * s.c;
        // Must stop the test here, because the iterators built next would otherwise run past the
        // end of a short reply.
        ASSERT_LE(offset + n, expected.size());
        const std::vector<uint8_t> want(expected.begin() + offset, expected.begin() + offset + n);
        offset += n;
        EXPECT_EQ(pyrDown(sources[i], s, true), want);
        EXPECT_EQ(pyrDown(sources[i], s, false), want);
        EXPECT_EQ(pyrDown(sources[i], s, true, 13), want);
    }
    EXPECT_EQ(offset, expected.size());
}

// The weights sum to 256, so (256 * v + 128) >> 8 gives v again, even for 255. The sizes run
// 45x31, 23x16, 12x8, 6x4, 3x2, 2x1, 1x1.
TEST(PyrDownU8, ConstantImagesStayConstantAtEveryLevel) {
    for (uint8_t value : {uint8_t(0), uint8_t(77), uint8_t(255)}) {
        Size s{45, 31, 3};
        std::vector<uint8_t> level(size_t(s.w) * s.h * s.c, value);
        while (s.w > 1 || s.h > 1) {
            level = pyrDown(level, s, true);
            s = {(s.w + 1) / 2, (s.h + 1) / 2, s.c};
            for (uint8_t b : level)
                ASSERT_EQ(b, value);
        }
        EXPECT_EQ(level.size(), 3u);
    }
}

TEST(PyrDownU8, ResultDoesNotDependOnThreads) {
    const Size s{333, 211, 1};
    const std::vector<uint8_t> src = randomBytes(size_t(s.w) * s.h, 5);
    const std::vector<uint8_t> parallel = pyrDown(src, s, true);
    OMPToggle serial(false);
    EXPECT_EQ(pyrDown(src, s, true), parallel);
}

TEST(PyrDownU8, RefusesChannelCountsBeyondFour) {
    // 50 bytes hold 2 x 5 pixels of five channels, so the buffers are large enough and the channel
    // count is the reason for the refusal.
    std::vector<uint8_t> src(50), dst(50);
    EXPECT_THROW(pyrDownU8(src.data(), 10, 2, 5, dst.data(), 5, 1, 3, 5, true), std::invalid_argument);
    EXPECT_THROW(pyrDownU8(src.data(), 10, 2, 5, dst.data(), 5, 1, 3, 0, true), std::invalid_argument);
}

TEST(PyrDownVector, MatchesScalarFormulaUpToFullRowSums) {
    // A row takes 96 bytes, a multiple of 16, so all five rows start on a 16-byte boundary.
    alignas(16) int32_t rows[5][24];
    std::mt19937 rng(3);
    for (auto& r : rows)
        for (int32_t& v : r)
            v = int32_t(rng() % (16 * 255 + 1));
    // Three columns get 4080 in every row: 4080 * 16 + 128 = 65408, which exceeds a signed 16-bit
    // value and must still shift down to 255.
    for (int i = 0; i < 24; ++i)
        for (auto& r : rows)
            if (i < 3)
                r[i] = 16 * 255;  // the largest sums
    const int32_t* p[5] = {rows[0], rows[1], rows[2], rows[3], rows[4]};
    uint8_t out[24] = {};
    // Of 23 columns 20 are written, the largest multiple of four; the return value tells the
    // caller where to continue.
    const int written = pyrDownVector(p, out, 23);
    EXPECT_EQ(written, 20);
    for (int i = 0; i < written; ++i)
        EXPECT_EQ(out[i], uint8_t((p[0][i] + 4 * p[1][i] + 6 * p[2][i] + 4 * p[3][i] + p[4][i] + 128) >> 8)) << i;
    EXPECT_EQ(out[20], 0);
}
