/*
 * Checks the image comparison, the pass/fail reporting and the typed host copy of a device buffer
 * that gold tests rely on. floatPair builds awkward input, numpy supplies the expected mean for
 * it, and small one-pixel images cover the numeric limits. The reporting test compares captured
 * stderr text literally, so wording and line breaks are part of what is checked. Only the buffer
 * copy needs a GPU context, which a fake provides.
 */
#include "gpu/gold_checks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fake_backends.h"
#include "gpu/shared_device_buffer.h"
#include "support/test_support.h"

namespace gpu_fakes {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Two 7 x 5 float images with finite, NaN and infinite values; the first is a view with a wider stride.
struct FloatPair {
    typed_image<float> storage{9, 5, 1};
    typed_image<float> second{7, 5, 1};
    any_image first;
    std::vector<double> values;  // a0, b0, a1, b1, ...
};

// Fills the two extra columns of storage as well, so code that ignores the stride picks up wrong
// numbers instead of zeros.
FloatPair floatPair() {
    FloatPair p;
    const float specials[] = {kNaN, kInf, -kInf, 2.5f};
    for (uint64_t y = 0; y < 5; ++y)
        for (uint64_t x = 0; x < 9; ++x) p.storage.at(x, y, 0) = float(x) * 0.37f - float(y) * 1.9f;
    for (uint64_t y = 0; y < 5; ++y)
        for (uint64_t x = 0; x < 7; ++x) {
            const uint64_t i = y * 7 + x;
            p.second.at(x, y, 0) = float(i % 5) * 0.8f - 1.f;
            // Pixels 1, 13 and 25 become +inf and 7, 19 and 31 become 2.5, because i is odd here
            // and selects entry 1 or 3.
            if (i % 6 == 1) p.storage.at(x, y, 0) = specials[i % 4];
            // Hits pixels 4, 13, 22 and 31 with +inf, -inf, 2.5 and NaN. Pixel 13 is thus
            // non-finite in both images, while 31 pairs 2.5 with NaN.
            if (i % 9 == 4) p.second.at(x, y, 0) = specials[(i + 1) % 4];
        }
    p.first = p.storage;
    // Narrows the view while its rows stay 9 samples apart.
    p.first.width = 7;
    for (uint64_t y = 0; y < 5; ++y)
        for (uint64_t x = 0; x < 7; ++x) {
            p.values.push_back(p.storage.at(x, y, 0));
            p.values.push_back(p.second.at(x, y, 0));
        }
    return p;
}

TEST(GoldChecksTest, MeanAbsoluteDifferenceCountsNonFiniteValuesAsZero) {
    const FloatPair p = floatPair();
    const auto reference = testing_support::runPython(
        "import numpy as np\n"
        "v = np.array(data, dtype=np.float64).reshape(-1, 2)\n"
        "a = v[:, 0].astype(np.float32)\n"
        "b = v[:, 1].astype(np.float32)\n"
        "fa, fb = np.isfinite(a), np.isfinite(b)\n"
        "with np.errstate(invalid='ignore'):\n"
        "    d = np.where(fa & fb, np.abs(a - b), np.where(fa, np.abs(a), np.where(fb, np.abs(b), 0)))\n"
        "out.append(float(np.float32(d.astype(np.float32).sum(dtype=np.float32)) / np.float32(d.size)))\n",
        p.values);
    ASSERT_EQ(reference.size(), 1u);
    // The tolerance is relative because float sums depend on the order of addition, which may
    // differ from numpy's.
    EXPECT_NEAR(gpu::meanAbsDifference<float>(p.first, p.second), reference[0], 1e-5 * std::fabs(reference[0]));

    EXPECT_EQ(gpu::absDifference(2.5f, kNaN), 2.5f);
    EXPECT_EQ(gpu::absDifference(kNaN, kNaN), 0.f);
    EXPECT_EQ(gpu::absDifference(kInf, -kInf), 0.f);
    EXPECT_EQ(gpu::absDifference(-3.0, 1.5), 4.5);
    // Exactly zero even though the image holds infinities, whose plain difference would be NaN.
    EXPECT_EQ(gpu::meanAbsDifference<float>(p.first, p.first), 0.f);

    typed_image<int8_t> low(1, 1, 1), high(1, 1, 1);
    low.at(0, 0, 0) = -128;
    high.at(0, 0, 0) = 127;
    // 127 - (-128) = 255 does not fit int8_t, so the difference has to be formed in a wider type.
    EXPECT_EQ(gpu::meanAbsDifference<int8_t>(low, high), 255.f);
    typed_image<uint8_t> zero(1, 1, 1), full(1, 1, 1);
    zero.at(0, 0, 0) = 0;
    full.at(0, 0, 0) = 255;
    EXPECT_EQ(gpu::meanAbsDifference<uint8_t>(full, zero), 255.f);
    typed_image<uint64_t> big(1, 1, 1), none(1, 1, 1);
    big.at(0, 0, 0) = std::numeric_limits<uint64_t>::max();
    none.at(0, 0, 0) = 0;
    // A plain unsigned 0 - max would wrap to 1. The true difference, 2^64 - 1, rounds to 2^64 as a
    // float.
    EXPECT_EQ(gpu::meanAbsDifference<uint64_t>(none, big), 18446744073709551616.f);
    // With no pixels the mean is 0 / 0, so the result is NaN and not an exception.
    EXPECT_TRUE(std::isnan(gpu::meanAbsDifference<double>(typed_image<double>(0, 3, 1), typed_image<double>(0, 3, 1))));

    typed_image<float> copy(7, 5, 1);
    gpu::copyPixels<float>(p.first, copy);
    // The last pixel proves that both strides are used: it is sample 4 * 9 + 6 = 42 in the source
    // and 4 * 7 + 6 = 34 in the copy.
    EXPECT_EQ(copy.at(6, 4, 0), p.storage.at(6, 4, 0));
}

TEST(GoldChecksTest, FailedChecksWriteTwoLines) {
    testing::internal::CaptureStderr();
    gpu::goldCheckLess<double>(0.001, 0.01, 10);
    gpu::goldCheck(true, 11);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    testing::internal::CaptureStderr();
    gpu::goldCheckLess<float>(0.5f, 0.5f, 12);
    // Any comparison with NaN is false, so the check fails instead of passing unnoticed.
    gpu::goldCheckLess<float>(kNaN, 1.f, 13);
    // A uint8_t operand is printed as a character, while the uint16_t below is printed as a
    // number.
    gpu::goldCheckLess<uint8_t>('B', 'A', 14);
    gpu::goldCheckLess<uint16_t>(700, 70, 15);
    gpu::goldCheck(false, 16);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed check: 0.5 < 0.5\nGOLD check filed at line 12\n"
              "Failed check: nan < 1\nGOLD check filed at line 13\n"
              "Failed check: B < A\nGOLD check filed at line 14\n"
              "Failed check: 700 < 70\nGOLD check filed at line 15\n"
              "GOLD check filed at line 16\n");
}

class HostBufferCopyTest : public GpuFakesTest {};

TEST_F(HostBufferCopyTest, CopiesWholeElementsOnly) {
    gpu::Context context = makeContext(gpu::Backend::CUDA, true);
    gpu::shared_device_buffer buffer(7);
    const uint8_t bytes[7] = {1, 0, 2, 0, 3, 0, 9};
    buffer.write(bytes, 7);
    const gpu::host_buffer_copy<int16_t> copy(buffer);
    // 7 bytes hold 7 / 2 = 3 whole int16_t values; the trailing byte 9 is dropped.
    ASSERT_EQ(copy.size(), 3u);
    const int16_t expected[3] = {1, 2, 3};
    EXPECT_TRUE(copy.equals(expected));
    const int16_t other[3] = {1, 2, 4};
    EXPECT_TRUE(copy.differs(other));
    // An empty copy has nothing to compare, so a null pointer is accepted and counts as equal.
    EXPECT_TRUE(gpu::host_buffer_copy<float>().equals(nullptr));
    EXPECT_EQ(gpu::host_buffer_copy<float>().data(), nullptr);
}

}  // namespace
}  // namespace gpu_fakes
