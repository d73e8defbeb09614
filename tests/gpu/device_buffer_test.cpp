/*
 * Checks device buffers, host buffers and the named buffer cache, mostly against fake backends
 * whose counters show what was allocated, freed or filled. The parameterized tests repeat the same
 * transfers and guard checks for each backend case, while the rules tests pick one backend each. A
 * test normally makes a gpu::Context first, since a buffer takes its backend from the context in
 * force when it allocates. Expected failures are compared by their full text through failureOf, so
 * rewording a message or moving a check in the library shows up here.
 */
#include "gpu/shared_device_buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <numeric>
#include <thread>

#include "core/exceptions.h"
#include "fake_backends.h"
#include "gpu/buffer_cache.h"
#include "gpu/gpu_errors.h"
#include "gpu/shared_host_buffer.h"

using gpu::Backend;
using gpu::shared_device_buffer;
using testing::HasSubstr;

namespace gpu_fakes {
namespace {

// Values wrap after 255, so the pattern repeats every 256 bytes: ramp(1000) holds 89 at byte 600.
// Slices taken at offsets that differ by a multiple of 256 look alike.
std::vector<uint8_t> ramp(size_t n, uint8_t start = 1) {
    std::vector<uint8_t> bytes(n);
    std::iota(bytes.begin(), bytes.end(), start);
    return bytes;
}

// Reads the payload only. For a view, size() counts from the view's start to the parent's end, and
// guards are left out.
std::vector<uint8_t> readAll(const shared_device_buffer& buffer) {
    std::vector<uint8_t> bytes(buffer.size());
    buffer.read(bytes.data(), bytes.size(), 0);
    return bytes;
}

using DeviceBufferTest = BackendCaseTest;

TEST_P(DeviceBufferTest, TransfersRoundTripWithGuardsOn) {
    gpu::Context context = makeCaseContext(true);
    const auto data = ramp(1000);
    shared_device_buffer buffer(1000);
    EXPECT_EQ(buffer.backend(), GetParam().backend);
    buffer.write(data.data(), data.size());
    EXPECT_EQ(readAll(buffer), data);

    // The read ends exactly at byte 1000, the last position the bounds allow.
    std::vector<uint8_t> part(10);
    buffer.read(part.data(), part.size(), 990);
    EXPECT_EQ(part, std::vector<uint8_t>(data.begin() + 990, data.end()));

    // A view shares the allocation from byte k on; its end is the parent's.
    shared_device_buffer view(buffer, 600);
    EXPECT_EQ(view.size(), 400u);
    EXPECT_EQ(readAll(view), std::vector<uint8_t>(data.begin() + 600, data.end()));

    // Pitched transfers: 3 rows of 4 bytes, 8 bytes apart on the device and 5 apart on the host.
    const std::vector<uint8_t> rows = {1, 2, 3, 4, 0, 5, 6, 7, 8, 0, 9, 10, 11, 12};
    // Three rows need 2 * 5 + 4 = 14 host bytes, as the last row carries no padding. On the device
    // they span 2 * 8 + 4 = 20.
    std::vector<uint8_t> back(14, 0);
    if (GetParam() == Backend::Vulkan) {
        EXPECT_EQ(failureOf([&] { buffer.write2D(8, rows.data(), 5, 4, 3); }),
                  "Failure at shared_device_buffer:408: No GPU context");
    } else {
        buffer.write2D(8, rows.data(), 5, 4, 3);
        buffer.read2D(8, back.data(), 5, 4, 3);
        EXPECT_EQ(back, (std::vector<uint8_t>{1, 2, 3, 4, 0, 5, 6, 7, 8, 0, 9, 10, 11, 12}));
    }

    shared_device_buffer other(1000);
    if (GetParam() == Backend::Vulkan) {
        EXPECT_EQ(failureOf([&] { other.copyFrom(buffer, 10); }), "Failure at shared_device_buffer:354: No GPU context");
    } else {
        // The pitched write left its rows in the first 20 bytes, so the ramp is restored before
        // the copies.
        buffer.write(data.data(), data.size());
        // This copy must come before the next one, which overwrites the start of the view.
        other.copyFrom(view, 400);
        // Source and target lie in the same allocation: bytes 0 to 99 go to 600 to 699 without
        // overlapping. The view's first byte changes from 89 to 1, which proves that its offset
        // was applied.
        buffer.copyTo(view, 100);
        EXPECT_EQ(readAll(view)[0], data[0]);
        std::vector<uint8_t> copied(400);
        other.read(copied.data(), copied.size(), 0);
        EXPECT_EQ(copied, std::vector<uint8_t>(data.begin() + 600, data.end()));
    }

    // The size 1000 is a multiple of all three widths. The expected bytes are taken from the
    // pattern's own memory, so the check does not depend on byte order.
    for (uint32_t width : {1u, 2u, 4u}) {
        const uint32_t pattern = 0xA1B2C3D4u;
        other.fill(&pattern, width);
        const auto filled = readAll(other);
        for (size_t i = 0; i < filled.size(); ++i)
            ASSERT_EQ(filled[i], reinterpret_cast<const uint8_t*>(&pattern)[i % width]) << "width " << width;
    }
    // Nothing above damaged a guard.
    EXPECT_TRUE(buffer.checkGuards("test"));
    // The fills covered the whole payload, so one that ran past byte 1000 would have hit the
    // suffix guard.
    EXPECT_TRUE(other.checkGuards("test"));
}

TEST_P(DeviceBufferTest, GuardsFrameThePayload) {
    gpu::Context context = makeCaseContext(true);
    const bool opencl = GetParam() == Backend::OpenCL;
    // The sizes sit on either side of the step at which the guard grows from 64 to 256 bytes.
    shared_device_buffer small(256), large(257);
    EXPECT_EQ(small.suffixGuard(), 64u);
    EXPECT_EQ(large.suffixGuard(), 256u);
    // OpenCL buffers have only a suffix guard, so their payload starts at offset 0.
    EXPECT_EQ(small.prefixGuard(), opencl ? 0u : 64u);
    EXPECT_EQ(large.offset(), opencl ? 0u : 256u);

    // The guard bytes read 47 4A DD 49 repeated.
    std::vector<uint8_t> guard(256);
    // Offsets count from the payload. The suffix guard starts at 257, just past the end, and the
    // prefix guard is reached with a negative offset, here -256.
    if (opencl)
        large.read(guard.data(), 256, 257);
    else
        large.read(guard.data(), large.prefixGuard(), -ptrdiff_t(large.offset()));
    for (size_t i = 0; i < guard.size(); i += 4)
        ASSERT_EQ(std::vector<uint8_t>(guard.begin() + i, guard.begin() + i + 4),
                  (std::vector<uint8_t>{0x47, 0x4A, 0xDD, 0x49}));
}

// Writing up to the end of the suffix guard is admitted (that is how the guards are written); writing over
// it shows at the next release of any handle, and the last release still frees the memory.
TEST_P(DeviceBufferTest, DamagedGuardIsReportedOnEveryRelease) {
    gpu::Context context = makeCaseContext(true);
    {
        shared_device_buffer buffer(1000);
        // With a guard of 256 bytes, 1256 is the largest write admitted, and this is one byte
        // more.
        EXPECT_EQ(failureOf([&] {
                      std::vector<uint8_t> tooMany(1257);
                      buffer.write(tooMany.data(), tooMany.size());
                  }),
                  "Too many data for this device buffer: 1257 > 1000+256");
        std::vector<uint8_t> bytes(1256);
        std::memcpy(bytes.data() + 1000, gpu::magicGuardPattern(), 256);
        // The guard is checked in words of four bytes, so byte 1000 + 20 damages word 5, the index
        // in the message. The message prints the whole word as a decimal number, hence the copy
        // into found.
        bytes[1000 + 5 * 4] = 0x11;
        buffer.write(bytes.data(), bytes.size());
        uint32_t found = 0;
        std::memcpy(&found, bytes.data() + 1020, 4);

        const std::string expected = std::string(gpu::backendName(GetParam().backend)) +
                                     " GPU buffer with size=1000 and offset=" + std::to_string(buffer.offset()) +
                                     " has broken magic guard at index#5 (found value=" + std::to_string(found) +
                                     "), info: suffix decref\n";
        // A second handle to the same memory: releasing it checks the guards but frees nothing, as
        // buffer still holds the allocation.
        shared_device_buffer copy = buffer;
        testing::internal::CaptureStderr();
        copy.release();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
        // Capture starts inside the scope because the last release happens in the destructor of
        // buffer at the closing brace.
        testing::internal::CaptureStderr();
    }
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(" has broken magic guard at index#5 "));
    EXPECT_EQ(cudaFake->liveAllocations(), 0u);
    if (!real()) EXPECT_EQ(openclFake->liveObjects(), 0u);
    // The cast gives null unless the context runs on the fake Vulkan engine, so the check is
    // skipped for the other backends.
    const auto engine = std::dynamic_pointer_cast<FakeVulkanEngine>(context.vulkanEngine());
    if (engine) EXPECT_EQ(engine->allocatedBytes, 0u);
}

// The TEST_P bodies above run only through this line, once per backend case.
INSTANTIATE_TEST_SUITE_P(Backends, DeviceBufferTest, testing::ValuesIn(backendCases()), backendCaseName);

class DeviceBufferRulesTest : public GpuFakesTest {};

TEST_F(DeviceBufferRulesTest, FarSidesAndPitchedExtentsAreBounded) {
    // Guards are off, so the limits are the bare payload sizes and no "+256" appears in the
    // messages.
    gpu::Context context = makeContext(Backend::CUDA, false);
    shared_device_buffer buffer(1000), small(500);
    std::vector<uint8_t> host(2000);
    struct Case {
        std::function<void()> call;
        std::string message;
    };
    // A pitched extent is (rows - 1) * pitch + width, here 10 * 100 + 50 = 1050, so the last row
    // does not count its full pitch. For copies, "Not enough" names the source and "Too many" the
    // target, whichever buffer the method is called on.
    const std::vector<Case> cases = {
        {[&] { buffer.read(host.data(), 20, 990); }, "Not enough data in this device buffer: 990+20 > 1000"},
        {[&] { buffer.write2D(100, host.data(), 50, 50, 11); }, "Too many data for this device buffer: 1050 > 1000"},
        {[&] { buffer.read2D(100, host.data(), 50, 50, 11); }, "Not enough data in this device buffer: 0+1050 > 1000"},
        {[&] { buffer.copyFrom(small, 600); }, "Not enough data in this device buffer: 600 > 500"},
        {[&] { buffer.copyTo(small, 600); }, "Too many data for this device buffer: 600 > 500"},
        {[&] { small.copyFrom(buffer, 600); }, "Too many data for this device buffer: 600 > 500"},
        {[&] { small.copyTo(buffer, 600); }, "Not enough data in this device buffer: 600 > 500"},
    };
    for (const Case& c : cases) EXPECT_EQ(failureOf(c.call), c.message);
    // Without a prefix guard there is nothing in front of the payload to read.
    EXPECT_THROW(buffer.read(host.data(), 1, -1), assertion_error);

    // 200 bytes would fit on the device, so it is the host side that refuses.
    gpu::shared_host_buffer staging(100);
    EXPECT_EQ(failureOf([&] { buffer.write(staging, 200); }), "Not enough data in this host buffer: 200 > 100");
    staging.ensure(1000);
    // The pointer is fetched after ensure, which may have replaced the block.
    std::memset(staging.get(), 7, 1000);
    buffer.write(staging, 1000);
    EXPECT_EQ(readAll(buffer), std::vector<uint8_t>(1000, 7));
}

TEST_F(DeviceBufferRulesTest, EmptyTransfersNeedNoContext) {
    // No context exists in this test. Zero bytes must return before one is looked up, and even the
    // pattern width 3, refused for a filled buffer, passes on an empty one.
    shared_device_buffer empty;
    std::vector<uint8_t> host(4);
    empty.write(host.data(), 0);
    empty.read(host.data(), 0, 0);
    empty.copyFrom(empty, 0);
    empty.copyTo(empty, 0);
    empty.fill(host.data(), 3);
    empty.allocate(0);
    EXPECT_TRUE(empty.empty());
    EXPECT_NO_THROW(empty.cuptr());
    // The first request for real memory does need a context.
    EXPECT_EQ(failureOf([&] { shared_device_buffer(10); }), "Failure at shared_device_buffer:282: No GPU context");
}

TEST_F(DeviceBufferRulesTest, FillPatternIsJudgedBeforeTheSizes) {
    gpu::Context context = makeContext(Backend::OpenCL, false);
    const uint32_t pattern = 0;
    // Twelve divides by 3, so its refusal is about the width itself. Ten divides by neither 3 nor
    // 4, which shows that the width is judged first.
    shared_device_buffer twelve(12), ten(10), eighteen(18);
    EXPECT_EQ(failureOf([&] { twelve.fill(&pattern, 3); }), "Incorrect pattern_size 3 for fill bufferWithPattern");
    EXPECT_EQ(failureOf([&] { ten.fill(&pattern, 3); }), "Incorrect pattern_size 3 for fill bufferWithPattern");
    EXPECT_EQ(failureOf([&] { ten.fill(&pattern, 0); }), "Incorrect pattern_size 0 for fill bufferWithPattern");
    EXPECT_EQ(failureOf([&] { ten.fill(&pattern, 4); }), "Incorrect pattern_size 4 for buffer with size 10");
    // The view has 16 bytes, a multiple of 4, so only its start at byte 2 can be the reason.
    shared_device_buffer view(eighteen, 2);
    EXPECT_EQ(failureOf([&] { view.fill(&pattern, 4); }), "Incorrect pattern_size 4 for buffer with offset 2");
    EXPECT_EQ(openclFake->fills, 0);
}

// Every launch gets its own start address and a count of one piece, so positions stay below 2^31 for any
// payload; the pieces are balanced and whole groups of 64.
TEST_F(DeviceBufferRulesTest, CudaFillGoesInBalancedPieces) {
    gpu::Context context = makeContext(Backend::CUDA, false);
    shared_device_buffer buffer(2500001);
    const uint8_t value = 0x5A;
    buffer.fill(&value, 1);
    ASSERT_EQ(cudaFake->fills.size(), 3u);
    const uint64_t base = reinterpret_cast<uint64_t>(buffer.cuptr());
    // A third of 2500001, rounded up to a multiple of 64, is 833344. Two such pieces leave 833313,
    // and each piece needs 13021 groups.
    const int32_t counts[3] = {833344, 833344, 833313};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(cudaFake->fills[i].start, 0);
        EXPECT_EQ(cudaFake->fills[i].count, counts[i]);
        // The address carries the advance from piece to piece, while start stays 0.
        EXPECT_EQ(cudaFake->fills[i].address, base + i * 833344);
        EXPECT_EQ(cudaFake->fills[i].groupSize, 64u);
        EXPECT_EQ(cudaFake->fills[i].groups, (uint32_t(counts[i]) + 63) / 64);
    }
    EXPECT_EQ(readAll(buffer), std::vector<uint8_t>(2500001, 0x5A));
}

TEST_F(DeviceBufferRulesTest, AllocationRules) {
    gpu::Context context = makeContext(Backend::CUDA, true);
    shared_device_buffer buffer(100);
    const auto data = ramp(100);
    buffer.write(data.data(), data.size());
    // Asking for the present size keeps the memory and its contents.
    buffer.allocate(100);
    EXPECT_EQ(readAll(buffer), data);
    buffer.allocate(0);
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(cudaFake->liveAllocations(), 0u);

    // A size that overflows with its guards is refused before the device is asked.
    EXPECT_THROW(buffer.allocate(std::numeric_limits<uint64_t>::max() - 10), gpu::gpu_bad_alloc);
    // With 256-byte guards on both sides the sum would wrap to 501, a size the device could well
    // have granted. The old block is already gone when the request fails.
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(cudaFake->liveAllocations(), 0u);

    // Status 2 is CUDA's out-of-memory error and must arrive as cuda_bad_alloc, leaving an empty
    // handle.
    cudaFake->failNext("cudaMalloc", 2);
    EXPECT_THROW(buffer.allocate(64), cuda::cuda_bad_alloc);
    EXPECT_TRUE(buffer.empty());

    // Growth applies the factor: 64 * 1.5 = 96. The next call fits into 96, so its factor is
    // ignored.
    buffer.ensure(64, 1.5f);
    EXPECT_EQ(buffer.size(), 96u);
    buffer.ensure(90, 2.f);
    EXPECT_EQ(buffer.size(), 96u);

    // Accessors of another backend throw instead of passing off a CUDA pointer as their own type.
    EXPECT_EQ(failureOf([&] { buffer.vkoffset(); }), "GPU buffer type mismatch");
    EXPECT_EQ(failureOf([&] { buffer.clmem(); }), "GPU buffer type mismatch");
}

TEST_F(DeviceBufferRulesTest, VulkanGuardsMustFitTheOffsetAlignment) {
    vulkanFake->alignment = 128;
    gpu::Context context = makeContext(Backend::Vulkan, true);
    // 100 bytes get a 64-byte guard, which would put the payload at an offset that is no multiple
    // of 128. The 1000-byte buffer below has a guard of 256 and fits.
    EXPECT_THAT(failureOf([] { shared_device_buffer(100); }), testing::EndsWith("failed at line 258"));
    shared_device_buffer large(1000);
    EXPECT_EQ(large.prefixGuard(), 256u);
    EXPECT_NO_THROW(large.cuptr());
    EXPECT_EQ(large.vkoffset(), 256u);
}

// A free that fails on the last release is reported once; the handle is empty and nothing is freed again.
TEST_F(DeviceBufferRulesTest, FailedLastFreeIsNotRepeated) {
    {
        gpu::Context context = makeContext(Backend::CUDA, false);
        shared_device_buffer buffer(64);
        cudaFake->failNext("cudaFree", 4);
        testing::internal::CaptureStderr();
        {
            // buffer lets go first, so last does the freeing in its destructor, where the error
            // can only be printed.
            shared_device_buffer last = buffer;
            buffer.release();
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: cudaFree(data_): fake error (4) at line 137\n");
        EXPECT_EQ(cudaFake->frees, 1);
    }
    gpu::Context context = makeContext(Backend::OpenCL, false);
    shared_device_buffer buffer(64);
    // An explicit release throws the error instead. The status stays set, so the second release
    // below would fail too if it touched the memory again.
    openclFake->releaseStatus = -4;
    EXPECT_EQ(failureOf([&] { buffer.release(); }),
              "clReleaseMemObject((cl_mem) data_): CL_MEM_OBJECT_ALLOCATION_FAILURE (-4) at line 142");
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_NO_THROW(buffer.release());
    // Back to success before the context is torn down.
    openclFake->releaseStatus = 0;
}

TEST_F(DeviceBufferRulesTest, CudaMemoryIsReadAndFreedWithoutAContext) {
    // Declared outside the scope so that it outlives the context that allocated it.
    shared_device_buffer buffer;
    {
        gpu::Context context = makeContext(Backend::CUDA, true);
        buffer.allocate(32);
        const auto data = ramp(32);
        buffer.write(data.data(), data.size());
    }
    // A new thread has no current context. Guards are on, so release also has to read them back,
    // and the empty stderr shows that both the check and the free succeeded.
    std::thread([&] {
        EXPECT_EQ(readAll(buffer), ramp(32));
        testing::internal::CaptureStderr();
        buffer.release();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }).join();
    EXPECT_EQ(cudaFake->liveAllocations(), 0u);
}

TEST_F(DeviceBufferRulesTest, NamedBufferCacheGrowsByATenthOnRegrowth) {
    gpu::Context context = makeContext(Backend::OpenCL, false);
    gpu::BufferCache& cache = context.bufferCache();
    // A first request gets its exact size. Later ones reuse the buffer if it is large enough, else
    // it is replaced by one a tenth larger: 1000 becomes 1100, which also serves 1050.
    shared_device_buffer first = gpu::getCachedBuffer(cache, "image.1", 500);
    EXPECT_EQ(first.size(), 500u);
    EXPECT_EQ(gpu::getCachedBuffer(cache, "image.1", 100).size(), 500u);
    shared_device_buffer grown = gpu::getCachedBuffer(cache, "image.1", 1000);
    EXPECT_EQ(grown.size(), 1100u);
    EXPECT_EQ(gpu::getCachedBuffer(cache, "image.1", 1050).clmem(), grown.clmem());
    EXPECT_EQ(first.size(), 500u);  // the replaced buffer stays valid for its holder
    first.fill("x", 1);

    gpu::getCachedBuffer(cache, "image.2", 5);
    // Growth rounds down: 9 * 1.1 = 9.9 gives 9.
    EXPECT_EQ(gpu::getCachedBuffer(cache, "image.2", 9).size(), 9u);
    // Asking without a size creates an empty entry, so the request for 10 counts as regrowth and
    // gets 11.
    EXPECT_TRUE(gpu::getCachedBuffer(cache, "calibration.fourier.1").empty());
    EXPECT_EQ(gpu::getCachedBuffer(cache, "calibration.fourier.1", 10).size(), 11u);

    // The sum goes by name prefix: 1100 + 9 for the two images.
    EXPECT_EQ(gpu::cachedBufferBytes(cache, "image."), 1109u);
    EXPECT_EQ(gpu::cachedBufferBytes(cache, ""), 1120u);
    EXPECT_EQ(gpu::cachedBufferBytes(cache, "image.10"), 0u);
}

TEST_F(DeviceBufferRulesTest, CacheReportListsTheTenLargest) {
    gpu::Context context = makeContext(Backend::OpenCL, false);
    gpu::BufferCache cache;
    EXPECT_EQ(gpu::describeBufferCache(cache), "allocated 0 buffers, 0 MB\n");
    // Sizes run from 0 to 10 MB and add up to 55. The empty b0 still counts as a buffer, and it
    // and "small" fall behind the ten listed.
    for (int i = 0; i < 11; ++i) gpu::getCachedBuffer(cache, "b" + std::to_string(i), uint64_t(i) << 20);
    gpu::getCachedBuffer(cache, "small", 1000);
    EXPECT_EQ(gpu::describeBufferCache(cache),
              "allocated 12 buffers, 55 MB\n"
              "  b10: 10 MB\n  b9: 9 MB\n  b8: 8 MB\n  b7: 7 MB\n  b6: 6 MB\n  b5: 5 MB\n  b4: 4 MB\n"
              "  b3: 3 MB\n  b2: 2 MB\n  b1: 1 MB\n  ...\n");
}

TEST_F(DeviceBufferRulesTest, HostBuffersByContext) {
    {
        gpu::Context context = makeContext(Backend::Vulkan, false);
        EXPECT_EQ(failureOf([] { gpu::shared_host_buffer(10); }), "Failure at shared_host_buffer:170: No GPU context");
    }
    gpu::shared_host_buffer pinned;
    {
        gpu::Context context = makeContext(Backend::CUDA, false);
        cudaFake->failNext("cudaMallocHost", 2);
        EXPECT_THROW(pinned.allocate(64), cuda::cuda_bad_alloc);
        EXPECT_EQ(pinned.get(), nullptr);
        EXPECT_EQ(pinned.kind(), gpu::shared_host_buffer::Empty);

        pinned.allocate(64);
        EXPECT_EQ(pinned.kind(), gpu::shared_host_buffer::PageLocked);
        std::memset(pinned.get(), 3, 64);
        void* block = pinned.get();
        // An equal or smaller request keeps the block. Growing to 128 replaces it, and the single
        // live block shows that the old one was freed.
        pinned.allocate(64);
        pinned.ensure(32);
        EXPECT_EQ(pinned.get(), block);
        pinned.ensure(128);
        EXPECT_EQ(pinned.size(), 128u);
        EXPECT_EQ(cudaFake->liveHostBlocks(), 1u);
    }
    // Freed by the kind it was made with, on a thread without any context.
    std::thread([&] { pinned.release(); }).join();
    EXPECT_EQ(cudaFake->liveHostBlocks(), 0u);

    gpu::Context context = makeContext(Backend::OpenCL, false);
    // The typed buffer counts elements, so 25 floats show as 100 bytes through the untyped copy,
    // which keeps the memory after floats lets go.
    gpu::shared_host_buffer_typed<float> floats(25);
    EXPECT_EQ(floats.size(), 25u);
    EXPECT_EQ(floats.kind(), gpu::shared_host_buffer::Heap);
    gpu::shared_host_buffer copy = floats;
    floats.release();
    EXPECT_EQ(copy.size(), 100u);
    // This count times four bytes does not fit into 64 bits, so it must fail as an allocation
    // error.
    EXPECT_THROW(floats.allocate(std::numeric_limits<uint64_t>::max() / 2), std::bad_alloc);
    gpu::shared_host_buffer empty;
    empty.allocate(0);
    EXPECT_EQ(empty.get(), nullptr);
}

}  // namespace
}  // namespace gpu_fakes
