#include <stdexcept>
#include <string>
#include <thread>

#include "gpu/tvk/context.h"
#include "tvk_fixture.h"

namespace {

using tvk::Context;
using tvk::ContextBase;
using tvk::DeviceIdentity;

// This machine's device as an enabled GPU: lavapipe has no PCI location, so it is named.
DeviceIdentity machineDevice() {
    tvk::Instance instance(false);
    testing::internal::CaptureStdout();
    auto devices = tvk::enumerateDevices(instance);
    testing::internal::GetCapturedStdout();
    if (devices.size() != 1) return {};
    return DeviceIdentity(-1, -1, devices.front()->identity().vendor_id_, devices.front()->name());
}

std::string activationOutput(const std::vector<DeviceIdentity>& list) {
    testing::internal::CaptureStdout();
    try {
        ContextBase::activate(list);
    } catch (...) {
        testing::internal::GetCapturedStdout();
        throw;
    }
    return testing::internal::GetCapturedStdout();
}

TEST(TvkContext, ActivationMatchesTheEnabledDevices) {
    pointAtValidationLayer();
    EngineSwitches switches(true, true);
    tvk::vk_validation = true;
    const uint64_t reports = tvk::Instance::reportCount();
    const DeviceIdentity lavapipe = machineDevice();
    ASSERT_FALSE(lavapipe.name().empty());

    // Nothing enabled at first: the empty stored list is equal, nothing is built.
    EXPECT_EQ(activationOutput({}), "Reusing Vulkan context...\n");
    EXPECT_EQ(ContextBase::deviceCount(), 0u);
    EXPECT_FALSE(Context::makeCurrent(0));
    EXPECT_EQ(Context::get(), nullptr);

    const DeviceIdentity elsewhere(-1, -1, 0x10DE, "NVIDIA GeForce RTX 3080");
    EXPECT_THROW(activationOutput({elsewhere}), tvk::exception::NoSuitableDeviceException);
    EXPECT_EQ(ContextBase::deviceCount(), 0u);

    // Named twice, the device still enters once.
    const std::string built = activationOutput({lavapipe, lavapipe});
    EXPECT_NE(built.find("List of devices changed: resetting context...\n"), std::string::npos) << built;
    EXPECT_NE(built.find("Found 1 enabled devices\n"), std::string::npos) << built;
    EXPECT_NE(built.find("Context activated successfully...\n"), std::string::npos) << built;
    ASSERT_EQ(ContextBase::deviceCount(), 1u);
    const auto base = ContextBase::global();
    const std::string reused = activationOutput({lavapipe, lavapipe});
    EXPECT_EQ(reused.find("List of devices changed"), std::string::npos) << reused;
    EXPECT_NE(reused.find("Reusing Vulkan context...\n"), std::string::npos) << reused;
    EXPECT_EQ(ContextBase::global(), base);

    EXPECT_FALSE(Context::makeCurrent(1));
    ASSERT_TRUE(Context::makeCurrent(0));
    const auto context = Context::get();
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->device().name(), lavapipe.name());
    // Another thread is unbound until it binds itself.
    std::thread([] { EXPECT_EQ(Context::get(), nullptr); }).join();

    // A list that matches nothing keeps the active set and the stored list.
    EXPECT_THROW(activationOutput({elsewhere}), tvk::exception::NoSuitableDeviceException);
    EXPECT_EQ(ContextBase::global(), base);
    EXPECT_EQ(Context::get(), context);
    EXPECT_NO_THROW(ContextBase::startFrameCapture());
    EXPECT_NO_THROW(ContextBase::endFrameCapture());

    // An object still holding its binding is a dangling user of the set; it keeps its own device.
    testing::internal::CaptureStdout();
    ContextBase::deactivate();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Dangling context.\nContext deactivated.\n");
    EXPECT_EQ(ContextBase::deviceCount(), 0u);
    EXPECT_EQ(Context::get(), nullptr);
    EXPECT_EQ(context->device().name(), lavapipe.name());
    EXPECT_THROW(ContextBase::startFrameCapture(), std::runtime_error);

    tvk::vk_validation = false;
    EXPECT_EQ(tvk::Instance::reportCount(), reports);
}

}  // namespace
