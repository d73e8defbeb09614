// The GPU image kernels on this machine's OpenCL device against single-precision numpy references summed
// in the same order (bit for bit) and against the CPU image filters.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

#include "gpu/ocl/ocl_fixture.h"
#include "gpu/ocl_image_ops.h"
#include "image/filters/linear_upsampling.h"
#include "image/filters/separable_filter.h"
#include "image/filters/strided_subsample.h"
#include "support/test_support.h"

namespace {

// Runs each GPU image operation on generated samples and compares the result with one computed
// elsewhere. A test writes its input into a private folder, has reference() run a Python script
// there, uploads the same samples, launches the operation and compares the download with the
// script's output file. Some tests also run the CPU filter on the same input, exactly for
// subsampling and within a tolerance for doubling and odd-length filtering. The input file must be
// written before reference() and the expected file read after it, because the cases of one test
// reuse the same file names.
class OclImageTest : public ocl_test::OclDeviceTest {
protected:
    // A skip in the base SetUp returns only from the base, so the folder is created even without a
    // device. TearDown runs for a skipped test too and removes it.
    void SetUp() override {
        OclDeviceTest::SetUp();
        // Process id and test name together keep the files of tests running at the same time
        // apart, as they all use names such as input and expected.
        folder = std::string(CORVANTIS_TEST_BINARY_DIR) + "/ocl_image_" + std::to_string(getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::create_directories(folder);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    template <class T>
    void writeFile(const std::string& name, const std::vector<T>& values) {
        testing_support::writeFileValues(folder + "/" + name, values);
    }
    template <class T>
    std::vector<T> readFile(const std::string& name) {
        return testing_support::readFileValues<T>(folder + "/" + name);
    }
    // The script's exit status is the only thing checked here. The ASSERT leaves just this
    // function, so after a failed run the test is marked as failed but the caller carries on to
    // its own comparisons.
    void reference(const std::string& arguments) {
        const std::string command = std::string(CORVANTIS_PYTHON) + " " CORVANTIS_OCL_TEST_SOURCE_DIR
                                    "/image_reference.py " + arguments;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    template <class T>
    gpu::shared_device_buffer upload(const std::vector<T>& values, size_t extra = 0) {
        // The 4 spare bytes keep the allocation above zero even for an empty vector. They lie
        // after the samples and are not written.
        gpu::shared_device_buffer buffer(values.size() * sizeof(T) + extra + 4);
        buffer.write(values.data(), values.size() * sizeof(T));
        return buffer;
    }
    // The count is in elements of T, not bytes, and may be smaller than what the buffer holds.
    template <class T>
    std::vector<T> download(const gpu::shared_device_buffer& buffer, size_t count) {
        std::vector<T> values(count);
        buffer.read(values.data(), count * sizeof(T));
        return values;
    }
    // A fixed seed gives the same image on each run with the same standard library. The reference
    // does not depend on the generator, as it gets the values through the input file.
    static std::vector<float> randomFloats(size_t n, float low, float high, unsigned seed) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> dist(low, high);
        std::vector<float> v(n);
        for (auto& x : v) x = dist(rng);
        return v;
    }
    // Floats run from -2 to 3, so values outside 0 to 1 are covered too. 32-bit integers stay
    // within 100000000 in magnitude: the largest 32-bit block averaged in these tests, 2 by 2,
    // then sums to at most 400000000, which fits an int32_t. Narrower types use their full range
    // and are drawn as int64_t, because the standard distribution is not defined for 8-bit types.
    template <class T>
    static std::vector<T> randomSamples(size_t n, unsigned seed) {
        std::mt19937 rng(seed);
        std::vector<T> v(n);
        for (auto& x : v) {
            if constexpr (std::is_floating_point_v<T>)
                x = std::uniform_real_distribution<float>(-2.0f, 3.0f)(rng);
            else if constexpr (sizeof(T) == 4)
                x = T(std::uniform_int_distribution<int64_t>(std::is_signed_v<T> ? -100000000 : 0, 100000000)(rng));
            else
                x = T(std::uniform_int_distribution<int64_t>(std::numeric_limits<T>::min(),
                                                              std::numeric_limits<T>::max())(rng));
        }
        return v;
    }

    // Compares bit patterns, so 0.0 and -0.0 count as different and a NaN equals a NaN with the
    // same bits, unlike with the float operator.
    static void expectBitEqual(const std::vector<float>& got, const std::vector<float>& expected,
                               const std::string& what) {
        ASSERT_EQ(got.size(), expected.size()) << what;
        size_t bad = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            uint32_t a, b;
            std::memcpy(&a, &got[i], 4);
            std::memcpy(&b, &expected[i], 4);
            // The counter advances only on a mismatch, through the short circuit, so the total is
            // complete while just the first three are printed.
            if (a != b && bad++ < 3) ADD_FAILURE() << what << " at " << i << ": " << got[i] << " vs " << expected[i];
        }
        EXPECT_EQ(bad, 0u) << what;
    }

    // A negative red selects the single-channel conversion, and green then holds the channel to
    // read: 2 channels with -1, 1, -1 converts channel 1. Otherwise the three numbers are the
    // positions of red, green and blue in a pixel, so 2, 1, 0 reads them in reverse order.
    template <class T>
    void checkGray(const char* typeName, int width, int height, int channels, int red, int green, int blue) {
        const auto samples = randomSamples<T>(size_t(width) * height * channels, 11u + channels);
        writeFile("input", samples);
        reference(std::string("gray ") + folder + " " + typeName + " " + std::to_string(width) + " " +
                  std::to_string(height) + " " + std::to_string(channels) + " " + std::to_string(red) + " " +
                  std::to_string(green) + " " + std::to_string(blue));
        const auto source = upload(samples);
        gpu::shared_device_buffer destination(size_t(width) * height * 4);
        // Row strides are counted in samples of the buffer's own type, not bytes: a uint16_t image
        // 40 wide with 3 channels has a source stride of 120 and a destination stride of 40
        // floats.
        if (red < 0)
            gpu::channelToGray<T>(source, width * channels, destination, width, width, height, channels, green);
        else
            gpu::rgbToGray<T>(source, width * channels, destination, width, width, height, channels, red, green, blue);
        expectBitEqual(download<float>(destination, size_t(width) * height), readFile<float>("expected"),
                       std::string("gray ") + typeName);
    }

    // The output keeps the sample type and channel count of the input, so the comparison is exact
    // equality in T.
    template <class T>
    void checkDownscale(const char* typeName, int width, int height, int channels, int factor) {
        const auto samples = randomSamples<T>(size_t(width) * height * channels, 5u + factor);
        writeFile("input", samples);
        reference(std::string("downscale ") + folder + " " + typeName + " " + std::to_string(width) + " " +
                  std::to_string(height) + " " + std::to_string(channels) + " " + std::to_string(factor));
        // Only whole blocks produce a pixel. 10 by 7 with factor 3 gives 3 by 2, and the last
        // column and row are left out. downscaleImage is given this output size, whereas
        // downsampleImage takes the input size.
        const int ow = width / factor, oh = height / factor;
        const auto source = upload(samples);
        gpu::shared_device_buffer destination(size_t(ow) * oh * channels * sizeof(T) + 4);
        gpu::downscaleImage<T>(source, width * channels, destination, ow * channels, ow, oh, channels, factor);
        const auto got = download<T>(destination, size_t(ow) * oh * channels);
        EXPECT_EQ(got, readFile<T>("expected")) << typeName << " by " << factor;
    }

    std::string folder;
};

// The cases mix channel counts, reversed colour order and single-channel picks, with the type name
// telling the script how to read the raw samples.
TEST_F(OclImageTest, GrayConversionOfEveryTypeEqualsTheReference) {
    checkGray<uint8_t>("uint8", 37, 21, 3, 0, 1, 2);
    checkGray<uint8_t>("uint8", 19, 9, 4, 2, 1, 0);
    checkGray<int8_t>("int8", 33, 10, 3, 0, 1, 2);
    checkGray<uint16_t>("uint16", 40, 17, 3, 0, 1, 2);
    checkGray<int16_t>("int16", 40, 17, 2, -1, 1, -1);
    checkGray<int32_t>("int32", 35, 9, 3, 0, 1, 2);
    checkGray<uint32_t>("uint32", 35, 9, 1, -1, 0, -1);
    checkGray<float>("float32", 65, 33, 3, 0, 1, 2);
    checkGray<float>("float32", 65, 33, 1, -1, 0, -1);
}

// Fixed expectations that do not rely on the script. An integer sample is divided by the largest
// value of its type, so 255 becomes exactly 1, and the second pixel comes out as the whole step 18
// of 255.
TEST_F(OclImageTest, KnownGrayValues) {
    const std::vector<uint8_t> pixels{255, 255, 255, 10, 20, 30};
    const auto source = upload(pixels);
    gpu::shared_device_buffer destination(8);
    gpu::rgbToGray<uint8_t>(source, 6, destination, 2, 2, 1, 3, 0, 1, 2);
    const auto got = download<float>(destination, 2);
    EXPECT_EQ(got[0], 1.0f);
    EXPECT_EQ(got[1], 18.0f / 255.0f);
    const std::vector<int8_t> low{-128};
    const auto lowSource = upload(low);
    gpu::channelToGray<int8_t>(lowSource, 1, destination, 1, 1, 1, 1, 0);
    // Signed types divide by 127, not 128, so the lowest value lands slightly below -1, at about
    // -1.0079, and must not be clamped. The destination still has room for two floats, of which
    // this launch fills the first.
    EXPECT_EQ(download<float>(destination, 1)[0], -128.0f / 127.0f);
}

// Includes the limits of the factor: 1 keeps the 33 by 33 size, and 9 on a 9 by 9 image reduces it
// to one pixel. Others leave a remainder, such as 40 by 33 with factor 5, where three rows fill no
// block.
TEST_F(OclImageTest, DownscaleOfEveryTypeEqualsTheReference) {
    checkDownscale<uint8_t>("uint8", 10, 7, 1, 3);
    checkDownscale<uint8_t>("uint8", 70, 45, 3, 4);
    checkDownscale<int8_t>("int8", 31, 20, 2, 3);
    checkDownscale<uint16_t>("uint16", 64, 40, 1, 2);
    checkDownscale<int16_t>("int16", 40, 33, 4, 5);
    checkDownscale<int32_t>("int32", 33, 33, 1, 1);
    checkDownscale<uint32_t>("uint32", 24, 24, 2, 2);
    checkDownscale<float>("float32", 130, 70, 3, 4);
    checkDownscale<float>("float32", 9, 9, 1, 9);
}

TEST_F(OclImageTest, SubsamplingEqualsTheReferenceAndTheCpuDecimation) {
    struct Case {
        int width, height, factor;
    } cases[] = {{5, 5, 2}, {5, 3, 2}, {129, 65, 3}, {64, 33, 1}, {300, 7, 4}};
    for (const auto& c : cases) {
        const auto image = randomFloats(size_t(c.width) * c.height, -5, 5, unsigned(c.width));
        writeFile("input", image);
        reference("subsample " + folder + " " + std::to_string(c.width) + " " + std::to_string(c.height) + " " +
                  std::to_string(c.factor));
        // Sizes round up, because the sample at 0 is kept and then one every factor steps: width 5
        // with factor 2 keeps columns 0, 2 and 4, so (5 + 1) / 2 = 3.
        const int ow = (c.width + c.factor - 1) / c.factor, oh = (c.height + c.factor - 1) / c.factor;
        const auto source = upload(image);
        gpu::shared_device_buffer destination(size_t(ow) * oh * 4);
        gpu::downsampleImage(source, c.width, destination, ow, c.width, c.height, c.factor);
        const auto got = download<float>(destination, size_t(ow) * oh);
        expectBitEqual(got, readFile<float>("expected"), "subsample " + std::to_string(c.width));
        std::vector<float> cpu(size_t(ow) * oh);
        subsampleEvery(image.data(), c.width, cpu.data(), ow, c.width, c.height, c.factor);
        // Subsampling copies samples without arithmetic, so the CPU result has to match bit for
        // bit as well.
        expectBitEqual(got, cpu, "subsampleEvery " + std::to_string(c.width));
    }
}

TEST_F(OclImageTest, DoublingEqualsTheReferenceAndTheCpuUpsampling) {
    // Worked by hand: the inputs 1, 3, 5, 7 land on the corners of a 3 by 3 output, each edge
    // sample is the mean of its two neighbours, such as (1 + 3) / 2 = 2, and the centre is the
    // mean of the four, 4.
    const std::vector<float> small{1, 3, 5, 7};
    const auto smallSource = upload(small);
    gpu::shared_device_buffer smallOut(9 * 4);
    gpu::upsampleImage(smallSource, 2, smallOut, 3, 2, 2);
    EXPECT_EQ(download<float>(smallOut, 9), (std::vector<float>{1, 2, 3, 3, 4, 5, 5, 6, 7}));

    struct Case {
        int width, height;
    } cases[] = {{1, 1}, {33, 9}, {129, 65}};
    for (const auto& c : cases) {
        const auto image = randomFloats(size_t(c.width) * c.height, -5, 5, unsigned(c.height));
        writeFile("input", image);
        reference("upsample " + folder + " " + std::to_string(c.width) + " " + std::to_string(c.height));
        // New samples go only between existing ones, so a width of 33 becomes 65 and a 1 by 1
        // image stays 1 by 1.
        const int ow = 2 * c.width - 1, oh = 2 * c.height - 1;
        const auto source = upload(image);
        gpu::shared_device_buffer destination(size_t(ow) * oh * 4);
        gpu::upsampleImage(source, c.width, destination, ow, c.width, c.height);
        const auto got = download<float>(destination, size_t(ow) * oh);
        expectBitEqual(got, readFile<float>("expected"), "upsample " + std::to_string(c.width));
        std::vector<float> cpu(size_t(ow) * oh);
        upsample2xLinear(image.data(), c.width, cpu.data(), ow, c.width, c.height);
        // The CPU path averages the two interpolated rows for the centre samples, so the two differ in the
        // last place of the operands (inputs within +-5), not of a result that cancels towards 0.
        const float ulp = std::nextafter(5.0f, INFINITY) - 5.0f;
        // The bound is the spacing of floats just above 5, about 4.8e-7, and is absolute, so it
        // applies equally to results near 0.
        for (size_t i = 0; i < cpu.size(); ++i) ASSERT_LE(std::fabs(got[i] - cpu[i]), ulp) << i;
    }
}

// Widths and heights lie just below, at and just above powers of two, while 1 by 1 and 5 by 3 are
// smaller than the longer filters, so that taps reach past both edges at once.
TEST_F(OclImageTest, SeparableFilterOfEveryLengthEqualsTheReference) {
    struct Case {
        int width, height;
    } cases[] = {{127, 63}, {128, 64}, {129, 65}, {257, 129}, {1, 1}, {5, 3}};
    std::vector<int> sizes;
    std::string sizeList;
    for (int n = 1; n <= 32; ++n) {
        sizes.push_back(n);
        // Each length brings its own leading space, so the list can be appended directly to the
        // height in the script's arguments.
        sizeList += " " + std::to_string(n);
    }
    std::vector<std::vector<float>> rows, columns;
    for (int n : sizes) {
        // Taps of unit absolute sum, so that outputs stay within the input range.
        auto normalise = [](std::vector<float> k) {
            float total = 0;
            for (float v : k) total += std::fabs(v);
            for (float& v : k) v /= total;
            return k;
        };
        // Row and column taps come from different seeds, so using one set in place of the other
        // would change the result. The taps of length n sit at index n - 1.
        rows.push_back(normalise(randomFloats(size_t(n), -1, 1, unsigned(100 + n))));
        columns.push_back(normalise(randomFloats(size_t(n), -1, 1, unsigned(200 + n))));
        writeFile("row" + std::to_string(n), rows.back());
        writeFile("column" + std::to_string(n), columns.back());
    }
    // Declared outside the loops and passed in without a size, so filterSeparable has to provide
    // its storage and cope with what an earlier, larger image left: 1 by 1 follows 257 by 129.
    gpu::shared_device_buffer temporary;
    for (const auto& c : cases) {
        const auto image = randomFloats(size_t(c.width) * c.height, 0, 1, unsigned(c.width * 7 + c.height));
        writeFile("input", image);
        // One script run per image covers the 32 lengths and leaves one expected file for each,
        // which saves starting Python for every length.
        reference("separable " + folder + " " + std::to_string(c.width) + " " + std::to_string(c.height) + sizeList);
        const auto source = upload(image);
        gpu::shared_device_buffer destination(size_t(c.width) * c.height * 4);
        for (int n : sizes) {
            const auto rowTaps = upload(rows[n - 1]);
            const auto columnTaps = upload(columns[n - 1]);
            gpu::filterSeparable(source, c.width, destination, c.width, c.width, c.height, rowTaps, n, columnTaps, n,
                                 temporary);
            const auto got = download<float>(destination, size_t(c.width) * c.height);
            const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height) + " N=" + std::to_string(n);
            expectBitEqual(got, readFile<float>("expected" + std::to_string(n)), what);
            // The CPU filter takes odd lengths only. It is held to a tolerance rather than to
            // equal bits, and the unit absolute sum of the taps keeps the results small enough for
            // an absolute one.
            if (n % 2 == 1) {
                std::vector<float> cpu(got.size());
                filterOddKernel(image.data(), c.width, cpu.data(), c.width, c.width, c.height, 1, rows[n - 1].data(),
                                n, columns[n - 1].data(), n, true);
                for (size_t i = 0; i < cpu.size(); ++i) ASSERT_NEAR(got[i], cpu[i], 1e-6f) << what << " at " << i;
            }
        }
    }
}

// Images large enough for groups away from every edge (their tiles load without clamping) and for launches
// cut into pieces with global offsets, read through an offset view with padded rows.
TEST_F(OclImageTest, LargeImagesCutIntoPiecesEqualTheReference) {
    // Both are counted in floats. Sample (x, y) lies at 5 + y * (width + 3) + x, so with width
    // 2100 the second row starts at index 2108. The views below take their offset in bytes, hence
    // kLead * 4.
    constexpr int kPad = 3, kLead = 5;
    auto padded = [&](const std::vector<float>& dense, int width, int height) {
        // The filler of -100 is far outside the image values, so a kernel that read the lead or
        // the row padding would give a visibly wrong result.
        std::vector<float> rowsWithPad(size_t(kLead) + size_t(width + kPad) * height, -100.0f);
        for (int y = 0; y < height; ++y)
            std::copy_n(dense.begin() + ptrdiff_t(y) * width, width,
                        rowsWithPad.begin() + kLead + ptrdiff_t(y) * (width + kPad));
        return rowsWithPad;
    };
    // Reads from the start of the whole buffer, not from a view, and so skips the lead itself.
    // Passing a view here would apply the offset twice.
    auto unpadded = [&](const gpu::shared_device_buffer& buffer, int width, int height) {
        const auto all = download<float>(buffer, size_t(kLead) + size_t(width + kPad) * height);
        std::vector<float> dense(size_t(width) * height);
        for (int y = 0; y < height; ++y)
            std::copy_n(all.begin() + kLead + ptrdiff_t(y) * (width + kPad), width,
                        dense.begin() + ptrdiff_t(y) * width);
        return dense;
    };

    {
        const int width = 2100, height = 2000;  // both filter passes exceed one launch
        const auto image = randomFloats(size_t(width) * height, 0, 1, 77u);
        writeFile("input", image);
        const std::vector<int> sizes{4, 9, 17, 32};
        std::vector<std::vector<float>> taps;
        for (int n : sizes) {
            // Taps between 0 and 2 / n average 1 / n, so their sum is near 1 and the output stays
            // on the scale of the input. The same taps serve for rows and columns.
            taps.push_back(randomFloats(size_t(n), 0, 2.0f / float(n), unsigned(300 + n)));
            writeFile("row" + std::to_string(n), taps.back());
            writeFile("column" + std::to_string(n), taps.back());
        }
        // The lengths written out here have to match the sizes vector, as each expected file is
        // looked up by its length.
        reference("separable " + folder + " " + std::to_string(width) + " " + std::to_string(height) + " 4 9 17 32");
        const auto source = upload(padded(image, width, height));
        const gpu::shared_device_buffer sourceView(source, kLead * 4);
        gpu::shared_device_buffer destination(source.size()), temporary;
        // The view shares storage with destination: the filter writes through the view and the
        // check reads the whole buffer.
        const gpu::shared_device_buffer destinationView(destination, kLead * 4);
        for (size_t s = 0; s < sizes.size(); ++s) {
            const auto coefficients = upload(taps[s]);
            gpu::shared_device_buffer out(destinationView);
            gpu::filterSeparable(sourceView, width + kPad, out, width + kPad, width, height, coefficients, sizes[s],
                                 coefficients, sizes[s], temporary);
            // The four lengths write to the same destination, so each result is checked before the
            // next launch overwrites it.
            expectBitEqual(unpadded(destination, width, height), readFile<float>("expected" + std::to_string(sizes[s])),
                           "filter N=" + std::to_string(sizes[s]));
        }
    }
    {
        const int width = 1100, height = 1000;  // more source pixels than one launch takes
        const auto image = randomFloats(size_t(width) * height, -5, 5, 78u);
        writeFile("input", image);
        reference("upsample " + folder + " " + std::to_string(width) + " " + std::to_string(height));
        const int ow = 2 * width - 1, oh = 2 * height - 1;
        const auto source = upload(padded(image, width, height));
        const gpu::shared_device_buffer sourceView(source, kLead * 4);
        // Here the output is dense while the source is padded, so the two strides are unrelated:
        // 1103 for the source and 2199 for the destination.
        gpu::shared_device_buffer destination(size_t(ow) * oh * 4);
        gpu::upsampleImage(sourceView, width + kPad, destination, ow, width, height);
        expectBitEqual(download<float>(destination, size_t(ow) * oh), readFile<float>("expected"), "doubling");
    }
}

// The values sit just outside what is accepted: 0 and 33 taps, where lengths 1 to 32 work, a
// factor of 0, 5 channels, and blue at index 3 of a 3-channel pixel. The exception has to come
// from checks on the host.
TEST_F(OclImageTest, BadArgumentsAreRefusedBeforeLaunch) {
    gpu::shared_device_buffer a(64), b(64), k(64);
    EXPECT_THROW(gpu::filterRows(a, 4, b, 4, 4, 4, k, 0), std::invalid_argument);
    EXPECT_THROW(gpu::filterColumns(a, 4, b, 4, 4, 4, k, 33), std::invalid_argument);
    EXPECT_THROW(gpu::downsampleImage(a, 4, b, 4, 4, 4, 0), std::invalid_argument);
    EXPECT_THROW(gpu::downscaleImage<float>(a, 4, b, 4, 4, 4, 1, 0), std::invalid_argument);
    EXPECT_THROW(gpu::channelToGray<uint8_t>(a, 4, b, 4, 4, 4, 5, 0), std::invalid_argument);
    EXPECT_THROW(gpu::rgbToGray<uint8_t>(a, 4, b, 4, 4, 4, 3, 0, 1, 3), std::invalid_argument);
    // A view into a larger buffer is read from the view's first sample.
    const std::vector<float> values{9, 9, 9, 9, 1, 2, 3, 4};
    const auto whole = upload(values);
    // The offset is 16 bytes, or four floats, so the view starts at the value 1. Reducing its 2 by
    // 2 samples by 2 keeps the first one, and a launch that ignored the offset would return 9.
    const gpu::shared_device_buffer view(whole, 16);
    gpu::shared_device_buffer out(16);
    gpu::downsampleImage(view, 2, out, 1, 2, 2, 2);
    EXPECT_EQ(download<float>(out, 1)[0], 1.0f);
}

}  // namespace
