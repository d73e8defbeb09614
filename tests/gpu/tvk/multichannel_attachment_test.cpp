/*
 * Checks how a multichannel colour attachment is spread over several images. A static method turns
 * a channel count and data type into image requests; the broker takes these and returns
 * identifiers, and the attachment is built from the identifiers and looks its images up through
 * the broker. The first test covers the requests and their refusals without a device, the second
 * the whole path on the fixture's context.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include "gpu/tvk/attachments.h"
#include "gpu/tvk/image_buffer.h"
#include "gpu/tvk/multichannel_attachment.h"
#include "tvk_fixture.h"

namespace {

using tvk::ImageRequestKind;
using tvk::MutichannelColorAttachment;
using tvk::ResourceLifetime;

TEST(MultichannelAttachmentRequests, OneComponentMoreThanTheChannels) {
    struct Case {
        uint32_t channels;
        DataType type;
        bool compressed;
        std::vector<VkFormat> formats;
    };
    // The uncompressed rows hold channels + 1 components: 2 channels make 3, split into two and
    // one, and 4 channels make 5, split into four and one. Zero channels ask for no image at all,
    // not for the extra component alone.
    const Case cases[] = {
        {0, DT_FLOAT32, false, {}},
        {1, DT_FLOAT32, false, {VK_FORMAT_R32G32_SFLOAT}},
        {2, DT_FLOAT32, false, {VK_FORMAT_R32G32_SFLOAT, VK_FORMAT_R32_SFLOAT}},
        {3, DT_FLOAT32, false, {VK_FORMAT_R32G32B32A32_SFLOAT}},
        {4, DT_FLOAT32, false, {VK_FORMAT_R32G32B32A32_SFLOAT, VK_FORMAT_R32_SFLOAT}},
        {4, DT_UINT16, false, {VK_FORMAT_R16G16B16A16_UINT, VK_FORMAT_R16_UINT}},
        {2, DT_FLOAT16, false, {VK_FORMAT_R16G16_SFLOAT, VK_FORMAT_R16_SFLOAT}},
        {3, DT_FLOAT16, true, {VK_FORMAT_BC6H_UFLOAT_BLOCK}},
        {4, DT_FLOAT16, true, {VK_FORMAT_BC6H_UFLOAT_BLOCK, VK_FORMAT_BC6H_UFLOAT_BLOCK}},
    };
    for (const Case& c : cases) {
        // Width, height, stage and layers all differ, so that swapped arguments would show in the
        // checks below.
        const auto requests =
            MutichannelColorAttachment::imageRequests(c.channels, ResourceLifetime::Persistent, 64, 32, 7, 3, c.type,
                                                      c.compressed);
        // Has to be an ASSERT, since the loop indexes c.formats by the number of requests.
        ASSERT_EQ(requests.size(), c.formats.size()) << c.channels;
        for (size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].format(), c.formats[i]) << c.channels << " " << i;
            // A block-compressed image cannot be rendered to, so it is requested as a texture.
            EXPECT_EQ(requests[i].kind(),
                      c.compressed ? ImageRequestKind::Texture : ImageRequestKind::NonStandartColor);
            EXPECT_EQ(requests[i].width(), 64u);
            EXPECT_EQ(requests[i].height(), 32u);
            EXPECT_EQ(requests[i].layers(), 3u);
            EXPECT_EQ(requests[i].stage(), 7);
            EXPECT_EQ(requests[i].lifetime(), ResourceLifetime::Persistent);
        }
    }
    // The channel count is tested before the compression flag.
    EXPECT_EQ(errorText([] {
                  MutichannelColorAttachment::imageRequests(5, ResourceLifetime::Transient, 8, 8, 0, 1, DT_UINT8, true);
              }),
              "number of channels > 4 is not supported");
    EXPECT_EQ(errorText([] {
                  MutichannelColorAttachment::imageRequests(1, ResourceLifetime::Transient, 8, 8, 0, 1, DT_UINT8, true);
              }),
              "Compression is implemented for floating point images only");
    // The constructor makes the same check itself, and does so without needing identifiers or a
    // broker.
    EXPECT_EQ(errorText([] { MutichannelColorAttachment({}, nullptr, DT_UINT16, 1, true); }),
              "Compression is implemented for floating point images only");
}

using TvkMultichannelAttachmentTest = TvkContextTest;

// Requested, allocated by the broker, moved through the layouts of a stage's set-up and cleared.
TEST_F(TvkMultichannelAttachmentTest, ImagesFromTheBroker) {
    tvk::MemoryBroker broker(context_, nullptr);
    std::vector<uint64_t> ids;
    for (const auto& request : MutichannelColorAttachment::imageRequests(4, ResourceLifetime::Persistent, 16, 8, 0,
                                                                         2, DT_FLOAT32, false))
        ids.push_back(broker.requestImage(request));
    // Built before allocate(), when no image exists yet; this works because the images are looked
    // up in images(). The attachment holds a plain pointer to the broker, which is declared first
    // and so outlives it.
    auto attachment = std::make_shared<MutichannelColorAttachment>(ids, &broker, DT_FLOAT32, 4, false);
    broker.allocate();
    const auto images = attachment->images();
    // Four channels and the extra component make five: one image of four and one of one.
    // channels() below still reports 4.
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0]->format(), VK_FORMAT_R32G32B32A32_SFLOAT);
    EXPECT_EQ(images[1]->format(), VK_FORMAT_R32_SFLOAT);
    EXPECT_EQ(attachment->width(), 16u);
    EXPECT_EQ(attachment->height(), 8u);
    EXPECT_EQ(attachment->layers(), 2u);
    EXPECT_EQ(attachment->channels(), 4);
    EXPECT_EQ(attachment->dataType(), DT_FLOAT32);
    // Each clear gets the layout the transition before it has set, and the second transition
    // starts from where the first one ended. These calls pass by not throwing.
    attachment->transitionLayout(VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
    attachment->clear(VK_IMAGE_LAYOUT_GENERAL);
    attachment->transitionLayout(VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    attachment->clear(VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);

    // Construction accepts the unknown identifier 999; the error comes from images(), although the
    // first identifier is valid.
    MutichannelColorAttachment unknown({ids[0], 999}, &broker, DT_FLOAT32, 2, false);
    EXPECT_EQ(errorText([&] { unknown.images(); }), "No such Vulkan Image");
}

}  // namespace
