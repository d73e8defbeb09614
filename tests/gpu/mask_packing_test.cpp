/*
 * Checks the conversion between byte masks and packed 32-bit words, plus a per-pixel sum of
 * squares. Packing is compared with a hand-worked case and with numpy, and unpacking is then
 * checked by packing its result again. The refusal tests fix which inputs raise an assertion and
 * which fail on the output type.
 */
#include "gpu/mask_packing.h"

#include <gtest/gtest.h>

#include <random>

#include "core/exceptions.h"
#include "support/test_support.h"

namespace {

// Sets about a third of the pixels. The fixed seed and std::mt19937 give the same mask on each run
// and platform.
typed_image<uint8_t> randomMask(uint64_t w, uint64_t h, uint8_t value, unsigned seed) {
    std::mt19937 random(seed);
    typed_image<uint8_t> mask(w, h, 1);
    for (uint64_t y = 0; y < h; ++y)
        for (uint64_t x = 0; x < w; ++x) mask.at(x, y, 0) = random() % 3 == 0 ? value : 0;
    return mask;
}

TEST(MaskPackingTest, BitsAreLeastSignificantFirstInWholeWordsPerRow) {
    typed_image<uint8_t> mask(33, 2, 1);
    for (uint64_t y = 0; y < 2; ++y)
        for (uint64_t x = 0; x < 33; ++x) mask.at(x, y, 0) = 0;
    mask.at(32, 1, 0) = 255;
    mask.at(1, 0, 0) = 255;
    // A row of 33 pixels needs two words. Pixel (1, 0) is bit 1 of word 0, value 2; pixel (32, 1)
    // is bit 0 of the second row's second word, value 1.
    EXPECT_EQ(gpu::packMask(mask, 33, 2, 255), (std::vector<uint32_t>{2, 0, 0, 1}));

    // Against numpy: each row's bits little-endian, padded to whole 32-bit words.
    const uint64_t w = 70, h = 9;
    const typed_image<uint8_t> random = randomMask(w, h, 255, 3);
    std::vector<double> data = {double(w), double(h)};
    for (uint64_t y = 0; y < h; ++y)
        for (uint64_t x = 0; x < w; ++x) data.push_back(random.at(x, y, 0));
    const auto words = testing_support::runPython(
        "import numpy as np\n"
        "w, h = int(data[0]), int(data[1])\n"
        "m = np.array(data[2:], dtype=np.uint8).reshape(h, w) == 255\n"
        "words = (w + 31) // 32\n"
        "padded = np.zeros((h, words * 32), dtype=bool)\n"
        "padded[:, :w] = m\n"
        "packed = np.packbits(padded, axis=1, bitorder='little')\n"
        "out.extend(int(v) for v in packed.view('<u4').ravel())\n",
        data);
    const auto packed = gpu::packMask(random, w, h, 255);
    // Rows of 70 pixels take (70 + 31) / 32 = 3 words, so 9 rows give 27.
    ASSERT_EQ(packed.size(), words.size());
    for (size_t i = 0; i < packed.size(); ++i) EXPECT_EQ(packed[i], uint32_t(words[i])) << "word " << i;

    any_image back;
    gpu::unpackMask(back, packed, w, h, 255);
    // Starting from an empty image, unpacking has to allocate the output itself; packing it again
    // must return the same words, padding bits included.
    EXPECT_EQ(gpu::packMask(back, w, h, 255), packed);
    EXPECT_EQ(typed_image<uint8_t>(back).at(69, 8, 0), random.at(69, 8, 0));
}

TEST(MaskPackingTest, UnexpectedInputIsRefused) {
    typed_image<uint8_t> mask = randomMask(40, 30, 255, 5);
    // 7 is neither 0 nor the mask value 255, so it has no bit to stand for it.
    mask.at(17, 23, 0) = 7;
    EXPECT_THROW(gpu::packMask(mask, 40, 30, 255), assertion_error);
    EXPECT_THROW(gpu::packMask(mask, 41, 30, 255), assertion_error);

    // With mask value 0 every zero byte is a set bit and every other byte an error.
    typed_image<uint8_t> zeros(5, 1, 1);
    for (uint64_t x = 0; x < 5; ++x) zeros.at(x, 0, 0) = 0;
    // Five zero bytes set bits 0 to 4, which is 31.
    EXPECT_EQ(gpu::packMask(zeros, 5, 1, 0), std::vector<uint32_t>{31});
    zeros.at(2, 0, 0) = 255;
    EXPECT_THROW(gpu::packMask(zeros, 5, 1, 0), assertion_error);

    // One word short: refused before the output is touched.
    typed_image<uint16_t> output(3, 3, 1);
    // Remembers the pixel pointer, to show that the refused call did not reallocate the image.
    void* samples = output.data;
    // 40 pixels need 2 words per row, so 30 rows need 60 and 59 is one too few.
    EXPECT_THROW(gpu::unpackMask(output, std::vector<uint32_t>(59), 40, 30, 255), assertion_error);
    EXPECT_EQ(output.data, samples);
    // With the right word count the size check passes, and the call then fails because the output
    // holds uint16_t instead of uint8_t.
    EXPECT_THROW(gpu::unpackMask(output, std::vector<uint32_t>(60), 40, 30, 255), std::bad_cast);
}

TEST(MaskPackingTest, SquaredMagnitude) {
    typed_image<float> a(2, 1, 1), b(2, 1, 1);
    a.at(0, 0, 0) = 3;
    b.at(0, 0, 0) = 4;
    a.at(1, 0, 0) = -1;
    b.at(1, 0, 0) = 0.5f;
    any_image out;
    gpu::squaredMagnitude(out, a, b);
    // 3 * 3 + 4 * 4 = 25; the second pixel gives 1 + 0.25 = 1.25, so the sign is lost and no root
    // is taken.
    EXPECT_EQ(typed_image<float>(out).at(0, 0, 0), 25.f);
    EXPECT_EQ(typed_image<float>(out).at(1, 0, 0), 1.25f);
    EXPECT_THROW(gpu::squaredMagnitude(out, a, typed_image<float>(3, 1, 1)), assertion_error);
}

}  // namespace
