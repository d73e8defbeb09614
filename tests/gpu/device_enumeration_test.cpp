/*
 * Feeds made-up CUDA, OpenCL and Vulkan rows into the device enumeration and checks the records,
 * masks, lists, probes and free-memory answers that come out. A test first fills cudaFake,
 * openclFake and vulkanFake and then calls into gpu or cuda, so the rows have to be in place
 * before the call. The enumeration joins rows that describe one card into a single Device; the
 * list functions number that result after filtering, pick positions by mask and probe the picked
 * devices unless told to be silent. Much of this is judged by captured stdout or stderr, so each
 * capture must be closed before the next one opens.
 */
#include "gpu/device_enumeration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "core/exceptions.h"
#include "fake_backends.h"
#include "gpu/cuda_devices.h"
#include "gpu/device_lists.h"

using gpu::Backend;
using gpu::Device;
using gpu::DeviceType;
using testing::HasSubstr;

namespace gpu_fakes {
namespace {

// Builds an OpenCL row from the fields that the tests vary, with fixed values for the rest. It
// fills in no PCI location, so a test that wants a match by location sets hasPciId and pciBusId,
// or the AMD topology bytes, on the returned row.
ocl::DeviceDescription clRow(const std::string& name, uint32_t vendorId, const std::string& vendor, uint64_t type,
                             uintptr_t handle) {
    ocl::DeviceDescription row;
    row.device = clDevice(handle);
    row.name = row.fullName = name;
    row.vendorId = vendorId;
    row.vendor = vendor;
    row.type = type;
    row.version = "OpenCL 3.0";
    row.driverVersion = "555.42";
    row.computeUnits = 16;
    // The ull suffix makes this a 64-bit shift; 4 << 30 does not fit a 32-bit int.
    row.globalMemSize = 4ull << 30;
    return row;
}

tvk2::DeviceInfo vkRow(uint64_t index, const std::string& name, uint32_t type, uint32_t vendorId,
                       const std::string& vendorName, int pciBus = -1) {
    tvk2::DeviceInfo row(index);
    row.name_ = name;
    row.type_ = type;
    row.vendor_id_ = vendorId;
    row.vendor_name_ = vendorName;
    row.api_version_ = {1, 3, 277, -1};
    row.driver_version_ = {555, 42, 0, 0};
    row.memory_size_ = 8ull << 30;
    // Any bus from 0 up counts as a known location, as for "C vulkan" on bus 0 further down. The
    // default of -1 leaves the PCI fields as the constructor set them, which gives the tests a
    // Vulkan device that cannot be matched by location.
    if (pciBus >= 0) {
        row.has_pci_bus_info_ = true;
        row.pci_bus_ = uint32_t(pciBus);
    }
    return row;
}

class DeviceEnumerationTest : public GpuFakesTest {
protected:
    // Runs the enumeration with all four flags on, keeps its stdout out of the test log and hands
    // the text over when summary is given. The capture opens and closes inside this call, so the
    // caller must not hold a stdout capture of its own: GoogleTest aborts on a second one.
    std::vector<Device> enumerate(std::string* summary = nullptr) {
        testing::internal::CaptureStdout();
        auto list = gpu::enumerateDevices(true, true, true, true);
        const std::string out = testing::internal::GetCapturedStdout();
        if (summary) *summary = out;
        return list;
    }

    // One card seen by CUDA, by the NVIDIA OpenCL platform and by Vulkan.
    void oneNvidiaCard() {
        // All three rows carry PCI bus 1, so they can be joined by location. Their figures differ,
        // with 68 compute units here against the 16 of clRow, and 10 GiB against 4 GiB and 8 GiB,
        // so a test can tell which interface filled a field.
        cudaFake->devices = {cudaDevice("NVIDIA GeForce RTX 3080", 68, 10ull << 30, 1, 0)};
        auto cl = clRow("NVIDIA GeForce RTX 3080", 0x10DE, "NVIDIA Corporation", CL_DEVICE_TYPE_GPU, 1);
        cl.hasPciId = true;
        cl.pciBusId = 1;
        openclFake->rows = {cl};
        vulkanFake->devices = {vkRow(0, "NVIDIA GeForce RTX 3080", 2, 0x10DE, "Nvidia Corporation", 1)};
    }
};

// Replaces each number that stands right before " sec", so the rest of the summary can be compared
// exactly. The character set includes e, + and - because a very short time may print in exponent
// form, such as 5e-05 sec. The device count survives, since "1 GPUs" is not followed by sec.
std::string withoutTimes(std::string line) { return std::regex_replace(line, std::regex("[0-9.e+-]+ sec"), "T sec"); }

TEST_F(DeviceEnumerationTest, NoInterfaceGivesAnEmptyListAndABareSummary) {
    // With all three interfaces off there is nothing to time one by one, so the summary ends after
    // the total and has no bracketed part.
    for (auto backend : {Backend::CUDA, Backend::OpenCL, Backend::Vulkan}) gpu::setInterfaceEnabled(backend, false);
    std::string summary;
    EXPECT_TRUE(enumerate(&summary).empty());
    EXPECT_EQ(withoutTimes(summary), "Found 0 GPUs in T sec\n");
}

TEST_F(DeviceEnumerationTest, OneCardSeenThroughThreeInterfacesIsOneRecord) {
    oneNvidiaCard();
    std::string summary;
    const auto list = enumerate(&summary);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].has_cuda);
    EXPECT_TRUE(list[0].has_vulkan);
    EXPECT_FALSE(list[0].has_opencl);  // the NVIDIA platform's device is skipped while CUDA lists it
    EXPECT_EQ(list[0].vendor, "Nvidia Corporation");
    // The 68 units are the CUDA figure; the skipped OpenCL row says 16.
    EXPECT_EQ(list[0].compute_units, 68u);
    EXPECT_EQ(list[0].clock, 1695u);
    EXPECT_EQ(list[0].vulkan_api_version, (std::array<int32_t, 4>{1, 3, 277, -1}));
    EXPECT_EQ(withoutTimes(summary), "Found 1 GPUs in T sec (CUDA: T sec, OpenCL: T sec, Vulkan: T sec)\n");
    EXPECT_TRUE(std::regex_match(summary, std::regex("Found 1 GPUs in [0-9.e-]+ sec \\(CUDA: [0-9.e-]+ sec, "
                                                     "OpenCL: [0-9.e-]+ sec, Vulkan: [0-9.e-]+ sec\\)\n")));
}

TEST_F(DeviceEnumerationTest, OpenCLStandsInForCudaThatIsOffOrEmpty) {
    oneNvidiaCard();
    gpu::setInterfaceEnabled(Backend::CUDA, false);
    std::string summary;
    // With CUDA off, the NVIDIA OpenCL row is no longer skipped and joins the Vulkan row on bus 1.
    // The driver version is then the text that clRow set, and the summary leaves out the time of
    // the interface that did not run.
    auto list = enumerate(&summary);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].has_opencl && list[0].has_vulkan && !list[0].has_cuda);
    EXPECT_EQ(list[0].driver_version, "555.42");
    EXPECT_EQ(withoutTimes(summary), "Found 1 GPUs in T sec (OpenCL: T sec, Vulkan: T sec)\n");

    // CUDA is on again but lists no device, because its count query reports an insufficient
    // driver. The OpenCL row is kept here too, so what matters is whether CUDA listed the card,
    // not whether the interface is enabled.
    gpu::setInterfaceEnabled(Backend::CUDA, true);
    cudaFake->devices.clear();
    cudaFake->deviceCountStatus = cuda::kErrorInsufficientDriver;
    list = enumerate();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].has_opencl && list[0].has_vulkan && !list[0].has_cuda);
}

TEST_F(DeviceEnumerationTest, ComputeEngineSuffixJoinsTheNames) {
    // Both rows are on bus 5 but their names differ. The joined record takes the name without the
    // "Compute Engine" suffix and keeps the longer CUDA text as full_name.
    cudaFake->devices = {cudaDevice("Tesla T4 Compute Engine", 40, 16ull << 30, 5, 0)};
    vulkanFake->devices = {vkRow(0, "Tesla T4", 2, 0x10DE, "Nvidia Corporation", 5)};
    openclFake->rows.clear();
    const auto list = enumerate();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "Tesla T4");
    EXPECT_EQ(list[0].full_name, "Tesla T4 Compute Engine");
    EXPECT_TRUE(list[0].has_cuda && list[0].has_vulkan);
}

// Identical cards: with PCI locations they pair by location, without them by position.
TEST_F(DeviceEnumerationTest, IdenticalCardsPairUpPerCard) {
    openclFake->rows.clear();
    // The bus follows the memory size in cudaDevice, so ordinal 0 is on bus 4 and ordinal 1 on bus
    // 3, the reverse of the Vulkan order. Pairing by position would join ordinal 0 with Vulkan
    // device 0; by location it is ordinal 1 that belongs to it. The records come out in bus order.
    cudaFake->devices = {cudaDevice("RTX A4000", 48, 16ull << 30, 4, 0), cudaDevice("RTX A4000", 48, 16ull << 30, 3, 0)};
    vulkanFake->devices = {vkRow(0, "RTX A4000", 2, 0x10DE, "Nvidia Corporation", 3),
                           vkRow(1, "RTX A4000", 2, 0x10DE, "Nvidia Corporation", 4)};
    auto list = enumerate();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].pci_bus_id, 3u);
    EXPECT_EQ(list[0].cuda_device, 1);
    EXPECT_EQ(list[0].vulkan_device, 0u);
    EXPECT_EQ(list[1].pci_bus_id, 4u);
    EXPECT_EQ(list[1].cuda_device, 0);
    EXPECT_EQ(list[1].vulkan_device, 1u);

    // Now Vulkan gives no bus, but two CUDA rows and two Vulkan rows of the same name still make
    // two full records. The test asks for two different Vulkan devices and not for a particular
    // pairing, because nothing in the rows tells the cards apart.
    vulkanFake->devices = {vkRow(0, "RTX A4000", 2, 0x10DE, "Nvidia Corporation"),
                           vkRow(1, "RTX A4000", 2, 0x10DE, "Nvidia Corporation")};
    list = enumerate();
    ASSERT_EQ(list.size(), 2u);
    for (const Device& d : list) EXPECT_TRUE(d.has_cuda && d.has_vulkan);
    EXPECT_NE(list[0].vulkan_device, list[1].vulkan_device);
}

// Two cards seen by CUDA and one of them by Vulkan without its PCI location: nothing tells which card the
// Vulkan device is, so the records stay apart instead of failing every list.
TEST_F(DeviceEnumerationTest, UnpairableCardsStayApart) {
    openclFake->rows.clear();
    cudaFake->devices = {cudaDevice("RTX A4000", 48, 16ull << 30, 3, 0), cudaDevice("RTX A4000", 48, 16ull << 30, 4, 0)};
    vulkanFake->devices = {vkRow(0, "RTX A4000", 2, 0x10DE, "Nvidia Corporation")};
    const auto list = enumerate();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const Device& d) { return d.has_cuda; }), 2);
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const Device& d) { return d.has_vulkan; }), 1);
    // The sum is 1 when a record has exactly one of the two interfaces, so the Vulkan device was
    // not attached to either CUDA card by guesswork.
    for (const Device& d : list) EXPECT_EQ(int(d.has_cuda) + int(d.has_vulkan), 1);
}

TEST_F(DeviceEnumerationTest, ProcessorDevicesAreListedButNotCounted) {
    cudaFake->devices.clear();
    vulkanFake->devices.clear();
    // The row becomes a record of type Cpu, and the summary counts GPUs, so the list size and the
    // printed number can differ: here they are 1 and 0.
    openclFake->rows = {clRow("pthread-Intel(R) Xeon(R)", 0x8086, "GenuineIntel", CL_DEVICE_TYPE_CPU, 4)};
    std::string summary;
    const auto list = enumerate(&summary);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].device_type, DeviceType::Cpu);
    EXPECT_THAT(summary, testing::StartsWith("Found 0 GPUs in "));
}

TEST_F(DeviceEnumerationTest, AmdTopologyGivesThePciLocation) {
    cudaFake->devices.clear();
    vulkanFake->devices = {vkRow(0, "AMD Radeon RX 7900", 2, 0x1002, "Advanced Micro Devices Inc.", 10)};
    auto cl = clRow("AMD Radeon RX 7900", 0x1002, "Advanced Micro Devices, Inc.", CL_DEVICE_TYPE_GPU, 2);
    cl.hasAmdTopology = true;
    // The bus is read from byte 21 of the topology data. Its value 10 equals the bus of the Vulkan
    // row, which lets the two join although their vendor texts differ by a comma.
    cl.amdTopology[21] = 10;
    cl.amdTopology[22] = 0;
    openclFake->rows = {cl};
    const auto list = enumerate();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].has_opencl && list[0].has_vulkan);
    EXPECT_EQ(list[0].pci_bus_id, 10u);
}

TEST_F(DeviceEnumerationTest, VendorPredicatesAndDefaultMask) {
    const auto device = [](uint32_t id, const std::string& vendor, DeviceType type = DeviceType::Gpu,
                           bool unified = false) {
        Device d;
        d.vendor_id = id;
        d.vendor = vendor;
        d.device_type = type;
        d.host_unified_memory = unified;
        return d;
    };
    // A known vendor id is enough without a matching name, and a matching name is enough with id
    // 0. For AMD the full company name counts, in capitals too, but the bare text "AMD" does not.
    EXPECT_TRUE(device(0x1002, "AMD").isAmd());
    EXPECT_TRUE(device(0, "ADVANCED MICRO DEVICES").isAmd());
    EXPECT_FALSE(device(0, "AMD").isAmd());
    EXPECT_TRUE(device(0, "NVIDIA Corporation").isNvidia());
    EXPECT_TRUE(device(0x8086, "").isIntel());
    EXPECT_TRUE(device(0, "Apple").isApple());

    const std::vector<Device> list = {
        device(0x8086, "Intel(R) Corporation"),
        device(0x10DE, "NVIDIA Corporation"),
        device(0x1002, "Advanced Micro Devices, Inc.", DeviceType::Gpu, true),
        device(0x1002, "Advanced Micro Devices, Inc."),
        device(0x106B, "Apple"),
        device(0x10DE, "NVIDIA Corporation", DeviceType::Cpu),
    };
    // Bit i of the mask stands for list[i], and 26 is 2 + 8 + 16, so entries 1, 3 and 4 are
    // chosen: the NVIDIA GPU, the AMD GPU with its own memory and the Apple GPU. The Intel GPU,
    // the AMD GPU with unified memory and the processor device are left out.
    EXPECT_EQ(gpu::defaultDeviceMask(list), 26);
    EXPECT_EQ(gpu::defaultDeviceMask({}), 0);
}

TEST_F(DeviceEnumerationTest, ProbeTakesTheFirstInterfaceOnly) {
    Device both;
    // With both flags set the answer comes from CUDA, and the empty reported list shows that the
    // Vulkan fake was not asked as well.
    both.has_cuda = both.has_vulkan = true;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(gpu::probeDevice(both));
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Using device: Fake GeForce, 40 compute units"));
    EXPECT_TRUE(vulkanFake->reported.empty());

    Device vulkanOnly;
    vulkanOnly.has_vulkan = true;
    vulkanOnly.vulkan_device = 2;
    // A Vulkan device that cannot be set up makes the probe return false instead of throwing. A
    // Device without any interface gives false too.
    vulkanFake->brokenDevices = {2};
    EXPECT_FALSE(gpu::probeDevice(vulkanOnly));
    EXPECT_FALSE(gpu::probeDevice(Device()));
}

// The CUDA listing and probe over the runtime.
TEST_F(DeviceEnumerationTest, CudaListingSortsAndSkipsOldDevices) {
    // The last two arguments of "Old board" give compute capability 1.3, and that row is dropped.
    // The others are sorted by name, so "B board" comes last although its ordinal is 0. A row
    // keeps its CUDA ordinal after sorting, so its index in rows must not be used as a device
    // number.
    cudaFake->devices = {cudaDevice("B board", 10, 1ull << 30, 1, 0), cudaDevice("A board", 10, 1ull << 30, 2, 0),
                         cudaDevice("A board", 10, 1ull << 30, 3, 0), cudaDevice("Old board", 2, 1ull << 30, 4, 0, 1, 3)};
    std::vector<cuda::DeviceRecord> rows;
    EXPECT_TRUE(cuda::listDevices(rows, false));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].ordinal, 1);
    EXPECT_EQ(rows[1].ordinal, 2);
    EXPECT_EQ(rows[2].ordinal, 0);
    EXPECT_EQ(rows[0].clockMHz, 1695);

    // These two codes mean a machine without usable CUDA, which is an ordinary case: the call
    // succeeds and adds no rows.
    for (int status : {cuda::kErrorNoDevice, cuda::kErrorInsufficientDriver}) {
        cudaFake->deviceCountStatus = status;
        rows.clear();
        testing::internal::CaptureStderr();
        EXPECT_TRUE(cuda::listDevices(rows, false));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(rows.empty());
    }
    // Any other status, here 3, makes the listing fail. The second argument affects the message on
    // stderr and not the result, which is false both times.
    cudaFake->deviceCountStatus = 3;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(cuda::listDevices(rows, false));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "cudaGetDeviceCount failed: fake error (3)\n");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(cuda::listDevices(rows, true));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(DeviceEnumerationTest, CudaProbeReportsAndKeepsTheThreadDevice) {
    // The new card becomes ordinal 1 behind the one that the fixture provides. Its 4 GiB do not
    // show up in the report below: 6144/8192 MB is the answer of the memory query, and the 7 and 5
    // come out as compute capability 7.5.
    cudaFake->devices.push_back(cudaDevice("Second GeForce", 20, 4ull << 30, 2, 0, 7, 5));
    cudaFake->currentDevice = 0;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(cuda::probeDevice(1, ""));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Using device: Second GeForce, 20 compute units, free memory: 6144/8192 MB, compute capability 7.5\n"
              "  driver/runtime CUDA: 13000/13000\n"
              "  max work group size 1024\n"
              "  max work item sizes [1024, 1024, 64]\n");
    // The memory query has to run for the probed device 1, while the thread's current device must
    // be 0 again afterwards, or later CUDA calls on this thread would go to another card.
    EXPECT_EQ(cudaFake->memoryQueryDevices.back(), 1);
    EXPECT_EQ(cudaFake->currentDevice, 0);

    // Slow queries add a closing line with both times, which the quick probe above does not print.
    // The delays have to be reset before the next probe.
    cudaFake->propertiesDelay = 0.3;
    cudaFake->memoryDelay = 0.3;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(cuda::probeDevice(0, "555.42"));
    const std::string slow = testing::internal::GetCapturedStdout();
    EXPECT_THAT(slow, HasSubstr("  driver version: 555.42, driver/runtime CUDA: 13000/13000\n"));
    EXPECT_TRUE(std::regex_search(slow, std::regex("\n  got device properties in [0-9.]+ sec, free memory in "
                                                   "[0-9.]+ sec\n$")));

    cudaFake->propertiesDelay = cudaFake->memoryDelay = 0;
    // The version query fails before anything is printed, so a failed probe leaves no half-written
    // report.
    cudaFake->failNext("cudaDriverGetVersion", 35);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(cuda::probeDevice(0, ""));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(DeviceEnumerationTest, FreeMemoryByInterface) {
    Device vulkanOnly;
    vulkanOnly.has_vulkan = true;
    vulkanOnly.vulkan_device = 0;
    vulkanFake->devices = {vkRow(0, "Some GPU", 2, 0x1234, "Some vendor")};
    // Without the memory budget extension a fifth of the total is taken off as an estimate. The
    // division rounds down before the subtraction: 1001 - 1001 / 5 = 1001 - 200 = 801, where 1001
    // * 4 / 5 would give 800.
    vulkanOnly.mem_size = 1000;
    EXPECT_EQ(gpu::getFreeMemory(vulkanOnly), 800u);
    vulkanOnly.mem_size = 1001;
    EXPECT_EQ(gpu::getFreeMemory(vulkanOnly), 801u);
    // The extension is looked up in the enumerated Vulkan device with the index vulkan_device, and
    // with it the reported budget replaces the estimate.
    vulkanFake->devices[0].extensions_.insert("VK_EXT_memory_budget");
    EXPECT_EQ(gpu::getFreeMemory(vulkanOnly), vulkanFake->budget);

    Device amd;
    amd.has_opencl = true;
    amd.opencl_device = clDevice(5);
    amd.mem_size = 2000;
    ocl::DeviceInfo info;
    info.device_type = CL_DEVICE_TYPE_GPU;
    info.vendor_id = 0x1002;
    info.extensions = {"cl_amd_device_attribute_query"};
    openclFake->infos[clDevice(5)] = info;
    openclFake->amdFreeMemory[clDevice(5)] = 777;
    EXPECT_EQ(gpu::getFreeMemory(amd), 777u);
    // Without the attribute query extension the free memory figure of the fake is no longer used,
    // and the same rule as for Vulkan applies: 2000 - 400 = 1600.
    openclFake->infos[clDevice(5)].extensions.clear();
    EXPECT_EQ(gpu::getFreeMemory(amd), 1600u);
}

TEST_F(DeviceEnumerationTest, CudaFreeMemoryAnswersForTheAskedDevice) {
    cudaFake->devices.push_back(cudaDevice("Second GeForce", 20, 4ull << 30, 2, 0));
    Device second;
    second.has_cuda = true;
    second.cuda_device = 1;
    // A new thread starts without a current context. The query must work there and must not leave
    // a context behind.
    std::thread([&] {
        EXPECT_EQ(gpu::getFreeMemory(second), 6ull << 30);
        EXPECT_FALSE(gpu::Context::hasCurrent());
    }).join();

    gpu::Context first = makeContext(Backend::CUDA);
    // The earlier queries are cleared so that the list below holds just this one. The context is
    // on device 0, so asking for device 1 has to switch and then restore both the CUDA device and
    // the current context.
    cudaFake->memoryQueryDevices.clear();
    EXPECT_EQ(gpu::getFreeMemory(second), 6ull << 30);
    EXPECT_EQ(cudaFake->memoryQueryDevices, std::vector<int>{1});
    EXPECT_EQ(cudaFake->currentDevice, 0);
    EXPECT_EQ(gpu::Context::current().deviceId(), 0);
}

class DeviceListsTest : public DeviceEnumerationTest {
protected:
    std::vector<std::string> names(const std::vector<Device>& list) {
        std::vector<std::string> result;
        for (const Device& d : list) result.push_back(d.name);
        return result;
    }

    // Names sort as written: A (Vulkan GPU), B (OpenCL processor), C (Vulkan GPU), D (CUDA GPU).
    void mixedMachine() {
        // Sorting by name fixes the mask bits. Without processor devices A, C and D take bits 0, 1
        // and 2; with them A, B, C and D take bits 0 to 3.
        cudaFake->devices = {cudaDevice("D cuda", 20, 4ull << 30, 9, 0)};
        openclFake->rows = {clRow("B cpu", 0x8086, "GenuineIntel", CL_DEVICE_TYPE_CPU, 4)};
        vulkanFake->devices = {vkRow(0, "A vulkan", 2, 0x1002, "Advanced Micro Devices Inc.", 3),
                               vkRow(1, "C vulkan", 1, 0x8086, "Intel Corporation", 0)};
    }

    // Calls one of the list functions, which share this signature, and throws its output away. As
    // with enumerate, no other stdout capture may be open.
    std::vector<Device> quiet(std::vector<Device> (*list)(int32_t, bool), int32_t mask, bool silent) {
        testing::internal::CaptureStdout();
        auto result = list(mask, silent);
        testing::internal::GetCapturedStdout();
        return result;
    }
};

TEST_F(DeviceListsTest, MasksSelectPositionsOfTheFilteredList) {
    mixedMachine();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(gpu::listDevices(0, true).empty());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // no enumeration at all

    using ListFunction = std::vector<Device> (*)(int32_t, bool);
    const ListFunction list = gpu::listDevices;
    EXPECT_EQ(names(quiet(list, 2, true)), std::vector<std::string>{"C vulkan"});
    // A mask of -1 does not mean all bits: it asks for the default choice, which leaves out the
    // Intel device C. To get every device a caller passes 0x7FFFFFFF.
    EXPECT_EQ(names(quiet(list, -1, true)), (std::vector<std::string>{"A vulkan", "D cuda"}));
    EXPECT_EQ(names(quiet(list, 0x7FFFFFFF, true)), (std::vector<std::string>{"A vulkan", "C vulkan", "D cuda"}));

    // Processor devices take a position, and move the devices behind them, when they are listed.
    gpu::setCpuDevicesEnabled(true);
    EXPECT_EQ(names(quiet(list, 2, true)), std::vector<std::string>{"B cpu"});
    EXPECT_EQ(names(quiet(list, 4, true)), std::vector<std::string>{"C vulkan"});
    EXPECT_EQ(names(quiet(list, -1, true)), (std::vector<std::string>{"A vulkan", "D cuda"}));
    // The compute and Vulkan lists number their own devices, so B and D are positions 0 and 1
    // here. Bits beyond the end of a list, such as the upper two of 0xF, are ignored.
    EXPECT_EQ(names(quiet(gpu::listComputeDevices, -1, true)), std::vector<std::string>{"D cuda"});
    EXPECT_EQ(names(quiet(gpu::listComputeDevices, 0xF, true)), (std::vector<std::string>{"B cpu", "D cuda"}));
    EXPECT_EQ(names(quiet(gpu::listVulkanDevices, 0xF, true)), (std::vector<std::string>{"A vulkan", "C vulkan"}));
}

TEST_F(DeviceListsTest, UnsilencedDevicesAreProbedAndDroppedOnFailure) {
    mixedMachine();
    testing::internal::CaptureStdout();
    // Mask 4 is position 2, the CUDA device. A silent call returns it without probing it.
    EXPECT_EQ(names(gpu::listDevices(4, true)), std::vector<std::string>{"D cuda"});
    EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::Not(HasSubstr("Using device")));

    // The same device is probed this time, and because its version query fails it is dropped and
    // the list ends up empty.
    cudaFake->failNext("cudaDriverGetVersion", 35);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(gpu::listDevices(4, false).empty());
    testing::internal::GetCapturedStdout();

    // One Vulkan device that cannot be set up is left out; the list goes on.
    vulkanFake->brokenDevices = {0};
    testing::internal::CaptureStdout();
    EXPECT_EQ(names(gpu::listVulkanDevices(3, false)), std::vector<std::string>{"C vulkan"});
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Using device: fake Vulkan device 1\n"));
}

TEST_F(DeviceListsTest, SoftwareVulkanDeviceChoice) {
    cudaFake->devices.clear();
    openclFake->rows.clear();
    struct Case {
        std::vector<tvk2::DeviceInfo> devices;
        uint64_t chosen;
    };
    // Makes a software device: type 4, with vendor id, driver version and API version free to
    // vary, as these decide the choice.
    const auto cpu = [](uint64_t index, const std::string& name, uint32_t vendor, tvk2::Version driver,
                        tvk2::Version api = {1, 3, 0, -1}) {
        tvk2::DeviceInfo d = vkRow(index, name, 4, vendor, "vendor");
        d.driver_version_ = driver;
        d.api_version_ = api;
        return d;
    };
    // Vendor id 0x10005 beats the others, even from the last place. Among such devices the newer
    // driver wins, compared from the first part on, so 24.0.5 beats 23.3.1; with equal drivers the
    // higher API version wins. On a full tie, or when no device has that id, the first one is
    // taken, even if a later driver is newer.
    const std::vector<Case> cases = {
        {{cpu(0, "CPU a", 0x1234, {1, 0, 0, 0}), cpu(1, "CPU b", 0x1234, {9, 0, 0, 0})}, 0},
        {{cpu(0, "CPU a", 0x1234, {1, 0, 0, 0}), cpu(1, "CPU b", 0x1234, {9, 0, 0, 0}),
          cpu(2, "CPU c", 0x10005, {1, 0, 0, 0})},
         2},
        {{cpu(0, "CPU a llvmpipe", 0x10005, {24, 0, 5, -1}), cpu(1, "CPU b llvmpipe", 0x10005, {23, 3, 1, -1})}, 0},
        {{cpu(0, "CPU a llvmpipe", 0x10005, {23, 3, 1, -1}), cpu(1, "CPU b llvmpipe", 0x10005, {24, 0, 5, -1})}, 1},
        {{cpu(0, "CPU a llvmpipe", 0x10005, {24, 0, 5, -1}, {1, 2, 0, -1}),
          cpu(1, "CPU b llvmpipe", 0x10005, {24, 0, 5, -1}, {1, 3, 0, -1})},
         1},
        {{cpu(0, "CPU a llvmpipe", 0x10005, {24, 0, 5, -1}), cpu(1, "CPU b llvmpipe", 0x10005, {24, 0, 5, -1})}, 0},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        vulkanFake->devices = cases[i].devices;
        testing::internal::CaptureStdout();
        EXPECT_EQ(gpu::findCpuVulkanDevice().vulkan_device, cases[i].chosen) << "case " << i;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "case " << i;
    }

    const auto failureLine = [] {
        try {
            gpu::findCpuVulkanDevice();
        } catch (const assertion_error& e) {
            return std::string(e.what());
        }
        return std::string("no failure");
    };
    // A machine with a GPU but no software device and a machine with no Vulkan device at all fail
    // in different checks, which the different endings of the two messages show.
    vulkanFake->devices = {vkRow(0, "Some GPU", 2, 0x1002, "Advanced Micro Devices Inc.")};
    EXPECT_THAT(failureLine(), testing::EndsWith("failed at line 562"));
    vulkanFake->devices.clear();
    EXPECT_THAT(failureLine(), testing::EndsWith("failed at line 540"));
}

}  // namespace
}  // namespace gpu_fakes
