/*
 * Checks device selection, queues and submission on the software Vulkan driver lavapipe, along
 * with a few rules that need no working device. The fixture tests read the text printed during
 * setup and then query the device object. The plain tests build their own inputs: made-up handles
 * for the submit structures, an instance of their own for the vendor rule, and direct calls of the
 * debug callback. Several expectations compare printed text exactly, so the wording and the output
 * stream are part of what is tested.
 */
#include <stdexcept>
#include <string>

#include "tvk_fixture.h"

namespace {

using tvk::Queue;

TEST_F(TvkDeviceTest, LavapipeIsFoundAndBroughtIntoService) {
    EXPECT_NE(setup_output_.find("Found device llvmpipe"), std::string::npos) << setup_output_;
    // Without PCI information the location reads as two unsigned -1.
    EXPECT_NE(setup_output_.find(", location 4294967295::4294967295"), std::string::npos) << setup_output_;
    EXPECT_NE(setup_output_.find("Skipping vendor check... "), std::string::npos);
    // The one feature lavapipe lacks is named, and the device is accepted without it.
    EXPECT_NE(setup_output_.find("Feature shaderSampledImageArrayDynamicIndexing is missing on device llvmpipe"),
              std::string::npos)
        << setup_output_;

    const auto identity = device().identity();
    EXPECT_EQ(identity.pci_bus_, -1);
    EXPECT_EQ(identity.pci_device_, -1);
    // rfind with position 0 can match only at the very start, so this is a prefix test that leaves
    // the rest of the name open.
    EXPECT_EQ(device().name().rfind("llvmpipe", 0), 0u);
    EXPECT_TRUE(identity.matches(tvk::DeviceIdentity(-1, -1, 0, device().name())));
    EXPECT_TRUE(device().integrated());
    EXPECT_FALSE(device().isNvidia());
    EXPECT_GT(device().memorySize(), 0u);
    EXPECT_NE(device().allocator(), nullptr);

    // One queue object serves all three kinds.
    EXPECT_EQ(&device().queue(Queue::Type::Compute), &device().queue(Queue::Type::General));
    EXPECT_EQ(&device().queue(Queue::Type::Transfer), &device().queue(Queue::Type::General));
    // With one queue for everything there is a single family index, without duplicates.
    EXPECT_EQ(device().queueFamilyIndices().size(), 1u);
    // A value outside the kinds used above must throw instead of returning a reference to
    // something else.
    EXPECT_THROW(device().queue(static_cast<Queue::Type>(3)), std::logic_error);
}

TEST_F(TvkDeviceTest, DepthFormatsAndMemoryTypes) {
    EXPECT_EQ(device().depthFormat(VK_FORMAT_UNDEFINED), VK_FORMAT_D32_SFLOAT);
    // A preferred format that works as a depth attachment is returned unchanged, not replaced by
    // the first candidate.
    EXPECT_EQ(device().depthFormat(VK_FORMAT_D16_UNORM), VK_FORMAT_D16_UNORM);
    // A colour format cannot be a depth attachment: the first candidate is taken.
    EXPECT_EQ(device().depthFormat(VK_FORMAT_R8G8B8A8_UNORM), VK_FORMAT_D32_SFLOAT);

    // The first argument is a bit mask of allowed memory types. All bits set allows each of
    // Vulkan's at most 32 types, so a valid index is below 32. A mask of 0 allows none, and the
    // search has to throw.
    const uint32_t host = device().findMemoryType(~0u, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
    EXPECT_LT(host, 32u);
    EXPECT_THROW(device().findMemoryType(0u, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT), std::runtime_error);
    const auto budget = device().memoryBudget();
    if (device().memoryBudgetSupported())
        EXPECT_GT(budget.first, 0u);
    else
        EXPECT_EQ(budget, std::make_pair(uint64_t(0), uint64_t(0)));
}

TEST_F(TvkDeviceTest, SubmissionsChainThroughSemaphoresAndWait) {
    Queue& queue = device().queue(Queue::Type::General);
    VkCommandBuffer first = device().allocateCommandBuffer();
    VkCommandBuffer second = device().allocateCommandBuffer();
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    // Empty recordings are enough, since only the order and completion of the submissions matter
    // here.
    for (VkCommandBuffer cb : {first, second}) {
        VK_CHECK(VKF.vkBeginCommandBuffer(cb, &begin));
        VK_CHECK(VKF.vkEndCommandBuffer(cb));
    }
    VkSemaphoreCreateInfo semaphore_info{};
    semaphore_info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    VkSemaphore done = VK_NULL_HANDLE;
    VK_CHECK(VKF.vkCreateSemaphore(device(), &semaphore_info, nullptr, &done));

    // The signal has to be submitted before the wait on the same binary semaphore. The second
    // batch can't start until the first has signalled, so once submitAndWait returns both have
    // run, and the semaphore and command buffers below may be released.
    queue.submit({tvk::SubmitBatch(first, tvk::WaitList(), done)});
    queue.submitAndWait(tvk::SubmitBatch(second, tvk::WaitList(done, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT),
                                         VkSemaphore(VK_NULL_HANDLE)));
    // The element type is spelled out to pick the list overload. An empty list has to return
    // normally.
    queue.submitAndWait(std::vector<tvk::SubmitBatch>{});

    VKF.vkDestroySemaphore(device(), done, nullptr);
    device().freeCommandBuffer(first);
    device().freeCommandBuffer(second);
}

TEST(TvkSubmitInfos, PointIntoTheBatches) {
    // Made-up handle values: they are only stored and compared, and no driver call receives them.
    const VkSemaphore semaphore = reinterpret_cast<VkSemaphore>(uintptr_t(0x10));
    const VkCommandBuffer buffer = reinterpret_cast<VkCommandBuffer>(uintptr_t(0x20));
    // Stage masks without semaphores wait on nothing.
    const std::vector<tvk::SubmitBatch> batches = {
        tvk::SubmitBatch(buffer, tvk::WaitList(std::vector<VkSemaphore>{}, std::vector<VkPipelineStageFlags>{VK_PIPELINE_STAGE_ALL_COMMANDS_BIT}), VkSemaphore(VK_NULL_HANDLE)),
        tvk::SubmitBatch(std::vector<VkCommandBuffer>{}, tvk::WaitList(semaphore, VK_PIPELINE_STAGE_TRANSFER_BIT),
                         VkSemaphore(VK_NULL_HANDLE)),
    };
    // VkSubmitInfo holds raw pointers into the batches, so `batches` must be a named object that
    // outlives `infos`. Building it as a temporary in this call would leave the pointers dangling.
    const auto infos = Queue::toSubmitInfos(batches);
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0].waitSemaphoreCount, 0u);
    // The unused stage mask is dropped too: with a count of zero both pointers are null.
    EXPECT_EQ(infos[0].pWaitSemaphores, nullptr);
    EXPECT_EQ(infos[0].pWaitDstStageMask, nullptr);
    EXPECT_EQ(infos[0].commandBufferCount, 1u);
    EXPECT_EQ(infos[0].pCommandBuffers[0], buffer);
    // A null semaphore passed along with a single command buffer counts as no signal at all,
    // unlike in the list form checked last.
    EXPECT_EQ(infos[0].signalSemaphoreCount, 0u);
    EXPECT_EQ(infos[1].commandBufferCount, 0u);
    EXPECT_EQ(infos[1].pCommandBuffers, nullptr);
    EXPECT_EQ(infos[1].waitSemaphoreCount, 1u);
    EXPECT_EQ(infos[1].pWaitSemaphores[0], semaphore);
    EXPECT_EQ(infos[1].pWaitDstStageMask[0], VkPipelineStageFlags(VK_PIPELINE_STAGE_TRANSFER_BIT));
    // The list form keeps exactly the semaphore it is given, a null one included.
    EXPECT_EQ(infos[1].signalSemaphoreCount, 1u);
}

TEST(TvkDeviceRules, OnlyNvidiaAndAmdWithoutTheExperimentalSwitch) {
    pointAtValidationLayer();
    EngineSwitches switches(false, true);
    // The count is shared by all instances in the process, so a baseline is taken and compared
    // later. It is read before the instance exists, so reports raised during creation count as
    // well.
    const uint64_t reports = tvk::Instance::reportCount();
    tvk::Instance instance(true);
    // Capturing starts after the instance is made, so the output holds only what the enumeration
    // prints.
    testing::internal::CaptureStdout();
    const auto devices = tvk::enumerateDevices(instance);
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(devices.empty());
    EXPECT_NE(output.find("Only NVIDIA and AMD devices are currently supported\n"), std::string::npos) << output;
    EXPECT_NE(output.find("Device initialization status: FAIL"), std::string::npos) << output;
    // The refusal comes before the feature check.
    EXPECT_EQ(output.find("Feature "), std::string::npos) << output;
    EXPECT_EQ(tvk::Instance::reportCount(), reports);
}

TEST(TvkInstance, ReportLinesByFlags) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // With both bits set the prefixes are joined, error first, and the error bit sends the whole
    // line to stderr. The warning alone goes to stdout.
    tvk::Instance::debugReportCallback(VK_DEBUG_REPORT_ERROR_BIT_EXT | VK_DEBUG_REPORT_WARNING_BIT_EXT,
                                       VK_DEBUG_REPORT_OBJECT_TYPE_UNKNOWN_EXT, 0, 0, -5, "Layer", "broken", nullptr);
    tvk::Instance::debugReportCallback(VK_DEBUG_REPORT_WARNING_BIT_EXT, VK_DEBUG_REPORT_OBJECT_TYPE_UNKNOWN_EXT, 0, 0,
                                       12, "Layer", "odd", nullptr);
    // Both captures end before the first expectation, because a failure message printed during a
    // capture would be swallowed.
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "ERROR:WARNING: [Layer] Code -5 : broken\n");
    EXPECT_EQ(out, "WARNING: [Layer] Code 12 : odd\n");
}

}  // namespace
