/*
 * Checks the median filter on single-channel images of all its element types. Random images go to
 * a Python script that returns two references per kernel, one with windows clipped at the border
 * and one from SciPy, and the C++ loop reads them back in that order. Further tests fix the border
 * rule, unusual kernel sizes, padded input, serial runs and the refusals.
 */
#include "image/filters/median_filter.h"

#include <gtest/gtest.h>

#include "image/array_reference.h"
#include "core/omp_toggle.h"

using image_test::PyArray;

namespace {

template <class T> typed_image<T> imageOf(uint64_t w, uint64_t h, const std::vector<T>& values) {
    typed_image<T> image(w, h, 1);
    for (uint64_t i = 0; i < values.size(); ++i) static_cast<T*>(image.data)[i] = values[i];
    return image;
}

}  // namespace

// Every element type against a numpy reference of clipped windows (the odd-count rule included) and, away
// from the border where no clipping happens, against SciPy's median filter.
TEST(MedianFilter, MatchesReferencesForEveryType) {
    std::vector<any_image> sources;
    std::vector<PyArray> inputs;
    for (int t = 1; t <= 11; ++t) {
        any_image s = image_test::randomImage(13, 9, 1, DataType(t), 30 + t);
        // Shifting by 12 leaves values below 2^52, which a double represents exactly. The unsigned
        // shift also makes int64 samples non-negative.
        if (t == DT_INT64 || t == DT_UINT64)  // keep SciPy's double path exact
            for (uint64_t i = 0; i < 13 * 9; ++i) static_cast<uint64_t*>(s.data)[i] >>= 12;
        sources.push_back(s);
        inputs.push_back(image_test::toPyArray(s));
    }
    // When a clipped window has an even count, its last sample in row order is dropped, so 4
    // samples become 3 and the one at sorted index 1 is taken. Half floats are compared as
    // float32. With kernel 27 the window covers the whole 13 x 9 image at every pixel.
    const std::string script = R"(
from scipy import ndimage
for a in inputs:
    a = a[:, :, 0]
    h, w = a.shape
    for k in (3, 5, 9, 27):
        r = (k - 1) // 2
        out = np.zeros_like(a)
        for y in range(h):
            for x in range(w):
                win = a[max(y - r, 0):min(y + r, h - 1) + 1, max(x - r, 0):min(x + r, w - 1) + 1].ravel()
                n = len(win) if len(win) % 2 else len(win) - 1
                vals = win[:n].astype(np.float32) if a.dtype == np.float16 else win[:n]
                out[y, x] = np.partition(vals, n // 2)[n // 2]
        outputs.append(out)
        work = a.astype(np.float32) if a.dtype == np.float16 else a
        outputs.append(ndimage.median_filter(work, size=k, mode='nearest').astype(a.dtype))
)";
    const std::vector<PyArray> expected = image_test::runPythonArrays(script, inputs);
    size_t next = 0;
    for (const any_image& source : sources)
        for (int k : {3, 5, 9, 27}) {
            SCOPED_TRACE(testing::Message() << "type " << source.type << " kernel " << k);
            const any_image result = medianFilter(source, k);
            // Takes the clipped reference first and SciPy's second; both increments must stay in
            // the script's order.
            EXPECT_TRUE(image_test::sameSamples(image_test::fromPyArray(expected[next++]), result));
            const any_image scipy = image_test::fromPyArray(expected[next++]);
            const int r = (k - 1) / 2;
            // Writing the bound as a sum avoids unsigned underflow. Kernel 9 leaves row 4 with
            // columns 4 to 8, and kernel 27 leaves no pixel, so there only the clipped reference
            // counts.
            for (uint64_t y = uint64_t(r); y + uint64_t(r) < 9; ++y)
                for (uint64_t x = uint64_t(r); x + uint64_t(r) < 13; ++x)
                    ASSERT_EQ(0, std::memcmp(static_cast<const uint8_t*>(scipy.rowAddress(y)) + x * scipy.elem_size,
                                             static_cast<const uint8_t*>(result.rowAddress(y)) + x * result.elem_size,
                                             result.elem_size));
        }
}

TEST(MedianFilter, BorderRulesAndSmallImages) {
    // 3 x 3 corner: the median of (0,0), (1,0), (0,1); (1,1) is dropped.
    const any_image corner = imageOf<int32_t>(2, 2, {5, 1, 9, 0});
    EXPECT_EQ(typed_image<int32_t>(medianFilter(corner, 3)).at(0, 0, 0), 5);
    EXPECT_EQ(medianFilter(imageOf<uint8_t>(1, 1, {42}), 3).at(0, 0, 0), 42);
    // Both windows hold two samples, 200 and 10. The even count drops the last one, so 200 is the
    // answer at both pixels.
    const typed_image<uint8_t> pair = medianFilter(imageOf<uint8_t>(2, 1, {200, 10}), 3);
    EXPECT_EQ(pair.at(0, 0, 0), 200);
    EXPECT_EQ(pair.at(1, 0, 0), 200);
    const any_image copy = image_test::randomImage(6, 5, 1, DT_FLOAT64, 2);
    EXPECT_TRUE(image_test::sameSamples(copy, medianFilter(copy, 1)));
    // A negative odd size is not refused but yields an image of zeros, unlike 0 and 4 in the
    // Refusals test.
    const any_image zeros = medianFilter(copy, -3);
    for (uint64_t i = 0; i < 30; ++i) EXPECT_EQ(static_cast<const double*>(zeros.data)[i], 0.0);
    // A kernel far larger than any image needs no scratch of its own size.
    EXPECT_EQ(medianFilter(copy, 2000000001).width, 6u);

    // A padded view, and serial runs.
    std::vector<float> rows(10 * 7, -1.0f);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = float((i * 7919) % 101);
    // The view is 8 wide in rows of 10. The two extra columns hold ordinary values, so a filter
    // that read them could give other medians.
    const typed_image<float> view(rows.data(), 8, 7, 1, 10);
    const any_image parallel = medianFilter(view, 5);
    // The result is packed and does not take over the stride of its source.
    EXPECT_EQ(parallel.stride, 8u);
    OMPToggle off(false);
    EXPECT_TRUE(image_test::sameSamples(parallel, medianFilter(view, 5)));
}

TEST(MedianFilter, Refusals) {
    // An even kernel size does not throw here, so the empty image must be handled before the size
    // is checked.
    EXPECT_TRUE(medianFilter(any_image(0, 0, 0, DT_UINT8), 2).empty());
    EXPECT_TRUE(medianFilter(any_image(), 3).empty());
    auto message = [](const any_image& image, int k) {
        try {
            medianFilter(image, k);
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    // Both the channel count and the size are invalid; the message shows that channels are checked
    // first.
    EXPECT_EQ(message(image_test::randomImage(3, 3, 3, DT_UINT8, 1), 2), "Unsupported channel count");
    EXPECT_EQ(message(image_test::randomImage(3, 3, 1, DT_UINT8, 1), 0), "Invalid kernel size");
    EXPECT_EQ(message(image_test::randomImage(3, 3, 1, DT_UINT8, 1), 4), "Invalid kernel size");
}
