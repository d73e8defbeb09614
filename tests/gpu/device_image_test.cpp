/*
 * Checks images that live on a CUDA, OpenCL or Vulkan device: how they are allocated, filled, read
 * back, shared between handles and released, and which requests each interface turns down. The
 * parameterized tests run one scenario for every backend case, and the others fix a backend to
 * look into its fake. A context has to exist before an image is allocated or read. Host data goes
 * straight in with write on Vulkan and through a staging buffer on CUDA and OpenCL, then comes
 * back with read or readRegion for comparison. The mipmap, depth and four-float images are tested
 * for what they add to the plain one.
 */
#include "gpu/shared_device_image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "core/exceptions.h"
#include "fake_backends.h"
#include "gpu/gpu_errors.h"
#include "gpu/shared_device_buffer.h"
#include "gpu/shared_device_depth_image.h"
#include "gpu/shared_device_mipmap_image.h"
#include "support/test_support.h"

using gpu::Backend;
using gpu::shared_device_image;
using gpu::shared_device_image_typed;
using testing::EndsWith;

namespace gpu_fakes {
namespace {

// A w x h image of `channels` uint8 samples numbered from 1 in memory order.
typed_image<uint8_t> numbered(uint64_t w, uint64_t h, uint64_t channels) {
    // Counting from 1 keeps small images free of zero, so an untouched sample stands out. The
    // value wraps at 256: in a 16 x 8 image of 2 channels the last of the 256 samples is 0.
    typed_image<uint8_t> image(w, h, channels);
    for (uint64_t y = 0; y < h; ++y)
        for (uint64_t x = 0; x < w; ++x)
            for (uint64_t c = 0; c < channels; ++c) image.at(x, y, c) = uint8_t(1 + (y * w + x) * channels + c);
    return image;
}

// Collects the bytes of an image without any gaps between its rows. It goes through rowAddress for
// each row, so two images with different row strides still compare equal when their samples do.
std::vector<uint8_t> samples(const any_image& image) {
    std::vector<uint8_t> bytes;
    for (uint64_t y = 0; y < image.height; ++y) {
        const auto* row = static_cast<const uint8_t*>(image.rowAddress(y));
        bytes.insert(bytes.end(), row, row + image.width * image.channels * image.elem_size);
    }
    return bytes;
}

// Puts a host image into a device image of a CUDA or OpenCL context through a device buffer.
void upload(shared_device_image& image, const any_image& host) {
    // The pixels start 16 bytes into the buffer's data.
    std::vector<uint8_t> padded(16, 0);
    // The 16 bytes in front are zero and the samples of a small numbered image are not, so a copy
    // that ignored the offset would show up as leading zeros.
    const auto bytes = samples(host);
    padded.insert(padded.end(), bytes.begin(), bytes.end());
    gpu::shared_device_buffer staging(padded.size());
    staging.write(padded.data(), padded.size());
    image.copyFromBuffer(staging, host.width, host.height, 16, 0, 0, false);
}

using DeviceImageTest = BackendCaseTest;

TEST_P(DeviceImageTest, HostImagesRoundTripWithRegions) {
    gpu::Context context = makeCaseContext();
    // OpenCL devices have no three-channel formats of 8-bit samples; the fakes take any count.
    const uint64_t channels = real() ? 4 : 3;
    if (real())
        EXPECT_EQ(failureOf([] { shared_device_image_typed<uint8_t>(5, 4, 3); }),
                  "Image type 3xuint8: status: CL_INVALID_OPERATION (-59) at line 388");
    const auto host = numbered(5, 4, channels);
    shared_device_image_typed<uint8_t> image(5, 4, channels);
    EXPECT_EQ(image.backend(), GetParam().backend);
    // The size counts samples without row padding: 5 * 4 * 3 = 60 bytes with three channels, 80
    // with four.
    EXPECT_EQ(image.sizeInBytes(), 20 * channels);
    // Each side has just one way in: write is unimplemented for CUDA and OpenCL images, and
    // copyFromBuffer is unimplemented for Vulkan images.
    if (GetParam() == Backend::Vulkan)
        image.write(host);
    else
        upload(image, host);
    const any_image back = image.read(0);
    EXPECT_EQ(back.width, 5u);
    EXPECT_EQ(back.channels, channels);
    EXPECT_EQ(samples(back), samples(host));

    // The block (3, 1) of 2 x 3 pixels reaches the right edge; one more pixel fails the check.
    const any_image block = image.readRegion(2, 3, 3, 1);
    std::vector<uint8_t> expected;
    for (uint64_t y = 1; y < 4; ++y)
        for (uint64_t x = 3; x < 5; ++x)
            for (uint64_t c = 0; c < channels; ++c) expected.push_back(host.at(x, y, c));
    EXPECT_EQ(samples(block), expected);
    const any_image green = image.readRegion(2, 3, 3, 1, 1);
    ASSERT_EQ(green.channels, 1u);
    // The one-channel block starts at (3, 1), so its pixel (1, 2) is pixel (4, 3) of the host
    // image, the bottom right corner.
    EXPECT_EQ(typed_image<uint8_t>(green).at(1, 2, 0), host.at(4, 3, 1));
    // Each call breaks one limit by one: 3 + 3 = 6 exceeds the width 5, 1 + 4 = 5 exceeds the
    // height 4, and channel indices end at channels - 1.
    EXPECT_THAT(failureOf([&] { image.readRegion(3, 3, 3, 1); }), EndsWith("failed at line 302"));
    EXPECT_THAT(failureOf([&] { image.readRegion(2, 4, 3, 1); }), EndsWith("failed at line 303"));
    EXPECT_THAT(failureOf([&] { image.readRegion(2, 3, 3, 1, channels); }), EndsWith("failed at line 311"));

    EXPECT_EQ(failureOf([&] { image.read(1); }),
              "You are trying to get 1 mip level, while it should be in range [0, 0]");
}

TEST_P(DeviceImageTest, CopiesShareTheDeviceObjects) {
    gpu::Context context = makeCaseContext();
    // Copying to the untyped class keeps a handle on the same device image. After the typed
    // original is gone, the copies must still be readable and point to the same Vulkan image.
    auto first = std::make_unique<shared_device_image_typed<uint8_t>>(8, 8, 1);
    shared_device_image copy = *first;
    shared_device_image other = copy;
    const auto* vk = first->vkImage();
    first.reset();
    EXPECT_EQ(copy.read(0).width, 8u);
    EXPECT_EQ(copy.vkImage(), vk);

    // New arguments on a shared image: this handle gets a new image, the other keeps the old one.
    copy.allocate(4, 4, DT_UINT8);
    EXPECT_EQ(copy.width(), 4u);
    EXPECT_EQ(other.width(), 8u);
    EXPECT_EQ(other.read(0).width, 8u);
}

INSTANTIATE_TEST_SUITE_P(Backends, DeviceImageTest, testing::ValuesIn(backendCases()), backendCaseName);

class DeviceImageRulesTest : public GpuFakesTest {};

TEST_F(DeviceImageRulesTest, CudaImagesAndTheirObjects) {
    // Declared outside the blocks so that it outlives its CUDA context and can be used and
    // released under an OpenCL one.
    shared_device_image image;
    {
        gpu::Context context = makeContext(Backend::CUDA);
        image.allocate(16, 8, 2, DT_UINT16);
        shared_device_image_typed<float> floats(4, 4);
        // Integer textures are read as normalized values and float textures as they are, hence
        // true for the 16-bit image and false for the float one. Two live allocations mean one for
        // each image.
        EXPECT_EQ(cudaFake->textureNormalizedReads, (std::vector<bool>{true, false}));
        EXPECT_EQ(cudaFake->liveAllocations(), 2u);
        EXPECT_EQ(failureOf([&] { image.clImage(); }), "GPU buffer type mismatch");
        EXPECT_NE(image.cuTexture(), 0u);

        EXPECT_EQ(failureOf([&] { shared_device_image(4, 4, 1, DT_FLOAT16); }), "Unsupported data type: 16f");
        EXPECT_THROW(shared_device_image(4, 4, 5, DT_UINT8), cuda::cuda_exception);
        EXPECT_EQ(failureOf([&] { image.write(numbered(16, 8, 2)); }), "Unimplemented at line 251");
        EXPECT_EQ(failureOf([&] { shared_device_image_typed<uint16_t>(2, 2).fill(7); }), "Unimplemented at line 495");

        // A texture that cannot be made takes its array with it.
        cudaFake->failNext("cudaCreateTextureObject", 9);
        EXPECT_EQ(failureOf([&] { shared_device_image(4, 4, 1, DT_UINT8); }),
                  "create_cu_texture_code: fake error (9) at line 425");
        // Setup can also fail at the surface, and then whatever was made before it has to go as
        // well. The count of 2 below covers both failures: just image and floats are left.
        cudaFake->failNext("cudaCreateSurfaceObject", 9);
        EXPECT_EQ(failureOf([&] { shared_device_image(4, 4, 1, DT_UINT8); }),
                  "create_cu_surface_code: fake error (9) at line 433");
        EXPECT_EQ(cudaFake->liveAllocations(), 2u);
    }
    {
        // Same shape and type: nothing happens, whatever the current context.
        gpu::Context context = makeContext(Backend::OpenCL);
        const auto texture = image.cuTexture();
        image.allocate(16, 8, 2, DT_UINT16);
        EXPECT_EQ(image.cuTexture(), texture);
        // Reading needs a context that matches the image, unlike allocate with unchanged arguments
        // and release, which both work here.
        EXPECT_EQ(failureOf([&] { image.read(0); }), "Failure at shared_device_image:275: Incompatible GPU context");
        // A failed release is reported once; the objects are not freed again.
        cudaFake->failNext("cudaDestroySurfaceObject", 4);
        // The error is still thrown, but by then the handle is empty and the array is freed. A
        // release that stopped at the first error would leave an allocation behind.
        EXPECT_EQ(failureOf([&] { image.release(); }), "cudaDestroySurfaceObject(cu_surface_): fake error (4) at line 140");
        EXPECT_TRUE(image.empty());
        EXPECT_EQ(cudaFake->liveAllocations(), 0u);
    }
    shared_device_image empty;
    // Releasing an empty image does nothing. Reading one fails on its missing data type, and
    // allocate rejects zero channels.
    empty.release();
    EXPECT_EQ(failureOf([&] { empty.read(0); }), "Invalid data type");
    EXPECT_THAT(failureOf([&] { empty.allocate(1, 1, 0, DT_UINT8); }), EndsWith("failed at line 366"));
}

TEST_F(DeviceImageRulesTest, OpenCLAndVulkanAccessors) {
    {
        gpu::Context context = makeContext(Backend::OpenCL);
        // OpenCL accepts the half-float type that CUDA turns down in the test above, while 32-bit
        // integers are refused here.
        shared_device_image image(4, 4, 1, DT_FLOAT16);
        EXPECT_EQ(failureOf([&] { image.cuTexture(); }), "GPU buffer type mismatch");
        EXPECT_EQ(failureOf([&] { image.cuSurface(); }), "GPU buffer type mismatch");
        EXPECT_NE(image.clImage(), nullptr);
        EXPECT_EQ(failureOf([&] { image.write(any_image(4, 4, 1, DT_FLOAT16)); }), "Unimplemented at line 255");
        EXPECT_EQ(failureOf([&] { shared_device_image(4, 4, 1, DT_INT32); }),
                  "OpenCLEngine::createImage2D(): DataType32i not supported!");
    }
    // The image was destroyed at the end of the block, before its context, and the refused one
    // left no object behind.
    EXPECT_EQ(openclFake->liveObjects(), 0u);
    gpu::Context context = makeContext(Backend::Vulkan);
    shared_device_image_typed<uint16_t> image(3, 2, 2);
    // Under Vulkan the accessors of the other interfaces give zero or null, whereas under CUDA and
    // OpenCL a wrong accessor throws. Callers have to be ready for both.
    EXPECT_EQ(image.cuTexture(), 0u);
    EXPECT_EQ(image.cuSurface(), 0u);
    EXPECT_EQ(image.clImage(), nullptr);
    auto* fake = dynamic_cast<FakeImageData*>(image.vkImage());
    ASSERT_NE(fake, nullptr);
    // The two channels are stored as two layers of the Vulkan image, and allocation moves the
    // image through a single layout transition.
    EXPECT_EQ(fake->layers, 2u);
    EXPECT_EQ(fake->transitions, (std::vector<std::pair<int32_t, int32_t>>{{0, 1}}));
    // 513 is 2 * 256 + 1, so its two bytes differ and a fill that repeated one byte would not give
    // it back. The sample checked is the last one of the last layer.
    image.fill(513);
    const typed_image<uint16_t> back = image.read(0);
    EXPECT_EQ(back.at(2, 1, 1), 513);
    EXPECT_EQ(failureOf([&] { shared_device_image(2, 2, 1, DT_INT16); }), "Unsupported image type");
    EXPECT_THAT(failureOf([&] { image.copyFromBuffer(gpu::shared_device_buffer(12), 3, 2, 0, 0, 0, false); }),
                testing::StartsWith("Unimplemented at line "));
}

TEST_F(DeviceImageRulesTest, LevelCountsFollowTheLargerSide) {
    const std::vector<std::pair<uint64_t, uint64_t>> sizes = {{1, 1},    {2, 1},   {3, 3},    {4, 4},   {7, 2},
                                                              {1000, 600}, {1024, 1}, {1, 1025}, {65535, 3}, {65536, 1}};
    // The sizes go to Python as one flat list of width and height pairs, which the script walks in
    // steps of two. It computes floor(log2(larger side)) + 1, so 1024 and 1025 both give 11
    // levels, 65535 gives 16 and 65536 gives 17.
    std::vector<double> data;
    for (const auto& [w, h] : sizes) data.insert(data.end(), {double(w), double(h)});
    const auto expected = testing_support::runPython(
        "import math\n"
        "for i in range(0, len(data), 2):\n"
        "    out.append(int(math.log2(max(data[i], data[i + 1]))) + 1)\n",
        data);
    ASSERT_EQ(expected.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i)
        EXPECT_EQ(gpu::shared_device_mipmap_image<uint8_t>::levelCount(sizes[i].first, sizes[i].second),
                  uint32_t(expected[i]))
            << sizes[i].first << "x" << sizes[i].second;
    // Kept out of the Python comparison because log2(0) raises an error there; an empty size still
    // counts as one level.
    EXPECT_EQ(gpu::shared_device_mipmap_image<float>::levelCount(0, 0), 1u);
}

TEST_F(DeviceImageRulesTest, MipmapImagesKeepTheirChain) {
    gpu::shared_device_mipmap_image<uint8_t> none;
    EXPECT_EQ(none.levels(), 1u);
    EXPECT_EQ(failureOf([&] { none.read(1); }), "You are trying to get 1 mip level, while it should be in range [0, 0]");

    gpu::Context context = makeContext(Backend::Vulkan);
    gpu::shared_device_mipmap_image<uint8_t> image(1000, 600);
    // The larger side decides: log2(1000) is just under 10, so there are 9 + 1 = 10 levels.
    EXPECT_EQ(image.levels(), 10u);
    typed_image<uint8_t> host(1000, 600, 1);
    // One bright pixel at the origin and 1 elsewhere. Finding 200 in the last level, which is 1 x
    // 1, shows that the chain was rebuilt from the data just written.
    for (uint64_t y = 0; y < 600; ++y)
        for (uint64_t x = 0; x < 1000; ++x) host.at(x, y, 0) = uint8_t(x + y == 0 ? 200 : 1);
    image.write(host);
    const auto engine = std::dynamic_pointer_cast<FakeVulkanEngine>(context.vulkanEngine());
    EXPECT_EQ(engine->calls.back(), "generateMipmapLevels 10");
    const any_image last = image.read(9);
    EXPECT_EQ(last.width, 1u);
    EXPECT_EQ(last.height, 1u);
    EXPECT_EQ(*static_cast<uint8_t*>(last.data), 200);  // refreshed from the new level 0
    EXPECT_EQ(image.read(3).width, 125u);
    EXPECT_EQ(failureOf([&] { image.read(10); }),
              "You are trying to get 10 mip level, while it should be in range [0, 9]");

    // The same upload to a plain image ends with writeImage, so building the chain belongs to the
    // mipmap image's own write.
    shared_device_image_typed<uint8_t> plain(1000, 600);
    plain.write(host);
    EXPECT_EQ(engine->calls.back(), "writeImage");

    EXPECT_EQ(failureOf([] { gpu::shared_device_mipmap_image<int16_t>(8, 8); }), "Unsupported image type");
}

TEST_F(DeviceImageRulesTest, DepthAndFourFloatImagesChooseTheirVulkanImage) {
    {
        gpu::Context context = makeContext(Backend::CUDA);
        gpu::shared_device_depth_image depth;
        depth.allocate(8, 8, 3, DT_FLOAT32);  // an ordinary image outside Vulkan
        EXPECT_EQ(depth.channels(), 3u);
    }
    gpu::Context context = makeContext(Backend::Vulkan);
    const auto engine = std::dynamic_pointer_cast<FakeVulkanEngine>(context.vulkanEngine());
    gpu::shared_device_depth_image depth;
    // Under Vulkan a depth image needs one channel and 32-bit floats. The first call breaks just
    // the channel rule and the second just the type rule, so each reaches its own check.
    EXPECT_THAT(failureOf([&] { depth.allocate(8, 8, 3, DT_FLOAT32); }), EndsWith("failed at line 525"));
    EXPECT_THAT(failureOf([&] { depth.allocate(8, 8, 1, DT_UINT16); }), EndsWith("failed at line 526"));
    depth.allocate(8, 8, 1, DT_FLOAT32);
    EXPECT_EQ(engine->calls.back(), "createDepthImage");

    // Eight float channels are packed four to a texel, which gives 8 / 4 = 2 layers. Six channels
    // do not divide by four and are refused at the end of this test.
    shared_device_image_typed<std::array<float, 4>> colours(6, 5, 8);
    auto* fake = dynamic_cast<FakeImageData*>(colours.vkImage());
    ASSERT_NE(fake, nullptr);
    EXPECT_EQ(fake->layers, 2u);
    EXPECT_EQ(fake->texelChannels, 4u);
    typed_image<float> host(6, 5, 8);
    // Each sample encodes its own position: x = 5, y = 4, c = 7 gives 500 + 40 + 7 = 547. A mix-up
    // of axes, layers or texel parts would change the number.
    for (uint64_t y = 0; y < 5; ++y)
        for (uint64_t x = 0; x < 6; ++x)
            for (uint64_t c = 0; c < 8; ++c) host.at(x, y, c) = float(x * 100 + y * 10 + c);
    colours.write(host);
    EXPECT_EQ(typed_image<float>(colours.read(0)).at(5, 4, 7), 547.f);
    using FourFloatImage = shared_device_image_typed<std::array<float, 4>>;
    EXPECT_THAT(failureOf([] { FourFloatImage(2, 2, 6); }), EndsWith("failed at line 515"));
}

TEST_F(DeviceImageRulesTest, MemoryEstimatesAreForVulkanOnly) {
    // Works from numbers alone; no context is made in this test. Both sides are rounded up from
    // 100 to 128, and the four-float image then takes 16 bytes per texel in each of its 2 layers.
    EXPECT_EQ(shared_device_image::estimateMemory(100, 100, 3, DT_UINT8, Backend::Vulkan), 3u * 128 * 128);
    using FourFloatImage = shared_device_image_typed<std::array<float, 4>>;
    EXPECT_EQ(FourFloatImage::estimateMemory(100, 100, 8, Backend::Vulkan), 16u * 2 * 128 * 128);
    // The chain: levels 1 to 10 of 1000 x 600, times 1.5.
    uint64_t chain = 0;
    // Sides are halved with integer shifts, so level 1 adds 500 * 300, level 9 adds 1 * 1, and
    // level 10 adds nothing because 1000 >> 10 is 0. Level 0 is not part of the sum.
    for (int i = 1; i <= 10; ++i) chain += (1000 >> i) * (600 >> i);
    // The sum is 199897, and 1.5 times that is 299845.5, which the cast cuts to 299845. Rounding
    // up instead would miss the expected value by one.
    EXPECT_EQ(gpu::shared_device_mipmap_image<uint8_t>::estimateMemory(1000, 600, 1, Backend::Vulkan),
              uint64_t(double(chain) * 1.5));

    // Other backends have no estimate and fail an assertion instead of returning 0, so callers
    // must check for Vulkan first.
    EXPECT_EQ(failureOf([] { gpu::shared_device_mipmap_image<uint8_t>::estimateMemory(8, 8, 1, Backend::CUDA); }),
              "Assertion \"524001553 2\" failed at line 553");
    EXPECT_THAT(failureOf([] { shared_device_image::estimateMemory(8, 8, 1, DT_UINT8, Backend::OpenCL); }),
                EndsWith("failed at line 186"));
    EXPECT_THAT(failureOf([] { FourFloatImage::estimateMemory(8, 8, 6, Backend::Vulkan); }),
                EndsWith("failed at line 502"));
}

}  // namespace
}  // namespace gpu_fakes
