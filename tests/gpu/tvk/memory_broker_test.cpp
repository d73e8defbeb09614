/*
 * Checks how the memory broker hands out identifiers, plans which requests share a resource,
 * allocates them and refuses what the device cannot hold. Requests are collected first; a planning
 * call then maps each identifier to the identifier of its group's leader, and allocate() creates
 * the resources that getBuffer() and getImage() return. The planning tests run on a broker without
 * a context. The allocation tests use the fixture's context, and the refusal test replaces the
 * device's memory figures with chosen ones.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "gpu/tvk/memory_broker.h"
#include "tvk_fixture.h"

namespace {

using tvk::BufferRequest;
using tvk::BufferRequestKind;
using tvk::ImageRequest;
using tvk::ImageRequestKind;
using tvk::ResourceLifetime;

constexpr ResourceLifetime kTransient = ResourceLifetime::Transient;
constexpr ResourceLifetime kPersistent = ResourceLifetime::Persistent;

BufferRequest storage(int32_t stage, uint64_t bytes = 1024, ResourceLifetime lifetime = kTransient) {
    return BufferRequest(lifetime, BufferRequestKind::Storage, bytes, stage);
}

// The default layer count is the 32-bit pattern of -1 and stands for a plain image, which
// byteSize() counts as one layer.
ImageRequest texture(int32_t stage, ResourceLifetime lifetime = kTransient, uint64_t layers = 0xFFFFFFFFu) {
    return ImageRequest(lifetime, ImageRequestKind::Texture, 64, 32, VK_FORMAT_R32_SFLOAT, stage, layers);
}

// Planning needs no device.
TEST(TvkMemoryBrokerPlans, BufferGroups) {
    struct Case {
        const char* what;
        std::vector<BufferRequest> requests;
        tvk::SharingPlan plan;
    };
    // A plan lists pairs of identifier and leader, and a request that leads its group is paired
    // with itself. To share, buffers here must be transient, equal in kind and size, and used in
    // different stages. In "stage taken in the group" request 1 joins 0, but request 2 has the
    // same stage as 1 and so stays on its own.
    const Case cases[] = {
        {"two stages share", {storage(3), storage(5)}, {{0, 0}, {1, 0}}},
        {"one stage", {storage(3), storage(3)}, {{0, 0}, {1, 1}}},
        {"different sizes", {storage(3), storage(5, 2048)}, {{0, 0}, {1, 1}}},
        {"persistent", {storage(3), storage(5, 1024, kPersistent)}, {{0, 0}, {1, 1}}},
        {"stage taken in the group", {storage(1), storage(2), storage(2)}, {{0, 0}, {1, 0}, {2, 2}}},
        // R3 joins R1, then R2 leads and takes R3 over; R1 ends alone.
        {"a later leader takes members over", {storage(1), storage(1), storage(2)}, {{0, 0}, {1, 1}, {2, 1}}},
        {"kinds differ", {storage(1), BufferRequest(kTransient, BufferRequestKind::Uniform, 1024, 2)}, {{0, 0}, {1, 1}}},
    };
    for (const auto& c : cases) {
        // A fresh broker per case makes the identifiers start at 0 again, so they match the
        // positions in the request list.
        tvk::MemoryBroker broker(nullptr, nullptr);
        for (const auto& r : c.requests) broker.requestBuffer(r);
        EXPECT_EQ(broker.planBufferSharing(), c.plan) << c.what;
    }
}

TEST(TvkMemoryBrokerPlans, ImageGroupsAndIdentifiers) {
    tvk::MemoryBroker broker(nullptr, nullptr);
    // Buffers count from 0 and images from 1000000, each in a sequence of its own.
    EXPECT_EQ(broker.requestBuffer(storage(0)), 0u);
    EXPECT_EQ(broker.requestBuffer(storage(0)), 1u);
    // Requested out of stage order: 6, 4 (persistent), 2, then a stage-2 image of another format.
    EXPECT_EQ(broker.requestImage(texture(6)), 1000000u);
    EXPECT_EQ(broker.requestImage(texture(4, kPersistent)), 1000001u);
    EXPECT_EQ(broker.requestImage(texture(2)), 1000002u);
    broker.requestImage(ImageRequest(kTransient, ImageRequestKind::Texture, 64, 32, VK_FORMAT_R8_UNORM, 2));
    // The stage-2 image leads, the persistent stage-4 image closes its group, stage 6 leads a new one.
    const tvk::SharingPlan expected{{1000000, 1000000}, {1000001, 1000002}, {1000002, 1000002}, {1000003, 1000003}};
    EXPECT_EQ(broker.planImageSharing(), expected);

    // 64 x 32 x 4 = 8192 bytes for the plain image, and 49152 for six layers.
    EXPECT_EQ(texture(0).byteSize(), 64u * 32 * 4);
    EXPECT_EQ(texture(0, kTransient, 6).byteSize(), 6u * 64 * 32 * 4);
    EXPECT_EQ(errorText([] { BufferRequest(kTransient, BufferRequestKind(7), 1, 0).byteSize(); }),
              "Invalid buffer request");
}

// A broker whose device reports chosen memory figures.
class FakedBroker : public tvk::MemoryBroker {
public:
    FakedBroker(const std::shared_ptr<tvk::Context>& context, DeviceMemory memory)
        : MemoryBroker(context, nullptr), memory_(memory) {}

protected:
    // allocate() takes its memory figures from this virtual method, so overriding it is enough to
    // steer the check, while the resources are still created on the real context.
    DeviceMemory deviceMemory() const override { return memory_; }

private:
    DeviceMemory memory_;
};

using TvkMemoryBroker = TvkContextTest;

TEST_F(TvkMemoryBroker, AllocatesSharedResourcesAndLogs) {
    tvk::MemoryBroker broker(context_, nullptr);
    testing::internal::CaptureStdout();
    broker.allocate();
    const std::string empty = testing::internal::GetCapturedStdout();
    // A result of 0 means the log starts with this text. The total after it depends on the device
    // and is left uncompared.
    EXPECT_EQ(empty.find("Estimated required video memory: 0 MB\nEstimated device memory: total "), 0u) << empty;
    EXPECT_NE(empty.find("\nAllocated 0 MB of VRAM \n"), std::string::npos) << empty;

    const uint64_t a = broker.requestBuffer(storage(3, 1 << 20));
    const uint64_t b = broker.requestBuffer(storage(5, 1 << 20));
    // For an index buffer the size counts elements: 1000 of them take 4000 bytes. The storage
    // requests give theirs in bytes.
    const uint64_t index = broker.requestBuffer(BufferRequest(kPersistent, BufferRequestKind::Index, 1000, 1));
    const uint64_t late = broker.requestImage(texture(6));
    const uint64_t persistent = broker.requestImage(texture(4, kPersistent));
    const uint64_t early = broker.requestImage(texture(2));
    const uint64_t depth =
        broker.requestImage(ImageRequest(kTransient, ImageRequestKind::Depth, 16, 16, VK_FORMAT_D32_SFLOAT, 0, 2));
    // Until allocate() has run, a requested identifier fails just like an unknown one.
    EXPECT_EQ(errorText([&] { broker.getBuffer(a); }), "No such Vulkan Buffer");
    EXPECT_EQ(errorText([&] { broker.getImage(late); }), "No such Vulkan Image");

    testing::internal::CaptureStdout();
    broker.allocate();
    const std::string log = testing::internal::GetCapturedStdout();
    // 1 MiB once, 4000 bytes, two 8 KiB images and a 2 KiB depth image.
    EXPECT_EQ(log.find("Estimated required video memory: 1 MB\n"), 0u) << log;
    EXPECT_NE(log.find("\nAllocated 1 MB of VRAM \n"), std::string::npos) << log;

    EXPECT_EQ(broker.getBuffer(a), broker.getBuffer(b));
    EXPECT_EQ(broker.getBuffer(index)->nelements(), 1000u);
    EXPECT_EQ(broker.getBuffer(index)->type(), tvk::BufferType::Index);
    // The member that comes before its leader in identifier order has the leader's image too.
    EXPECT_EQ(broker.getImage(persistent), broker.getImage(early));
    // The persistent image at stage 4 closed the group, so stage 6 has an image of its own.
    EXPECT_NE(broker.getImage(late), broker.getImage(early));
    EXPECT_EQ(broker.getImage(depth)->layers(), 2u);
    EXPECT_TRUE(broker.getImage(depth)->isDepth());
    EXPECT_GE(broker.peakAllocatedBytes(), (1u << 20) + 4000);

    // An identifier of the other kind gets a longer message that says so.
    EXPECT_EQ(errorText([&] { broker.getBuffer(late); }), "No such Vulkan Buffer, but there are such Vulkan Image");
    EXPECT_EQ(errorText([&] { broker.getImage(a); }), "No such Vulkan Image, but there are such Vulkan Buffer");
    // Releasing one identifier must not take the shared buffer away from the other, even though
    // `a` leads the group.
    broker.releaseBuffer(a);
    EXPECT_EQ(errorText([&] { broker.getBuffer(a); }), "No such Vulkan Buffer");
    EXPECT_NE(broker.getBuffer(b), nullptr);
}

TEST_F(TvkMemoryBroker, RefusesPlansBeyondTheDevice) {
    // 1 MiB required.
    struct Case {
        const char* what;
        uint64_t size, budget, usage;
        bool nvidia;
        bool refused;
        const char* device_line;
    };
    const uint64_t mib = 1 << 20;
    // The need is held against 95 per cent of the size: 1078000 x 0.95 = 1024100, less than the
    // 1048576 required. For NVIDIA the same share of the budget counts, without taking off the
    // usage: 1 MiB gives 996147 bytes, which prints as 0 MB and is too little.
    const Case cases[] = {
        {"95 per cent of the size just below the need", 1078000, 0, 0, false, true,
         "Estimated device memory: total 1 MB, used N/A available N/A\n"},
        {"enough", 2 * mib, 0, 0, false, false, "Estimated device memory: total 2 MB, used N/A available N/A\n"},
        {"no size, no limit", 0, 0, 0, false, false, "Estimated device memory: total 0 MB, used N/A available N/A\n"},
        // Only an NVIDIA device is held to its budget.
        {"budget of another vendor", 64 * mib, 1 * mib, 5 * mib, false, false,
         "Estimated device memory: total 64 MB, used 5 MB, available 0 MB \n"},
        {"budget of NVIDIA", 64 * mib, 1 * mib, 5 * mib, true, true,
         "Estimated device memory: total 64 MB, used 5 MB, available 0 MB \n"},
        {"NVIDIA within budget", 64 * mib, 40 * mib, 5 * mib, true, false,
         "Estimated device memory: total 64 MB, used 5 MB, available 37 MB \n"},  // 40 x 0.95f truncates to 37
    };
    for (const auto& c : cases) {
        FakedBroker broker(context_, {c.size, c.budget, c.usage, c.nvidia});
        const uint64_t id = broker.requestBuffer(storage(0, mib));
        testing::internal::CaptureStdout();
        // The error is caught inside the capture, so the capture is closed in the refused cases
        // too.
        const std::string error = errorText([&] { broker.allocate(); });
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(error, c.refused ? "Not enough memory on device" : "") << c.what;
        // The device line is expected in refused cases as well, so it has to be printed before the
        // error is thrown.
        EXPECT_NE(log.find(c.device_line), std::string::npos) << c.what << "\n" << log;
        if (c.refused) {
            // A refused allocation leaves no buffer behind for the request.
            EXPECT_EQ(errorText([&] { broker.getBuffer(id); }), "No such Vulkan Buffer") << c.what;
        }
    }
}

}  // namespace
