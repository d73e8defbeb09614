#pragma once

// Test images and shaders of the kernel and compression tests.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "gpu/tvk/vk_check.h"
#include "gpu/tvk2_allocator.h"
#include "support/test_support.h"

// A 2D optimal-tiling image with its own memory.
class TestImage {
public:
    TestImage(VmaAllocator allocator, VkFormat format, uint32_t width, uint32_t height, uint32_t layers,
              VkImageUsageFlags usage)
        : allocator_(allocator) {
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = format;
        info.extent = {width, height, 1};
        info.mipLevels = 1;
        info.arrayLayers = layers;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = usage;
        VmaAllocationCreateInfo allocation{};
        allocation.usage = VMA_MEMORY_USAGE_AUTO;
        VK_CHECK(vmaCreateImage(allocator_, &info, &allocation, &image_, &allocation_, nullptr));
    }
    ~TestImage() { vmaDestroyImage(allocator_, image_, allocation_); }
    TestImage(const TestImage&) = delete;
    TestImage& operator=(const TestImage&) = delete;
    VkImage handle() const { return image_; }

private:
    VmaAllocator allocator_;
    VkImage image_ = VK_NULL_HANDLE;
    VmaAllocation allocation_ = nullptr;
};

// Puts the test module `module` (a file of the test programs' build folder) into `dir` as the shader
// `name`, and points the shader override at `dir`; devices made afterwards load it under that name.
inline void overrideShader(const testing_support::TempDir& dir, const std::string& module, const std::string& name) {
    std::ifstream in(std::string(CORVANTIS_GPU_PROGRAM_DIR) + "/" + module, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    testing_support::writeFileBytes(dir.file(name), bytes.str());
    setenv("VK_SHADER_OVERRIDE", dir.path().c_str(), 1);
}
