// The CUDA image launchers on a fake runtime that runs the kernels' host build: launch shapes, the check
// after every launch, and the kernels' arithmetic against single-precision numpy references formed in the
// kernels' order (fused multiply-adds rounded once) and against the CPU image filters.

#include "gpu/cuda/image_launchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

#include "gpu/cuda/kernel_fake.h"
#include "support/test_support.h"
#include "gpu/ocl_image_ops.h"
#include "gpu/shared_device_buffer.h"
#include "image/filters/linear_upsampling.h"
#include "image/filters/separable_filter.h"
#include "image/filters/strided_subsample.h"

namespace {

using cuda_test::KernelFakeRuntime;

// A made-up handle. It is passed to the launchers and then compared with the stream the fake
// recorded, so its value matters only as something recognisable.
const cuda::Stream kStream = reinterpret_cast<cuda::Stream>(uintptr_t(0x77));

// Joins the launchers under test to the fake runtime and to the Python reference script. Inputs,
// tap files and expected results are exchanged through a folder that belongs to the running test.
// The members are public because Batch and the add helpers, which stand outside the fixture, use
// them too.
class CudaLauncherTest : public gpu_fakes::GpuFakesTest {
public:
    void SetUp() override {
        // The fake is handed over before the base SetUp runs, so whatever that prepares already
        // meets the runtime that executes kernels.
        cudaFake = fake;
        GpuFakesTest::SetUp();
        // The process id and the test name keep test processes that run side by side from
        // overwriting each other's files.
        folder = std::string(CORVANTIS_TEST_BINARY_DIR) + "/cuda_image_" + std::to_string(getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::create_directories(folder);
    }
    void TearDown() override {
        // gtest calls TearDown after a failed body as well, so a failing test's input and expected
        // files are gone once it ends.
        std::filesystem::remove_all(folder);
        GpuFakesTest::TearDown();
    }

    template <class T>
    void writeFile(const std::string& name, const std::vector<T>& values) {
        testing_support::writeFileValues(folder + "/" + name, values);
    }
    template <class T>
    std::vector<T> readFile(const std::string& name) {
        return testing_support::readFileValues<T>(folder + "/" + name);
    }
    // Runs the script and waits for it, so its output files can be read on return. The shell
    // splits the string at spaces, which is how one argument string carries several. A fatal
    // failure here leaves this function but not its caller, which goes on to read the results.
    void reference(const std::string& arguments) {
        const std::string command = std::string(CORVANTIS_PYTHON) + " " CORVANTIS_CUDA_TEST_SOURCE_DIR
                                    "/cuda_reference.py " + arguments;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    // Gives the same samples for the same seed, so a failure can be repeated. Integers cover the
    // whole range of T, both ends included; floats lie between -2 and 3, and the tolerances
    // against the CPU filters are derived from those bounds.
    template <class T>
    static std::vector<T> randomSamples(size_t n, unsigned seed) {
        std::mt19937 rng(seed);
        std::vector<T> v(n);
        for (auto& x : v) {
            // The integer distribution works in int64_t because the standard does not allow it for
            // 8-bit types, and because that one type holds the limits of int8_t as well as
            // 4294967295 of uint32_t.
            if constexpr (std::is_floating_point_v<T>)
                x = std::uniform_real_distribution<float>(-2.0f, 3.0f)(rng);
            else
                x = T(std::uniform_int_distribution<int64_t>(std::numeric_limits<T>::min(),
                                                              std::numeric_limits<T>::max())(rng));
        }
        return v;
    }

    // Created with the fixture, so tests can arm failures and read the recorded launches through
    // it without a cast from the base class's pointer.
    std::shared_ptr<KernelFakeRuntime> fake = std::make_shared<KernelFakeRuntime>();
    std::string folder;
};

// The type's name as it is written into a job line for the script. There is no general definition,
// so a sample type without a specialisation fails at link time instead of sending a wrong name.
template <class T>
const char* typeName();
template <> const char* typeName<int8_t>() { return "int8"; }
template <> const char* typeName<int16_t>() { return "int16"; }
template <> const char* typeName<int32_t>() { return "int32"; }
template <> const char* typeName<uint8_t>() { return "uint8"; }
template <> const char* typeName<uint16_t>() { return "uint16"; }
template <> const char* typeName<uint32_t>() { return "uint32"; }
template <> const char* typeName<float>() { return "float32"; }

// The grid is the size divided by the block and rounded up: 33 x 17 pixels in blocks of 32 x 16
// give 2 x 2. Upsampling counts the source, so 40 x 20 also gives 2 x 2 although the result is
// about twice as wide and high. Pixel values are not checked here.
TEST_F(CudaLauncherTest, EachFamilyLaunchesItsKernelWithItsShapeAndWaits) {
    std::vector<float> in(300 * 300, 1.0f), out(600 * 600, 0.0f);
    std::vector<uint8_t> bytes(300 * 300 * 3, 7);
    std::vector<int16_t> shorts(300 * 300 * 3, 7);
    // The first tap is 1 and the rest are 0. The kernels really run on the host, so the array has
    // to be long enough for the 17 taps of the column cases.
    float taps[32] = {1.0f};
    struct Case {
        std::function<void()> launch;
        std::string kernel;
        std::array<uint32_t, 3> grid, block;
    };
    // In the four filter cases the number before the stream, 35 or 13, selects the block: 32 x 8
    // against 32 x 4 for rows, 16 x 16 against 16 x 8 for columns. A filter block covers more
    // pixels than it has threads: 129 columns fit in two row blocks of 32 threads across.
    const std::vector<Case> cases = {
        {[&] { gpu::launchConvertSingle2Gray<uint8_t>(bytes.data(), 3, out.data(), 1, 1, 1, 3, 0, kStream); },
         "void gpu::convert_single2gray<unsigned char, float>", {1, 1, 1}, {32, 16, 1}},
        {[&] { gpu::launchConvertRgb2Gray<int16_t>(shorts.data(), 99, out.data(), 33, 33, 17, 3, 0, 1, 2, kStream); },
         "void gpu::convert_rgb2gray<short, float>", {2, 2, 1}, {32, 16, 1}},
        {[&] { gpu::launchImageDownscale<float>(in.data(), 300, out.data(), 65, 65, 16, 1, 2, kStream); },
         "void gpu::d_image_downscale<float>", {3, 1, 1}, {32, 16, 1}},
        // The destination size, 33 x 17, shapes the grid.
        {[&] { gpu::launchDownsampleC1(in.data(), 300, out.data(), 40, 65, 33, 2, kStream); },
         "void gpu::downsample_c1<float>", {2, 2, 1}, {32, 16, 1}},
        {[&] { gpu::launchUpsampleC1(in.data(), 300, out.data(), 600, 40, 20, kStream); },
         "void gpu::upsample_c1<float>", {2, 2, 1}, {32, 16, 1}},
        {[&] { gpu::launchLinearRowFilter<5>(in.data(), 300, out.data(), 300, 129, 9, taps, 2, 35, kStream); },
         "void gpu::linearRowFilter<float, 5>", {2, 2, 1}, {32, 8, 1}},
        {[&] { gpu::launchLinearRowFilter<5>(in.data(), 300, out.data(), 300, 129, 9, taps, 2, 13, kStream); },
         "void gpu::linearRowFilter<float, 5>", {2, 3, 1}, {32, 4, 1}},
        {[&] { gpu::launchLinearColumnFilter<17>(in.data(), 300, out.data(), 300, 16, 65, taps, 8, 35, kStream); },
         "void gpu::linearColumnFilter<float, 17>", {1, 2, 1}, {16, 16, 1}},
        {[&] { gpu::launchLinearColumnFilter<17>(in.data(), 300, out.data(), 300, 16, 65, taps, 8, 13, kStream); },
         "void gpu::linearColumnFilter<float, 17>", {1, 5, 1}, {16, 8, 1}},
    };
    for (const Case& c : cases) {
        // The fake gathers launches and waits over the whole test, so both are cleared to make the
        // counts below belong to this case alone.
        fake->launches.clear();
        fake->synchronizations = 0;
        c.launch();
        ASSERT_EQ(fake->launches.size(), 1u) << c.kernel;
        const cuda_test::KernelLaunch& l = fake->launches[0];
        // The opening bracket makes the template arguments match in full, while the parameter list
        // after it stays out of the comparison.
        EXPECT_THAT(l.name, testing::StartsWith(c.kernel + "("));
        EXPECT_EQ(l.grid, c.grid) << c.kernel;
        EXPECT_EQ(l.block, c.block) << c.kernel;
        EXPECT_EQ(l.sharedBytes, 0u);
        EXPECT_EQ(l.stream, kStream);
        // The test itself does not synchronise, so the one wait counted here was made by the
        // launcher.
        EXPECT_EQ(fake->synchronizations, 1) << c.kernel;
    }
}

// A launch can fail in two places: the runtime refuses it at once, or it is accepted and the error
// appears at the wait. The closing number of each message is part of the expected text and tells
// the families apart: 432 for the box downscale, 59 for upsampling.
TEST_F(CudaLauncherTest, FailuresNameTheFamilysLineAndRefusedLaunchesAreNotAwaited) {
    std::vector<float> in(64, 1.0f), out(64, 0.0f);
    // Only the width varies between the calls. The result is the text of the failure, so whole
    // messages can be compared.
    const auto downscale = [&](uint64_t width) {
        return gpu_fakes::failureOf(
            [&] { gpu::launchImageDownscale<float>(in.data(), 8, out.data(), 8, width, 1, 1, 1, kStream); });
    };
    // A refused launch has nothing running, so the error must be reported without a wait and the
    // count stays at 0.
    fake->refuseNextLaunch = 98;
    EXPECT_EQ(downscale(4), "Kernel failed: " + cuda::errorText(98) + " at line 432");
    EXPECT_EQ(fake->synchronizations, 0);

    // This launch is accepted and the error comes out of the wait, so the count, which is not
    // reset in between, goes from 0 to 1.
    fake->failNextExecution = 700;
    EXPECT_EQ(downscale(4), "Kernel failed: " + cuda::errorText(700) + " at line 432");
    EXPECT_EQ(fake->synchronizations, 1);

    // A zero width gives an empty grid, which the runtime refuses.
    EXPECT_EQ(downscale(0), "Kernel failed: " + cuda::errorText(9) + " at line 432");

    // Error 2 has an exception type of its own. The failure serves for one launch, so it is armed
    // again before the message is checked. That message also reports free memory, whose figures
    // vary, hence the pattern in place of an exact text.
    fake->failNextExecution = 2;
    EXPECT_THROW(gpu::launchUpsampleC1(in.data(), 8, out.data(), 8, 2, 2, kStream), cuda::cuda_bad_alloc);
    fake->failNextExecution = 2;
    EXPECT_THAT(gpu_fakes::failureOf([&] { gpu::launchUpsampleC1(in.data(), 8, out.data(), 8, 2, 2, kStream); }),
                testing::MatchesRegex("Kernel failed: out of memory \\(2\\) at line 59\\(free memory: [0-9]+/[0-9]+ MB\\)"));
    // The error does not linger into the next launch.
    EXPECT_NO_THROW(gpu::launchUpsampleC1(in.data(), 8, out.data(), 8, 2, 2, kStream));
}

// Follows one filter call through its steps: tap counts are checked, the device is queried, then
// the row pass runs and after it the column pass. Each failure is provoked in turn, and the
// recorded launches show that nothing later was started.
TEST_F(CudaLauncherTest, SeparableFilterGrowsItsBufferQueriesTheDeviceAndStopsAtTheFirstFailure) {
    // Declared before the buffer, so it is destroyed after it and is still there when the buffer
    // is released.
    gpu::Context context = gpu_fakes::makeContext(gpu::Backend::CUDA);
    std::vector<float> in(40 * 30, 2.0f), out(40 * 30, -1.0f);
    // The taps add up to 1, so an image of 2s must stay at 2. The pixel checked is a corner, so
    // samples beyond the border have to count as 2 as well.
    std::vector<float> taps = {0.25f, 0.5f, 0.25f};
    gpu::shared_device_buffer temporary;
    const auto filter = [&](int32_t rows, int32_t columns) {
        gpu::separableFilterCuda(in.data(), 40, out.data(), 40, 40, 30, taps.data(), rows, taps.data(), columns,
                                 temporary, kStream);
    };
    filter(3, 3);
    // The image needs 40 * 30 * 4 = 4800 bytes and the buffer is given a tenth more, 5280. The
    // expected value uses the same float product, so both sides are cut to an integer alike.
    EXPECT_EQ(temporary.size(), uint64_t(1.1f * float(40 * 30 * 4)));
    EXPECT_FLOAT_EQ(out[0], 2.0f);
    ASSERT_EQ(fake->launches.size(), 2u);
    EXPECT_THAT(fake->launches[0].name, testing::StartsWith("void gpu::linearRowFilter<float, 3>("));
    EXPECT_THAT(fake->launches[1].name, testing::StartsWith("void gpu::linearColumnFilter<float, 3>("));
    // The fake device has compute capability 8.6: the wide shapes.
    EXPECT_EQ(fake->launches[0].block, (std::array<uint32_t, 3>{32, 8, 1}));

    // The second call needs no more room, so the buffer keeps its size. The device is queried
    // again all the same: its properties are not remembered between calls.
    const int properties = fake->propertiesCalls;
    const uint64_t kept = temporary.size();
    filter(1, 1);
    EXPECT_EQ(temporary.size(), kept);
    EXPECT_EQ(fake->propertiesCalls, properties + 1);

    fake->launches.clear();
    // Both counts must lie from 1 to 32. The pairs break the rule below and above and in either
    // position, and the check comes before the first launch, so no half-filtered image can result.
    for (const auto& [rows, columns] : std::vector<std::pair<int32_t, int32_t>>{{0, 3}, {3, 33}, {-1, 1}})
        EXPECT_THROW(filter(rows, columns), std::invalid_argument);
    EXPECT_TRUE(fake->launches.empty());

    // This failure also serves for one call: the next filter call gets past cudaGetDevice and
    // fails at the properties instead.
    fake->failGetDevice = 3;
    EXPECT_EQ(gpu_fakes::failureOf([&] { filter(3, 3); }),
              "cudaGetDevice(&device): " + cuda::errorText(3) + " at line 393");
    fake->failNext("cudaGetDeviceProperties", 101);
    EXPECT_EQ(gpu_fakes::failureOf([&] { filter(3, 3); }),
              "cudaGetDeviceProperties(&prop, device): " + cuda::errorText(101) + " at line 396");
    EXPECT_TRUE(fake->launches.empty());

    // Overwrites the earlier result with a value the filter would not produce from an image of 2s,
    // so an untouched output can be recognised after the failure.
    std::fill(out.begin(), out.end(), -1.0f);
    fake->refuseNextLaunch = 98;
    EXPECT_EQ(gpu_fakes::failureOf([&] { filter(3, 3); }),
              "Kernel failed: " + cuda::errorText(98) + " at line 175");
    // The fake records a refused launch too. One entry is therefore the row pass, and a second
    // would be the column pass reading a temporary image that was not filled.
    EXPECT_EQ(fake->launches.size(), 1u) << "the column pass ran after a failed row pass";
    EXPECT_EQ(out[0], -1.0f);
}

// Kernel results waiting for their references, computed by one run of the reference script.
struct Batch {
    // The directory is relative to the test's folder and the label names the job in a failure. The
    // result is held as bytes, so the comparison is of bits: 0 and -0 differ, and a NaN equals a
    // NaN with the same bits.
    struct Job {
        std::string directory, label;
        std::vector<uint8_t> result;
    };
    std::vector<Job> jobs;
    std::string lines;

    // Stores the input for the script and keeps a copy of the result, so the caller's vectors may
    // go away. The directory is inserted after the first word: "gray uint8 45 19" becomes "gray
    // job3 uint8 45 19" for the fourth job. The line must contain a space, or substr throws.
    template <class T, class R>
    void add(CudaLauncherTest& test, const std::string& line, const std::string& label, const std::vector<T>& input,
             const std::vector<R>& result) {
        // The number is the count of jobs so far, so it is unique as long as the job is appended
        // after this point.
        const std::string directory = "job" + std::to_string(jobs.size());
        std::filesystem::create_directories(test.folder + "/" + directory);
        test.writeFile(directory + "/input", input);
        std::vector<uint8_t> bytes(result.size() * sizeof(R));
        std::memcpy(bytes.data(), result.data(), bytes.size());
        jobs.push_back({directory, label, std::move(bytes)});
        const size_t space = line.find(' ');
        lines += line.substr(0, space) + " " + directory + line.substr(space) + "\n";
    }

    // Call it once, after the last add: one script run serves all the jobs, which spares starting
    // Python for each. Mismatches are not fatal, so every differing job is reported.
    void verify(CudaLauncherTest& test) {
        // The unnamed stream is closed at the end of this statement, so the list is completely on
        // disk before the script opens it.
        std::ofstream(test.folder + "/jobs") << lines;
        test.reference("batch " + test.folder);
        for (const Job& job : jobs) {
            const auto expected = test.readFile<uint8_t>(job.directory + "/expected");
            EXPECT_EQ(expected, job.result) << job.label;
        }
    }
};

// Adds three jobs for T: three channels in order, four channels with red and blue exchanged, and
// the second of two channels alone. Row pitches are counted in elements, hence width * channels
// for the source.
template <class T>
void addGray(CudaLauncherTest& test, Batch& batch, unsigned seed) {
    // Neither side is a multiple of the 32 x 16 block, so the last block in each direction is
    // partly outside the image and its extra threads must not write.
    const int width = 45, height = 19;
    struct Layout {
        int channels, red, green, blue;  // red < 0: single channel `green`
    };
    for (const Layout& l : {Layout{3, 0, 1, 2}, Layout{4, 2, 1, 0}, Layout{2, -1, 1, -1}}) {
        const auto source = CudaLauncherTest::randomSamples<T>(size_t(width * height * l.channels), seed);
        // The fill value shows up in the comparison wherever the kernel leaves a pixel unwritten.
        std::vector<float> out(size_t(width * height), -7.0f);
        if (l.red < 0)
            gpu::launchConvertSingle2Gray<T>(source.data(), width * l.channels, out.data(), width, width, height,
                                             l.channels, l.green, kStream);
        else
            gpu::launchConvertRgb2Gray<T>(source.data(), width * l.channels, out.data(), width, width, height,
                                          l.channels, l.red, l.green, l.blue, kStream);
        const std::string line = std::string("gray ") + typeName<T>() + " " + std::to_string(width) + " " +
                                 std::to_string(height) + " " + std::to_string(l.channels) + " " +
                                 std::to_string(l.red) + " " + std::to_string(l.green) + " " + std::to_string(l.blue);
        batch.add(test, line, line, source, out);
    }
}

TEST_F(CudaLauncherTest, GrayConversionsEqualTheReferenceBitForBit) {
    Batch batch;
    addGray<int8_t>(*this, batch, 1);
    addGray<int16_t>(*this, batch, 2);
    addGray<int32_t>(*this, batch, 3);
    addGray<uint8_t>(*this, batch, 4);
    addGray<uint16_t>(*this, batch, 5);
    addGray<uint32_t>(*this, batch, 6);
    addGray<float>(*this, batch, 7);
    batch.verify(*this);

    // Worked values: the weights' truncated sum, full white, the most negative signed byte.
    const uint8_t pixels[] = {10, 20, 30, 255, 255, 255};
    const int8_t negative[] = {-128, -128, -128};
    float out[2];
    gpu::launchConvertRgb2Gray<uint8_t>(pixels, 6, out, 2, 2, 1, 3, 0, 1, 2, kStream);
    // The weighted sum of 10, 20 and 30 has a fraction, which is dropped before the division by
    // 255.
    EXPECT_EQ(out[0], 18.0f / 255.0f);
    EXPECT_EQ(out[1], 1.0f);
    gpu::launchConvertRgb2Gray<int8_t>(negative, 3, out, 1, 1, 1, 3, 0, 1, 2, kStream);
    // The divisor is the type's largest value, so the most negative sample lands slightly below
    // -1, at about -1.008, and is not clamped.
    EXPECT_EQ(out[0], -128.0f / 127.0f);
}

// Adds one job per factor. The sides do not divide evenly: factor 3 gives 15 x 11 and leaves two
// source columns and rows over, factor 4 gives 11 x 8 and leaves three. Factor 1 makes each block
// a single sample.
template <class T>
void addDownscale(CudaLauncherTest& test, Batch& batch, unsigned seed) {
    const int width = 47, height = 35, channels = 3;
    for (int factor : {1, 3, 4}) {
        const auto source = CudaLauncherTest::randomSamples<T>(size_t(width * height * channels), seed);
        const int ow = width / factor, oh = height / factor;
        std::vector<T> out(size_t(ow * oh * channels));
        // This launcher takes the destination's width and height, whereas launchDownsampleC1 takes
        // the source's.
        gpu::launchImageDownscale<T>(source.data(), width * channels, out.data(), ow * channels, uint64_t(ow),
                                     uint64_t(oh), channels, factor, kStream);
        const std::string line = std::string("downscale ") + typeName<T>() + " " + std::to_string(width) + " " +
                                 std::to_string(height) + " " + std::to_string(channels) + " " +
                                 std::to_string(factor);
        batch.add(test, line, line, source, out);
    }
}

TEST_F(CudaLauncherTest, BoxDownscaleEqualsTheReferenceBitForBit) {
    Batch batch;
    addDownscale<int8_t>(*this, batch, 11);
    addDownscale<int16_t>(*this, batch, 12);
    addDownscale<int32_t>(*this, batch, 13);
    addDownscale<uint8_t>(*this, batch, 14);
    addDownscale<uint16_t>(*this, batch, 15);
    addDownscale<uint32_t>(*this, batch, 16);
    addDownscale<float>(*this, batch, 17);
    batch.verify(*this);

    // A block of nine bytes summing to 2294 gives 254; a signed block with mean -2.7 gives -2.
    const uint8_t block[9] = {255, 255, 255, 255, 255, 255, 255, 255, 254};
    uint8_t mean = 0;
    gpu::launchImageDownscale<uint8_t>(block, 3, &mean, 1, 1, 1, 1, 3, kStream);
    // 2294 / 9 is about 254.9. Rounding would give 255, so the mean is cut.
    EXPECT_EQ(mean, 254);
    const int8_t signedBlock[9] = {-3, -3, -3, -3, -3, -3, -3, -2, -2};
    int8_t signedMean = 0;
    gpu::launchImageDownscale<int8_t>(signedBlock, 3, &signedMean, 1, 1, 1, 1, 3, kStream);
    // The sum is -25 and the mean about -2.78. Rounding and flooring would both give -3; the cut
    // goes towards zero.
    EXPECT_EQ(signedMean, -2);
}

TEST_F(CudaLauncherTest, SubsamplingEqualsTheCpuFilterAndDoublingTheCpuUpsampling) {
    // The sizes run from a single pixel to several blocks; 33 x 17 is one pixel past a 32 x 16
    // block in both directions.
    for (const auto& [width, height] : std::vector<std::pair<int, int>>{{1, 1}, {5, 3}, {33, 17}, {70, 41}}) {
        const auto source = randomSamples<float>(size_t(width * height), unsigned(width));
        for (int factor : {1, 2, 3}) {
            // Rounded up, because the first sample of every started step is kept: 5 columns by 2
            // give 3, from columns 0, 2 and 4.
            const int ow = (width + factor - 1) / factor, oh = (height + factor - 1) / factor;
            // The two fill values differ, so a sample that both sides failed to write cannot pass
            // as equal.
            std::vector<float> gpu(size_t(ow * oh), -9.0f), cpu(size_t(ow * oh), -8.0f);
            gpu::launchDownsampleC1(source.data(), width, gpu.data(), ow, uint64_t(width), uint64_t(height), factor,
                                    kStream);
            subsampleEvery(source.data(), uint64_t(width), cpu.data(), uint64_t(ow), uint64_t(width),
                           uint64_t(height), factor);
            EXPECT_EQ(gpu, cpu) << width << "x" << height << " by " << factor;
        }
        // One spare row and column show what the kernel leaves alone.
        const int ow = 2 * width, oh = 2 * height;
        std::vector<float> gpu(size_t(ow * oh), -9.0f), cpu(size_t(ow * oh), -9.0f);
        // The doubled image has 2 * width - 1 columns and 2 * height - 1 rows, as new samples lie
        // between old ones. A 1 x 1 source therefore yields one sample.
        gpu::launchUpsampleC1(source.data(), width, gpu.data(), ow, uint64_t(width), uint64_t(height), kStream);
        upsample2xLinear(source.data(), uint64_t(width), cpu.data(), uint64_t(ow), uint64_t(width), uint64_t(height));
        for (int y = 0; y < oh; ++y)
            for (int x = 0; x < ow; ++x) {
                const float g = gpu[size_t(y * ow + x)];
                // Both the last column and the last row lie beyond the doubled image, so the fill
                // value must have survived there.
                if (x == ow - 1 || y == oh - 1) {
                    EXPECT_EQ(g, -9.0f) << x << "," << y;
                    continue;
                }
                // The CPU path averages two interpolated rows for the centre samples, so the two agree to the
                // last place of the operands (inputs within -2 to 3), not of a result that cancels towards 0.
                EXPECT_LE(std::fabs(g - cpu[size_t(y * ow + x)]), std::nextafter(3.0f, INFINITY) - 3.0f)
                    << x << "," << y;
            }
    }
    // The centre, 4, is the mean of all four inputs. The pitch of 3 leaves no spare column, so the
    // nine values fill the array exactly.
    const float square[4] = {1, 3, 5, 7};
    float doubled[9];
    gpu::launchUpsampleC1(square, 2, doubled, 3, 2, 2, kStream);
    EXPECT_THAT(doubled, testing::ElementsAre(1, 2, 3, 3, 4, 5, 5, 6, 7));
}

// Runs 1 to 32 taps on images around the filters' block limits and compares bits with the script.
// Odd counts are also compared with the CPU filter, within a tolerance; even counts rest on the
// script alone.
TEST_F(CudaLauncherTest, SeparableFilterEqualsTheReferenceForEveryTapCountAndBorderBlock) {
    gpu::Context context = gpu_fakes::makeContext(gpu::Backend::CUDA);
    // Indexed by tap count, so entry 0 stays empty.
    std::vector<std::vector<float>> rows(33), columns(33);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int n = 1; n <= 32; ++n) {
        for (int t = 0; t < n; ++t) {
            // Row and column taps are drawn separately, so two passes that used each other's taps
            // would be noticed.
            rows[size_t(n)].push_back(dist(rng));
            columns[size_t(n)].push_back(dist(rng));
        }
        writeFile("row" + std::to_string(n), rows[size_t(n)]);
        writeFile("column" + std::to_string(n), columns[size_t(n)]);
    }
    std::string sizes;
    for (int n = 1; n <= 32; ++n) sizes += (n > 1 ? "," : "") + std::to_string(n);
    // Shared by all sizes and counts, so the filter also meets a buffer left over from another
    // image.
    gpu::shared_device_buffer temporary;
    // The sides lie just below, on and just above 128 and 64, then one past twice those. In 1 x 1
    // every tap but one reads beyond the border, and 20 columns are fewer than the longest row of
    // taps.
    for (const auto& [width, height] :
         std::vector<std::pair<int, int>>{{1, 1}, {127, 63}, {128, 64}, {129, 65}, {257, 129}, {20, 200}}) {
        const auto source = randomSamples<float>(size_t(width * height), unsigned(width * 7 + height));
        // The input and expected files have the same names for each size, so the results must be
        // read before the script runs for the next.
        writeFile("input", source);
        reference("separable " + folder + " " + std::to_string(width) + " " + std::to_string(height) + " " + sizes);
        for (int n = 1; n <= 32; ++n) {
            SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + " taps " + std::to_string(n));
            std::vector<float> out(size_t(width * height), -5.0f);
            gpu::separableFilterCuda(source.data(), width, out.data(), width, uint64_t(width), uint64_t(height),
                                     rows[size_t(n)].data(), n, columns[size_t(n)].data(), n, temporary, kStream);
            const auto expected = readFile<float>("expected" + std::to_string(n));
            // Fatal, because the memcmp after it reads as many bytes from the expected values as
            // the output holds.
            ASSERT_EQ(expected.size(), out.size());
            EXPECT_EQ(std::memcmp(out.data(), expected.data(), out.size() * 4), 0);
            if (n % 2 == 1) {
                std::vector<float> cpu(out.size());
                filterOddKernelSerial(source.data(), uint64_t(width), cpu.data(), uint64_t(width), uint64_t(width),
                                uint64_t(height), 1, rows[size_t(n)].data(), uint64_t(n), columns[size_t(n)].data(),
                                uint64_t(n), true);
                // Within 1e-6 of the largest sum the taps can form from inputs within -2 to 3.
                float rowWeight = 0, columnWeight = 0;
                for (int t = 0; t < n; ++t) {
                    rowWeight += std::fabs(rows[size_t(n)][size_t(t)]);
                    columnWeight += std::fabs(columns[size_t(n)][size_t(t)]);
                }
                float worst = 0;
                for (size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::fabs(out[i] - cpu[i]));
                // No sample can exceed 3 * rowWeight * columnWeight in magnitude. With both
                // weights at 2 that is 12, and the allowed difference 1.2e-5.
                EXPECT_LE(worst, 1e-6f * 3.0f * rowWeight * columnWeight);
            }
        }
    }
}

}  // namespace

namespace {

// The image operations of the GPU layer reach the CUDA launchers on a CUDA context, with device addresses that
// include the buffer views' offsets and the context's stream.
TEST_F(CudaLauncherTest, ImageOperationsOnACudaContextRunTheCudaKernels) {
    // The image operations take no backend or stream argument, so the context made here decides
    // where they run.
    gpu::Context context = gpu_fakes::makeContext(gpu::Backend::CUDA);
    const uint8_t pixels[6] = {10, 20, 30, 255, 255, 255};
    gpu::shared_device_buffer whole(64), gray(64);
    whole.write(pixels, 6);
    // A view that starts at the second pixel, which is white and must give 1. If the offset were
    // lost, the first pixel would give 18 / 255.
    gpu::shared_device_buffer second(whole, 3);
    gpu::rgbToGray<uint8_t>(second, 3, gray, 1, 1, 1, 3, 0, 1, 2);
    float value = 0;
    gray.read(&value, 4);
    EXPECT_EQ(value, 1.0f);
    ASSERT_EQ(fake->launches.size(), 1u);
    EXPECT_THAT(fake->launches[0].name, testing::StartsWith("void gpu::convert_rgb2gray<unsigned char, float>("));
    EXPECT_EQ(fake->launches[0].stream, context.cudaStream());

    const float square[4] = {1, 3, 5, 7};
    // Sizes are in bytes: four floats, nine floats and one tap. The temporary starts empty and is
    // left to the filter to grow.
    gpu::shared_device_buffer source(16), doubled(36), taps(4), temporary;
    source.write(square, 16);
    const float one = 1.0f;
    taps.write(&one, 4);
    gpu::upsampleImage(source, 2, doubled, 3, 2, 2);
    float out[9];
    doubled.read(out, 36);
    EXPECT_THAT(out, testing::ElementsAre(1, 2, 3, 3, 4, 5, 5, 6, 7));
    // Source and destination are the same buffer here, and one tap of 1 in each direction must
    // return the image unchanged.
    gpu::filterSeparable(doubled, 3, doubled, 3, 3, 3, taps, 1, taps, 1, temporary);
    doubled.read(out, 36);
    EXPECT_THAT(out, testing::ElementsAre(1, 2, 3, 3, 4, 5, 5, 6, 7));
    // Two row taps are refused by this operation, although separableFilterCuda accepts even
    // counts.
    EXPECT_THROW(gpu::filterSeparable(doubled, 3, doubled, 3, 3, 3, taps, 2, taps, 1, temporary),
                 std::invalid_argument);
    // The tap count is not the reason for this refusal, since one tap passed above: filterRows
    // itself throws on a CUDA context.
    EXPECT_THROW(gpu::filterRows(doubled, 3, doubled, 3, 3, 3, taps, 1), gpu::gpu_exception);
}

}  // namespace
