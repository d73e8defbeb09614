/*
 * Compares processor, memory, load and name queries with the kernel's figures, fixed inputs or
 * loose bounds, depending on how far the answer can be known in advance. Classification, the
 * MemAvailable reader and sampleCpuLoad take their input as arguments and are checked exactly. The
 * MemoryTracker tests go through start, growth, stop and peak in that order, then set peaks
 * directly to check what printPeak writes.
 */
#include "core/memory_tracker.h"
#include "core/system_info.h"

#include "support/test_support.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/sysinfo.h>

#include <gtest/gtest.h>

using testing_support::TempDir;
using testing_support::writeFileBytes;

// Vendor and brand both decide: the i7-8550U is Laptop from GenuineIntel and Unknown from
// CentaurHauls. Matching is case-sensitive, so the lower-case brand is Unknown too.
TEST(SystemInfo, ClassifiesProcessorsByBrandPattern) {
    struct Case {
        const char* vendor;
        const char* brand;
        CpuClass expected;
    };
    const Case cases[] = {
        {"GenuineIntel", "Intel(R) Core(TM) i7-8550U CPU @ 1.80GHz", CpuClass::Laptop},
        {"GenuineIntel", "Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz", CpuClass::Server},
        {"GenuineIntel", "Intel(R) Core(TM) i9-9900K CPU @ 3.60GHz", CpuClass::Desktop},
        {"GenuineIntel", "Intel(R) Xeon(R) CPU E5-2690 v4 @ 2.60GHz", CpuClass::Server},
        {"GenuineIntel", "intel(r) core(tm) i7-8550u cpu @ 1.80ghz", CpuClass::Unknown},
        {"AuthenticAMD", "AMD Ryzen 7 3700X 8-Core Processor", CpuClass::Unknown},
        {"AuthenticAMD", "AMD Ryzen 7 2700X Eight-Core Processor", CpuClass::Desktop},
        {"AuthenticAMD", "AMD Opteron(tm) Processor 6274", CpuClass::Server},
        {"AuthenticAMD", "AMD EPYC 7763 64-Core Processor", CpuClass::Unknown},
        {"AuthenticAMD", "Mobile AMD Sempron(tm) Processor 3400+", CpuClass::Laptop},
        {"AuthenticAMD", "AMD A10-5750M APU with Radeon(tm) HD Graphics", CpuClass::Laptop},
        {"CentaurHauls", "Intel(R) Core(TM) i7-8550U CPU", CpuClass::Unknown},
    };
    for (const Case& c : cases) EXPECT_EQ(cpuClass(c.vendor, c.brand), c.expected) << c.brand;
}

TEST(SystemInfo, ProcessorIdentity) {
    const std::string vendor = cpuVendor();
    EXPECT_EQ(vendor.size(), 12u);
#if defined(__x86_64__)
    // Every x86-64 processor has SSE2, and the signature carries a non-zero family.
    EXPECT_TRUE(cpuFeatures() & CpuSse2);
    EXPECT_TRUE(cpuFeatures() & CpuSse);
    EXPECT_NE(cpuSignature().first, 0u);
    EXPECT_FALSE(cpuBrandName().empty());
    EXPECT_NE(cpuBrandName().front(), ' ');
#endif
    EXPECT_EQ(cpuFeatures(), cpuFeatures());
}

TEST(SystemInfo, MemoryFiguresMatchTheKernel) {
    MemoryUsage usage;
    ASSERT_TRUE(processMemoryUsage(usage));
    struct sysinfo info {};
    ASSERT_EQ(sysinfo(&info), 0);
    // sysinfo counts in blocks of mem_unit bytes; widening first keeps the product from
    // overflowing where unsigned long has 32 bits.
    EXPECT_EQ(usage.total, static_cast<std::uint64_t>(info.totalram) * info.mem_unit);
    EXPECT_EQ(totalMemory(), usage.total);
    EXPECT_GT(usage.available, 0u);
    EXPECT_LE(usage.available, usage.total);
    EXPECT_GT(processResidentMemory(), 1024u * 1024u);
    trimHeap();
}

TEST(SystemInfo, MemAvailableLineIsReadOrMissing) {
    TempDir dir;
    writeFileBytes(dir.file("with"), "MemTotal:       16000000 kB\nMemFree:  100 kB\nMemAvailable:    2048 kB\n");
    writeFileBytes(dir.file("without"), "MemTotal:       16000000 kB\nMemFree:  100 kB\n");
    // 7 is a marker: a failed read must leave the output alone, while a good one turns 2048 kB
    // into 2097152 bytes.
    std::uint64_t bytes = 7;
    ASSERT_TRUE(detail::readMemAvailable(dir.file("with").c_str(), bytes));
    EXPECT_EQ(bytes, 2048u * 1024u);
    bytes = 7;
    EXPECT_FALSE(detail::readMemAvailable(dir.file("without").c_str(), bytes));
    EXPECT_FALSE(detail::readMemAvailable(dir.file("missing").c_str(), bytes));
    EXPECT_EQ(bytes, 7u);
}

TEST(SystemInfo, CpuLoadSamplesNeedATenthOfASecond) {
    CpuLoadSampler sampler;
    // The first sample has nothing to compare with and gives 0; the second yields (5.5 - 5.0) /
    // (1001 - 1000) = 50 percent.
    EXPECT_EQ(sampleCpuLoad(sampler, 5.0, 1000.0), 0.0);
    EXPECT_EQ(sampleCpuLoad(sampler, 5.5, 1001.0), 50.0);
    // Less than 0.1 s of machine time later: the previous figure stands and the sample is kept.
    EXPECT_EQ(sampleCpuLoad(sampler, 9.0, 1001.05), 50.0);
    // Were the start moved on each early call, frequent polling would never span the needed 0.1 s.
    EXPECT_EQ(sampler.machineTime, 1001.0);
    // More process time than machine time (rounding of the two sources) is capped.
    EXPECT_EQ(sampleCpuLoad(sampler, 20.0, 1002.0), 100.0);
    const double load = processCpuLoad();
    EXPECT_GE(load, 0.0);
    EXPECT_LE(load, 100.0);
}

TEST(SystemInfo, HostAndUserNames) {
    EXPECT_FALSE(hostName().empty());
    EXPECT_FALSE(userName().empty());
}

TEST(MemoryTracker, RecordsGrowthAboveTheBaseline) {
    MemoryTracker tracker;
    tracker.start();
    tracker.start();  // a second start while running changes nothing
    // Allocated after start, so its 96 MiB count as growth over the baseline.
    std::vector<char> block(96u << 20);
    // Writing to the pages makes them resident; the pause then gives the tracker time to see the
    // growth before stop.
    std::memset(block.data(), 1, block.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    tracker.stop();
    const auto [bytes, when] = tracker.peak();
    // The bound is 32 MiB below the block size, leaving slack for other changes in the memory of
    // the process.
    EXPECT_GE(bytes, 64u << 20);
    EXPECT_NE(when, 0);
    EXPECT_GT(block[12345], 0);

    testing::internal::CaptureStdout();
    tracker.printPeak();
    const std::string line = testing::internal::GetCapturedStdout();
    EXPECT_EQ(line.rfind("Peak memory used: ", 0), 0u) << line;
    EXPECT_NE(line.find(" MB at 20"), std::string::npos) << line;
}

TEST(MemoryTracker, PrintsKnownPeaksOnly) {
    MemoryTracker tracker;
    // Zero is a known peak and prints without a time; kUnknownPeak suppresses the line even though
    // a time is set.
    tracker.setPeak(0, 0);
    testing::internal::CaptureStdout();
    tracker.printPeak();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Peak memory used: 0 B\n");

    tracker.setPeak(MemoryTracker::kUnknownPeak, 12345);
    testing::internal::CaptureStdout();
    tracker.printPeak();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}
