#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "gpu/tvk/device.h"
#include "gpu/tvk/instance.h"
#include "gpu/ocl_shader_tables.h"
#include "gpu/tvk/vk_check.h"

// The validation layer as the Debian package installs it.
inline void pointAtValidationLayer() { setenv("VK_LAYER_PATH", CORVANTIS_VK_LAYER_DIR, 1); }

// Sets the engine's switches for one test and puts the old values back.
class EngineSwitches {
public:
    EngineSwitches(bool experimental, bool verbose)
        : experimental_(tvk::vk_experimental.load()), verbose_(tvk::vk_verbose.load()) {
        tvk::vk_experimental = experimental;
        tvk::vk_verbose = verbose;
    }
    ~EngineSwitches() {
        tvk::vk_experimental = experimental_;
        tvk::vk_verbose = verbose_;
    }

private:
    bool experimental_;
    bool verbose_;
};

// A validating instance with the devices of this machine (lavapipe, accepted under the experimental switch).
// Whatever the validation layer reports during a test fails it.
class TvkDeviceTest : public testing::Test {
protected:
    void SetUp() override {
        pointAtValidationLayer();
        reports_ = tvk::Instance::reportCount();
        instance_ = std::make_unique<tvk::Instance>(true);
        testing::internal::CaptureStdout();
        devices_ = tvk::enumerateDevices(*instance_);
        setup_output_ = testing::internal::GetCapturedStdout();
        ASSERT_EQ(devices_.size(), 1u) << setup_output_;
    }

    void TearDown() override {
        devices_.clear();
        instance_.reset();
        EXPECT_EQ(tvk::Instance::reportCount(), reports_) << "the validation layer reported a message";
    }

    tvk::Device& device() { return *devices_.front(); }

    EngineSwitches switches_{true, false};
    uint64_t reports_ = 0;
    std::unique_ptr<tvk::Instance> instance_;
    std::vector<std::unique_ptr<tvk::Device>> devices_;
    std::string setup_output_;
};
