/*
 * Tests the filling of image holes from coarser, averaged copies of the image. Random images are
 * filled by the kernels and by a Python script, and the two results are compared byte for byte.
 * Small hand-made images then cover holes with nothing to draw on, mismatched masks and the
 * variant that runs a given number of levels, whose rounding is traced by hand.
 */
#include "image/kernels/pull_push.h"

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/omp_toggle.h"
#include "image/kernel_reference.h"

namespace {

// An independent numpy statement of the weighted pull-push: blocks are summed top-left, bottom-left,
// top-right, bottom-right with zero padding at odd sizes, and the push blends the four coarse neighbours
// with weights renormalised over those inside the coarse level.
const char* kPullPushReference = R"(
kinds = {1: np.uint8, 5: np.float16, 8: np.float32, 11: np.float64}

def to_type(values, kind):
    if kind in (np.float16, np.float32):
        return values.astype(np.float32).astype(kind)
    if kind == np.float64:
        return values
    return np.trunc(values).astype(kind)

def product(w, v, kind):
    if kind in (np.float16, np.float32):
        return (w.astype(np.float32) * v.astype(np.float32)).astype(np.float64)
    return w.astype(np.float64) * v.astype(np.float64)

def fill(image, mask, kind):
    h, w, c = image.shape
    if h * w * c == 0 or (w <= 1 and h <= 1):
        return
    masked = mask is not None
    weights = mask.astype(np.float64) if masked else image[:, :, -1].astype(np.float64)
    nv = c if masked else c - 1
    if nv == 0:
        return
    hc, wc = (h + 1) // 2, (w + 1) // 2
    pw = np.zeros((2 * hc, 2 * wc))
    pw[:h, :w] = weights
    pv = np.zeros((2 * hc, 2 * wc, c), dtype=image.dtype)
    pv[:h, :w] = image
    blocks = [(0, 0), (1, 0), (0, 1), (1, 1)]  # (row offset, column offset): TL, BL, TR, BR
    total = np.zeros((hc, wc))
    for dy, dx in blocks:
        total = total + pw[dy::2, dx::2]
    with np.errstate(divide='ignore'):
        r = np.where(total != 0, 1.0 / np.where(total != 0, total, 1), 0.0)
    coarse = np.zeros((hc, wc, c), dtype=image.dtype)
    for k in range(nv):
        a = np.zeros((hc, wc))
        for dy, dx in blocks:
            a = a + product(pw[dy::2, dx::2], pv[dy::2, dx::2, k], kind)
        coarse[:, :, k] = to_type(a * r, kind)
    coarse_mask = None
    if masked:
        coarse_mask = (r != 0).astype(np.uint8)
    else:
        coarse[:, :, -1] = (r != 0).astype(kind)
    fill(coarse, coarse_mask, kind)
    holes = (mask == 0) if masked else (weights == 0)
    for y, x in zip(*np.nonzero(holes)):
        u = (x + 0.5) * 0.5 - 0.5
        v = (y + 0.5) * 0.5 - 0.5
        x0, fu = (0, 0.0) if u < 0 else (int(u), u - int(u))
        y0, fv = (0, 0.0) if v < 0 else (int(v), v - int(v))
        taps = [(x0, y0, (1 - fu) * (1 - fv)), (x0, y0 + 1, (1 - fu) * fv),
                (x0 + 1, y0, fu * (1 - fv)), (x0 + 1, y0 + 1, fu * fv)]
        taps = [t for t in taps if t[0] < wc and t[1] < hc]
        t = 0.0
        for tap in taps:
            t += tap[2]
        q = 1.0 / t if t != 0 else 0.0
        for k in range(nv):
            s = 0.0
            for cx, cy, wt in taps:
                s += wt * float(coarse[cy, cx, k])
            image[y, x, k] = to_type(np.array(s * q), kind)

meta = np.frombuffer(blobs[0], dtype=np.int32).reshape(-1, 5)
out = b''
for i, (t, w, h, c, masked) in enumerate(meta):
    kind = kinds[t]
    image = np.frombuffer(blobs[2 * i + 1], dtype=kind).reshape(h, w, c).copy()
    mask = np.frombuffer(blobs[2 * i + 2], dtype=np.uint8).reshape(h, w) if masked else None
    fill(image, mask, kind)
    out += image.tobytes()
result = out
)";

// Describes one random image for the comparison. Its fields travel to the script as a row of five
// int32 values in this order, so the two sides have to change together.
struct FillCase {
    // The numbers are the keys of `kinds` in the script and the cases of the switch in the test.
    int kind;  // 1 uint8, 5 half, 8 float, 11 double
    uint64_t w, h, c;
    // When true, the weights come from a separate uint8 mask and every channel is filled.
    // Otherwise the last channel holds the weights and is not filled itself.
    bool masked;
};

// Fills image and mask with repeatable random data and returns a copy of the image's bytes. The
// copy must be taken before the kernel runs, because the kernel overwrites the image in place.
template <class T> std::string fillImage(typed_image<T>& image, std::vector<uint8_t>& mask, const FillCase& f,
                                         unsigned seed) {
    std::mt19937 rng(seed);
    // The mask is sized even for cases that do not use it, so each case still contributes exactly
    // two blobs.
    mask.assign(f.w * f.h, 0);
    for (uint64_t y = 0; y < f.h; ++y)
        for (uint64_t x = 0; x < f.w; ++x) {
            // About two pixels in five become holes.
            const bool hole = rng() % 5 < 2;
            for (uint64_t k = 0; k < f.c; ++k) {
                T& s = image.at(x, y, k);
                if constexpr (std::is_integral_v<T>)
                    s = T(rng() % 256);
                else
                    s = T(float(rng() % 10000) / 77.0f);
            }
            // A valid pixel gets a mask value from 1 to 255, never 0, so the weighting is tested
            // too and not just the choice of holes. Without a mask, the random sample already in
            // the last channel is the weight, and a hole overwrites it with 0.
            if (f.masked)
                mask[y * f.w + x] = hole ? 0 : uint8_t(1 + rng() % 255);
            else if (hole)
                image.at(x, y, f.c - 1) = T(0);
        }
    // Reads the pixels as one run, which relies on rows without padding.
    std::string bytes(reinterpret_cast<const char*>(image.data), f.w * f.h * f.c * sizeof(T));
    return bytes;
}

// Runs one case: appends the untouched image and its mask to blobs, in that order, then fills the
// image and returns the resulting bytes.
template <class T> std::string runFill(const FillCase& f, unsigned seed, std::vector<std::string>& blobs) {
    typed_image<T> image(f.w, f.h, f.c);
    std::vector<uint8_t> mask;
    blobs.push_back(fillImage(image, mask, f, seed));
    blobs.push_back(kernel_test::toBlob(mask));
    if (f.masked) {
        // The last argument is the stride: mask rows lie f.w bytes apart.
        typed_image<uint8_t> m(mask.data(), f.w, f.h, 1, f.w);
        pullPushFillMasked(image, m);
    } else {
        pullPushFill(image);
    }
    return std::string(reinterpret_cast<const char*>(image.data), f.w * f.h * f.c * sizeof(T));
}

}  // namespace

TEST(PullPushFill, MatchesNumpyReference) {
    // The sizes mix odd and even sides and include a single column and a single row, where one
    // direction has nothing left to halve.
    const FillCase cases[] = {
        {11, 13, 9, 3, false}, {11, 1, 5, 2, false}, {11, 7, 1, 2, true}, {11, 16, 16, 1, true},
        {8, 13, 9, 3, true},   {8, 10, 6, 4, false}, {1, 13, 9, 3, false}, {1, 9, 13, 2, true},
        {5, 11, 7, 2, true},   {5, 8, 5, 4, false},
    };
    std::vector<int32_t> meta;
    // Slot 0 is kept free for the table of cases, which is complete only after the loop. Case i
    // therefore sits at 2 * i + 1 (image) and 2 * i + 2 (mask), where the script looks for it.
    std::vector<std::string> blobs(1), ours;
    unsigned seed = 1;
    for (const FillCase& f : cases) {
        meta.insert(meta.end(), {f.kind, int32_t(f.w), int32_t(f.h), int32_t(f.c), f.masked ? 1 : 0});
        switch (f.kind) {
        case 1: ours.push_back(runFill<uint8_t>(f, seed++, blobs)); break;
        case 5: ours.push_back(runFill<half>(f, seed++, blobs)); break;
        case 8: ours.push_back(runFill<float>(f, seed++, blobs)); break;
        default: ours.push_back(runFill<double>(f, seed++, blobs)); break;
        }
    }
    blobs[0] = kernel_test::toBlob(meta);
    const std::string expected = kernel_test::runPythonOnBlobs(kPullPushReference, blobs);
    size_t offset = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(testing::Message() << "case " << i);
        // Stops before substr if the script returned too few bytes. The comparison after it is
        // exact, so even a difference in the last bit of a float fails; the order of additions in
        // the script is part of what is tested.
        ASSERT_LE(offset + ours[i].size(), expected.size());
        EXPECT_EQ(ours[i], expected.substr(offset, ours[i].size()));
        offset += ours[i].size();
    }
    // Catches extra bytes from the script, which the loop would not notice.
    EXPECT_EQ(offset, expected.size());
}

TEST(PullPushFill, SmallAndHoleFreeImagesAndThreads) {
    typed_image<float> one(1, 1, 2);
    // A single pixel has no coarser level to borrow from, so this hole keeps its 5.
    one.at(0, 0, 0) = 5.0f;
    one.at(0, 0, 1) = 0.0f;
    pullPushFill(one);
    EXPECT_EQ(one.at(0, 0, 0), 5.0f);

    // A single valid pixel of weight 1 spreads its value into every hole of an integer image.
    typed_image<int16_t> single(6, 5, 2);
    // 60 is 6 * 5 pixels times 2 channels.
    for (uint64_t i = 0; i < 60; ++i)
        single.row(0)[i] = 0;
    single.at(4, 3, 0) = -321;
    // The sole weight makes each weighted mean above this pixel -321 * 1 / 1. The sizes shrink
    // from 6 x 5 to 3 x 3, 2 x 2 and 1 x 1, so the value reaches the top and from there every
    // hole.
    single.at(4, 3, 1) = 1;
    pullPushFill(single);
    for (uint64_t y = 0; y < 5; ++y)
        for (uint64_t x = 0; x < 6; ++x) {
            EXPECT_EQ(single.at(x, y, 0), -321);
            // The weight channel is only read: filled pixels keep weight 0, so a second call would
            // see the same holes.
            EXPECT_EQ(single.at(x, y, 1), (x == 4 && y == 3) ? 1 : 0);
        }

    // Everything a hole: zeros in the value channels, weights stay zero. Serial and parallel agree.
    typed_image<double> all(9, 4, 3);
    // Every third sample is a weight and is 0. The values start out nonzero, so the zeros expected
    // below prove that they were overwritten; a total weight of 0 must yield 0 and not a NaN from
    // 0 / 0.
    for (uint64_t i = 0; i < 108; ++i)
        all.row(0)[i] = i % 3 == 2 ? 0.0 : double(i);
    {
        // The braces limit the toggle to this one call.
        OMPToggle serial(false);
        pullPushFill(all);
    }
    for (uint64_t i = 0; i < 108; ++i)
        EXPECT_EQ(all.row(0)[i], 0.0);

    // The masked variant refuses a mask smaller than the image instead of reading past it.
    typed_image<uint8_t> image(4, 4, 1), small(3, 4, 1);
    EXPECT_THROW(pullPushFillMasked(image, small), std::invalid_argument);
}

namespace {

// A 4 x 4 image with one hole at (1, 1), filled from one coarse level: the hole takes the coarse pixels
// (0, 0), (1, 0), (0, 1), (1, 1) with weights 0.5625, 0.1875, 0.1875, 0.0625.
template <class T> T fillHoleAt11(const double (&values)[16]) {
    typed_image<T> image(4, 4, 1);
    typed_image<uint8_t> mask(4, 4, 1);
    for (int i = 0; i < 16; ++i) {
        image.row(0)[i] = T(values[i]);
        // Index 5 is (1, 1) in a row of 4. The valid pixels carry 7 so that the checks below can
        // tell an untouched mask value from the 255 written for a filled hole.
        mask.row(0)[i] = i == 5 ? 0 : 7;
    }
    pullPushFillLevels(image, mask, 1);
    EXPECT_EQ(mask.at(1, 1, 0), 255);
    EXPECT_EQ(mask.at(0, 0, 0), 7);
    return image.at(1, 1, 0);
}

}  // namespace

TEST(PullPushFillLevels, PullMeansAndPushWeights) {
    // uint8: coarse (0, 0) is (10 + 20 + 50) / 3 = 26; the push adds the top-right term first and truncates.
    const double u8[16] = {10, 20, 30, 40, 50, 0, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160};
    // The other coarse pixels are 55, 115 and 135. The sum is 10.3125 + 14.625 + 21.5625 + 8.4375
    // = 54.9375, stored as 54. The first mean is truncated too, from 26.67 to 26, before it is
    // pushed down.
    EXPECT_EQ(fillHoleAt11<uint8_t>(u8), uint8_t(55 * 0.1875 + 26 * 0.5625 + 115 * 0.1875 + 135 * 0.0625));
    // int16: -12 / 3 = -4 (truncating toward zero); the push -2.25 truncates to -2.
    const double s16[16] = {-3, -4, 0, 0, -5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Only the coarse pixel (0, 0) is nonzero, so the push is -4 * 0.5625 = -2.25.
    EXPECT_EQ(fillHoleAt11<int16_t>(s16), -2);
    // double: ((1 + 2) + 4) / 3.
    const double f64[16] = {1, 2, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The comparison is exact, so the expected value repeats the kernel's order of operations;
    // multiplying by 0.5625 or adding in another order is not guaranteed to round the same way in
    // general.
    EXPECT_EQ(fillHoleAt11<double>(f64), ((((1.0 + 2.0) + 4.0) / 3) * 0.75) * 0.75);
    // int32: coarse 0, 100, 100, 100 push 43.75, stored as 43.
    const double s32[16] = {0, 0, 100, 100, 0, 0, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100};
    EXPECT_EQ(fillHoleAt11<int32_t>(s32), 43);
    // Large samples: the pull sums are formed wide enough not to wrap around.
    double big[16];
    for (double& v : big)
        v = 2000000000;
    // Three samples already sum to 6000000000, far beyond the int32 limit of 2147483647.
    EXPECT_EQ(fillHoleAt11<int32_t>(big), 2000000000);
    for (double& v : big)
        v = 18446744073709549568.0;  // the largest double below 2^64
    // Two such samples already exceed 64 bits, so the sum cannot be held in a uint64 either.
    EXPECT_EQ(fillHoleAt11<uint64_t>(big), uint64_t(18446744073709549568.0));
}

// Unlike the full fill, this variant leaves some holes open. With half-size coordinates, column 0
// falls at -0.25, before the first coarse pixel, and column 5 at 2.25, which would need coarse
// column 3 when only 0 to 2 exist.
TEST(PullPushFillLevels, BordersLevelsAndMismatchedMasksStayHoles) {
    typed_image<double> image(6, 6, 1);
    typed_image<uint8_t> mask(6, 6, 1);
    for (uint64_t i = 0; i < 36; ++i) {
        image.row(0)[i] = double(i);
        mask.row(0)[i] = 1;
    }
    mask.at(0, 3, 0) = 0;  // column 0: never filled
    mask.at(3, 0, 0) = 0;  // row 0: never filled
    mask.at(5, 2, 0) = 0;  // last column of an even width: never filled
    mask.at(2, 2, 0) = 0;
    pullPushFillLevels(image, mask, 0);  // no levels: nothing happens
    EXPECT_EQ(mask.at(2, 2, 0), 0);
    typed_image<uint8_t> wrong(5, 6, 1);
    // A mask of another width makes the call do nothing, whereas pullPushFillMasked throws. Pixel
    // (2, 2) keeps 2 * 6 + 2 = 14.
    pullPushFillLevels(image, wrong, 2);
    EXPECT_EQ(image.at(2, 2, 0), 14.0);
    pullPushFillLevels(image, mask, 2);
    EXPECT_EQ(mask.at(0, 3, 0), 0);
    EXPECT_EQ(mask.at(3, 0, 0), 0);
    EXPECT_EQ(mask.at(5, 2, 0), 0);
    // The hole at (2, 2) has coarse pixels on all sides, so it is filled and marked.
    EXPECT_EQ(mask.at(2, 2, 0), 255);

    any_image halfImage(4, 4, 1, DT_FLOAT16);
    typed_image<uint8_t> m(4, 4, 1);
    // Half images are refused here, although pullPushFillMasked accepts them in the comparison
    // above.
    EXPECT_THROW(pullPushFillLevels(halfImage, m, 1), std::runtime_error);
}
