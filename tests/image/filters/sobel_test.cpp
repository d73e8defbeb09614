/*
 * Checks the 3x3 derivative filter against OpenCV, run in a Python process, and against values
 * worked out by hand. For the OpenCV comparison the sources of all tested element types are
 * gathered in one batch, so that Python has to run just once. Its answer is one flat list of
 * doubles, which the test walks with a running offset, so the script and the comparison must agree
 * on the order of sources, kinds and samples. The remaining tests cover the widened result types,
 * the metadata, the refusals and writing into a given destination.
 */
#include "image/filters/sobel.h"

#include <random>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "image/kernel_reference.h"

namespace {

template <class T> any_image randomImage(uint64_t w, uint64_t h, uint64_t c, unsigned seed) {
    typed_image<T> image(w, h, c);
    std::mt19937 rng(seed);
    for (uint64_t y = 0; y < h; ++y)
        for (uint64_t i = 0; i < w * c; ++i) {
            if constexpr (std::is_floating_point_v<T>) {
                // Whole numbers from -1000 to 1000 keep float results exact: the kernel weights of
                // each sign sum to 4, so no result exceeds 8000 in magnitude and equality needs no
                // tolerance. The cast to int comes before the subtraction because rng() is
                // unsigned.
                image.row(y)[i] = T(int(rng() % 2001) - 1000);
            } else {
                // Mostly extremes, so that overflow of a narrow accumulator would show.
                const uint32_t r = rng();
                // The low two bits of r choose the case: 0 gives the minimum, 1 the maximum, and 2
                // or 3 the bits from 8 upwards, cut to the width of T.
                image.row(y)[i] = (r & 3) == 0 ? std::numeric_limits<T>::min()
                                  : (r & 3) == 1 ? std::numeric_limits<T>::max()
                                                 : T(r >> 8);
            }
        }
    return image;
}

template <class T> std::vector<double> resultAsDoubles(const any_image& result) {
    std::vector<double> out;
    const typed_image<T> r(result);
    for (uint64_t y = 0; y < r.height; ++y)
        for (uint64_t i = 0; i < r.width * r.channels; ++i)
            out.push_back(double(r.row(y)[i]));
    return out;
}

template <class S> std::string sourceBlob(const any_image& src) {
    const typed_image<S> s(src);
    std::string bytes;
    // Takes just the samples of each row, so the blob has exactly the size that the script's
    // reshape expects, whatever the stride.
    for (uint64_t y = 0; y < s.height; ++y)
        bytes.append(reinterpret_cast<const char*>(s.row(y)), s.width * s.channels * sizeof(S));
    return bytes;
}

// One batch of source images for OpenCV: meta rows (dtype index, width, height, channels) and samples.
struct SobelBatch {
    std::vector<int32_t> meta;
    // Slot 0 is reserved for the meta rows, which are complete only after the last addSources
    // call. Source i is therefore blob i + 1.
    std::vector<std::string> blobs{std::string()};
    std::vector<any_image> sources;
};

// dtypeIndex is the position of S in the script's kinds list, not a DataType value. With a wrong
// index Python would read the blob as another element type.
template <class S> void addSources(SobelBatch& batch, int32_t dtypeIndex) {
    // Some sizes are smaller than the kernel in one or both directions, so replicated borders have
    // to supply the neighbours. The three-channel sizes would show samples of different channels
    // being mixed.
    const struct {
        uint64_t w, h, c;
    } sizes[] = {{1, 1, 1}, {2, 2, 1}, {2, 5, 3}, {9, 1, 1}, {33, 17, 1}, {12, 7, 3}};
    for (const auto& size : sizes) {
        batch.meta.insert(batch.meta.end(), {dtypeIndex, int32_t(size.w), int32_t(size.h), int32_t(size.c)});
        batch.sources.push_back(randomImage<S>(size.w, size.h, size.c, unsigned(size.w * 31 + size.h)));
        batch.blobs.push_back(sourceBlob<S>(batch.sources.back()));
    }
}

// OpenCV's 3x3 Sobel for kinds 0 and 1 and its correlation with the diagonal kernels for kinds 2 and 3,
// all with replicated borders.
std::vector<double> opencvSobel(SobelBatch& batch) {
    batch.blobs[0] = kernel_test::toBlob(batch.meta);
    // For each source the script appends four arrays, kinds 0 to 3, each flattened row by row with
    // interleaved channels. That is the order in which resultAsDoubles lists a result.
    const std::string script =
        "kinds = [np.int8, np.uint8, np.int16, np.uint16, np.float32, np.float64]\n"
        "meta = np.frombuffer(blobs[0], dtype=np.int32).reshape(-1, 4)\n"
        "diag = [np.array([[0, 1, 2], [-1, 0, 1], [-2, -1, 0]], np.float64),\n"
        "        np.array([[-2, -1, 0], [-1, 0, 1], [0, 1, 2]], np.float64)]\n"
        "out = []\n"
        "for i, (t, w, h, c) in enumerate(meta):\n"
        "    src = np.frombuffer(blobs[i + 1], dtype=kinds[t]).reshape(h, w, c)\n"
        "    if c == 1:\n"
        "        src = src[:, :, 0]\n"
        "    if src.dtype == np.int8:\n"
        "        src = src.astype(np.int16)  # OpenCV filters no signed 8-bit images; same values\n"
        "    for dx, dy in ((1, 0), (0, 1)):\n"
        "        out.append(cv2.Sobel(src, cv2.CV_64F, dx, dy, ksize=3, borderType=cv2.BORDER_REPLICATE))\n"
        "    for k in diag:\n"
        "        out.append(cv2.filter2D(src.astype(np.float64), cv2.CV_64F, k, borderType=cv2.BORDER_REPLICATE))\n"
        "result = np.concatenate([o.ravel() for o in out]).astype(np.float64).tobytes()\n";
    return kernel_test::fromBlob<double>(kernel_test::runPythonOnBlobs(script, batch.blobs));
}

template <class S> void compare(const any_image& src, const std::vector<double>& expected, uint64_t& offset) {
    using D = sobel_result_t<S>;
    SCOPED_TRACE(testing::Message() << src.type << " " << src.width << "x" << src.height << "x" << src.channels);
    const uint64_t n = src.width * src.height * src.channels;
    // Guards the indexing below against a short answer. A 2x5x3 source has n = 30 and uses 120
    // expected values, those of kind 2 starting at offset + 60.
    ASSERT_LE(offset + 4 * n, expected.size());
    for (int kind = 0; kind < 4; ++kind) {
        const any_image result = sobel3x3(src, kind);
        ASSERT_EQ(result.type, data_type_of_v<D>);
        const std::vector<double> got = resultAsDoubles<D>(result);
        for (uint64_t i = 0; i < n; ++i)
            ASSERT_EQ(got[i], expected[offset + kind * n + i]) << "kind " << kind << " element " << i;
    }
    offset += 4 * n;
}

}  // namespace

TEST(Sobel, MatchesOpencvForEverySourceType) {
    SobelBatch batch;
    addSources<int8_t>(batch, 0);
    addSources<uint8_t>(batch, 1);
    addSources<int16_t>(batch, 2);
    addSources<uint16_t>(batch, 3);
    addSources<float>(batch, 4);
    addSources<double>(batch, 5);
    const std::vector<double> expected = opencvSobel(batch);
    uint64_t offset = 0;
    for (const any_image& src : batch.sources) {
        switch (src.type) {
        case DT_INT8: compare<int8_t>(src, expected, offset); break;
        case DT_UINT8: compare<uint8_t>(src, expected, offset); break;
        case DT_INT16: compare<int16_t>(src, expected, offset); break;
        case DT_UINT16: compare<uint16_t>(src, expected, offset); break;
        case DT_FLOAT32: compare<float>(src, expected, offset); break;
        default: compare<double>(src, expected, offset); break;
        }
    }
    // An answer longer than the sources account for would otherwise go unnoticed.
    EXPECT_EQ(offset, expected.size());
}

TEST(Sobel, StepsReachTheWidenedExtremes) {
    typed_image<uint8_t> u8(4, 3, 1);
    typed_image<uint16_t> u16(4, 3, 1);
    for (uint64_t y = 0; y < 3; ++y)
        for (uint64_t x = 0; x < 4; ++x) {
            u8.at(x, y, 0) = x < 2 ? 0 : 255;
            u16.at(x, y, 0) = x < 2 ? 0 : 65535;
        }
    const typed_image<int16_t> d8(sobel3x3(u8, SobelHorizontal));
    const typed_image<int32_t> d16(sobel3x3(u16, SobelHorizontal));
    // The columns left and right of x = 1 hold 0 and 255, and the weights 1, 2, 1 sum to 4, giving
    // 4 * 255 = 1020. The 16-bit source reaches 4 * 65535 = 262140 in the same way, which needs a
    // 32-bit result.
    EXPECT_EQ(d8.at(1, 1, 0), 1020);
    EXPECT_EQ(d16.at(2, 0, 0), 262140);
    const typed_image<int16_t> v8(sobel3x3(u8, SobelVertical));
    // All rows are equal, so the vertical derivative is 0 even beside the step.
    EXPECT_EQ(v8.at(2, 1, 0), 0);
}

TEST(Sobel, ResultCarriesRolesAndOrigin) {
    typed_image<float> src(3, 2, 4);
    for (uint64_t i = 0; i < 24; ++i)
        src.row(0)[i] = float(i);
    src.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGBA));
    src.origin_x = -7;
    src.origin_y = 1LL << 40;
    const any_image d = sobel3x3(src, SobelVertical);
    EXPECT_EQ(d.type, DT_FLOAT32);
    EXPECT_EQ(d.width, 3u);
    EXPECT_EQ(d.height, 2u);
    EXPECT_EQ(d.channels, 4u);
    // The stride counts elements, not bytes: 3 pixels of 4 channels.
    EXPECT_EQ(d.stride, 12u);
    EXPECT_EQ(d.role(ChannelRole::A), 3);
    EXPECT_EQ(d.origin_x, -7);
    EXPECT_EQ(d.origin_y, 1LL << 40);
}

TEST(Sobel, RefusesUnsupportedTypesAndKinds) {
    const struct {
        DataType type;
        const char* message;
    } cases[] = {
        {DT_FLOAT16, "Unsupported data type: 16f"},
        {DT_INT32, "Unsupported data type: 32i"},
        {DT_UINT64, "Unsupported data type: 64u"},
        {DT_UNDEFINED, "Unsupported data type: undefined"},
    };
    for (const auto& c : cases) {
        any_image src;
        if (c.type != DT_UNDEFINED)
            src = any_image(2, 2, 1, c.type);
        try {
            sobel3x3(src, 0);
            ADD_FAILURE() << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    typed_image<uint8_t> src(3, 3, 1);
    EXPECT_THROW(sobel3x3(src, 4), std::invalid_argument);
    // The derivative of 8-bit samples is int16, which a destination typed as float cannot take.
    typed_image<float> wrong;
    EXPECT_THROW(sobel3x3Into(wrong, src, 0), std::bad_cast);
}

TEST(Sobel, IntoReusesMatchingDestinationAndSurvivesAliasing) {
    typed_image<float> src(5, 4, 1);
    for (uint64_t i = 0; i < 20; ++i)
        src.row(0)[i] = float(i % 5);  // a horizontal ramp
    any_image dst(5, 4, 1, DT_FLOAT32);
    void* storage = dst.data;
    sobel3x3Into(dst, src, SobelHorizontal);
    EXPECT_EQ(dst.data, storage);
    const typed_image<float> d(dst);
    // On the ramp the left neighbour of column 0 is its own replicated 0, so the result is 4 * (1
    // - 0) = 4. Inside, the neighbours differ by 2, which gives 8.
    EXPECT_EQ(d.at(0, 0, 0), 4.0f);
    EXPECT_EQ(d.at(2, 3, 0), 8.0f);
    // Source and destination the same image: the derivative of the original samples.
    any_image same = src.clone();
    // Writing results over samples that later pixels still need would make this differ from the
    // separate destination above.
    sobel3x3Into(same, same, SobelHorizontal);
    const typed_image<float> s(same);
    for (uint64_t i = 0; i < 20; ++i)
        EXPECT_EQ(s.row(0)[i], d.row(0)[i]);
}
