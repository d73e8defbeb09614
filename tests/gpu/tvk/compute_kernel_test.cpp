/*
 * Checks tvk::CommonComputeKernel from two sides: the commands its recording emits and the floats
 * its shader leaves in a buffer. The fixture's makeKernel binds kernels to one shared 64-float
 * storage buffer and a fill shader placed in the override folder. CommandLog swaps entries of the
 * VKF function table for wrappers that note a line of text and then forward the call, so a
 * recording can be compared with a list of strings. Timing is a process-wide flag that affects
 * both construction and recording, so tests that compare recordings set it through KernelTiming
 * before they build a kernel.
 */
#include "gpu/tvk/compute_kernel.h"

#include <string>
#include <vector>

#include "support/test_support.h"
#include "test_image.h"
#include "tvk_fixture.h"

namespace {

using tvk::DescriptorBinding;

// The commands a recording makes, in order, taken by wrapping the entry points of the process table.
struct CommandLog {
    // Only lambdas without captures convert to Vulkan function pointers, so the log and the saved
    // entry points have to be static. The list outlives each CommandLog and is emptied by the next
    // constructor.
    static std::vector<std::string>& entries() {
        static std::vector<std::string> log;
        return log;
    }
    static inline PFN_vkCmdBindPipeline bind_pipeline = nullptr;
    static inline PFN_vkCmdBindDescriptorSets bind_sets = nullptr;
    static inline PFN_vkCmdPushConstants push = nullptr;
    static inline PFN_vkCmdPipelineBarrier barrier = nullptr;
    static inline PFN_vkCmdClearColorImage clear = nullptr;
    static inline PFN_vkCmdDispatch dispatch = nullptr;
    static inline PFN_vkCmdResetQueryPool reset_queries = nullptr;
    static inline PFN_vkCmdWriteTimestamp timestamp = nullptr;
    static inline PFN_vkDestroyQueryPool destroy_queries = nullptr;

    // Only one log may live at a time. A second would save the first one's wrappers as the
    // originals, and as the saved pointers are shared, a wrapper would then call itself without
    // end.
    CommandLog() {
        entries().clear();
        bind_pipeline = VKF.vkCmdBindPipeline;
        bind_sets = VKF.vkCmdBindDescriptorSets;
        push = VKF.vkCmdPushConstants;
        barrier = VKF.vkCmdPipelineBarrier;
        clear = VKF.vkCmdClearColorImage;
        dispatch = VKF.vkCmdDispatch;
        reset_queries = VKF.vkCmdResetQueryPool;
        timestamp = VKF.vkCmdWriteTimestamp;
        destroy_queries = VKF.vkDestroyQueryPool;
        VKF.vkCmdBindPipeline = [](VkCommandBuffer b, VkPipelineBindPoint p, VkPipeline h) {
            add("bind pipeline");
            bind_pipeline(b, p, h);
        };
        VKF.vkCmdBindDescriptorSets = [](VkCommandBuffer b, VkPipelineBindPoint p, VkPipelineLayout l, uint32_t first,
                                         uint32_t n, const VkDescriptorSet* sets, uint32_t nd, const uint32_t* d) {
            add("bind set " + std::to_string(first) + " x" + std::to_string(n));
            bind_sets(b, p, l, first, n, sets, nd, d);
        };
        VKF.vkCmdPushConstants = [](VkCommandBuffer b, VkPipelineLayout l, VkShaderStageFlags s, uint32_t offset,
                                    uint32_t size, const void* v) {
            add("push " + std::to_string(offset) + "+" + std::to_string(size) + " stages " + std::to_string(s));
            push(b, l, s, offset, size, v);
        };
        VKF.vkCmdPipelineBarrier = [](VkCommandBuffer b, VkPipelineStageFlags src, VkPipelineStageFlags dst,
                                      VkDependencyFlags f, uint32_t nm, const VkMemoryBarrier* m, uint32_t nb,
                                      const VkBufferMemoryBarrier* bb, uint32_t ni, const VkImageMemoryBarrier* ib) {
            std::string text = "barrier " + std::to_string(src) + "->" + std::to_string(dst) + " memory " +
                               std::to_string(nm) + " buffers " + std::to_string(nb) + " images " + std::to_string(ni);
            // The masks are read only when there is exactly one memory barrier, as m may be null
            // when the count is 0. Shader write to shader read gives "access 64->32", from the
            // bits 0x40 and 0x20.
            if (nm == 1)
                text += " access " + std::to_string(m->srcAccessMask) + "->" + std::to_string(m->dstAccessMask);
            add(text);
            barrier(b, src, dst, f, nm, m, nb, bb, ni, ib);
        };
        VKF.vkCmdClearColorImage = [](VkCommandBuffer b, VkImage i, VkImageLayout l, const VkClearColorValue* c,
                                      uint32_t n, const VkImageSubresourceRange* r) {
            // std::to_string prints a float with six decimals, so a first channel of 7 becomes
            // "clear 7.000000" and expected texts must be built the same way.
            add("clear " + std::to_string(c->float32[0]));
            clear(b, i, l, c, n, r);
        };
        VKF.vkCmdDispatch = [](VkCommandBuffer b, uint32_t x, uint32_t y, uint32_t z) {
            add("dispatch " + std::to_string(x) + "x" + std::to_string(y) + "x" + std::to_string(z));
            dispatch(b, x, y, z);
        };
        VKF.vkCmdResetQueryPool = [](VkCommandBuffer b, VkQueryPool p, uint32_t first, uint32_t n) {
            add("reset queries " + std::to_string(first) + "+" + std::to_string(n));
            reset_queries(b, p, first, n);
        };
        VKF.vkCmdWriteTimestamp = [](VkCommandBuffer b, VkPipelineStageFlagBits s, VkQueryPool p, uint32_t q) {
            add(std::string("timestamp ") +
                (s == VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT      ? "top"
                 : s == VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT ? "bottom"
                                                             : "other") +
                " " + std::to_string(q));
            timestamp(b, s, p, q);
        };
        VKF.vkDestroyQueryPool = [](VkDevice d, VkQueryPool p, const VkAllocationCallbacks* a) {
            // Destroying a null handle is legal and does nothing, but it gets its own text so that
            // a test can tell a skipped call from one made without a pool.
            add(p == VK_NULL_HANDLE ? "destroy null query pool" : "destroy query pool");
            destroy_queries(d, p, a);
        };
    }
    // Also runs when a fatal assertion returns from the test early; otherwise later tests would
    // keep logging through the wrappers.
    ~CommandLog() {
        VKF.vkCmdBindPipeline = bind_pipeline;
        VKF.vkCmdBindDescriptorSets = bind_sets;
        VKF.vkCmdPushConstants = push;
        VKF.vkCmdPipelineBarrier = barrier;
        VKF.vkCmdClearColorImage = clear;
        VKF.vkCmdDispatch = dispatch;
        VKF.vkCmdResetQueryPool = reset_queries;
        VKF.vkCmdWriteTimestamp = timestamp;
        VKF.vkDestroyQueryPool = destroy_queries;
    }
    static void add(const std::string& entry) { entries().push_back(entry); }
};

// Sets kernel timing for one test and puts the old value back.
class KernelTiming {
public:
    explicit KernelTiming(bool on) : old_(tvk::vk_time_kernels.load()) { tvk::vk_time_kernels = on; }
    ~KernelTiming() { tvk::vk_time_kernels = old_; }

private:
    bool old_;
};

// A 20-byte record, the size of the largest push-constant blocks.
struct WidePush {
    // Sits at offset 0, where the fill shader reads its float, so one shader serves both float and
    // WidePush kernels.
    float value;
    int32_t unused[4];
};

// A small storage image that barriers and clears can name.
class KernelImage : public TestImage {
public:
    explicit KernelImage(VmaAllocator allocator)
        : TestImage(allocator, VK_FORMAT_R32_SFLOAT, 4, 4, 1,
                    VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT) {}

    VkImageMemoryBarrier toGeneral() const {
        VkImageMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
        // UNDEFINED is accepted whatever layout the image is in and lets its contents be dropped,
        // so the same barrier can be copied many times without tracking the image's state.
        barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        barrier.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = handle();
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        return barrier;
    }
};

// The value-filling test module stands in for a registry name through the override folder.
class TvkComputeKernelTest : public TvkContextTest {
protected:
    static constexpr const char* kShader = "kernel_fill.comp.spv";

    void configure() override { overrideShader(dir_, "fill_value_comp.spv", kShader); }
    // The buffer comes from the device's allocator, so it is released before the base class tears
    // down. The override variable belongs to the whole process and would reach later tests if it
    // stayed set.
    void TearDown() override {
        output_.reset();
        unsetenv("VK_SHADER_OVERRIDE");
        TvkContextTest::TearDown();
    }

    // Its one binding is the 64 floats of output().
    template <class T>
    std::unique_ptr<tvk::CommonComputeKernel<T>> makeKernel(tvk::Queue::Type type = tvk::Queue::Type::Compute) {
        // A local size of 64 by 1 lets one workgroup cover the whole buffer, which is why the
        // tests dispatch just 1x1x1.
        auto kernel = std::make_unique<tvk::CommonComputeKernel<T>>(
            context_, kShader,
            std::vector<DescriptorBinding>{
                DescriptorBinding(0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_SHADER_STAGE_COMPUTE_BIT)},
            std::make_pair(64, 1), type);
        // The set must point at a buffer before the dispatch runs. Kernels made in one test share
        // this buffer, so the last one submitted decides what output() holds.
        kernel->descriptors_->updateBuffers(0, {output()});
        return kernel;
    }
    const std::shared_ptr<TestBuffer>& output() {
        if (!output_) output_ = std::make_shared<TestBuffer>(device().allocator(), tvk::Buffer2::kStorage);
        return output_;
    }

    // Uses the compute queue whatever type the kernel was built for, so it fits kernels made with
    // makeKernel's default. It returns once the work is done, and only then may output() be read.
    template <class T>
    void submit(const tvk::CommonComputeKernel<T>& kernel) {
        device()
            .queue(tvk::Queue::Type::Compute)
            .submitAndWait(tvk::SubmitBatch(kernel.command_buffer_, tvk::WaitList(), VkSemaphore(VK_NULL_HANDLE)));
    }

    testing_support::TempDir dir_;
    std::shared_ptr<TestBuffer> output_;
};

TEST_F(TvkComputeKernelTest, RunsItsLastRecordingWithFourCommands) {
    KernelTiming timing(false);
    auto kernel = makeKernel<float>();
    EXPECT_EQ(kernel->query_pool_, VkQueryPool(VK_NULL_HANDLE));
    EXPECT_EQ(VKF.vkGetFenceStatus(device(), kernel->fence_), VK_NOT_READY);
    ASSERT_EQ(kernel->shader_stages_.size(), 1u);
    EXPECT_EQ(kernel->shader_stages_[0].stage, VK_SHADER_STAGE_COMPUTE_BIT);
    EXPECT_EQ(kernel->local_size_, std::make_pair(64, 1));

    auto output = this->output();
    const float first = 1.0f, second = 3.0f;
    {
        CommandLog log;
        kernel->recordCommandBuffer(&first, 1, 1);
        // The second recording throws the first away: only its value reaches the buffer.
        kernel->recordCommandBuffer(&second, 1, 1);
        const std::vector<std::string> once = {"bind pipeline", "bind set 0 x1", "push 0+4 stages 32",
                                               "dispatch 1x1x1"};
        // The log notes recording, not execution, so both passes appear in full although only the
        // second is left in the command buffer.
        std::vector<std::string> twice = once;
        twice.insert(twice.end(), once.begin(), once.end());
        EXPECT_EQ(CommandLog::entries(), twice);
    }
    submit(*kernel);
    // The shader writes the pushed value plus the element's index: element 5 holds 3 + 5 = 8,
    // where the first recording would have left 6.
    for (int i = 0; i < 64; ++i) ASSERT_FLOAT_EQ(output->floats()[i], 3.0f + float(i)) << i;

    // A wider record is pushed whole; the shader reads its first field.
    auto wide = makeKernel<WidePush>();
    const WidePush block{-5.0f, {1, 2, 3, 4}};
    {
        CommandLog log;
        wide->recordCommandBuffer(&block, 1, 1);
        EXPECT_EQ(CommandLog::entries()[2], "push 0+20 stages 32");
    }
    submit(*wide);
    // The first kernel left 3 + 10 = 13 in this element of the shared buffer; the wide one
    // replaces it with -5 + 10 = 5.
    EXPECT_FLOAT_EQ(output->floats()[10], 5.0f);
}

TEST_F(TvkComputeKernelTest, BarrierCases) {
    KernelTiming timing(false);
    KernelImage image(device().allocator());
    const std::string shader = std::to_string(VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    const std::string transfer = std::to_string(VK_PIPELINE_STAGE_TRANSFER_BIT);
    struct Case {
        VkPipelineStageFlags mask;
        size_t images;
        std::string barrier;  // empty: none
    };
    // Without images, a source stage gives one memory barrier from shader write to shader read,
    // and a zero mask gives none. With images there is no memory barrier, and a zero mask is
    // recorded as top of pipe. The last case uses 100 images, the largest count accepted: the test
    // of the limits below sees 101 refused.
    const std::vector<Case> cases = {
        {0, 0, ""},
        {VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0,
         "barrier " + shader + "->" + shader + " memory 1 buffers 0 images 0 access 64->32"},
        // Image barriers without a source stage wait for nothing.
        {0, 1,
         "barrier " + std::to_string(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT) + "->" + shader +
             " memory 0 buffers 0 images 1"},
        {VK_PIPELINE_STAGE_TRANSFER_BIT, 1, "barrier " + transfer + "->" + shader + " memory 0 buffers 0 images 1"},
        {VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 100,
         "barrier " + std::to_string(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT) + "->" + shader +
             " memory 0 buffers 0 images 100"},
    };
    auto kernel = makeKernel<float>();
    const float value = 0.0f;
    for (const Case& c : cases) {
        kernel->barrier_info_.src_stage_mask = c.mask;
        kernel->barrier_info_.image_barriers.assign(c.images, image.toGeneral());
        // Made anew in each pass: the constructor empties the list, and the destructor restores
        // the table before the next log saves it.
        CommandLog log;
        kernel->recordCommandBuffer(&value, 1, 1);
        std::vector<std::string> expected = {"bind pipeline", "bind set 0 x1", "push 0+4 stages 32"};
        if (!c.barrier.empty()) expected.push_back(c.barrier);
        expected.push_back("dispatch 1x1x1");
        EXPECT_EQ(CommandLog::entries(), expected) << c.mask << " " << c.images;
        // The barrier stays in force for the next launch.
        EXPECT_EQ(kernel->barrier_info_.image_barriers.size(), c.images);
    }
}

TEST_F(TvkComputeKernelTest, ClearsComeAfterTheBarrierInOrder) {
    KernelTiming timing(false);
    KernelImage image(device().allocator());
    auto kernel = makeKernel<float>();
    // Moves the image to GENERAL, the layout the clear requests name, so it has to be recorded
    // ahead of them.
    kernel->barrier_info_.image_barriers = {image.toGeneral()};
    for (int i = 0; i < 100; ++i) {
        tvk::KernelClearRequest request;
        request.image_handle = image.handle();
        request.layout = VK_IMAGE_LAYOUT_GENERAL;
        request.clear_value.float32[0] = float(i);
        kernel->clear_requests_.push_back(request);
    }
    const float value = 0.0f;
    CommandLog log;
    kernel->recordCommandBuffer(&value, 1, 1);
    const auto& entries = CommandLog::entries();
    // Three entries for pipeline, set and push constants, one barrier, 100 clears and one
    // dispatch. Each clear carries its own index as its value, which makes their order visible.
    ASSERT_EQ(entries.size(), 105u);
    EXPECT_EQ(entries[3].rfind("barrier ", 0), 0u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(entries[4 + i], "clear " + std::to_string(float(i)));
    EXPECT_EQ(entries[104], "dispatch 1x1x1");
}

TEST_F(TvkComputeKernelTest, ListsOverTheLimitRecordNothingPastTheirStep) {
    KernelTiming timing(false);
    KernelImage image(device().allocator());
    auto kernel = makeKernel<float>();
    const float value = 0.0f;
    const std::vector<std::string> bound = {"bind pipeline", "bind set 0 x1", "push 0+4 stages 32"};

    // The count is checked before the barrier is recorded, so the log ends with the push
    // constants.
    kernel->barrier_info_.image_barriers.assign(101, image.toGeneral());
    {
        CommandLog log;
        // EXPECT_THROW looks only at the type, so the inner catch checks the message and rethrows
        // for it to see.
        EXPECT_THROW(
            {
                try {
                    kernel->recordCommandBuffer(&value, 1, 1);
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "Too many image barriers!");
                    throw;
                }
            },
            std::runtime_error);
        EXPECT_EQ(CommandLog::entries(), bound);
    }

    // A single image barrier passes its check, so this recording gets one step further and fails
    // at the clears.
    kernel->barrier_info_.image_barriers.assign(1, image.toGeneral());
    kernel->clear_requests_.assign(101, tvk::KernelClearRequest{image.handle(), VK_IMAGE_LAYOUT_GENERAL, {}});
    {
        CommandLog log;
        EXPECT_THROW(
            {
                try {
                    kernel->recordCommandBuffer(&value, 1, 1);
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "Too many clear requests!");
                    throw;
                }
            },
            std::runtime_error);
        std::vector<std::string> expected = bound;
        // The fourth entry is taken from the log itself, so its full text need not be repeated.
        // The comparison then pins the length at four, with no clear and no dispatch. The size
        // check keeps a shorter log from being read past its end.
        expected.push_back(CommandLog::entries().size() > 3 ? CommandLog::entries()[3] : "");
        EXPECT_EQ(CommandLog::entries(), expected);
        EXPECT_EQ(expected[3].rfind("barrier ", 0), 0u);
    }

    // An unended buffer is reset by the next recording, which then runs.
    kernel->barrier_info_.image_barriers.clear();
    // The kernel keeps its lists between recordings, so 101 requests left in place would make the
    // next call throw again.
    kernel->clear_requests_.clear();
    auto output = this->output();
    const float seven = 7.0f;
    kernel->recordCommandBuffer(&seven, 1, 1);
    submit(*kernel);
    EXPECT_FLOAT_EQ(output->floats()[0], 7.0f);
}

TEST_F(TvkComputeKernelTest, TimingSpansTheDispatchOnlyWithAPool) {
    const float value = 0.0f;
    {
        KernelTiming timing(true);
        // The flag has to be on while the kernel is built, since the query pool is made then or
        // not at all.
        auto timed = makeKernel<float>();
        ASSERT_NE(timed->query_pool_, VkQueryPool(VK_NULL_HANDLE));
        CommandLog log;
        timed->recordCommandBuffer(&value, 1, 1);
        // A query must be reset before it is written, so the reset comes first. The two timestamps
        // then enclose the binds, the push and the dispatch.
        EXPECT_EQ(CommandLog::entries(),
                  (std::vector<std::string>{"reset queries 0+2", "timestamp top 0", "bind pipeline", "bind set 0 x1",
                                            "push 0+4 stages 32", "dispatch 1x1x1", "timestamp bottom 1"}));
        submit(*timed);
        uint64_t stamps[2] = {0, 0};
        // The 64-bit flag matches the array's element type and stride, and the wait flag holds the
        // call until both results are available.
        ASSERT_EQ(VKF.vkGetQueryPoolResults(device(), timed->query_pool_, 0, 2, sizeof(stamps), stamps,
                                            sizeof(uint64_t), VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT),
                  VK_SUCCESS);
        EXPECT_LE(stamps[0], stamps[1]);

        // Timing switched off later: no queries are recorded, and the pool still goes at teardown.
        tvk::vk_time_kernels = false;
        CommandLog::entries().clear();
        timed->recordCommandBuffer(&value, 1, 1);
        EXPECT_EQ(CommandLog::entries().front(), "bind pipeline");
        CommandLog::entries().clear();
        // Destroyed by hand while the log still lives; later, the call would go through the
        // restored entry point unseen.
        timed.reset();
        EXPECT_EQ(CommandLog::entries(), std::vector<std::string>{"destroy query pool"});
    }
    {
        // Built while timing was off: no pool, so no query is recorded even with timing on, and none destroyed.
        KernelTiming timing(false);
        auto untimed = makeKernel<float>();
        tvk::vk_time_kernels = true;
        CommandLog log;
        untimed->recordCommandBuffer(&value, 1, 1);
        submit(*untimed);
        untimed.reset();
        // A destroy call with a null handle would show up here too, so the list proves that the
        // destructor makes no such call.
        EXPECT_EQ(CommandLog::entries(),
                  (std::vector<std::string>{"bind pipeline", "bind set 0 x1", "push 0+4 stages 32", "dispatch 1x1x1"}));
    }
}

TEST_F(TvkComputeKernelTest, RefusesQueuesAndNamesItCannotServe) {
    try {
        makeKernel<float>(tvk::Queue::Type::Transfer);
        FAIL() << "a transfer-queue kernel was built";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No such queue");
    }
    // The General queue's pool serves as well.
    EXPECT_NO_THROW(makeKernel<float>(tvk::Queue::Type::General));

    // The registry is asked for the name as given: an empty name is not looked up as "undefined".
    testing_support::writeFileBytes(dir_.file("undefined"), std::string(4, '\0'));
    try {
        // Built directly because makeKernel passes kShader. The expected message stops where the
        // name would follow.
        tvk::CommonComputeKernel<float> kernel(context_, "", {}, {16, 16}, tvk::Queue::Type::Compute);
        FAIL() << "a kernel without a shader was built";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No such Vulkan shader: ");
    }
}

}  // namespace
