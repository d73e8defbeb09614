/*
 * Exercises the OpenCL layer from the bottom up: status messages, device description, range
 * tiling, choice of program form, the on-disk binary cache, and finally kernels, buffers and
 * images on a real device. The plain tests and the variant tests work on values filled in by hand;
 * those on OclDeviceTest use the fixture's device, often through a fresh RuntimeEngine that must
 * be initialised for the device before a kernel is fetched and launched. Settings and the cache
 * folder are process-wide, so a test that changes them puts them back at its end. Cache tests
 * register programs anew, because binaries are also kept in memory per program id and would hide
 * the file.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "gpu/gpu_errors.h"
#include "gpu/ocl_api.h"
#include "gpu/ocl_image_ops.h"
#include "gpu/ocl_program.h"
#include "gpu/shared_device_buffer.h"
#include "gpu/shared_device_image.h"
#include "image/any_image.h"
#include "gpu/ocl/ocl_fixture.h"

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ocl_test::OclDeviceTest;

namespace {

std::string messageOf(cl_int status) {
    try {
        ocl::checkStatus(status, 77, "clFinish(queue()): ");
    } catch (const ocl::ocl_bad_alloc& e) {
        return std::string("bad_alloc ") + e.what();
    } catch (const ocl::ocl_exception& e) {
        return std::string("exception ") + e.what();
    }
    return "none";
}

TEST(OclChecks, StatusMessagesNameTheCallTheErrorAndTheLine) {
    EXPECT_EQ(messageOf(0), "none");
    // Of the codes tried here, only the allocation failure maps to the bad_alloc type, so callers
    // can catch running out of device memory apart from other errors.
    EXPECT_EQ(messageOf(-4), "bad_alloc clFinish(queue()): CL_MEM_OBJECT_ALLOCATION_FAILURE (-4) at line 77");
    EXPECT_EQ(messageOf(-5), "exception clFinish(queue()): CL_OUT_OF_RESOURCES (-5) at line 77");
    EXPECT_EQ(messageOf(-59), "exception clFinish(queue()): CL_INVALID_OPERATION (-59) at line 77");
    EXPECT_EQ(messageOf(-1001),
              "exception clFinish(queue()): CL_UNKNOWN_ERROR_CODE_-1001 (-1001) at line 77");
    // A positive status is an error too: 3 throws just as -1001 does, and an unlisted code keeps
    // its number inside the made-up name.
    EXPECT_EQ(messageOf(3), "exception clFinish(queue()): CL_UNKNOWN_ERROR_CODE_3 (3) at line 77");
    EXPECT_EQ(ocl::errorName(-63), "CL_INVALID_GLOBAL_WORK_SIZE");
    EXPECT_EQ(ocl::errorName(-13), "CL_UNKNOWN_ERROR_CODE_-13");
    EXPECT_EQ(ocl::errorName(-12), "CL_MAP_FAILURE");
}

// The values 7 and 5 are markers: with no library loaded a call answers -59 (or a null handle) and
// leaves its output parameters as they were. A caller therefore cannot read an error from the
// created status in that state. The device listing reports failure instead of throwing.
TEST(OclChecks, MissingLibraryAnswersInvalidOperation) {
    // In the threadsafe style googletest runs the test binary again for the child instead of only
    // forking it, so static state, such as an already loaded library, is not inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process, so that the library has not been loaded before the names are changed.
    EXPECT_EXIT(
        {
            ocl::setOpenCLLibraryNames({"/nonexistent/libOpenCL.so"});
            ocl::useOpenCLRuntime();
            std::vector<ocl::DeviceDescription> rows;
            const bool listed = gpu::openclInterface()->listDevices(rows, false);
            cl_uint count = 7;
            const cl_int status = ocl::cl::clGetPlatformIDs(0, nullptr, &count);
            cl_int created = 5;
            cl_mem buffer = ocl::cl::clCreateBuffer(nullptr, CL_MEM_READ_WRITE, 16, nullptr, &created);
            std::fprintf(stderr, "listed=%d status=%d count=%u buffer=%p created=%d\n", int(listed), status, count,
                         static_cast<void*>(buffer), created);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "Can't load OpenCL library\nlisted=0 status=-59 count=7 buffer=\\(nil\\) created=5");
}

// The first number pair in the text wins: "OpenCL 1.2 Vendor 3.4" gives 1 and 2, not 3 and 4. A
// prefix is not required, and a number may have several digits, as in "12.7".
TEST(OclDeviceInfo, VersionsAndSafeNames) {
    struct Case {
        const char* text;
        int32_t major, minor;
    } cases[] = {{"OpenCL 1.2 Vendor 3.4", 1, 2}, {"OpenCL 3.0 PoCL 3.1+debian", 3, 0}, {"OpenCL", 0, 0},
                 {"12.7", 12, 7}, {"OpenCL 2.1", 2, 1}};
    for (const auto& c : cases) {
        // Starting from -1 shows that text without a version writes 0 and 0 rather than leaving
        // the outputs untouched.
        int32_t major = -1, minor = -1;
        ocl::DeviceInfo::parseVersion(c.text, std::strlen(c.text), major, minor);
        EXPECT_EQ(major, c.major) << c.text;
        EXPECT_EQ(minor, c.minor) << c.text;
    }
    ocl::DeviceInfo info;
    info.name = "Radeon (TM) Pro 580";
    EXPECT_EQ(ocl::DeviceInfo::fileSafeName(info), info.name);
    // Replacement goes byte by byte: the last letter is two bytes in UTF-8 and becomes two
    // underscores. Slash, dash, dot and comma are replaced as well, while the spaces and
    // parentheses of the name above are kept.
    info.name = "a/b-c.d,e\xc3\xa9";
    EXPECT_EQ(ocl::DeviceInfo::fileSafeName(info), "a_b_c_d_e__");
}

TEST(OclDeviceInfo, VendorTestsAndFreeMemoryFallback) {
    ocl::DeviceInfo info;
    info.device_type = CL_DEVICE_TYPE_GPU;
    info.vendor = "Some Intel vendor";
    info.vendor_id = 0x1234;
    info.global_mem_size = 10;
    // The vendor text is enough by itself, since the id 0x1234 is not Intel's.
    EXPECT_TRUE(info.isIntelGpu());
    EXPECT_FALSE(info.isAmdGpu());
    // Nothing filled in here tells how much memory is free, so the answer is derived from the
    // total and stays below it: 8 of 10, and 6 of 7 further down.
    EXPECT_EQ(info.freeMemory(), 8u);
    info.global_mem_size = 7;
    EXPECT_EQ(info.freeMemory(), 6u);
    info.device_type = CL_DEVICE_TYPE_CPU;
    info.vendor_id = 0x8086;
    // Both the text and the id 0x8086 now say Intel, yet a CPU device is not an Intel GPU: the
    // device type is tested as well.
    EXPECT_FALSE(info.isIntelGpu());
    info.device_type = CL_DEVICE_TYPE_GPU;
    info.vendor_id = 0x1002;
    // The id 0x1002 decides here, although the vendor text still names Intel.
    EXPECT_TRUE(info.isAmdGpu());
    // Being an AMD GPU does not imply the attribute query; this description lists no extensions.
    EXPECT_FALSE(info.hasAmdDeviceAttributeQuery());
}

// The 4096 by 4096 range is cut along x alone: 32 tiles of 128 columns, each 8 whole groups of 16,
// at full height. That makes 128 * 4096 = 524288 items per launch.
TEST(OclLaunch, TilingCutsLargeRangesIntoWholeGroups) {
    const auto square = ocl::tileLaunch({4096, 4096, 1}, {16, 16, 1});
    ASSERT_EQ(square.size(), 32u);
    for (size_t i = 0; i < square.size(); ++i) {
        EXPECT_EQ(square[i].offset[0], i * 128);
        EXPECT_EQ(square[i].size[0], 128u);
        EXPECT_EQ(square[i].size[1], 4096u);
    }
    // Here a tile is one group of 256 wide, and the height is cut too. 39 columns reach only 9984,
    // so 40 are needed to cover 10000, and with 4 strips of 2500 rows that gives 160 tiles.
    const auto wide = ocl::tileLaunch({10000, 10000, 1}, {256, 1, 1});
    ASSERT_EQ(wide.size(), 160u);
    EXPECT_EQ(wide.front().size[0], 256u);
    EXPECT_EQ(wide.front().size[1], 2500u);
    // A million items stay in one launch, even though 1000 is not a multiple of the group side 16.
    EXPECT_EQ(ocl::tileLaunch({1000, 1000, 1}, {16, 16, 1}).size(), 1u);
}

// The six forms in their stored order and the device each of them suits.
class OclVariants : public ::testing::Test {
protected:
    // Runs after a failed assertion as well, so switches set in one test cannot change the form
    // chosen in the next.
    void TearDown() override { ocl::setSettings(ocl::Settings{}); }

    // Rewrites the description of an engine that was never bound to a device, which lets one
    // machine play devices of any version, address width and extension set. The result is compared
    // by address with the fixture's variants, so it tells exactly which form was picked.
    const ocl::ProgramVariant* choose(int32_t major, int32_t minor, uint64_t bits, std::set<std::string> ext) {
        ocl::DeviceInfo& info = engine.mutableDeviceInfo();
        info.opencl_major = major;
        info.opencl_minor = minor;
        info.device_address_bits = bits;
        info.extensions = std::move(ext);
        return ocl::Program::selectVariant(program, engine);
    }

    // Declaration order matters from here down: members are initialised in this order, the
    // variants point at these bytes and the program stores the addresses of the variants. The
    // content is irrelevant because nothing here is built.
    const unsigned char bytes[1] = {0};
    // The arguments are data, size, address bits, major and minor version. Zero bits mark OpenCL C
    // source, which fits either address width, whereas the binary forms must match the device's
    // width.
    const ocl::ProgramVariant spirv64{bytes, 1, 64, 2, 0}, spirv32{bytes, 1, 32, 2, 0}, spir64{bytes, 1, 64, 1, 2},
        spir32{bytes, 1, 32, 1, 2}, cl12{bytes, 1, 0, 1, 2}, cl11{bytes, 1, 0, 1, 1};
    // The position in this list is the priority: SPIR-V, then SPIR, then source, with the newer
    // source ahead of the older. Reordering it changes the outcome wherever a device accepts
    // several forms.
    const ocl::Program program{"variant_probe", {&spirv64, &spirv32, &spir64, &spir32, &cl12, &cl11}};
    ocl::RuntimeEngine engine;
};

TEST_F(OclVariants, FirstAcceptedFormWins) {
    EXPECT_EQ(choose(1, 2, 64, {"cl_khr_spir"}), &spir64);
    EXPECT_EQ(choose(1, 2, 32, {"cl_khr_spir"}), &spir32);
    EXPECT_EQ(choose(2, 0, 64, {"cl_khr_il_program"}), &spirv64);
    // The device offers both extensions, and SPIR-V is taken because it stands earlier in the
    // list.
    EXPECT_EQ(choose(2, 0, 32, {"cl_khr_il_program", "cl_khr_spir"}), &spirv32);
    EXPECT_EQ(choose(1, 2, 64, {}), &cl12);
    // Extensions alone are not enough: a 1.1 device is too old for the binary forms and for the
    // 1.2 source, so it falls through to the 1.1 text.
    EXPECT_EQ(choose(1, 1, 64, {"cl_khr_spir", "cl_khr_il_program"}), &cl11);
    ocl::Settings s;
    s.enable_spir = false;
    ocl::setSettings(s);
    EXPECT_EQ(choose(1, 2, 64, {"cl_khr_spir"}), &cl12);
    // The two switches are independent: turning SPIR off leaves SPIR-V available.
    EXPECT_EQ(choose(2, 0, 64, {"cl_khr_spir", "cl_khr_il_program"}), &spirv64);
    s.enable_spirv = false;
    ocl::setSettings(s);
    // With both binary forms off, a 2.0 device takes the 1.2 source, as a form is accepted by any
    // device of at least its version.
    EXPECT_EQ(choose(2, 0, 64, {"cl_khr_spir", "cl_khr_il_program"}), &cl12);
    try {
        // Even the last form asks for 1.1, so nothing is left for a 1.0 device and the selection
        // throws instead of returning null.
        choose(1, 0, 32, {});
        FAIL() << "a 1.0 device has no form";
    } catch (const ocl::ocl_exception& e) {
        EXPECT_STREQ(e.what(), "No OpenCL/SPIR version for 32-bit device with OpenCL 1.0");
    }
}

TEST_F(OclVariants, UnreadableOverrideFallsBackToTheEmbeddedForms) {
    // The process id in the name keeps test runs going on at the same time out of each other's
    // folders.
    const std::string folder = std::string(CORVANTIS_TEST_BINARY_DIR) + "/ocl_override_" + std::to_string(getpid());
    // The override is looked up as the program's name plus ".cl" in the configured folder, so this
    // name has to follow that of the fixture's program.
    const std::string file = folder + "/variant_probe.cl";
    ocl::Settings s;
    s.program_path = folder;
    ocl::setSettings(s);
    struct Case {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"missing folder", [&] { std::filesystem::remove_all(folder); }},
        {"folder in place of the file", [&] { std::filesystem::create_directories(file); }},
        {"empty file", [&] { std::filesystem::create_directories(folder); std::ofstream{file}; }},
    };
    for (const Case& c : cases) {
        // Each case starts from no folder at all; otherwise the directory made in place of the
        // file would still be there when the empty file is to be written.
        std::filesystem::remove_all(folder);
        c.make();
        testing::internal::CaptureStderr();
        // Being unable to use the override is not an error: the choice goes on as if no path were
        // set and ends at the 1.2 source, since no extension is listed.
        EXPECT_EQ(choose(1, 2, 64, {}), &cl12) << c.what;
        EXPECT_THAT(testing::internal::GetCapturedStderr(), Not(HasSubstr("Loaded OpenCL program"))) << c.what;
    }
    std::filesystem::remove_all(folder);
    testing::internal::CaptureStderr();
    choose(1, 2, 64, {});
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("OpenCL program not found: " + file));

    // A readable file stands in for the embedded forms as source of the device's own version.
    std::filesystem::create_directories(folder);
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // selection looks for it.
    std::ofstream(file) << "__kernel void k(__global int* a) { a[0] = 1; }";
    testing::internal::CaptureStderr();
    // The device could take the embedded SPIR form, but a readable override comes before the whole
    // list.
    const ocl::ProgramVariant* loaded = choose(2, 1, 64, {"cl_khr_spir"});
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Loaded OpenCL program: " + file));
    ASSERT_NE(loaded, nullptr);
    EXPECT_TRUE(loaded->isSource());
    // The length is passed explicitly, so the comparison does not depend on a terminator after the
    // loaded text.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(loaded->data), loaded->size),
              "__kernel void k(__global int* a) { a[0] = 1; }");
    EXPECT_EQ(loaded->major, 2);
    EXPECT_EQ(loaded->minor, 1);
    std::filesystem::remove_all(folder);
}

TEST(OclRegistry, KernelHandlesTakeDistinctIdsAndKeepTheirProgram) {
    const ocl::Program* image = &ocl::programs::program_image();
    EXPECT_EQ(ocl::findProgram("program_image"), image);
    const ocl::Kernel a(image, "downscale_float");
    const ocl::Kernel b(image, std::string("downscale_uchar"));
    // Ids come from a single running counter, so two handles made in a row differ by one even when
    // they belong to the same program. This holds as long as no other thread makes handles in
    // between.
    EXPECT_EQ(b.id, a.id + 1);
    EXPECT_EQ(a.program, image);
    ASSERT_EQ(image->variants.size(), 6u);
    // Positions 4, 2 and 0 are source, SPIR and a form that is not SPIR, the same stored order
    // that the selection relies on for its priority.
    EXPECT_TRUE(image->variants[4]->isSource());
    EXPECT_TRUE(image->variants[2]->isSpir());
    EXPECT_FALSE(image->variants[0]->isSpir());
    EXPECT_EQ(ocl::programs::fill_memory_T_uchar().name, "fill_memory_T_uchar");
    EXPECT_NE(ocl::programs::fill_memory_T_uchar().id, ocl::programs::fill_memory_T_ushort().id);

    // Handles made on several threads at once still take distinct ids.
    std::vector<std::vector<int32_t>> ids(8);
    std::vector<std::thread> threads;
    for (auto& mine : ids)
        threads.emplace_back([&mine, image] {
            // Each thread appends only to its own vector, so the id counter is the one thing they
            // contend for. A lost update there would show as fewer than 16000 distinct ids.
            for (int i = 0; i < 2000; ++i) mine.push_back(ocl::Kernel(image, "downscale_float").id);
        });
    // The vectors may be read only after every thread has been joined.
    for (auto& t : threads) t.join();
    std::set<int32_t> distinct;
    for (const auto& mine : ids) distinct.insert(mine.begin(), mine.end());
    EXPECT_EQ(distinct.size(), 8u * 2000u);
}

TEST_F(OclDeviceTest, DeviceFieldsEqualTheDriverListing) {
    const ocl::DeviceInfo& info = engine().deviceInfo();
    const std::string listing = ocl_test::commandOutput("clinfo --raw 2>/dev/null");
    if (listing.empty()) GTEST_SKIP() << "clinfo is not installed";
    // Picks the value from the row of device 0, the line's text after the key. A key that is
    // absent yields "<missing>", which fails a string comparison and makes the number conversions
    // throw.
    const auto field = [&](const std::string& key) {
        const std::regex line("\\[[^\\]]*/0\\]\\s+" + key + "\\s+([^\\n]*)");
        std::smatch m;
        return std::regex_search(listing, m, line) ? m[1].str() : std::string("<missing>");
    };
    EXPECT_EQ(info.name, field("CL_DEVICE_NAME"));
    EXPECT_EQ(info.vendor, field("CL_DEVICE_VENDOR"));
    EXPECT_EQ(info.driver_version, field("CL_DRIVER_VERSION"));
    // The vendor id is parsed as hexadecimal, unlike the other numbers.
    EXPECT_EQ(info.vendor_id, std::stoul(field("CL_DEVICE_VENDOR_ID"), nullptr, 16));
    EXPECT_EQ(info.max_compute_units, std::stoull(field("CL_DEVICE_MAX_COMPUTE_UNITS")));
    EXPECT_EQ(info.global_mem_size, std::stoull(field("CL_DEVICE_GLOBAL_MEM_SIZE")));
    EXPECT_EQ(info.max_mem_alloc_size, std::stoull(field("CL_DEVICE_MAX_MEM_ALLOC_SIZE")));
    EXPECT_EQ(info.max_workgroup_size, std::stoull(field("CL_DEVICE_MAX_WORK_GROUP_SIZE")));
    EXPECT_EQ(info.device_address_bits, std::stoull(field("CL_DEVICE_ADDRESS_BITS")));
    EXPECT_EQ(info.image2d_max_width, std::stoull(field("CL_DEVICE_IMAGE2D_MAX_WIDTH")));
    EXPECT_EQ(std::to_string(info.max_work_item_sizes[0]) + " " + std::to_string(info.max_work_item_sizes[1]) +
                  " " + std::to_string(info.max_work_item_sizes[2]),
              field("CL_DEVICE_MAX_WORK_ITEM_SIZES"));
    std::istringstream names(field("CL_DEVICE_EXTENSIONS"));
    // The check runs one way: every extension of the listing must be in the set, while extra
    // entries in the set go unnoticed.
    for (std::string name; names >> name;) EXPECT_TRUE(info.extensions.count(name)) << name;
    EXPECT_EQ(info.safe_name, ocl::DeviceInfo::fileSafeName(info));
}

TEST_F(OclDeviceTest, EnginesOnOneDeviceShareTheirContext) {
    ocl::RuntimeEngine first, second;
    // Both engines must end up with the very same context handle as the fixture's engine, because
    // memory objects made in one context cannot be used in another.
    first.initForDevice(device, false);
    second.initForDevice(device, false);
    EXPECT_EQ(first.context(), second.context());
    EXPECT_EQ(first.context(), engine().context());

    // With sharing off no new registration is made, but the one that exists is still joined.
    ocl::Settings s;
    s.share_context = false;
    ocl::setSettings(s);
    ocl::RuntimeEngine late;
    late.initForDevice(device, false);
    // The defaults return before the expectations, so a failure below does not leave sharing off
    // for later tests. The setting matters only while an engine is being initialised.
    ocl::setSettings(ocl::Settings{});
    EXPECT_EQ(late.context(), first.context());
    first.releaseContext();
    second.releaseContext();
    late.releaseContext();
    // Releasing drops this engine's share and clears its handle; the context itself lives on while
    // another engine holds a share.
    EXPECT_EQ(first.context(), nullptr);
    // The context engine's share keeps the context alive for it.
    gpu::shared_device_buffer still(16);
    const uint32_t word = 5;
    // The write sends a real command through the shared context, which would fail had the three
    // releases destroyed it.
    still.write(&word, 4);
}

TEST_F(OclDeviceTest, BufferTransfersRoundTrip) {
    gpu::shared_device_buffer buffer(64);
    std::vector<uint8_t> bytes(64);
    // The product wraps at 256, so index 37 holds 259 - 256 = 3; neighbouring bytes still differ,
    // which exposes a shifted copy.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7);
    buffer.write(bytes.data(), bytes.size());
    const uint32_t pattern = 0xA1B2C3D4;
    // The raw memory object knows nothing of the buffer's own offset, so that has to be added by
    // hand. The fill covers bytes 8 to 23, four repeats of the pattern.
    engine().fillBuffer(buffer.clmem(), &pattern, 4, buffer.cloffset() + 8, 16);
    std::vector<uint8_t> back(64);
    buffer.read(back.data(), back.size());
    for (size_t i = 0; i < 64; ++i) {
        // The pattern is laid out low byte first: byte 8 is 0xD4, byte 9 is 0xC3, byte 10 is 0xB2
        // and byte 11 is 0xA1. Bytes outside the filled range must keep their first content.
        const uint8_t expected = i >= 8 && i < 24 ? uint8_t(pattern >> (8 * (i % 4))) : bytes[i];
        EXPECT_EQ(back[i], expected) << i;
    }
    // Pitched rows: 3 rows of 5 bytes out of host rows of 8 into device rows of 6.
    gpu::shared_device_buffer pitched(18);
    std::vector<uint8_t> host(24);
    for (size_t i = 0; i < host.size(); ++i) host[i] = uint8_t(100 + i);
    // The arguments are device pitch, host data, host pitch, row width and row count. Host byte 8,
    // value 108, starts row 1 and lands at device byte 6; the packed read returns it at index 5.
    pitched.write2D(6, host.data(), 8, 5, 3);
    std::vector<uint8_t> rows(15);
    pitched.read2D(6, rows.data(), 5, 5, 3);
    for (size_t r = 0; r < 3; ++r)
        for (size_t c = 0; c < 5; ++c) EXPECT_EQ(rows[r * 5 + c], host[r * 8 + c]);
}

// The limits are read from the device itself, so each refused size lies just past a limit whatever
// hardware runs the test. Sizes are given as dimension count, then three local and three global
// extents.
TEST_F(OclDeviceTest, LaunchSizesTheDeviceCannotTakeAreRefusedBeforeEnqueue) {
    ocl::RuntimeEngine fresh;
    fresh.initForDevice(device, false);
    const ocl::Kernel fill(&ocl::programs::fill_memory_T_float(), "fill_memory_float");
    ocl::Kernel::get(fill, &fresh);
    const uint64_t item = fresh.deviceInfo().max_work_item_sizes[0], group = fresh.deviceInfo().max_workgroup_size;
    cl_mem buffer = fresh.createBuffer(CL_MEM_READ_WRITE, 16);
    const float value = 1.0f;
    // With the start equal to the end the kernel has nothing to fill, so launches of far more
    // items than the 4 floats of the buffer write nothing out of bounds.
    const int32_t offset = 0, end = 0;
    const ocl::KernelArg a0(buffer, ocl::KernelArg::WholeObject{}), a1(&value), a2(&offset), a3(&end);
    // Turns the outcome into text: the refusal's message, or "launched" when nothing was thrown.
    const auto refusal = [&](const gpu::WorkSize& size) {
        try {
            ocl::launchKernelOn(fresh, fill, size, {&a0, &a1, &a2, &a3});
        } catch (const ocl::ocl_exception& e) {
            return std::string(e.what());
        }
        return std::string("launched");
    };
    EXPECT_EQ(refusal(gpu::WorkSize(1, item * 2, 1, 1, item * 2, 1, 1)),
              "Wrong work_size[0] value: " + std::to_string(item * 2));
    // Each side is within its own limit here and only their product is too large. The guard leaves
    // the case out on devices where the product still fits or the second dimension cannot hold 2.
    if (item * 2 > group && fresh.deviceInfo().max_work_item_sizes[1] >= 2) {
        EXPECT_EQ(refusal(gpu::WorkSize(2, item, 2, 1, item, 2, 1)),
                  "Too big workgroup size: " + std::to_string(item * 2));
    }
    testing::internal::CaptureStderr();
    // A zero extent throws and also prints one line to stderr; the capture has to begin before the
    // launch to see it.
    EXPECT_EQ(refusal(gpu::WorkSize(2, 1, 1, 1, 8, 0, 1)), "Global work_size[1] value is zero");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Global work size is zero\n");
    // A device of few address bits (the description altered here: no driver reports 16) cannot index a range
    // of 2^16 items.
    fresh.mutableDeviceInfo().device_address_bits = 16;
    EXPECT_EQ(refusal(gpu::WorkSize(2, 1, 1, 1, 8, 65536, 1)),
              "Global work_size[1] value is too big for this device address bits: 65536, while device has 16 "
              "address bits");
    // One less than 2^16 is accepted, although 8 * 65535 items in total exceed 16 bits: the limit
    // applies to each dimension, not to the product.
    EXPECT_EQ(refusal(gpu::WorkSize(2, 1, 1, 1, 8, 65535, 1)), "launched");
    EXPECT_EQ(refusal(gpu::WorkSize(1, 1, 1, 1, 8, 1, 1)), "launched");
    fresh.releaseMemObject(buffer);
}

TEST_F(OclDeviceTest, ViewsWithAnOffsetAreNotPassedAsWholeBuffers) {
    gpu::shared_device_buffer buffer(1024);
    gpu::shared_device_buffer view(buffer, 256);
    try {
        // A kernel argument carries only the memory object, which begins at the start of the
        // allocation, so a kernel would work 256 bytes ahead of the view. The refusal comes from
        // the constructor, before any launch.
        ocl::KernelArg arg(view);
        FAIL() << "a view was passed as its allocation";
    } catch (const gpu::gpu_exception& e) {
        EXPECT_STREQ(e.what(), "Offset is not zero, but ignored");
    }
}

// Kernel cache: the file holds a 32-bit key length, the key and the binary.
TEST_F(OclDeviceTest, BuiltProgramsAreCachedOnDiskAndReadBack) {
    // The closing slash is needed, as file names are simply appended to the folder string.
    const std::string folder = std::string(CORVANTIS_TEST_BINARY_DIR) + "/ocl_cache_" + std::to_string(getpid()) + "/";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    ocl::setKernelCacheFolder(folder);
    {
        ocl::RuntimeEngine fresh;
        fresh.initForDevice(device, false);
        ASSERT_TRUE(fresh.kernelCacheEnabled());
        // A registration of its own, so that the process-wide store holds no binary of it and the file is
        // written by this engine whichever tests ran before in the process.
        const auto* dummy = new ocl::Program("dummy_kernel", ocl::programs::dummy_kernel().variants);
        const ocl::Kernel test(dummy, "test");
        // Precondition of the test: with a binary already in the in-memory store the build would
        // not have to go through the file.
        ASSERT_EQ(ocl::findCachedBinary(dummy->id, fresh.platform(), fresh.device()), nullptr);
        ocl::Kernel::get(test, &fresh);
        const std::string path = folder + fresh.cacheFileName("dummy_kernel");
        {
            ASSERT_TRUE(std::filesystem::exists(path));
            // Key length, key, binary, then the binary's byte count and its CRC-32 as zlib computes it.
            const std::string script =
                "import struct,sys,zlib\n"
                "d=open(sys.argv[1],'rb').read()\n"
                "n=struct.unpack_from('=I',d,0)[0]\n"
                "b=d[4+n:-12]\n"
                "count,crc=struct.unpack_from('=QI',d,len(d)-12)\n"
                "ok=count==len(b) and crc==zlib.crc32(b)\n"
                "sys.stdout.write('%d|%s|%d|%s' % (n, d[4:4+n].decode(), len(b), ok))\n";
            // A reader outside the C++ code checks the layout, so an error shared by writer and
            // reader cannot cancel out. The last 12 bytes are an 8-byte count and a 4-byte
            // checksum without padding.
            std::ofstream(folder + "read.py") << script;
            const std::string out =
                ocl_test::commandOutput(std::string(CORVANTIS_PYTHON) + " " + folder + "read.py '" + path + "'");
            const std::string key = fresh.cacheKey("dummy_kernel", "");
            EXPECT_THAT(out, StartsWith(std::to_string(key.size()) + "|" + key + "|"));
            EXPECT_THAT(out, ::testing::EndsWith("|True"));
            // An empty binary would have a matching count and checksum and pass the check above,
            // so it is ruled out separately.
            EXPECT_THAT(out, ::testing::Not(::testing::EndsWith("|0|True")));
            std::vector<unsigned char> binary;
            EXPECT_TRUE(ocl::readCachedProgram(path, key, binary));
            // The whole key must match, not just its beginning: one more character and the same
            // file is refused.
            EXPECT_FALSE(ocl::readCachedProgram(path, key + "x", binary));
        }
        // A leftover temporary file would mean that a write was not completed or not cleaned up.
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
    }
    ocl::setKernelCacheFolder(ocl_test::sharedCacheFolder());
    std::filesystem::remove_all(folder);
}

TEST(OclCacheFile, CutAndForeignFilesAreRefusedWithoutOverReading) {
    const std::string folder = std::string(CORVANTIS_TEST_BINARY_DIR) + "/ocl_cut_" + std::to_string(getpid()) + "/";
    std::filesystem::create_directories(folder);
    const std::string key = "program_imagekey";
    // The length field is given apart from the body so that it can lie about it. The stream closes
    // on return, so the file is complete when the reader opens the returned path.
    const auto write = [&](const std::string& name, uint32_t length, const std::string& body) {
        std::ofstream out(folder + name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(&length), 4);
        out << body;
        return folder + name;
    };
    // The close of a binary: its byte count and its CRC-32 (that of "BIN" is 0x3C801867).
    const auto close = [](uint64_t count, uint32_t crc) {
        return std::string(reinterpret_cast<const char*>(&count), 8) + std::string(reinterpret_cast<const char*>(&crc), 4);
    };
    std::vector<unsigned char> binary{1, 2, 3};
    // The length announces 16 bytes of key and the file ends after 10.
    EXPECT_FALSE(ocl::readCachedProgram(write("cut_key", uint32_t(key.size()), "program_im"), key, binary));
    EXPECT_FALSE(ocl::readCachedProgram(write("no_close", uint32_t(key.size()), key + "BIN"), key, binary));
    // The close speaks of 3 bytes where only 2 stand, as in a file that lost part of its binary.
    EXPECT_FALSE(ocl::readCachedProgram(write("cut_binary", uint32_t(key.size()), key + "BI" + close(3, 0x3C801867u)),
                                        key, binary));
    // The count is right and one letter differs, so only the checksum can tell.
    EXPECT_FALSE(ocl::readCachedProgram(write("bad_sum", uint32_t(key.size()), key + "BIM" + close(3, 0x3C801867u)),
                                        key, binary));
    // The CRC-32 of no bytes is 0, so this close agrees with its binary; the file is refused
    // because the binary is empty.
    EXPECT_FALSE(ocl::readCachedProgram(write("empty", uint32_t(key.size()), key + close(0, 0)), key, binary));
    EXPECT_FALSE(ocl::readCachedProgram(write("zero_key", 0, "binary"), key, binary));
    // This length plus the 4 header and 12 closing bytes is exactly 2^32, which would wrap to 0 in
    // 32-bit arithmetic and slip past a size check made that way.
    EXPECT_FALSE(ocl::readCachedProgram(write("long_key", 0xFFFFFFF0u, key + "binary"), key, binary));
    EXPECT_FALSE(ocl::readCachedProgram(write("foreign", uint32_t(key.size()), "program_imagekez" "binary"), key,
                                        binary));
    EXPECT_FALSE(ocl::readCachedProgram(folder + "absent", key, binary));
    // None of the refused reads touched the output vector, so a caller keeps its content after a
    // failure.
    EXPECT_EQ(binary, (std::vector<unsigned char>{1, 2, 3}));
    EXPECT_TRUE(ocl::readCachedProgram(write("good", uint32_t(key.size()), key + "BIN" + close(3, 0x3C801867u)), key,
                                       binary));
    EXPECT_EQ(binary, (std::vector<unsigned char>{'B', 'I', 'N'}));
    // What the writer puts down, the reader takes back.
    const std::vector<unsigned char> written{0, 255, 7, 7};
    ASSERT_TRUE(ocl::writeCachedProgram(folder + "written", key, written));
    EXPECT_TRUE(ocl::readCachedProgram(folder + "written", key, binary));
    EXPECT_EQ(binary, written);
    std::filesystem::remove_all(folder);
}

// A damaged cache file is passed over: the program is built again from its embedded form and the file is
// written anew.
TEST_F(OclDeviceTest, DamagedCacheFilesAreRebuiltAndReplaced) {
    const std::string folder = std::string(CORVANTIS_TEST_BINARY_DIR) + "/ocl_damaged_" + std::to_string(getpid()) + "/";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    ocl::setKernelCacheFolder(folder);
    const auto fileBytes = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // Each step registers the program anew, so that no binary of the process-wide store is reused.
    const auto build = [&](const std::string& expected) {
        auto* program = new ocl::Program("fill_memory_T_int", ocl::programs::fill_memory_T_float().variants);
        const ocl::Kernel fill(program, "fill_memory_float");
        ocl::RuntimeEngine fresh;
        fresh.initForDevice(device, false);
        testing::internal::CaptureStdout();
        EXPECT_NO_THROW(ocl::Kernel::get(fill, &fresh)) << expected;
        EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr(expected));
        return std::make_pair(folder + fresh.cacheFileName(program->name), fresh.cacheKey(program->name, ""));
    };
    const auto [path, key] = build("Building ");
    const std::string good = fileBytes(path);
    ASSERT_GT(good.size(), 4 + key.size());
    // Strips the 4 length bytes and the key in front and the 12 closing bytes at the end, leaving
    // the bare binary to be damaged.
    const std::string binary = good.substr(4 + key.size(), good.size() - 4 - key.size() - 12);
    const std::string closing = good.substr(good.size() - 12);
    std::string foreign = key;
    // Flipping the lowest bit keeps the key's length, so only comparing the content can reject it.
    foreign.back() = char(foreign.back() ^ 1);
    // The whole file's size taken as key length makes the key run past the end, since it starts 4
    // bytes in.
    const uint32_t length = uint32_t(key.size()), past = uint32_t(good.size());
    const std::string header(reinterpret_cast<const char*>(&length), 4);
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"cut binary", header + key + binary.substr(0, binary.size() / 2)},
        {"cut binary with its close", header + key + binary.substr(0, binary.size() / 2) + closing},
        {"binary of one byte", header + key + binary.substr(0, 1)},
        {"foreign key", header + foreign + binary + closing},
        {"length past the end", std::string(reinterpret_cast<const char*>(&past), 4) + key + binary + closing},
        {"cut key", header + key.substr(0, key.size() / 2)},
    };
    for (const Case& c : cases) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        build("Building ");
        // Only the length and key are compared byte for byte; the new binary is checked through
        // its own count and checksum by the reader below.
        EXPECT_EQ(fileBytes(path).substr(0, 4 + key.size()), header + key) << c.what;
        std::vector<unsigned char> back;
        EXPECT_TRUE(ocl::readCachedProgram(path, key, back)) << c.what;
    }
    // Counterpart to the loop: the intact file left by the last rebuild is loaded, so the rebuilds
    // above came from the damage and not from a cache that is never read.
    build("Loading kernels for ");
    ocl::setKernelCacheFolder(ocl_test::sharedCacheFolder());
    std::filesystem::remove_all(folder);
}

TEST_F(OclDeviceTest, SecondProcessLoadsTheCachedProgram) {
    // Built (or loaded) here, so that the shared folder holds the program for the child process.
    const ocl::Kernel fill(&ocl::programs::fill_memory_T_float(), "fill_memory_float");
    ocl::Kernel::get(fill, &engine());
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child announces the load on stdout, while the exit check matches stderr only, so the
    // output is captured and passed on. The exit code is 0 only if the program was loaded from the
    // file rather than built.
    EXPECT_EXIT(
        {
            ocl::setKernelCacheFolder(ocl_test::sharedCacheFolder());
            ocl::RuntimeEngine child;
            child.initForDevice(ocl_test::firstDevice(), false);
            testing::internal::CaptureStdout();
            ocl::Kernel::get(fill, &child);
            const std::string out = testing::internal::GetCapturedStdout();
            std::fprintf(stderr, "%s", out.c_str());
            std::exit(out.find("Loading kernels for ") != std::string::npos ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "Kernel loaded in ");
}

TEST_F(OclDeviceTest, BrokenProgramLeavesAFailedDumpAndThrows) {
    const std::string folder = std::string(CORVANTIS_TEST_BINARY_DIR) + "/ocl_broken_" + std::to_string(getpid()) + "/";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    ocl::setKernelCacheFolder(folder);
    static const unsigned char text[] = "__kernel void broken(__global float* a) { a[0] = ; }";
    // The size leaves out the terminating zero of the literal. Zero address bits and version 1.1
    // make it source text that any device from 1.1 on accepts, so the failure comes from the
    // compiler and not from the selection.
    static const ocl::ProgramVariant source(text, sizeof(text) - 1, 0, 1, 1);
    static const ocl::Program broken("broken_probe", {&source});
    static const ocl::Kernel kernel(&broken, "broken");
    {
        ocl::RuntimeEngine fresh;
        fresh.initForDevice(device, false);
        testing::internal::CaptureStdout();
        try {
            ocl::Kernel::get(kernel, &fresh);
            ADD_FAILURE() << "a broken program built";
        } catch (const ocl::ocl_exception& e) {
            EXPECT_THAT(e.what(), StartsWith("ciErrNum: CL_BUILD_PROGRAM_FAILURE (-11) at line "));
        }
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_THAT(out, HasSubstr("Program build log:"));
        EXPECT_TRUE(std::filesystem::exists(folder + fresh.cacheFileName("broken_probe") + "_FAILED"));
        // The failed output goes under a different name, so a later run looking for the regular
        // file finds none and does not load a broken binary.
        EXPECT_FALSE(std::filesystem::exists(folder + fresh.cacheFileName("broken_probe")));
        // The engine keeps no entry for a program that failed to build.
        EXPECT_EQ(fresh.findProgram(broken.id), nullptr);
    }
    ocl::setKernelCacheFolder(ocl_test::sharedCacheFolder());
    std::filesystem::remove_all(folder);
}

}  // namespace

namespace {

// The same program built from its SPIR form and, with SPIR switched off, from its OpenCL C 1.2 text; both
// fill the range [offset, n) of a buffer.
TEST_F(OclDeviceTest, SpirAndSourceFormsBuildAndRun) {
    for (bool spir : {true, false}) {
        ocl::Settings s;
        s.enable_spir = spir;
        // The setting has to be in place before the engine is initialised, since that is when the
        // device's extensions are recorded.
        ocl::setSettings(s);
        ocl::setKernelCacheFolder("");
        // A registration of its own, so that no binary built before is reused.
        const ocl::Program program("fill_memory_T_float", ocl::programs::fill_memory_T_float().variants);
        const ocl::Kernel fill(&program, "fill_memory_float");
        ocl::RuntimeEngine fresh;
        fresh.initForDevice(device, false);
        // Switching SPIR off also removes the extension from the engine's description, and the
        // selection then passes over the SPIR forms. The first round needs a device that reports
        // the extension.
        EXPECT_EQ(fresh.deviceInfo().extensions.count("cl_khr_spir") > 0, spir);
        testing::internal::CaptureStdout();
        ocl::Kernel::get(fill, &fresh);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_THAT(out, HasSubstr(spir ? "Building SPIR kernels for " : "Building OpenCL kernels for "));
        ocl::setSettings(ocl::Settings{});
        ocl::setKernelCacheFolder(ocl_test::sharedCacheFolder());

        // A buffer of the fresh engine's own (shared) context.
        cl_mem buffer = fresh.createBuffer(CL_MEM_READ_WRITE, 32);
        const std::vector<float> zeros(8, 0.0f);
        fresh.writeBuffer(buffer, true, 0, 32, zeros.data());
        const float value = 2.5f;
        const int32_t offset = 2, end = 6;
        const ocl::KernelArg a0(buffer, ocl::KernelArg::WholeObject{}), a1(&value), a2(&offset), a3(&end);
        // Eight items of group size 1 run, one for each float. With offset 2 and end 6 the
        // elements 2 to 5 are written and the two at either end must stay zero.
        ocl::launchKernelOn(fresh, fill, gpu::WorkSize(1, 8, 1, 1, 8, 1, 1), {&a0, &a1, &a2, &a3});
        std::vector<float> back(8);
        fresh.readBuffer(buffer, true, 0, 32, back.data());
        fresh.releaseMemObject(buffer);
        EXPECT_EQ(back, (std::vector<float>{0, 0, 2.5f, 2.5f, 2.5f, 2.5f, 0, 0})) << (spir ? "SPIR" : "source");
    }
}

}  // namespace

namespace {

TEST_F(OclDeviceTest, QueuedLaunchesAreSeenByLaterCommands) {
    const ocl::Kernel fill(&ocl::programs::fill_memory_T_uint(), "fill_memory_uint");
    gpu::shared_device_buffer buffer(64 * 4);
    const std::vector<uint32_t> zeros(64, 0);
    buffer.write(zeros.data(), 256);
    const int32_t offset = 0, end = 40;
    for (uint32_t value : {7u, 9u}) {
        const ocl::KernelArg a0(buffer), a1(&value), a2(&offset), a3(&end);
        // Nothing waits between the launches. The second must run after the first for 9 to remain,
        // and the read below must come after both.
        ocl::launchKernelAsync(fill, gpu::WorkSize(1, 64, 1, 1, 64, 1, 1), {&a0, &a1, &a2, &a3});
    }
    std::vector<uint32_t> back(64);
    buffer.read(back.data(), 256);
    // All 64 items are launched but the end is 40, so the last 24 elements keep the zeros written
    // before.
    for (size_t i = 0; i < 64; ++i) EXPECT_EQ(back[i], i < 40 ? 9u : 0u) << i;
}

TEST_F(OclDeviceTest, ImagesFilledFromBuffersReadBack) {
    std::vector<float> values(12);
    // Multiples of one half are exact in a float, so the values can be compared for equality after
    // the trip through the image.
    for (size_t i = 0; i < values.size(); ++i) values[i] = float(i) * 0.5f;
    gpu::shared_device_buffer buffer(values.size() * 4);
    buffer.write(values.data(), values.size() * 4);
    gpu::shared_device_image image(4, 3, 1, DT_FLOAT32);
    image.copyFromBuffer(buffer, 4, 3, 0, 0, 0, false);
    const any_image back = image.read();
    ASSERT_EQ(back.width, 4u);
    for (uint64_t y = 0; y < 3; ++y)
        for (uint64_t x = 0; x < 4; ++x)
            EXPECT_EQ(static_cast<const float*>(back.rowAddress(y))[x], values[y * 4 + x]) << x << "," << y;
    // Five channels and a 32-bit unsigned element are both refused when the image is created, the
    // latter checked only as a runtime_error.
    EXPECT_THROW(engine().createImage2D(4, 4, 5, DT_UINT8), ocl::ocl_exception);
    EXPECT_THROW(engine().createImage2D(4, 4, 1, DT_UINT32), std::runtime_error);
}

TEST(OclDeviceInfo, ReportLines) {
    ocl::DeviceInfo info;
    info.name = "Probe";
    info.max_compute_units = 8;
    info.global_mem_size = uint64_t(4096) << 20;
    info.opencl_major = 1;
    info.opencl_minor = 2;
    info.driver_version = "9.9";
    // The platform version differs from the device's 1.2 on purpose of the check: the report has
    // to show each in its own place.
    info.platform_version = "OpenCL 3.0 X";
    info.max_workgroup_size = 256;
    info.max_work_item_sizes = {256, 128, 64};
    info.max_mem_alloc_size = uint64_t(1024) << 20;
    info.wavefront_width = 64;
    testing::internal::CaptureStdout();
    // The largest 64-bit value stands for an unknown amount of free memory, and the line then
    // gives only the total. The second call passes a real figure and gets "1000/4096 MB".
    info.print(~uint64_t(0));
    info.print(uint64_t(1000) << 20);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Using device: Probe, 8 compute units, 4096 MB global memory, OpenCL 1.2\n"
              "  driver version: 9.9, platform version: OpenCL 3.0 X\n"
              "  max work group size 256\n"
              "  max work item sizes [256, 128, 64]\n"
              "  max mem alloc size 1024 MB\n"
              "  wavefront width 64\n"
              "Using device: Probe, 8 compute units, free memory: 1000/4096 MB, OpenCL 1.2\n"
              "  driver version: 9.9, platform version: OpenCL 3.0 X\n"
              "  max work group size 256\n"
              "  max work item sizes [256, 128, 64]\n"
              "  max mem alloc size 1024 MB\n"
              "  wavefront width 64\n");
}

}  // namespace
