/*
 * Drives the engine on a Vulkan device and compares what comes back with what went in. Apart from
 * the last test, which builds its own engines, the tests take theirs from the VulkanTest fixture
 * through engine(). Data goes from host memory to a buffer or image and back into a second host
 * copy, which is compared byte by byte or sample by sample. Images must be moved to the general
 * layout before a write, fill or read, and generalImage does that. The failure tests expect a
 * refused call to throw, and some also check that it left the byte count as it was.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <random>

#include "core/exceptions.h"
#include "gpu/tvk2_errors.h"
#include "gpu/tvk2_formats.h"
#include "gpu/tvk2/vulkan_fixture.h"
#include "image/any_image.h"

namespace {

using tvk2::ComputeEngine;
using tvk2::raii::VulkanImage;

// A fixed seed gives the same bytes on each run, so a mismatch can be reproduced. The low eight
// bits of each 32-bit draw are kept.
std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
    std::vector<uint8_t> bytes(n);
    std::mt19937 random(seed);
    for (auto& b : bytes) b = uint8_t(random());
    return bytes;
}

// Takes an image that is still in the undefined layout, as a newly created one is, and makes it
// ready for transfers. The cast gives access to VulkanImage's own members and would yield a null
// pointer for another ImageData type.
std::shared_ptr<VulkanImage> generalImage(ComputeEngine& engine, std::shared_ptr<tvk2::raii::ImageData> image) {
    image->transitionLayout(tvk2::kImageLayoutUndefined, tvk2::kImageLayoutGeneral);
    return std::dynamic_pointer_cast<VulkanImage>(image);
}

// Each sample takes the first sizeof(T) bytes of its own 32-bit draw, so T may be at most four
// bytes wide. For float the raw bits can form NaNs, infinities or denormals, which is why results
// are compared with sameSamples and not with ==.
template <class T>
typed_image<T> patternImage(uint64_t width, uint64_t height, uint64_t channels, unsigned seed) {
    typed_image<T> image(width, height, channels);
    std::mt19937 random(seed);
    for (uint64_t y = 0; y < height; ++y)
        for (uint64_t i = 0; i < width * channels; ++i) {
            const uint32_t bits = random();
            std::memcpy(&image.row(y)[i], &bits, sizeof(T));
        }
    return image;
}

// Compares bytes, so a NaN equals itself when its bits are unchanged, while 0.0 and -0.0 differ.
// Going row by row keeps whatever may lie between rows out of the comparison.
template <class T>
bool sameSamples(const typed_image<T>& a, const typed_image<T>& b) {
    if (a.width != b.width || a.height != b.height || a.channels != b.channels) return false;
    for (uint64_t y = 0; y < a.height; ++y)
        if (std::memcmp(a.row(y), b.row(y), a.width * a.channels * sizeof(T)) != 0) return false;
    return true;
}

class EngineTest : public VulkanTest {};

TEST_F(EngineTest, BuffersRoundTripInChunksAtAnOffset) {
    // The buffer is larger than the data by the offset, so the transfer ends exactly at the last
    // byte of the buffer. An offset dropped on only one of the two sides would show as a mismatch.
    const uint64_t size = 20 * 1048576, offset = 4096;
    auto buffer = engine().createDeviceBuffer(offset + size);
    const auto data = randomBytes(size, 7);
    engine().writeBuffer(*buffer, offset, size, data.data());
    std::vector<uint8_t> back(size);
    engine().readBuffer(*buffer, offset, size, back.data());
    EXPECT_TRUE(back == data);

    // A chunk boundary plus one byte, from the second slot.
    const auto small = randomBytes(ComputeEngine::kStagingSize + 1, 9);
    engine().writeBuffer(*buffer, 0, small.size(), small.data());
    std::vector<uint8_t> smallBack(small.size());
    engine().readBuffer(*buffer, 0, small.size(), smallBack.data());
    EXPECT_TRUE(smallBack == small);
    // A write of zero bytes has to be accepted even with a null source pointer.
    engine().writeBuffer(*buffer, 0, 0, nullptr);

    EXPECT_THROW(engine().createDeviceBuffer(0), assertion_error);
}

TEST_F(EngineTest, FillsRepeatPatternsOfOneTwoAndFourBytes) {
    auto buffer = engine().createDeviceBuffer(64);
    // The offset 8 and the length 48 are multiples of all three pattern lengths, so the range
    // starts with the first pattern byte and ends with a whole pattern. That lets the check below
    // use i modulo the pattern size.
    const struct { std::vector<uint8_t> pattern; } cases[] = {{{0xAB}}, {{0x12, 0x34}}, {{1, 2, 3, 4}}};
    for (const auto& c : cases) {
        engine().fillBuffer(*buffer, c.pattern.data(), c.pattern.size(), 8, 48);
        std::vector<uint8_t> back(48);
        engine().readBuffer(*buffer, 8, 48, back.data());
        for (size_t i = 0; i < back.size(); ++i) ASSERT_EQ(back[i], c.pattern[i % c.pattern.size()]) << i;
    }
    // Six bytes hold the two-byte pattern three times, but Vulkan fills whole four-byte words, so
    // the length is refused.
    const uint8_t pattern[2] = {1, 2};
    try {
        engine().fillBuffer(*buffer, pattern, 2, 0, 6);
        FAIL();
    } catch (const assertion_error& e) {
        // The number identifies the assertion, so a failure from some other check does not pass
        // for this one.
        EXPECT_NE(std::string(e.what()).find("45611113489567"), std::string::npos);
    }
    // Here the length of 8 is fine and the offset of 2 is what breaks the four-byte rule.
    EXPECT_THROW(engine().fillBuffer(*buffer, pattern, 2, 2, 8), assertion_error);
}

TEST_F(EngineTest, ByteAccountingKeepsThePeakAndRefusesUnderflow) {
    // The fixture's engine may already have memory counted, so the checks are relative to this
    // starting value. The peak is tested with "at least" because an earlier allocation may have
    // pushed it higher.
    const uint64_t base = engine().allocatedBytes();
    engine().addAllocatedBytes(100);
    engine().subAllocatedBytes(100);
    EXPECT_EQ(engine().allocatedBytes(), base);
    EXPECT_GE(engine().peakAllocatedBytes(), base + 100);
    // One byte more than is counted would take the unsigned total below zero and wrap it to a huge
    // number. The refused call must leave the total untouched.
    EXPECT_THROW(engine().subAllocatedBytes(base + 1), assertion_error);
    EXPECT_EQ(engine().allocatedBytes(), base);
}

TEST_F(EngineTest, MipChainBlitsHalveEachLevel) {
    using Sizes = std::vector<std::array<uint32_t, 2>>;
    // The list holds the source size of each blit, so four levels give three entries. Halving
    // rounds down and stops at one: 5 by 3 becomes 2 by 1, then 1 by 1. A single level needs no
    // blit.
    EXPECT_EQ(ComputeEngine::mipBlitSizes(5, 3, 4), (Sizes{{5, 3}, {2, 1}, {1, 1}}));
    EXPECT_EQ(ComputeEngine::mipBlitSizes(5, 3, 1), Sizes{});

    auto image = generalImage(engine(), engine().createImage(5, 3, 1, DT_FLOAT32, 3));
    typed_image<float> host(5, 3, 1);
    // With the same value in each pixel, filtering gives 2.5 whatever its weights are, so the
    // levels can be checked without knowing how the odd sizes are sampled.
    for (uint64_t y = 0; y < 3; ++y)
        for (uint64_t x = 0; x < 5; ++x) host.at(x, y, 0) = 2.5f;
    engine().writeImage(*image, host);
    engine().generateMipmapLevels(*image, 3);
    typed_image<float> level1(2, 1, 1), level2(1, 1, 1);
    engine().readImage(*image, level1, 1);
    engine().readImage(*image, level2, 2);
    EXPECT_FLOAT_EQ(level1.at(0, 0, 0), 2.5f);
    EXPECT_FLOAT_EQ(level1.at(1, 0, 0), 2.5f);
    EXPECT_FLOAT_EQ(level2.at(0, 0, 0), 2.5f);
    // A host image larger than the level is refused before anything is copied.
    typed_image<float> tooWide(3, 1, 1);
    EXPECT_THROW(engine().readImage(*image, tooWide, 1), assertion_error);
}

// T has to be the host type that belongs to the DataType. The type's number is also the seed, so
// each type gets its own pattern, and the odd width and height would expose a row length that was
// rounded up.
template <class T>
void roundTrip(ComputeEngine& engine, DataType type) {
    auto image = generalImage(engine, engine.createImage(37, 21, 3, type, 1));
    const auto host = patternImage<T>(37, 21, 3, unsigned(type));
    engine.writeImage(*image, host);
    typed_image<T> back(37, 21, 3);
    engine.readImage(*image, back, 0);
    EXPECT_TRUE(sameSamples(host, back)) << DataTypeInfo(type).name;
}

TEST_F(EngineTest, ImagesOfEveryTypeWithAFormatRoundTripLayerPerChannel) {
    roundTrip<uint8_t>(engine(), DT_UINT8);
    roundTrip<uint16_t>(engine(), DT_UINT16);
    roundTrip<uint32_t>(engine(), DT_UINT32);
    roundTrip<int32_t>(engine(), DT_INT32);
    roundTrip<float>(engine(), DT_FLOAT32);
    // float16 samples travel as their bit patterns; NaN patterns are avoided so the comparison is exact.
    auto image = generalImage(engine(), engine().createImage(9, 4, 1, DT_FLOAT16, 1));
    typed_image<half> host(9, 4, 1);
    // The values run from -3 to 4 in steps of 0.5, and half represents each of them exactly.
    for (uint64_t y = 0; y < 4; ++y)
        for (uint64_t x = 0; x < 9; ++x) host.at(x, y, 0) = half(float(x) * 0.5f - float(y));
    engine().writeImage(*image, host);
    typed_image<half> back(9, 4, 1);
    engine().readImage(*image, back, 0);
    EXPECT_TRUE(sameSamples(host, back));
}

TEST_F(EngineTest, EightFloatChannelsLiveInTwoFourChannelLayers) {
    // Two layers of four channels take an eight-channel host image, while channels_ counts the
    // channels of one layer.
    auto image = generalImage(engine(), engine().createMultichannelImage(33, 17, 2, 4, DT_FLOAT32));
    ASSERT_EQ(image->channels_, 4u);
    const auto host = patternImage<float>(33, 17, 8, 3);
    engine().writeImage(*image, host);
    typed_image<float> back(33, 17, 8);
    engine().readImage(*image, back, 0);
    EXPECT_TRUE(sameSamples(host, back));
    // Layer 1 alone holds channels 4 to 7.
    typed_image<float> wrong(33, 17, 4);
    // The host image must have all eight channels; one with only a single layer's four is refused.
    EXPECT_THROW(engine().readImage(*image, wrong, 0), assertion_error);
}

TEST_F(EngineTest, LargeImagesTravelInBandsAndSmallerHostImagesFillTheCorner) {
    // 3000 by 4000 samples of two bytes are 24,000,000 bytes.
    auto image = generalImage(engine(), engine().createImage(3000, 4000, 1, DT_UINT16, 1));
    const auto host = patternImage<uint16_t>(3000, 4000, 1, 5);
    engine().writeImage(*image, host);
    typed_image<uint16_t> back(3000, 4000, 1);
    engine().readImage(*image, back, 0);
    EXPECT_TRUE(sameSamples(host, back));

    const auto corner = patternImage<uint16_t>(10, 5, 1, 6);
    engine().writeImage(*image, corner);
    // One column and one row more than the corner are read back, to show that the write stopped at
    // its edge. Pixel (9, 4) must come from the corner image, and (10, 4) and (9, 5) still from
    // the first write.
    typed_image<uint16_t> cornerBack(11, 6, 1);
    engine().readImage(*image, cornerBack, 0);
    for (uint64_t y = 0; y < 6; ++y)
        for (uint64_t x = 0; x < 11; ++x)
            ASSERT_EQ(cornerBack.at(x, y, 0), x < 10 && y < 5 ? corner.at(x, y, 0) : host.at(x, y, 0)) << x << "," << y;

    // One pixel too wide is enough to be refused, even though the height of 1 would fit. An
    // any_image that holds nothing is refused as well.
    const auto tooBig = patternImage<uint16_t>(3001, 1, 1, 6);
    EXPECT_THROW(engine().writeImage(*image, tooBig), assertion_error);
    EXPECT_THROW(engine().writeImage(*image, any_image()), std::runtime_error);
}

TEST_F(EngineTest, FillsSetEveryLayerAndNormalisedImagesKeepTheNumber) {
    auto bytes = generalImage(engine(), engine().createImage(7, 5, 2, DT_UINT8, 1));
    // In a normalised 8-bit format 1.0 stands for 255. Reading 1 back shows that the fill value
    // was taken as the stored number and not as a fraction. The 14 samples a row are 7 pixels
    // times 2 channels.
    engine().fillImage(*bytes, uint8_t(1));
    typed_image<uint8_t> byteBack(7, 5, 2);
    engine().readImage(*bytes, byteBack, 0);
    for (uint64_t y = 0; y < 5; ++y)
        for (uint64_t i = 0; i < 14; ++i) ASSERT_EQ(byteBack.row(y)[i], 1);

    auto words = generalImage(engine(), engine().createImage(3, 3, 1, DT_UINT16, 1));
    // The largest 16-bit value shows that the top of the range survives, and the -2 below does the
    // same for the sign.
    engine().fillImage(*words, uint16_t(65535));
    typed_image<uint16_t> wordBack(3, 3, 1);
    engine().readImage(*words, wordBack, 0);
    EXPECT_EQ(wordBack.at(2, 2, 0), 65535);

    auto ints = generalImage(engine(), engine().createImage(3, 3, 1, DT_INT32, 1));
    engine().fillImage(*ints, int32_t(-2));
    typed_image<int32_t> intBack(3, 3, 1);
    engine().readImage(*ints, intBack, 0);
    EXPECT_EQ(intBack.at(1, 1, 0), -2);

    auto halves = generalImage(engine(), engine().createImage(3, 3, 1, DT_FLOAT16, 1));
    engine().fillImage(*halves, half(1.5f));
    typed_image<half> halfBack(3, 3, 1);
    engine().readImage(*halves, halfBack, 0);
    EXPECT_EQ(float(halfBack.at(0, 2, 0)), 1.5f);
}

TEST_F(EngineTest, ImageCreationChecksItsArgumentsAndTheDeviceLimit) {
    const uint32_t limit = engine().deviceInfo().max_image_dimension_2d_;
    EXPECT_THROW(engine().createImage2DArray(0, 4, 1, VK_FORMAT_R32_SFLOAT, 1), assertion_error);
    EXPECT_THROW(engine().createImage2DArray(4, 4, 0, VK_FORMAT_R32_SFLOAT, 1), assertion_error);
    EXPECT_THROW(engine().createImage2DArray(4, 4, 1, VK_FORMAT_R32_SFLOAT, 0), assertion_error);
    // The sizes, layers and levels are valid here, so it is the format that gets refused.
    EXPECT_THROW(engine().createImage2DArray(4, 4, 1, VK_FORMAT_R8G8B8A8_UNORM, 1), assertion_error);
    try {
        // Only the width exceeds the limit, by one. The message gives the layer count first, then
        // width and height.
        engine().createImage2DArray(limit + 1, 100, 1, VK_FORMAT_R32_SFLOAT, 1);
        FAIL();
    } catch (const tvk2::vk_exception& e) {
        EXPECT_EQ(std::string(e.what()), "Vulkan device " + engine().deviceInfo().name_ +
                                             " can't create image2DArray 1x" + std::to_string(limit + 1) +
                                             "x100 (format=R32Sfloat) because maximum image dimension is " +
                                             std::to_string(limit));
    }
    const uint64_t before = engine().allocatedBytes();
    {
        auto depth = std::dynamic_pointer_cast<VulkanImage>(engine().createDepthImage(16, 8));
        EXPECT_EQ(depth->getAspectMask(), uint32_t(VK_IMAGE_ASPECT_DEPTH_BIT));
        EXPECT_EQ(depth->getLayout(), tvk2::kImageLayoutUndefined);
        auto layered = engine().createImage2DArray(4, 4, 4, VK_FORMAT_R32_SFLOAT, 1);
        // The count is not simply width times height times texel size: the layered image has 4 * 4
        // * 4 texels of four bytes, 256 bytes in all, but adds 262144.
        EXPECT_EQ(engine().allocatedBytes(), before + 16384 * 4 + 16384 * 4 * 4);
        // Layers are numbered from zero, so 4 is one past the last of the four.
        EXPECT_THROW(layered->layerView(4, false), assertion_error);
        // The image has had no transition yet, so it is not in the general layout that the call
        // names as the old one.
        EXPECT_THROW(layered->transitionLayout(tvk2::kImageLayoutGeneral, tvk2::kImageLayoutGeneral), assertion_error);
    }
    // Both images are released at the end of the block, and the count must return exactly to where
    // it was.
    EXPECT_EQ(engine().allocatedBytes(), before);
}

// A second request under the same name returns the same fence, in the unsignalled state that
// Vulkan needs before the fence is submitted again. The timeout is 120 seconds, given in
// nanoseconds.
TEST_F(EngineTest, NamedFencesAreMadeOnceAndResetOnReuse) {
    auto first = engine().getFence("test");
    auto again = engine().getFence("test");
    EXPECT_EQ(first.get(), again.get());
    EXPECT_EQ(again->getStatus(), vk::Result::eNotReady);
    EXPECT_EQ(engine().getTimeoutNanosecs(), 120000000000ULL);
}

}  // namespace

namespace {

// An engine whose caches, staging buffers and fences were released first must be destroyed
// silently. One dropped without those calls names the pipeline cache and the scheduler it still
// holds.
TEST(Tvk2EngineLife, TeardownCallsLeaveNothingUncleared) {
    pointAtValidationLayer();
    for (bool tornDown : {true, false}) {
        auto engine = std::make_shared<tvk2::ComputeEngine>(0, true);
        testing::internal::CaptureStderr();
        if (tornDown) {
            engine->releaseCaches();
            engine->releaseStagingBuffers();
            engine->clearFences();
        }
        // The messages come from the destructor, so the only reference has to go while stderr is
        // still captured.
        engine.reset();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, tornDown ? ""
                                : "VulkanEngine: uncleared pipeline cache found\n"
                                  "VulkanEngine: uncleared scheduler found\n");
    }
    // Checked after both rounds, so neither way of destroying an engine may have raised a
    // validation message.
    EXPECT_FALSE(tvk2::getInstanceContext(true)->validation_message_seen_.load());
}

}  // namespace
