#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "gpu/context.h"
#include "gpu/tvk2_engine.h"
#include "gpu/tvk2_instance.h"
#include "support/test_support.h"

// Where the validating instance finds its layer, and the one report the tests let pass: the engine keeps
// its images in the general layout on purpose, and the layer's hint that transfers would be faster in the
// transfer layouts is not a fault.
inline void pointAtValidationLayer() {
    setenv("VK_LAYER_PATH", CORVANTIS_VK_LAYER_DIR, 1);
    setenv("VK_LAYER_MESSAGE_ID_FILTER", "0x4dae5635", 1);
}

// What Debian's Python prints for a script written into `dir`; a failing script fails the test.
inline std::string printedByPython(const testing_support::TempDir& dir, const std::string& script) {
    testing_support::writeFileBytes(dir.file("read.py"), script);
    const auto run =
        testing_support::runCommand(std::string(testing_support::systemPython()) + " " + dir.file("read.py"));
    EXPECT_EQ(run.exit_code, 0) << run.output;
    return run.output;
}

// A validating Vulkan context on device 0 of this machine, current on the test's thread. Any validation
// message during the test fails it.
class VulkanTest : public testing::Test {
protected:
    void SetUp() override {
        pointAtValidationLayer();
        tvk2::useVulkanEngine();
        context_.initVulkan(0);
        context_.setVulkanValidationLayers(true);
        configure(context_);
        context_.activate();
        engine_ = std::dynamic_pointer_cast<tvk2::ComputeEngine>(context_.vulkanEngine());
        ASSERT_NE(engine_, nullptr);
        instance_ = tvk2::getInstanceContext(true);
        instance_->validation_message_seen_ = false;
    }

    void TearDown() override {
        engine_.reset();
        context_.clear();
        context_ = gpu::Context();
        ASSERT_TRUE(instance_);
        EXPECT_FALSE(instance_->validation_message_seen_.load()) << "the validation layer reported a message";
    }

    // Further switches of the context, before its activation.
    virtual void configure(gpu::Context&) {}

    tvk2::ComputeEngine& engine() { return *engine_; }

    gpu::Context context_;
    std::shared_ptr<tvk2::ComputeEngine> engine_;
    std::shared_ptr<tvk2::InstanceContext> instance_;
};
