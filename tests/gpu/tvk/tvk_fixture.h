#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "gpu/tvk/device.h"
#include "gpu/tvk/instance.h"
#include "gpu/ocl_shader_tables.h"
#include "gpu/tvk/buffer.h"
#include "gpu/tvk/context.h"
#include "gpu/tvk/vk_check.h"

// The text of what a call throws; empty when it returns.
inline std::string errorText(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Makes a command buffer's transfer writes visible to the host, for reading back.
inline void recordTransferToHostBarrier(VkCommandBuffer cmd) {
    VkMemoryBarrier to_host{};
    to_host.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    to_host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    VKF.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &to_host, 0,
                             nullptr, 0, nullptr);
}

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

// A buffer of one type with real memory, for descriptor writes.
class TestBuffer : public tvk::Buffer2 {
public:
    TestBuffer(VmaAllocator allocator, uint32_t kind) : allocator_(allocator), kind_(kind) {
        VkBufferCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.size = 256;
        info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT |
                     VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VmaAllocationCreateInfo allocation{};
        allocation.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
        allocation.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
        VmaAllocationInfo result{};
        VK_CHECK(vmaCreateBuffer(allocator_, &info, &allocation, &handle_, &allocation_, &result));
        size_ = 256;
        data_ = result.pMappedData;
    }
    ~TestBuffer() override {
        vmaDestroyBuffer(allocator_, handle_, allocation_);
        handle_ = VK_NULL_HANDLE;
    }
    tvk::BufferType type() const override { return tvk::BufferType(kind_); }
    tvk::BufferLocation location() const override { return tvk::BufferLocation::Host; }
    void fill(uint32_t, uint64_t) override {}
    void write(const void*, uint64_t) override {}
    void read(void*, uint64_t) override {}
    // Host-visible and coherent on the CPU driver.
    const float* floats() const { return static_cast<const float*>(data_); }

private:
    VmaAllocator allocator_;
    uint32_t kind_;
    void* data_ = nullptr;
};

class TvkContextTest : public testing::Test {
protected:
    void SetUp() override {
        pointAtValidationLayer();
        configure();
        tvk::vk_validation = true;
        reports_ = tvk::Instance::reportCount();
        // A device reads the shader override folder once, when it is set up: a test with its own folder
        // needs a device of its own, and must not leave it to the next test, whose folder is another.
        own_device_ = std::getenv("VK_SHADER_OVERRIDE") != nullptr;
        if (own_device_) tvk::ContextBase::deactivate();
        // The stored list may already name this machine's device; a list of another length always builds.
        testing::internal::CaptureStdout();
        const auto lavapipe = tvk::DeviceIdentity(-1, -1, 0, machineName());
        tvk::ContextBase::activate({lavapipe});
        if (!tvk::ContextBase::global()) tvk::ContextBase::activate({lavapipe, lavapipe});
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(tvk::Context::makeCurrent(0));
        context_ = tvk::Context::get();
    }
    void TearDown() override {
        context_.reset();
        if (own_device_) tvk::ContextBase::deactivate();
        tvk::vk_validation = false;
        EXPECT_EQ(tvk::Instance::reportCount(), reports_) << "the validation layer reported a message";
    }

    // Switches and environment for the device set-up.
    virtual void configure() {}

    static std::string machineName() {
        tvk::Instance instance(false);
        auto devices = tvk::enumerateDevices(instance);
        return devices.empty() ? std::string() : devices.front()->name();
    }

    tvk::Device& device() { return context_->device(); }

    EngineSwitches switches_{true, false};
    uint64_t reports_ = 0;
    bool own_device_ = false;
    std::shared_ptr<tvk::Context> context_;
};

