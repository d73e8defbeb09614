/*
 * Moves samples between host images and Vulkan images and checks that they come back unchanged,
 * with numpy as the independent reference for the casts. The tests share one pattern: request
 * images from the memory broker, allocate them together, then upload, copy or download by id. The
 * fixture brings its images to layout GENERAL, while the colour attachment test handles layouts
 * itself. Calls that must fail run through errorText, so their text tells an assertion from a
 * failed lookup or an empty buffer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "gpu/tvk/attachments.h"
#include "gpu/tvk/host_buffer.h"
#include "gpu/tvk/memory_broker.h"
#include "gpu/tvk/region_copy.h"
#include "gpu/tvk/typed_transfer.h"
#include "support/test_support.h"
#include "tvk_fixture.h"

namespace {

using tvk::ImageRequest;
using tvk::ImageRequestKind;
using tvk::ResourceLifetime;

// Matches only at position 0, so a lookup message such as "No such Vulkan Image" does not count as
// an assertion, nor does the empty text errorText gives when nothing is thrown.
bool isAssertion(const std::string& error) { return error.rfind("Assertion \"", 0) == 0; }

class TvkTransfers : public TvkContextTest {
protected:
    void SetUp() override {
        TvkContextTest::SetUp();
        broker_ptr_ = std::make_unique<tvk::MemoryBroker>(context_, nullptr);
    }
    // The broker was built on the context and has to go before it. This order also puts any
    // validation message its destruction causes ahead of the report count check in the base
    // TearDown.
    void TearDown() override {
        broker_ptr_.reset();
        TvkContextTest::TearDown();
    }

    // Images of the kinds the GPU context requests, all moved to their resting layout GENERAL.
    uint64_t request(VkFormat format, uint64_t w, uint64_t h, uint64_t layers = 0xFFFFFFFFu,
                     ImageRequestKind kind = ImageRequestKind::Texture) {
        // The id is kept in ids_ because allocate() has to transition the image later. With layers
        // left at its default the image takes a single channel: RefusesBeforeRecording uploads
        // 4x4x1 to one and has 4x4x2 refused.
        const uint64_t id = broker_ptr_->requestImage(ImageRequest(ResourceLifetime::Transient, kind, w, h, format, 0, layers));
        ids_.push_back(id);
        return id;
    }
    // Call it once, after the last request: every id gathered so far is transitioned from
    // UNDEFINED, which lets the driver discard what the image held.
    void allocate() {
        testing::internal::CaptureStdout();
        broker_ptr_->allocate();
        testing::internal::GetCapturedStdout();
        for (uint64_t id : ids_)
            broker_ptr_->getImage(id)->transitionLayout(VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL,
                                                   VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
    }

    std::unique_ptr<tvk::MemoryBroker> broker_ptr_;
    std::vector<uint64_t> ids_;
};

// Raw numbers cast by numpy to the sample type and back: the values every transfer must return bit for bit.
std::vector<double> numpyCast(const std::vector<double>& raw, const char* dtype) {
    // The script finds the raw numbers in `data` and leaves its answer in `out`. Going through
    // float64 loses nothing, since a double holds every value of these 8, 16 and 32 bit types.
    return testing_support::runPython(std::string("import numpy as np\nout = np.array(data).astype(np.") + dtype +
                                          ").astype(np.float64).tolist()\n",
                                      raw);
}

// The ASSERT macros return from this helper alone, so after a mismatch the caller still goes on
// with the next type.
template <class T>
void expectRoundTrip(tvk::MemoryBroker& broker, uint64_t id, const char* dtype, const std::vector<double>& raw,
                     uint64_t w, uint64_t h, uint64_t n) {
    typed_image<T> image(w, h, n);
    // The raw numbers must lie in the range of T, because an out-of-range cast from double to an
    // integer is undefined in C++.
    for (uint64_t i = 0; i < raw.size(); ++i) static_cast<T*>(image.data)[i] = T(raw[i]);
    tvk::uploadImage<T>(broker, id, image);
    const typed_image<T> back = tvk::downloadImage<T>(broker, id);
    ASSERT_EQ(back.width, w);
    ASSERT_EQ(back.height, h);
    ASSERT_EQ(back.channels, n) << "one channel per layer";
    const std::vector<double> expected = numpyCast(raw, dtype);
    ASSERT_EQ(expected.size(), raw.size());
    for (uint64_t i = 0; i < raw.size(); ++i)
        ASSERT_EQ(double(static_cast<const T*>(back.data)[i]), expected[i]) << dtype << " sample " << i;
}

TEST_F(TvkTransfers, RoundTripsEveryTypeAgainstNumpy) {
    const uint64_t w = 7, h = 5, n = 3;
    std::vector<double> small(w * h * n), wide(w * h * n), unit(w * h * n);
    for (uint64_t i = 0; i < small.size(); ++i) {
        // 37 shares no factor with 256, so the 105 values all differ; i = 7 gives 259 % 256 = 3.
        small[i] = double((i * 37) % 256);
        // Signs alternate, and sample 0 is lifted from 0 to 2147483647, the largest int32_t.
        wide[i] = (i % 2 ? -1.0 : 1.0) * double(i * 97003) + (i == 0 ? 2147483647.0 : 0.0);
        unit[i] = double(i) / double(small.size());
    }
    std::vector<double> halves = unit;
    // Runs from about -1199.67 to 1771.76, inside the float16 range. The added third forces
    // rounding: the first value becomes -1200 as a half, whose step there is 1.
    for (uint64_t i = 0; i < halves.size(); ++i) halves[i] = (unit[i] - 0.4) * 3000.0 + 1.0 / 3.0;
    std::vector<double> unsigned_wide = wide;
    // Negative entries become positive ones too large for int32_t: -97003 turns into 4000097003.
    // The largest, from i = 103, is 4009991309 and stays below 2^32.
    for (double& v : unsigned_wide) v = std::fabs(v) + 4000000000.0 * (v < 0);

    const uint64_t u8_unorm = request(VK_FORMAT_R8_UNORM, w, h, n);
    const uint64_t u8_uint = request(VK_FORMAT_R8_UINT, w, h, n);
    const uint64_t u16 = request(VK_FORMAT_R16_UINT, w, h, n);
    const uint64_t f16 = request(VK_FORMAT_R16_SFLOAT, w, h, n);
    const uint64_t i32 = request(VK_FORMAT_R32_SINT, w, h, n);
    const uint64_t u32 = request(VK_FORMAT_R32_UINT, w, h, n);
    const uint64_t f32 = request(VK_FORMAT_R32_SFLOAT, w, h, n);
    // A depth image moves through its depth aspect; depth values stay within [0, 1].
    const uint64_t depth = request(VK_FORMAT_D32_SFLOAT, w, h, n, ImageRequestKind::Depth);
    allocate();

    // Raw bytes either way, normalised or not.
    expectRoundTrip<uint8_t>(*broker_ptr_, u8_unorm, "uint8", small, w, h, n);
    expectRoundTrip<uint8_t>(*broker_ptr_, u8_uint, "uint8", small, w, h, n);
    expectRoundTrip<uint16_t>(*broker_ptr_, u16, "uint16", small, w, h, n);
    expectRoundTrip<half>(*broker_ptr_, f16, "float16", halves, w, h, n);
    expectRoundTrip<int32_t>(*broker_ptr_, i32, "int32", wide, w, h, n);
    expectRoundTrip<uint32_t>(*broker_ptr_, u32, "uint32", unsigned_wide, w, h, n);
    expectRoundTrip<float>(*broker_ptr_, f32, "float32", halves, w, h, n);
    expectRoundTrip<float>(*broker_ptr_, depth, "float32", unit, w, h, n);

    // The downscaled download reads the top-left corner of layer 0, that is channel 0.
    const typed_image<float> corner = tvk::downloadDownscaledImage<float>(*broker_ptr_, f32, 5, 3, 2);
    // Each side is divided and rounded up: 5 / 2 gives 3 and 3 / 2 gives 2.
    ASSERT_EQ(corner.width, 3u);
    ASSERT_EQ(corner.height, 2u);
    // numpy sees the samples as row, column, channel, so channel 0 of texel (1, 0) is raw sample
    // 3. The slice takes neighbouring texels, not every second one.
    const std::vector<double> expected = testing_support::runPython(
        "import numpy as np\n"
        "a = np.array(data, dtype=np.float32).reshape(5, 7, 3)\n"
        "out = a[:2, :3, 0].astype(np.float64).ravel().tolist()\n",
        halves);
    for (uint64_t i = 0; i < expected.size(); ++i) EXPECT_EQ(double(static_cast<float*>(corner.data)[i]), expected[i]);
    const typed_image<int32_t> full = tvk::downloadDownscaledImage<int32_t>(*broker_ptr_, i32, w, h, 1);
    EXPECT_EQ(full.width * full.height, w * h);
    // A width of 15 halves to 8 after rounding up, one more than the 7 texels the image has.
    EXPECT_TRUE(isAssertion(errorText([&] { tvk::downloadDownscaledImage<float>(*broker_ptr_, f32, 2 * w + 1, h, 2); })));
}

TEST_F(TvkTransfers, RefusesBeforeRecording) {
    const uint64_t f32 = request(VK_FORMAT_R32_SFLOAT, 512, 512);
    const uint64_t u32 = request(VK_FORMAT_R32_UINT, 4, 4);
    const uint64_t u16 = request(VK_FORMAT_R16_SFLOAT, 4, 4);
    const uint64_t buffer =
        broker_ptr_->requestBuffer(tvk::BufferRequest(ResourceLifetime::Transient, tvk::BufferRequestKind::Storage, 64, 0));
    allocate();

    typed_image<uint32_t> words(4, 4, 1);
    for (uint64_t i = 0; i < 16; ++i) static_cast<uint32_t*>(words.data)[i] = uint32_t(i);
    // Both types take four bytes, so comparing texel sizes alone would let this through; the
    // sample type has to match the format.
    const std::string wrong_format = errorText([&] { tvk::uploadImage<uint32_t>(*broker_ptr_, f32, words); });
    EXPECT_TRUE(isAssertion(wrong_format)) << wrong_format;
    EXPECT_NE(wrong_format.find("- Unsupported image format: R32Sfloat"), std::string::npos) << wrong_format;
    tvk::uploadImage<uint32_t>(*broker_ptr_, u32, words);
    EXPECT_NE(errorText([&] { tvk::downloadImage<uint16_t>(*broker_ptr_, u16); }).find("Unsupported image format: R16Sfloat"),
              std::string::npos);

    typed_image<float> large(640, 480, 1);
    EXPECT_TRUE(isAssertion(errorText([&] { tvk::uploadImage<float>(*broker_ptr_, f32, large); })));
    typed_image<uint32_t> deep(4, 4, 2);
    EXPECT_TRUE(isAssertion(errorText([&] { tvk::uploadImage<uint32_t>(*broker_ptr_, u32, deep); })))
        << "more channels than layers";
    // Width 0 gets as far as the buffer allocation, hence a plain error text in place of an
    // assertion.
    typed_image<float> empty(0, 4, 1);
    EXPECT_EQ(errorText([&] { tvk::uploadImage<float>(*broker_ptr_, f32, empty); }), "VK: Cannot allocate zero-sized buffer");
    EXPECT_EQ(errorText([&] { tvk::downloadImage<float>(*broker_ptr_, buffer); }),
              "No such Vulkan Image, but there are such Vulkan Buffer");
    EXPECT_EQ(errorText([&] { tvk::downloadImage<float>(*broker_ptr_, 1000099); }), "No such Vulkan Image");
    // Nothing was left half-recorded: the images still transfer.
    const typed_image<uint32_t> back = tvk::downloadImage<uint32_t>(*broker_ptr_, u32);
    // Texel 15 still holds the 15 uploaded earlier, although a refused upload was aimed at this
    // same image since.
    EXPECT_EQ(static_cast<uint32_t*>(back.data)[15], 15u);
}

TEST_F(TvkTransfers, ColourAttachmentLayers) {
    const uint32_t w = 3, h = 2, layers = 4;
    tvk::MemoryBroker& broker = *broker_ptr_;
    const uint64_t id = broker.requestImage(ImageRequest(ResourceLifetime::Transient, ImageRequestKind::NonStandartColor,
                                                         w, h, VK_FORMAT_R32G32B32A32_SFLOAT, 0, layers));
    const uint64_t single = request(VK_FORMAT_R32_SFLOAT, w, h, 2, ImageRequestKind::NonStandartColor);
    // Allocates through the broker and not the fixture's allocate(), which would move `single` to
    // GENERAL; the layer downloads below are given images in COLOR_ATTACHMENT_OPTIMAL.
    testing::internal::CaptureStdout();
    broker.allocate();
    testing::internal::GetCapturedStdout();
    const auto image = broker.getImage(id);

    tvk::HostBuffer pixels(context_, uint64_t(w) * h * layers * 16, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    std::vector<float> values(w * h * layers * 4);
    for (size_t i = 0; i < values.size(); ++i) values[i] = float(i) * 0.5f;
    pixels.write(values.data(), values.size() * 4);
    VkSemaphore none = VK_NULL_HANDLE;
    image->upload(pixels, {w, h}, none);
    // The upload has to finish before the layout changes and the pixels are read, so the queue is
    // drained first.
    VK_CHECK(VKF.vkQueueWaitIdle(device().queue(tvk::Queue::Type::Transfer)));
    image->transitionLayout(VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                            VK_ACCESS_SHADER_READ_BIT);

    // Layers lie one after another in the buffer, 24 floats each, so layer 2 starts at value 48,
    // which is 24.0.
    const typed_image<float> layer2 = tvk::downloadColorAttachmentLayer(image, 4, 2);
    ASSERT_EQ(layer2.channels, 4u);
    for (uint64_t i = 0; i < uint64_t(w) * h * 4; ++i)
        ASSERT_EQ(static_cast<float*>(layer2.data)[i], values[2 * w * h * 4 + i]) << i;
    // The requested channel count has to equal the four of the format; both fewer and more are
    // refused.
    for (uint64_t channels : {3u, 5u, 2u})
        EXPECT_TRUE(isAssertion(errorText([&] { tvk::downloadColorAttachmentLayer(image, channels, 0); }))) << channels;
    EXPECT_TRUE(isAssertion(errorText([&] { tvk::downloadColorAttachmentLayer(image, 4, layers); })));

    // Nothing is uploaded to this image, so its contents are undefined and only the channel count
    // is checked.
    const auto one = broker.getImage(single);
    one->transitionLayout(VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_ACCESS_SHADER_READ_BIT);
    EXPECT_EQ(tvk::downloadColorAttachmentLayer(one, 1, 1).channels, 1u);
}

// Divisor 8 copies the top-left ceil(W / 8) x ceil(H / 8) texels and nothing else.
TEST_F(TvkTransfers, RegionCopies) {
    // 1001 = 125 x 8 + 1 and 37 = 4 x 8 + 5, so rounding up gives 126 x 5 texels where rounding
    // down would give 125 x 4.
    const uint64_t W = 1001, H = 37;
    const uint64_t src = request(VK_FORMAT_R8_UINT, W, H);
    const uint64_t dst = request(VK_FORMAT_R8_UINT, W, H);
    const uint64_t narrow = request(VK_FORMAT_R8_UINT, 125, 5);
    const uint64_t i32a = request(VK_FORMAT_R32_SINT, 16, 8);
    const uint64_t i32b = request(VK_FORMAT_R32_SINT, 16, 8);
    const uint64_t u32 = request(VK_FORMAT_R32_UINT, 16, 8);
    const uint64_t colour = request(VK_FORMAT_R32_SFLOAT, 16, 8);
    const uint64_t depth_a = request(VK_FORMAT_D32_SFLOAT, 16, 8, 0xFFFFFFFFu, ImageRequestKind::Depth);
    const uint64_t depth_b = request(VK_FORMAT_D32_SFLOAT, 16, 8, 0xFFFFFFFFu, ImageRequestKind::Depth);
    allocate();

    typed_image<uint8_t> pattern(W, H, 1), zeros(W, H, 1);
    for (uint64_t i = 0; i < W * H; ++i) {
        // Values run from 1 to 251 and never hit 0, so a copied texel cannot be mistaken for the
        // zero background. A row of 1001 texels is no multiple of 251, so neighbouring rows differ
        // as well.
        static_cast<uint8_t*>(pattern.data)[i] = uint8_t(1 + i % 251);
        static_cast<uint8_t*>(zeros.data)[i] = 0;
    }
    tvk::uploadImage<uint8_t>(*broker_ptr_, src, pattern);
    tvk::uploadImage<uint8_t>(*broker_ptr_, dst, zeros);
    tvk::copyImageRegion<uint8_t>(*broker_ptr_, src, dst, W, H, 8);
    const typed_image<uint8_t> copied = tvk::downloadImage<uint8_t>(*broker_ptr_, dst);
    uint64_t inside = 0;
    for (uint64_t y = 0; y < H; ++y)
        for (uint64_t x = 0; x < W; ++x) {
            const uint8_t v = copied.at(x, y, 0);
            if (x < 126 && y < 5) {
                ASSERT_EQ(v, pattern.at(x, y, 0)) << x << "," << y;
                ++inside;
            } else {
                ASSERT_EQ(v, 0) << x << "," << y;
            }
        }
    EXPECT_EQ(inside, 126u * 5);

    // One texel too narrow for the region, on either side.
    EXPECT_TRUE(isAssertion(errorText([&] { tvk::copyImageRegion<uint8_t>(*broker_ptr_, narrow, dst, W, H, 8); })));
    EXPECT_TRUE(isAssertion(errorText([&] { tvk::copyImageRegion<uint8_t>(*broker_ptr_, src, narrow, W, H, 8); })));
    // A matching pair with divisor 1 goes through, so the next two refusals come from the source
    // format and the zero divisor.
    tvk::copyImageRegion<int32_t>(*broker_ptr_, i32a, i32b, 16, 8, 1);
    EXPECT_TRUE(isAssertion(errorText([&] { tvk::copyImageRegion<int32_t>(*broker_ptr_, u32, i32b, 16, 8, 1); })));
    EXPECT_TRUE(isAssertion(errorText([&] { tvk::copyImageRegion<int32_t>(*broker_ptr_, i32a, i32b, 16, 8, 0); })));
    // Depth to depth copies through the depth aspect; depth and colour do not mix.
    typed_image<float> ramp(16, 8, 1);
    // Multiples of 1/128 are exact in a float and stay below 1, so exact equality can be asked of
    // the depth image.
    for (uint64_t i = 0; i < 128; ++i) static_cast<float*>(ramp.data)[i] = float(i) / 128.0f;
    tvk::uploadImage<float>(*broker_ptr_, depth_a, ramp);
    tvk::copyImageRegion<float>(*broker_ptr_, depth_a, depth_b, 16, 8, 2);
    const typed_image<float> depth_back = tvk::downloadImage<float>(*broker_ptr_, depth_b);
    // Divisor 2 copies 8 x 4 texels, and (7, 3) is the last of them: value 55 / 128.
    EXPECT_EQ(depth_back.at(7, 3, 0), ramp.at(7, 3, 0));
    EXPECT_TRUE(isAssertion(errorText([&] { tvk::copyImageRegion<float>(*broker_ptr_, colour, depth_b, 16, 8, 1); })));
    EXPECT_EQ(errorText([&] { tvk::copyImageRegion<float>(*broker_ptr_, colour, 7, 16, 8, 1); }), "No such Vulkan Image");
}

}  // namespace
