/*
 * Tests the GPU context handle against fake CUDA, OpenCL and Vulkan back ends that record the
 * calls they get. An init call only selects a back end and device; activate() does the set-up and
 * makes the context current on the calling thread, after which a default-constructed Context
 * answers from it. Copies of a handle share their data, and dropping the last share ends the
 * context. The tests follow this life cycle through failures, a competing context and a hand-over
 * between threads. One test uses a real OpenCL device and is skipped without one.
 */
#include "gpu/context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "core/exceptions.h"
#include "fake_backends.h"
#include "gpu/buffer_cache.h"
#include "gpu/gpu_errors.h"
#include "gpu/ocl_engine.h"

using gpu::Backend;
using gpu::Context;
using testing::HasSubstr;

namespace gpu_fakes {
namespace {

class ContextTest : public GpuFakesTest {};

TEST_F(ContextTest, DefaultHandleOnFreshThreadHasNothing) {
    // The current context is kept per thread, so a new thread starts without one whatever ran
    // before on the test's own thread.
    std::thread([] {
        Context context;
        EXPECT_EQ(context.backend(), Backend::None);
        EXPECT_FALSE(context.isGpu());
        EXPECT_FALSE(Context::hasCurrent());
        EXPECT_EQ(failureOf([&] { context.data(); }), "Null context");
        // Each query reports its own position in the message, so the text tells which one failed.
        EXPECT_EQ(failureOf([&] { context.threadCapacity(); }), "Failure at gpu/context:312: No GPU context");
        EXPECT_EQ(failureOf([&] { context.totalMemory(); }), "Failure at gpu/context:334: No GPU context");
        EXPECT_EQ(failureOf([&] { context.maxAllocationSize(); }), "Failure at gpu/context:377: No GPU context");
        EXPECT_EQ(failureOf([&] { context.maxWorkGroupSize(); }), "Failure at gpu/context:397: No GPU context");
        EXPECT_EQ(failureOf([&] { context.maxWorkItemSizes(); }), "Failure at gpu/context:421: No GPU context");
        EXPECT_EQ(failureOf([&] { context.freeMemory(); }), "Failure at gpu/context:359: No GPU context");
        EXPECT_EQ(failureOf([&] { context.activate(); }), "Unexpected GPU context activate call");
        EXPECT_THROW(context.deviceId(), assertion_error);
        EXPECT_THROW(context.setMemoryGuards(true), assertion_error);
    }).join();
}

TEST_F(ContextTest, CudaSetUpRunsOnceAtFirstActivation) {
    // Appended behind the fixture's device, so that index 1 exists and differs from the default
    // index 0.
    cudaFake->devices.push_back(cudaDevice("Second GeForce", 40, 8ull << 30, 2, 0));
    {
        Context context;
        context.initCuda(1);
        EXPECT_EQ(context.backend(), Backend::CUDA);
        EXPECT_TRUE(context.isInitialized());
        // Until activation the handle knows its back end but has no data to give out, and the
        // device has not been queried.
        EXPECT_EQ(failureOf([&] { context.data(); }), "Null context");
        EXPECT_EQ(cudaFake->propertiesCalls, 0);

        context.activate();
        // The second call finds the set-up done, so the counters below stay at 1.
        context.activate();
        EXPECT_EQ(cudaFake->propertiesCalls, 1);
        EXPECT_EQ(cudaFake->setDeviceCalls, std::vector<int>{1});
        EXPECT_EQ(cudaFake->streamsCreated, 1);
        EXPECT_NE(context.cudaStream(), nullptr);
        EXPECT_EQ(Context::current().deviceId(), 1);

        // 40 multiprocessors of 256 threads; half of 8 GiB as the largest allocation.
        EXPECT_EQ(context.threadCapacity(), 10240);
        EXPECT_EQ(context.totalMemory(), 8ull << 30);
        EXPECT_EQ(context.maxAllocationSize(), 4ull << 30);
        EXPECT_EQ(context.maxWorkGroupSize(), 1024u);
        EXPECT_EQ(context.maxWorkItemSizes(), (std::vector<uint64_t>{1024, 1024, 64}));
        EXPECT_EQ(context.freeMemory(), 6ull << 30);
    }
    // The stream belongs to the context and goes when its last handle leaves the scope above.
    EXPECT_EQ(cudaFake->streamsDestroyed, 1);
}

TEST_F(ContextTest, FailedSetUpIsRepeatedByTheNextActivation) {
    // Fails one call only. The stream is created after the device properties are read, so the
    // set-up breaks off halfway.
    cudaFake->failNext("cudaStreamCreate", 999);
    Context context;
    context.initCuda(0);
    EXPECT_EQ(failureOf([&] { context.activate(); }),
              "cudaStreamCreate(&data_ref_->cuda_stream): fake error (999) at line 264");
    EXPECT_FALSE(Context::hasCurrent());
    context.activate();
    // The retry starts from the beginning and reads the properties again, but only one stream
    // comes into being.
    EXPECT_EQ(cudaFake->propertiesCalls, 2);
    EXPECT_EQ(cudaFake->streamsCreated, 1);
}

TEST_F(ContextTest, SecondContextIsRefusedBeforeItsSetUp) {
    cudaFake->devices.push_back(cudaDevice("Second GeForce", 40, 8ull << 30, 2, 0));
    Context second;
    // Selecting a device does not claim the thread, so this context can wait while another one is
    // active.
    second.initCuda(1);
    {
        Context first;
        first.initCuda(0);
        first.activate();
        EXPECT_EQ(failureOf([&] { second.activate(); }), "Another GPU context is already active");
        // The thread's CUDA device stays the first context's.
        EXPECT_EQ(cudaFake->setDeviceCalls, std::vector<int>{0});
        EXPECT_EQ(cudaFake->propertiesCalls, 1);
        EXPECT_EQ(Context::current().deviceId(), 0);
    }
    // Destroying the first context frees the thread's slot; without that, the next activation
    // would be refused like the one before.
    EXPECT_FALSE(Context::hasCurrent());
    second.activate();
    EXPECT_EQ(cudaFake->setDeviceCalls, (std::vector<int>{0, 1}));
    EXPECT_EQ(Context::current().deviceId(), 1);
}

TEST_F(ContextTest, DestroyingOtherDataKeepsTheCurrentContext) {
    Context current = makeContext(Backend::Vulkan);
    testing::internal::CaptureStdout();
    {
        Context other;
        // Never activated, so when it is destroyed the current context is not its own. That is
        // reported on standard output, and the Vulkan context stays current.
        other.initOpenCL(clDevice(3));
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Another GPU context found on context destruction\n");
    EXPECT_EQ(Context::current().backend(), Backend::Vulkan);
}

TEST_F(ContextTest, FailingStreamDestructionOnlyWarns) {
    testing::internal::CaptureStderr();
    {
        Context context = makeContext(Backend::CUDA);
        // The error arises during destruction, where throwing would end the program, so it becomes
        // a warning and the thread's slot is still cleared.
        cudaFake->failNext("cudaStreamDestroy", 709);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: cudaStreamDestroy failed: fake error (709)\n");
    EXPECT_FALSE(Context::hasCurrent());
}

TEST_F(ContextTest, VulkanContextHasAnEngineButNoLimits) {
    Context context;
    context.initVulkan(3);
    // Has to come before activate(), which creates the engine with this flag, as the recorded pair
    // {3, true} shows.
    context.setVulkanValidationLayers(true);
    context.activate();
    ASSERT_NE(context.vulkanEngine(), nullptr);
    EXPECT_EQ(context.openclEngine(), nullptr);
    EXPECT_EQ(vulkanFake->engines, (std::vector<std::pair<uint64_t, bool>>{{3, true}}));
    EXPECT_EQ(context.deviceId(), 3);
    // These queries have no Vulkan answer and fail with the same text as on a thread without a
    // context.
    EXPECT_EQ(failureOf([&] { context.threadCapacity(); }), "Failure at gpu/context:312: No GPU context");
    EXPECT_EQ(failureOf([&] { context.maxWorkItemSizes(); }), "Failure at gpu/context:421: No GPU context");
    EXPECT_EQ(failureOf([&] { context.freeMemory(); }), "Failure at gpu/context:359: No GPU context");
    // Gives up this handle's use of the active data, but neither destroys the context nor takes it
    // off the thread.
    context.clear();
    EXPECT_EQ(context.backend(), Backend::Vulkan);  // the owned data answer
    EXPECT_EQ(failureOf([&] { context.data(); }), "Null context");
    EXPECT_EQ(Context::current().backend(), Backend::Vulkan);  // still current on the thread
}

TEST_F(ContextTest, OpenCLContextAnswersFromItsEngine) {
    // The sizes differ from one another, so an answer taken from the wrong field would be noticed.
    ocl::DeviceInfo info;
    info.device_type = CL_DEVICE_TYPE_GPU;
    info.vendor = "Intel(R) Corporation";
    info.max_compute_units = 24;
    info.global_mem_size = 2ull << 30;
    info.max_mem_alloc_size = 512ull << 20;
    info.max_workgroup_size = 256;
    info.max_work_item_sizes = {256, 128, 64};
    openclFake->infos[clDevice(7)] = info;
    Context context;
    context.initOpenCL(clDevice(7));
    context.setMemoryGuards(true);
    context.setMemoryGuardChecksAfterKernels(true);
    context.activate();
    EXPECT_EQ(openclFake->engineDevices, std::vector<cl_device_id>{clDevice(7)});
    // 24 compute units at 256 threads each give 6144.
    EXPECT_EQ(context.threadCapacity(), 24 * 256);
    EXPECT_EQ(context.totalMemory(), 2ull << 30);
    EXPECT_EQ(context.maxAllocationSize(), 512ull << 20);
    EXPECT_EQ(context.maxWorkGroupSize(), 256u);
    EXPECT_EQ(context.maxWorkItemSizes(), (std::vector<uint64_t>{256, 128, 64}));
    EXPECT_TRUE(context.isIntelGpu());
    // A fresh handle sees the flags, because they are stored with the current context and not in
    // the handle that set them.
    EXPECT_TRUE(Context().memoryGuards());
    EXPECT_TRUE(Context().memoryGuardChecksAfterKernels());
    EXPECT_FALSE(context.goldChecksEnabled());
    // An OpenCL device has no index here; its handle, read as an integer, serves as the id.
    EXPECT_EQ(context.deviceId(), int64_t(reinterpret_cast<intptr_t>(clDevice(7))));
}

// The fields that `clinfo --raw` prints for the device of this name, keyed by field name.
std::map<std::string, std::string> clinfoFields(const std::string& deviceName) {
    std::string text;
    // If clinfo is not installed the pipe yields no text, the result is an empty map and the
    // caller skips its test.
    if (FILE* pipe = popen("clinfo --raw 2>/dev/null", "r")) {
        char buffer[4096];
        size_t n = 0;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
        pclose(pipe);
    }
    std::map<std::string, std::map<std::string, std::string>> byDevice;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] != '[') continue;
        std::istringstream fields(line);
        std::string prefix, key, value;
        fields >> prefix >> key;
        // A line "[P/0] CL_DEVICE_NAME Big Card" gives the prefix "[P/0]", the key and the value
        // "Big Card": the padding before the value is skipped, and getline keeps the spaces inside
        // it.
        std::getline(fields >> std::ws, value);
        byDevice[prefix][key] = value;
    }
    // Looking up the name adds an empty entry to groups without one, such as platform lines, and
    // these do not match a device's name. Of two devices with the same name, the first in prefix
    // order is returned.
    for (auto& [prefix, fields] : byDevice)
        if (fields["CL_DEVICE_NAME"] == deviceName) return fields;
    return {};
}

TEST_F(ContextTest, RealOpenCLContextAnswersWithTheDeviceFields) {
    // Replaces the fake with the real runtime, so the answers can be held against an independent
    // tool.
    ocl::useOpenCLRuntime();
    std::vector<ocl::DeviceDescription> rows;
    if (!gpu::openclInterface()->listDevices(rows, true) || rows.empty()) GTEST_SKIP() << "no OpenCL device";
    auto fields = clinfoFields(rows.front().name);
    if (fields.empty()) GTEST_SKIP() << "clinfo does not list " << rows.front().name;
    Context context;
    context.initOpenCL(rows.front().device);
    context.activate();
    EXPECT_EQ(context.backend(), Backend::OpenCL);
    // The factor is a fixed 256 threads per compute unit, not the device's own work-group size,
    // which is checked separately below.
    EXPECT_EQ(context.threadCapacity(), std::stoll(fields["CL_DEVICE_MAX_COMPUTE_UNITS"]) * 256);
    EXPECT_EQ(context.totalMemory(), std::stoull(fields["CL_DEVICE_GLOBAL_MEM_SIZE"]));
    EXPECT_EQ(context.maxAllocationSize(), std::stoull(fields["CL_DEVICE_MAX_MEM_ALLOC_SIZE"]));
    EXPECT_EQ(context.maxWorkGroupSize(), std::stoull(fields["CL_DEVICE_MAX_WORK_GROUP_SIZE"]));
    std::vector<uint64_t> itemSizes;
    std::istringstream sizes(fields["CL_DEVICE_MAX_WORK_ITEM_SIZES"]);
    // Reads numbers until the stream fails, so the list takes as many dimensions as the device
    // reports.
    for (uint64_t v = 0; sizes >> v;) itemSizes.push_back(v);
    EXPECT_EQ(context.maxWorkItemSizes(), itemSizes);
    // Both conditions are needed: an Intel CPU device does not count as an Intel GPU.
    const bool intelGpu = fields["CL_DEVICE_TYPE"].find("GPU") != std::string::npos &&
                          fields["CL_DEVICE_VENDOR"].find("Intel") != std::string::npos;
    EXPECT_EQ(context.isIntelGpu(), intelGpu);
    EXPECT_EQ(context.deviceId(), int64_t(reinterpret_cast<intptr_t>(rows.front().device)));
}

// The last share goes on another thread than the one the context is current on: that thread is left with no
// current context, and the cached buffers are still released through their own engine.
TEST_F(ContextTest, DataDroppedOnAnotherThreadLeaveNoCurrentContext) {
    // The promises force one order: the worker hands over a share and drops its own, this thread
    // drops the last one, then the worker looks again. Without them the checks would race with the
    // destruction.
    std::promise<Context> handOver;
    std::promise<void> stillCurrent;
    std::promise<void> dropped;
    std::promise<void> checked;
    auto handOverDone = handOver.get_future();
    std::thread worker([&] {
        {
            Context context = makeContext(Backend::Vulkan, true);
            gpu::getCachedBuffer(context.bufferCache(), "image.1", 1000);
            handOver.set_value(context);
        }
        // The worker's own handle is gone, but the share handed over keeps the data alive, so the
        // context is still current here.
        EXPECT_TRUE(Context::hasCurrent());
        stillCurrent.set_value();
        dropped.get_future().wait();
        EXPECT_FALSE(Context::hasCurrent());
        // A new handle must find nothing, rather than data already destroyed by the other thread.
        Context view;
        EXPECT_EQ(view.backend(), Backend::None);
        EXPECT_THROW(view.data(), std::runtime_error);
        EXPECT_EQ(view.vulkanEngine(), nullptr);
        checked.set_value();
    });
    Context last = handOverDone.get();
    stillCurrent.get_future().wait();
    // Holds the engine beyond the context's life, so that its counters can still be read after the
    // drop.
    auto engine = std::dynamic_pointer_cast<FakeVulkanEngine>(last.data().vulkan_engine);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->allocatedBytes, 1000u);
    testing::internal::CaptureStderr();
    // Assigning an empty handle releases the last share, so the clean-up runs on this thread,
    // where the context was never current.
    last = Context();
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors, "");
    // The cached 1000 bytes were given back, and the calls below show the order in which the
    // engine was wound down.
    EXPECT_EQ(engine->allocatedBytes, 0u);
    EXPECT_EQ(engine->calls, (std::vector<std::string>{"releaseCaches", "releaseStagingBuffers", "clearFences"}));
    EXPECT_FALSE(Context::hasCurrent());
    dropped.set_value();
    checked.get_future().wait();
    worker.join();
}

}  // namespace
}  // namespace gpu_fakes
