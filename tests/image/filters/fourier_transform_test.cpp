/*
 * Checks one- and two-dimensional complex transforms on floats stored as real and imaginary pairs.
 * Random data is compared with numpy, and impulses, constants and round trips are checked against
 * known results. Forward transforms are not scaled, while the inverse forms divide by the number
 * of points, so a round trip returns the input.
 */
#include "image/filters/fourier_transform.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "image/array_reference.h"

using image_test::PyArray;

// Against numpy's FFT: sign +1 is n times numpy's inverse transform, sign -1 numpy's forward one.
TEST(FourierTransform, MatchesNumpy) {
    std::mt19937 rng(4);
    typed_image<float> line(64, 1, 2), image(16, 8, 2);
    // Gives values from -10 to 10 in steps of 0.01. The cast to int must come before the
    // subtraction, because the generator's unsigned result would wrap below zero.
    for (uint64_t i = 0; i < 128; ++i) line.row(0)[i] = float(int(rng() % 2001) - 1000) / 100.0f;
    for (uint64_t i = 0; i < 256; ++i) image.row(0)[i] = float(int(rng() % 2001) - 1000) / 100.0f;
    // Numpy divides its inverse transforms by the number of points, so the script multiplies by it
    // again: 64 for the line and 128 for the image.
    const std::string script = R"(
x = inputs[0][0, :, 0] + 1j * inputs[0][0, :, 1]
for y in (np.fft.ifft(x) * len(x), np.fft.fft(x)):
    outputs.append(np.stack([y.real, y.imag], -1).astype(np.float32))
m = inputs[1][:, :, 0] + 1j * inputs[1][:, :, 1]
y = np.fft.ifft2(m) * m.size
outputs.append(np.stack([y.real, y.imag], -1).astype(np.float32))
)";
    const std::vector<PyArray> expected =
        image_test::runPythonArrays(script, {image_test::toPyArray(line), image_test::toPyArray(image)});
    std::vector<float> forward(line.row(0), line.row(0) + 128), backward = forward;
    fft1d(forward.data(), 64, 1);
    fft1d(backward.data(), 64, -1);
    for (size_t i = 0; i < 128; ++i) {
        EXPECT_NEAR(forward[i], expected[0].as<float>()[i], 1e-3) << i;
        EXPECT_NEAR(backward[i], expected[1].as<float>()[i], 1e-3) << i;
    }
    // Two dimensions with padded rows, into a separate destination.
    std::vector<float> padded(8 * 40, 0), out(8 * 36, -1);
    for (uint64_t r = 0; r < 8; ++r)
        for (uint64_t i = 0; i < 32; ++i) padded[r * 40 + i] = image.row(r)[i];
    // Strides count floats, not complex samples: 16 columns take 32 floats, followed by 8 floats
    // of padding in the source and 4 in the destination. Passing false selects the unscaled
    // transform with sign +1.
    EXPECT_EQ(fft2d(padded.data(), 40, out.data(), 36, 16, 8, false), 1);
    for (uint64_t r = 0; r < 8; ++r)
        for (uint64_t i = 0; i < 32; ++i) EXPECT_NEAR(out[r * 36 + i], expected[2].as<float>()[r * 32 + i], 2e-3);
    // The inverse in place gives the samples back.
    fft2d(out.data(), 36, out.data(), 36, 16, 8, true);
    // Getting the samples back shows that the inverse divides by 16 * 8 = 128.
    for (uint64_t r = 0; r < 8; ++r)
        for (uint64_t i = 0; i < 32; ++i) EXPECT_NEAR(out[r * 36 + i], image.row(r)[i], 1e-4);
}

TEST(FourierTransform, ImpulsesConstantsAndLengths) {
    std::vector<float> impulse(16, 0.0f);
    impulse[0] = 1;
    fft1d(impulse.data(), 8, -1);
    // An impulse at index 0 contributes 1 + 0i to all frequencies; odd indices hold the imaginary
    // parts.
    for (size_t i = 0; i < 16; ++i) EXPECT_NEAR(impulse[i], i % 2 ? 0.0f : 1.0f, 1e-6);
    std::vector<float> one = {3, -2};
    fft1d(one.data(), 1, 1);
    EXPECT_EQ(one, (std::vector<float>{3, -2}));

    std::vector<float> samples = {1, 2, 3, 4, -1, 0.5f, 7, 0}, copy(8);
    std::vector<float> transformed = samples;
    fft1d(transformed.data(), 4, 1);
    // Undoes the transform with sign +1, including the division by 4, and writes to a separate
    // buffer.
    fft1dCopy(transformed.data(), copy.data(), 4, true);
    for (size_t i = 0; i < 8; ++i) EXPECT_NEAR(copy[i], samples[i], 1e-5);

    std::vector<float> constant(4 * 8, 0.0f);
    // Steps by 2 to set real parts only.
    for (size_t i = 0; i < constant.size(); i += 2) constant[i] = 2.5f;
    fft2d(constant.data(), 8, constant.data(), 8, 4, 4, false);
    // All 16 points add up in the first real value, 2.5 * 16 = 40, and cancel out elsewhere.
    EXPECT_NEAR(constant[0], 2.5f * 16, 1e-4);
    for (size_t i = 1; i < constant.size(); ++i) EXPECT_NEAR(constant[i], 0.0f, 1e-4);
    fft2d(constant.data(), 8, constant.data(), 8, 4, 4, true);
    for (size_t i = 0; i < constant.size(); ++i) EXPECT_NEAR(constant[i], i % 2 ? 0.0f : 2.5f, 1e-5);

    // A length of 3 is refused, in one dimension and as the width of an image; the lengths
    // accepted above are powers of two.
    EXPECT_THROW(fft1d(samples.data(), 3, 1), std::runtime_error);
    EXPECT_THROW(fft2d(samples.data(), 6, samples.data(), 6, 3, 1, false), std::runtime_error);
}
