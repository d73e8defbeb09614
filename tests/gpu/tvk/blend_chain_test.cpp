/*
 * Runs the templated kernel chain against a fake kernel, so recording, timing and ownership are
 * checked without touching a GPU. The chain fills push constants and group counts, the fake turns
 * them into log lines, and the test compares that log with the expected order. Destruction goes to
 * the same log, which shows who owned the kernels and when they went.
 */
#include "gpu/tvk/blend_chain.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Stands in for the mosaic kernel: notes what it was asked to record and when it is destroyed.
struct FakeKernel {
    FakeKernel(std::vector<std::string>& log, int id, double time) : log(log), id(id), time(time) {
        // The handle is an invented number derived from the id, good only for comparison; it must
        // not reach a real Vulkan call.
        command_buffer_ = reinterpret_cast<VkCommandBuffer>(uintptr_t(0x1000 + id));
    }
    ~FakeKernel() { log.push_back("destroy " + std::to_string(id)); }
    void record(const void* constants, uint32_t gx, uint32_t gy) {
        tvk::ChainPushConstants push;
        std::memcpy(&push, constants, sizeof(push));
        log.push_back("record " + std::to_string(id) + ": " + std::to_string(push.width) + "x" +
                      std::to_string(push.height) + " pass " + std::to_string(push.pass) + " groups " +
                      std::to_string(gx) + "x" + std::to_string(gy));
    }
    double measuredTime() const { return time; }

    // Held by reference and written from the destructor, so the log has to outlive every kernel.
    std::vector<std::string>& log;
    int id;
    double time;
    std::pair<int32_t, int32_t> local_size_{16, 16};
    VkCommandBuffer command_buffer_;
};

TEST(BlendingKernelChain, RecordsEveryKernelOverItsGroupsInOrder) {
    std::vector<std::string> log;
    {
        tvk::KernelChain<FakeKernel> chain;
        chain.add(0, std::make_unique<FakeKernel>(log, 7, 0.25));
        chain.add(1, std::make_unique<FakeKernel>(log, 8, 0.5));
        chain.entries()[1].kernel->local_size_ = {256, 1};
        const std::vector<VkCommandBuffer> buffers = tvk::recordChain(chain, 1000, 500);
        EXPECT_EQ(buffers, (std::vector<VkCommandBuffer>{reinterpret_cast<VkCommandBuffer>(uintptr_t(0x1007)),
                                                         reinterpret_cast<VkCommandBuffer>(uintptr_t(0x1008))}));
        // Group counts round up so the edges are covered: 1000/16 = 62.5 gives 63 and 500/16 =
        // 31.25 gives 32. With 256x1 groups the same image needs 4x500.
        EXPECT_EQ(log, (std::vector<std::string>{"record 7: 1000x500 pass 0 groups 63x32",
                                                 "record 8: 1000x500 pass 1 groups 4x500"}));
        EXPECT_DOUBLE_EQ(tvk::chainTime(chain), 0.75);

        // Moving leaves the source empty; the kernels go once, in chain order, with the new owner.
        tvk::KernelChain<FakeKernel> moved(std::move(chain));
        EXPECT_TRUE(chain.entries().empty());
        log.clear();
    }
    EXPECT_EQ(log, (std::vector<std::string>{"destroy 7", "destroy 8"}));

    const tvk::KernelChain<FakeKernel> empty;
    EXPECT_TRUE(tvk::recordChain(empty, 10, 10).empty());
    EXPECT_EQ(tvk::chainTime(empty), 0.0);
}

}  // namespace
