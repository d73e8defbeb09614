/*
 * Checks how Vulkan devices are listed, described, accepted and refused, along with the helpers
 * around that: instance contexts, result-code errors, format tables, SPIR-V checks and version
 * decoding. The listing and instance tests work with the installed loader and driver, while the
 * others feed hand-made values to single functions. Instance contexts are cached between calls, so
 * a test that changes the loader names or VK_LAYER_PATH to provoke a failure releases them first,
 * and the setting is put back for the tests that follow.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "core/exceptions.h"
#include "core/system_info.h"
#include "gpu/device_enumeration.h"
#include "gpu/tvk2/vulkan_fixture.h"
#include "gpu/tvk2_device_info.h"
#include "gpu/tvk2_errors.h"
#include "gpu/tvk2_formats.h"
#include "gpu/tvk2_kernel.h"
#include "support/test_support.h"

namespace {

using testing_support::runCommand;
using testing_support::systemPython;
using testing_support::TempDir;

// Restores an environment variable when the test ends.
class EnvGuard {
public:
    // The value is copied, since a later setenv may invalidate the pointer getenv returned. An
    // unset variable is remembered as such, so the destructor removes it again and does not leave
    // it set to an empty value.
    explicit EnvGuard(const char* name) : name_(name) {
        const char* v = std::getenv(name);
        had_ = v != nullptr;
        if (had_) value_ = v;
    }
    ~EnvGuard() {
        if (had_)
            setenv(name_, value_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the guard, as a string literal does.
    const char* name_;
    bool had_ = false;
    std::string value_;
};

TEST(Tvk2Listing, TheCpuDeviceMatchesTheDriverReport) {
    tvk2::setLoaderLibraryNames({"libvulkan.so", "libvulkan.so.1"});
    const auto devices = tvk2::enumerateDevices();
    ASSERT_EQ(devices.size(), 1u);
    const tvk2::DeviceInfo& d = devices[0];
    EXPECT_EQ(d.name_.rfind("CPU " + cpuBrandName() + " llvmpipe (", 0), 0u) << d.name_;
    EXPECT_TRUE(d.isCpu());
    EXPECT_TRUE(d.hasMemoryBudget());
    EXPECT_LE(d.freeMemory(), availableMemory());

    TempDir dir;
    // vulkaninfo queries the driver by itself and serves as the independent reference; the cd puts
    // its report into the temporary folder.
    const auto report = runCommand("cd " + dir.path() + " && vulkaninfo --json -o report.json");
    ASSERT_EQ(report.exit_code, 0) << report.output;
    // The packed version is split by hand: the bits from 22 up hold the major number, the next ten
    // the minor and the low twelve the patch, so 1.3.0 is (1 << 22) + (3 << 12).
    const std::string script =
        "import json\n"
        "d = json.load(open('" +
        dir.file("report.json") +
        "'))['capabilities']['device']\n"
        "p = d['properties']['VkPhysicalDeviceProperties']\n"
        "l = p['limits']\n"
        "v = p['apiVersion']\n"
        "print(v >> 22, (v >> 12) & 0x3ff, v & 0xfff, l['maxComputeWorkGroupInvocations'],\n"
        "      l['minStorageBufferOffsetAlignment'], l['maxPerStageDescriptorSamplers'],\n"
        "      l['maxFragmentOutputAttachments'], l['maxImageArrayLayers'], l['maxImageDimension2D'],\n"
        "      *l['maxComputeWorkGroupCount'], p['vendorID'])\n";
    const std::string printed = printedByPython(dir, script);
    std::ostringstream ours;
    // The fields must follow the order of the script's print call, with single spaces and a final
    // newline, because the two texts are compared whole.
    ours << d.api_version_[0] << " " << d.api_version_[1] << " " << d.api_version_[2] << " "
         << d.max_workgroup_invocations_ << " " << d.min_storage_buffer_offset_alignment_ << " "
         << d.max_per_stage_descriptor_samplers_ << " " << d.max_fragment_output_attachments_ << " "
         << d.max_image_array_layers_ << " " << d.max_image_dimension_2d_ << " " << d.max_workgroup_count_[0] << " "
         << d.max_workgroup_count_[1] << " " << d.max_workgroup_count_[2] << " " << d.vendor_id_ << "\n";
    EXPECT_EQ(printed, ours.str());

    const auto heap = runCommand(
        "vulkaninfo 2>/dev/null | sed -n '/memoryHeaps\\[0\\]/,/flags/p' | "
        "sed -n 's/.*size *= *\\([0-9]*\\).*/\\1/p' | head -1");
    EXPECT_EQ(heap.output, std::to_string(d.memory_size_) + "\n");
}

TEST(Tvk2Listing, WithoutALoaderTheListingReportsOneLine) {
    // A context made earlier would still be using the real loader, so it has to go before the
    // names are changed.
    tvk2::releaseInstanceContexts();
    tvk2::setLoaderLibraryNames({"libvulkan-not-here.so"});
    tvk2::useVulkanEngine();
    testing::internal::CaptureStderr();
    std::vector<tvk2::DeviceInfo> rows;
    const bool listed = gpu::vulkanInterface()->enumerateDevices(rows, false);
    const std::string err = testing::internal::GetCapturedStderr();
    tvk2::setLoaderLibraryNames({"libvulkan.so", "libvulkan.so.1"});
    // A missing loader is reported by a false return, no rows and one line on stderr; no exception
    // reaches the caller.
    EXPECT_FALSE(listed);
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(err, "Vulkan devices enumeration failed: Failed to load vulkan library!\n");
}

TEST(Tvk2Instance, TheValidatingInstanceNeedsTheLayerManifest) {
    EnvGuard guard("VK_LAYER_PATH");
    TempDir empty;
    // The two codes differ, so a folder without a manifest is told apart from the other failure.
    const struct {
        std::string value;
        const char* assertion;
    } cases[] = {{"", "331505428462788"}, {empty.path(), "331505428462789"}};
    for (const auto& c : cases) {
        // A validating context left by an earlier test would be returned as it is, and the changed
        // path would never be looked at.
        tvk2::releaseInstanceContexts();
        setenv("VK_LAYER_PATH", c.value.c_str(), 1);
        try {
            tvk2::getInstanceContext(true);
            ADD_FAILURE() << c.value;
        } catch (const assertion_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.assertion), std::string::npos) << e.what();
        }
    }
    // The slot stays empty after a failure: the next request with the manifest succeeds.
    pointAtValidationLayer();
    const auto a = tvk2::getInstanceContext(true);
    // Repeated requests share one context, while the validating and the plain one are kept apart.
    EXPECT_EQ(a, tvk2::getInstanceContext(true));
    EXPECT_NE(a->id_, tvk2::getInstanceContext(false)->id_);
    EXPECT_STREQ(std::getenv("MESA_SHADER_CACHE_DISABLE"), "false");
}

TEST(Tvk2Instance, OnlyTheKnownStorageRangeReportIsSuppressed) {
    // 200000000 bytes exceed the limit of 134217728 named in the text. Suppression needs the
    // message id, the overrun wording and this very limit together; each of the other rows lacks
    // one of them, and a null id has to be handled too.
    const std::string both =
        "range is VK_WHOLE_SIZE, but the effective range 200000000 is greater than maxStorageBufferRange (134217728)";
    const struct {
        const char* id;
        std::string text;
        bool suppressed;
    } cases[] = {
        {"VUID-VkWriteDescriptorSet-descriptorType-00333", both, true},
        {"VUID-VkWriteDescriptorSet-descriptorType-00333", "range is VK_WHOLE_SIZE, but the effective range 5", false},
        {"VUID-VkWriteDescriptorSet-descriptorType-00333",
         "range is VK_WHOLE_SIZE, but the effective range 9 is greater than maxStorageBufferRange (65536)", false},
        {"VUID-other", both, false},
        {nullptr, both, false},
    };
    for (const auto& c : cases) {
        // The callback marks the instance context it is given as its user data.
        auto context = tvk2::getInstanceContext(false);
        // The same cached context serves every row, so a mark left by one would be seen by the
        // next.
        context->validation_message_seen_ = false;
        VkDebugUtilsMessengerCallbackDataEXT data{};
        data.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT;
        data.pMessageIdName = c.id;
        data.pMessage = c.text.c_str();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // VK_FALSE tells Vulkan to carry on with the call that caused the message.
        EXPECT_EQ(tvk2::debugMessageCallback(VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, 1, &data, context.get()),
                  VK_FALSE);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        // Suppressed messages go to stdout and leave the mark unset; the others go to stderr and
        // set it.
        if (c.suppressed) {
            EXPECT_EQ(out, "Vulkan debug callback triggered with suppressed message " + c.text + "\n");
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(out, "");
            EXPECT_EQ(err, "Vulkan debug callback triggered with " + c.text + "\n");
        }
        EXPECT_EQ(context->validation_message_seen_.load(), !c.suppressed);
        context->validation_message_seen_ = false;
    }
}

TEST(Tvk2Errors, WrappedCallMessagesNameTheResultCodeAndLine) {
    // Only -2, device memory, becomes gpu_bad_alloc; running out of host memory stays a
    // vk_exception. A positive code such as Timeout throws as well, and an unknown one is also
    // shown in hex: 1234 is 4d2.
    const struct {
        int64_t result;
        std::string detail;
        std::string message;
        bool badAlloc;
    } cases[] = {
        {-2, "", "f(): ErrorOutOfDeviceMemory (-2) with code 56748938637 at line 513", true},
        {-1, "", "f(): ErrorOutOfHostMemory (-1) with code 56748938637 at line 513", false},
        {2, "dev", "f(): Timeout (2) with code 56748938637 at line 513 (dev)", false},
        {1234, "", "f(): invalid ( 4d2 ) (1234) with code 56748938637 at line 513", false},
    };
    for (const auto& c : cases) {
        try {
            tvk2::checkVkResult(c.result, 56748938637ULL, 513, "f(): ", c.detail);
            ADD_FAILURE();
        } catch (const gpu::gpu_bad_alloc& e) {
            EXPECT_TRUE(c.badAlloc);
            EXPECT_EQ(std::string(e.what()), c.message);
        } catch (const tvk2::vk_exception& e) {
            EXPECT_FALSE(c.badAlloc);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    EXPECT_NO_THROW(tvk2::checkVkResult(0, 1, 2, "f(): ", ""));
    // With debug mode on, even a successful call prints its text. The flag is global, so it is
    // cleared again right after the call.
    gpu_debug_mode = true;
    testing::internal::CaptureStderr();
    tvk2::wrappedCall("g()", 5, 6, "", [] { return VK_SUCCESS; });
    gpu_debug_mode = false;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "g()\n");
}

TEST(Tvk2Formats, MappingsTexelSizesAndEstimates) {
    EXPECT_EQ(tvk2::imageFormat(DT_FLOAT16), VK_FORMAT_R16_SFLOAT);
    EXPECT_EQ(tvk2::multichannelImageFormat(DT_FLOAT16, 1), VK_FORMAT_R16_SINT);
    EXPECT_EQ(tvk2::multichannelImageFormat(DT_FLOAT32, 4), VK_FORMAT_R32G32B32A32_SFLOAT);
    EXPECT_EQ(tvk2::channelFormat(DT_UINT16, 3), VK_FORMAT_R16G16B16_UINT);
    // Three 16-bit channels take 6 bytes, yet a texel is counted as 8.
    EXPECT_EQ(tvk2::texelSize(VK_FORMAT_R16G16B16_UINT), 8u);
    EXPECT_EQ(tvk2::depthStencilFormat(DT_FLOAT32), VK_FORMAT_D32_SFLOAT);
    for (auto refused : {std::make_pair(DT_UINT8, 4u), std::make_pair(DT_FLOAT32, 2u)}) {
        try {
            tvk2::multichannelImageFormat(refused.first, refused.second);
            ADD_FAILURE();
        } catch (const assertion_error& e) {
            EXPECT_NE(std::string(e.what()).find("Unsupported multichannel image type"), std::string::npos);
        }
    }
    EXPECT_THROW(tvk2::imageFormat(DT_INT16), assertion_error);
    EXPECT_THROW(tvk2::depthStencilFormat(DT_UINT8), assertion_error);
    EXPECT_THROW(tvk2::channelFormat(DT_FLOAT32, 5), assertion_error);
    EXPECT_THROW(tvk2::estimateImageMemory<int8_t>(4, 4, 1, 1, 1), assertion_error);
    EXPECT_THROW(tvk2::texelSize(VK_FORMAT_R8G8B8A8_UNORM), assertion_error);

    // The two uint8_t estimates equal 128 x 128 and 256 x 128: 100 x 100 already costs 16384
    // bytes, and 129 x 1 costs twice that.
    EXPECT_EQ(tvk2::estimateImageMemory<uint8_t>(100, 100, 1, 1, 1), 16384u);
    EXPECT_EQ(tvk2::estimateImageMemory<uint8_t>(129, 1, 1, 1, 1), 32768u);
    EXPECT_EQ(tvk2::estimateImageMemory<float>(4, 4, 1, 1, 3), 126u);
    EXPECT_EQ(tvk2::estimateImageMemory<float>(4, 4, 1, 1, 0), tvk2::estimateImageMemory<float>(4, 4, 1, 1, 1));
}

TEST(Tvk2Programs, DamagedModulesAreRefusedNamingTheProgram) {
    // A SPIR-V module opens with five words: magic number, version (here 1.0), generator, id bound
    // and schema.
    const uint32_t header[] = {0x07230203, 0x00010000, 0, 8, 0};
    std::string good(reinterpret_cast<const char*>(header), sizeof(header));
    // The high half of an instruction's first word is its length in words, itself included, and
    // the low half its opcode. This one adds two words, so the module has 5 + 2 = 7.
    const uint32_t capability[] = {(2u << 16) | 17u, 1};  // OpCapability Shader
    good += std::string(reinterpret_cast<const char*>(capability), sizeof(capability));
    EXPECT_EQ(tvk2::spirvWords(good, "ok_comp").size(), 7u);

    std::string foreign = good;
    foreign[0] = 'x';
    std::string overrun = good;
    // The header takes 20 bytes, so on a little-endian machine byte 22 is the low byte of the
    // instruction's word count. Only two words are there.
    overrun[22] = 9;  // the last instruction claims nine words
    // In order: 26 bytes, which is no whole number of words; a wrong magic number; 12 bytes,
    // shorter than the header; and an instruction running past the end.
    const std::string cases[] = {good.substr(0, good.size() - 2), foreign, good.substr(0, 12), overrun};
    for (const auto& bytes : cases) {
        try {
            tvk2::spirvWords(bytes, "broken_comp");
            ADD_FAILURE();
        } catch (const gpu::gpu_exception& e) {
            EXPECT_NE(std::string(e.what()).find("broken_comp"), std::string::npos) << e.what();
        }
    }
}

}  // namespace

namespace {

TEST(Tvk2DeviceCheck, LimitRequirementsNameTheFirstThatFails) {
    vk::PhysicalDeviceProperties good;
    // The accepted base sits right on several bounds: version 1.2.0, 256 invocations and alignment
    // 64 all pass, while the table has 1.1.7, 255 and 128 refused.
    good.apiVersion = VK_MAKE_API_VERSION(0, 1, 2, 0);
    good.limits.maxComputeWorkGroupInvocations = 256;
    good.limits.minStorageBufferOffsetAlignment = 64;
    good.limits.maxPerStageDescriptorSamplers = 16;
    good.limits.maxFragmentOutputAttachments = 5;
    good.limits.maxImageArrayLayers = 20;
    good.limits.maxImageDimension2D = 16384;
    good.limits.maxComputeWorkGroupCount = std::array<uint32_t, 3>{65535, 65535, 65535};
    tvk2::DeviceInfo info(0);
    // An empty result means the device is accepted; the call also copies the limits into info, as
    // the next line checks.
    EXPECT_FALSE(tvk2::limitRefusal(info, good));
    EXPECT_EQ(info.max_image_dimension_2d_, 16384u);

    const struct {
        std::function<void(vk::PhysicalDeviceProperties&)> change;
        std::string text;
    } cases[] = {
        {[](auto& p) { p.limits.minStorageBufferOffsetAlignment = 0; },
         " skipped: unsupported min storage buffer offset alignment 0 (expected 64 or its divisor)"},
        {[](auto& p) { p.limits.minStorageBufferOffsetAlignment = 128; },
         " skipped: unsupported min storage buffer offset alignment 128 (expected 64 or its divisor)"},
        {[](auto& p) { p.limits.minStorageBufferOffsetAlignment = 1; }, ""},
        {[](auto& p) { p.limits.maxComputeWorkGroupInvocations = 255; },
         " skipped: too small max workgroup size 255 (at least 256 required)"},
        {[](auto& p) { p.limits.maxComputeWorkGroupCount[2] = 32768; },
         " skipped: too small max compute workgroup count 65535x65535x32768 (at least 65535x65535x65535 required)"},
        {[](auto& p) { p.apiVersion = VK_MAKE_API_VERSION(0, 1, 1, 7); },
         " skipped: at least 1.2.0 Vulkan API version required (found: 1.1.7)"},
        {[](auto& p) { p.apiVersion = VK_MAKE_API_VERSION(0, 2, 0, 0); }, ""},
    };
    for (const auto& c : cases) {
        // Each row changes one field of a fresh copy, so a refusal can come from that field only.
        // Acceptance turns into the empty text, as for alignment 1, which divides 64, and for
        // version 2.0.0.
        vk::PhysicalDeviceProperties p = good;
        c.change(p);
        const auto refusal = tvk2::limitRefusal(info, p);
        EXPECT_EQ(refusal.value_or(""), c.text);
    }
}

}  // namespace

namespace {

TEST(Tvk2DeviceQueries, VersionsVendorsQueuesHeapsAndLimits) {
    using tvk2::Version;
    EXPECT_EQ(tvk2::decodeApiVersion((1u << 22) + (3u << 12)), (Version{1, 3, 0, -1}));
    // The packing of a driver version depends on the vendor: 0x10DE uses 10, 8, 8 and 6 bits,
    // 0x8086 keeps its second part in the low 14 bits, and 0x1002 follows the layout of the API
    // version. Parts a layout lacks are -1.
    EXPECT_EQ(tvk2::decodeDriverVersion(0x10DE, (535u << 22) + (104u << 14) + (5u << 6)), (Version{535, 104, 5, 0}));
    EXPECT_EQ(tvk2::decodeDriverVersion(0x8086, (101u << 14) + 2618u), (Version{101, 2618, -1, -1}));
    EXPECT_EQ(tvk2::decodeDriverVersion(0x1002, (2u << 22) + (2u << 12) + 4u), (Version{2, 2, 4, -1}));
    EXPECT_EQ(tvk2::vendorName(0x10DE), "Nvidia Corporation");
    EXPECT_EQ(tvk2::vendorName(0x1234), "VendorID#4660");
    EXPECT_EQ(tvk2::vendorName(0x10005), "MESA");
    // Both limits equal (size + 32768) x 1.05 cut to a whole number: 34406.4 for 0 and 1135411.2
    // for 1048576.
    EXPECT_EQ(tvk2::allocationSizeLimit(0), 34406u);
    EXPECT_EQ(tvk2::allocationSizeLimit(1048576), 1135411u);

    // Render launches need graphics and kernels compute: only a family with both serves.
    using Flags = vk::QueueFlagBits;
    std::vector<vk::QueueFamilyProperties> families(3);
    families[0].queueFlags = Flags::eTransfer;
    families[1].queueFlags = Flags::eCompute;
    // Family 2 still has no flags here and family 1 offers compute without graphics, so nothing is
    // found.
    EXPECT_FALSE(tvk2::findQueueFamily(families));
    families[2].queueFlags = Flags::eGraphics | Flags::eCompute;
    EXPECT_EQ(tvk2::findQueueFamily(families), 2u);

    vk::PhysicalDeviceMemoryProperties memory;
    memory.memoryHeapCount = 2;
    memory.memoryHeaps[1].flags = vk::MemoryHeapFlagBits::eDeviceLocal;
    memory.memoryTypeCount = 2;
    // This type is device-local but its heap 0 lacks the flag, so the search has to pass it over
    // and take heap 1 from the second type.
    memory.memoryTypes[0] = vk::MemoryType(vk::MemoryPropertyFlagBits::eDeviceLocal, 0);
    memory.memoryTypes[1] = vk::MemoryType(vk::MemoryPropertyFlagBits::eDeviceLocal, 1);
    EXPECT_EQ(tvk2::findDeviceLocalHeap(memory), 1u);
    // Only heaps 0 and 1 exist, so an index of 5 must be refused and not used for a lookup.
    memory.memoryTypes[0].heapIndex = 5;
    EXPECT_THROW(tvk2::findDeviceLocalHeap(memory), assertion_error);
}

}  // namespace
