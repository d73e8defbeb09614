/*
 * Exercises tvk::Descriptors on a live device context, from building a set out of a binding list
 * to writing buffers and images into it. Nothing is dispatched or drawn, so a write counts as good
 * when it returns without throwing. The first test uses raw Vulkan images and then provokes the
 * refusals, and the second passes ImageBuffer objects. Each refusal is told apart by its exception
 * type or message text, so rewording a message in the library breaks these tests.
 */
#include <stdexcept>
#include <string>

#include "gpu/tvk/descriptors.h"
#include "gpu/tvk/image_buffer.h"
#include "tvk_fixture.h"

namespace {

using tvk::Buffer2;
using tvk::DescriptorBinding;


using TvkDescriptorsTest = TvkContextTest;

TEST_F(TvkDescriptorsTest, WritesBuffersAndImagesAndRefusesBadLists) {
    // Bindings 0 and 3 are arrays of three and two elements, and the full lists written to them
    // below have exactly those lengths.
    tvk::Descriptors descriptors(context_, {DescriptorBinding(0, 3, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_SHADER_STAGE_COMPUTE_BIT),
                                            DescriptorBinding(1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_SHADER_STAGE_COMPUTE_BIT),
                                            DescriptorBinding(2, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_SHADER_STAGE_COMPUTE_BIT),
                                            DescriptorBinding(3, 2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_SHADER_STAGE_COMPUTE_BIT)});
    EXPECT_NE(descriptors.handle(), VK_NULL_HANDLE);
    EXPECT_NE(descriptors.layoutHandle(), VK_NULL_HANDLE);

    const VmaAllocator allocator = device().allocator();
    auto uniform = std::make_shared<TestBuffer>(allocator, Buffer2::kUniform);
    auto storage = std::make_shared<TestBuffer>(allocator, Buffer2::kStorage);
    // A second storage buffer, so that the two elements of binding 3 get different objects.
    auto other_storage = std::make_shared<TestBuffer>(allocator, Buffer2::kStorage);
    descriptors.updateBuffers(2, {uniform});
    descriptors.updateBuffers(3, {storage, other_storage});

    // One image, viewed three times into the three elements of binding 0.
    VkImageCreateInfo image_info{};
    // Fields left at zero by the braces mean optimal tiling, exclusive sharing and an undefined
    // initial layout.
    image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    image_info.imageType = VK_IMAGE_TYPE_2D;
    image_info.format = VK_FORMAT_R32_SFLOAT;
    image_info.extent = {4, 4, 1};
    image_info.mipLevels = 1;
    image_info.arrayLayers = 1;
    image_info.samples = VK_SAMPLE_COUNT_1_BIT;
    // Storage usage is required because the view ends up in a storage image descriptor.
    image_info.usage = VK_IMAGE_USAGE_STORAGE_BIT;
    VmaAllocationCreateInfo allocation_info{};
    allocation_info.usage = VMA_MEMORY_USAGE_GPU_ONLY;
    VkImage image = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
    VK_CHECK(vmaCreateImage(allocator, &image_info, &allocation_info, &image, &allocation, nullptr));
    VkImageViewCreateInfo view_info{};
    view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view_info.image = image;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = VK_FORMAT_R32_SFLOAT;
    view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    VK_CHECK(VKF.vkCreateImageView(device(), &view_info, nullptr, &view));
    // Views and layouts are parallel lists paired by index, so both need three entries here.
    descriptors.updateStorageImageViews(0, {view, view, view}, std::vector<VkImageLayout>(3, VK_IMAGE_LAYOUT_GENERAL));
    // The layout is only recorded in the descriptor. The image itself is still undefined, which is
    // fine as long as no shader accesses it.
    descriptors.updateStorageImageView(0, view, VK_IMAGE_LAYOUT_GENERAL);

    // Refused before anything reaches the driver.
    auto message = [](auto&& write) -> std::string {
        // std::out_of_range derives from std::logic_error, not std::runtime_error, so it needs its
        // own handler. Its what() text depends on the standard library, hence the fixed string.
        // Other exception types escape and fail the test.
        try {
            write();
        } catch (const std::out_of_range&) {
            return "out of range";
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        // An empty string means the write was accepted, so it can't match any of the expected
        // messages.
        return "";
    };
    auto odd = std::make_shared<TestBuffer>(allocator, 7);
    EXPECT_EQ(message([&] { descriptors.updateBuffers(3, {}); }), "No buffers to update");
    // The first buffer suits the binding and the second does not: one wrong entry is enough to
    // refuse the whole list.
    EXPECT_EQ(message([&] { descriptors.updateBuffers(3, {storage, uniform}); }), "Descriptor type mismatch");
    EXPECT_EQ(message([&] { descriptors.updateBuffers(3, {odd}); }), "Unexpected buffer type");
    EXPECT_EQ(message([&] { descriptors.updateCombinedImageSamplers(1, {}, {}, {}); }), "No samplers to update");
    EXPECT_EQ(message([&] { descriptors.updateStorageImageViews(0, {}, {}); }), "No samplers to update");
    EXPECT_EQ(message([&] {
                  // Two views and two layouts but one sampler: the shortest list decides, and the
                  // missing second element is reported instead of being read.
                  descriptors.updateCombinedImageSamplers(1, {view, view}, {VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL},
                                                          {VkSampler(VK_NULL_HANDLE)});
              }),
              "out of range");
    EXPECT_EQ(message([&] { descriptors.updateStorageImageViews(0, {view, view}, {VK_IMAGE_LAYOUT_GENERAL}); }),
              "out of range");

    // These raw handles have no owning object, so they are released by hand, the view before its
    // image. No submitted work uses them, so there is nothing to wait for.
    VKF.vkDestroyImageView(device(), view, nullptr);
    vmaDestroyImage(allocator, image, allocation);
}

// The writes that take the rendering resources' images use their views.
TEST_F(TvkDescriptorsTest, WritesImageBuffers) {
    tvk::Descriptors descriptors(
        context_, {DescriptorBinding(0, 3, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_SHADER_STAGE_COMPUTE_BIT),
                   DescriptorBinding(1, VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT, VK_SHADER_STAGE_FRAGMENT_BIT)});
    // The image carries both usages because the same object is written to the storage binding and
    // to the input attachment binding.
    auto image = std::make_shared<tvk::ImageBuffer>(context_, 4, 4, -1, VK_FORMAT_R32_SFLOAT,
                                                    VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT,
                                                    VK_IMAGE_ASPECT_COLOR_BIT);
    descriptors.updateStorageImages(0, {image, image, image}, VK_IMAGE_LAYOUT_GENERAL);
    descriptors.updateStorageImage(0, image, VK_IMAGE_LAYOUT_GENERAL);
    descriptors.updateInputAttachment(1, image, VK_IMAGE_LAYOUT_GENERAL);
    try {
        descriptors.updateStorageImages(0, {}, VK_IMAGE_LAYOUT_GENERAL);
        // Reached only when the call returns normally. Without it, a missing exception would let
        // the test pass.
        ADD_FAILURE() << "an empty list was written";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No samplers to update");
    }
}

}  // namespace
