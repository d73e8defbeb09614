/*
 * Exercises host-visible and device-local buffers on a real Vulkan context supplied by the
 * fixture. Most checks follow one pattern: write or fill a known pattern, provoke a refused access
 * and compare its error text, then read back to see which bytes changed. Host buffers are reached
 * through mapping, while device buffers take transfers, including a copy from a host buffer that
 * signals a semaphore for later work. Moves are checked too, since a moved-from buffer must no
 * longer hold a handle.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "gpu/tvk/device_buffer.h"
#include "gpu/tvk/host_buffer.h"
#include "tvk_fixture.h"

namespace {

using TvkBuffers = TvkContextTest;

TEST_F(TvkBuffers, HostBufferBoundsAndFill) {
    tvk::HostBuffer buffer(context_, 16, VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    EXPECT_EQ(buffer.nelements(), 16u);
    EXPECT_EQ(buffer.type(), tvk::BufferType::Storage);
    EXPECT_EQ(buffer.location(), tvk::BufferLocation::Host);

    // One byte more than the buffer holds, so the 17-byte write below has valid source memory and
    // only the buffer's own bound can refuse it.
    std::vector<uint8_t> bytes(17);
    std::iota(bytes.begin(), bytes.end(), uint8_t(1));
    buffer.write(bytes.data(), 16);
    EXPECT_EQ(errorText([&] { buffer.write(bytes.data(), 17); }), "Host buffer write out of bounds");
    // The pattern starts at 1, so 0xEE in the first byte can only mean that nothing was copied
    // there.
    std::vector<uint8_t> back(17, 0xEE);
    EXPECT_EQ(errorText([&] { buffer.read(back.data(), 17); }), "Host buffer read out of bounds");
    EXPECT_EQ(back[0], 0xEE) << "a refused read touches nothing";
    buffer.read(back.data(), 0);
    EXPECT_EQ(back[0], 0xEE);
    buffer.read(back.data(), 16);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 16, back.begin()));

    // The bounds come before the multiple-of-4 rule.
    EXPECT_EQ(errorText([&] { buffer.fill(7, 10); }), "Size 10 should be a multiple of 4");
    EXPECT_EQ(errorText([&] { buffer.fill(7, 20); }), "Host buffer write out of bounds");
    // The value is a 32-bit word but the size is in bytes: 8 bytes set two words and leave words 2
    // and 3 alone.
    buffer.fill(7, 8);
    uint32_t words[4];
    buffer.read(words, 16);
    EXPECT_EQ(words[0], 7u);
    EXPECT_EQ(words[1], 7u);
    EXPECT_EQ(std::memcmp(&words[2], bytes.data() + 8, 8), 0) << "the last 8 bytes stay";
}

TEST_F(TvkBuffers, HostBufferMappingAndMove) {
    std::vector<tvk::HostBuffer> pool;
    pool.emplace_back(context_, 4096, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    // The moved-from buffer stays in the pool with a null handle, zero size and no context, so
    // destroying it later must not release what the new owner holds.
    tvk::HostBuffer moved(std::move(pool.front()));
    EXPECT_EQ(pool.front().handle(), VkBuffer(VK_NULL_HANDLE));
    EXPECT_EQ(pool.front().size(), 0u);
    EXPECT_EQ(pool.front().context(), nullptr);
    pool.clear();  // the moved-from buffer gives nothing back

    {
        tvk::HostBufferMapping mapping(moved);
        void* first = mapping.ptr();
        EXPECT_EQ(mapping.ptr(), first);
        // Word 1023 is the last one in 4096 bytes, so this also shows that the mapping reaches the
        // end of the buffer.
        static_cast<uint32_t*>(first)[1023] = 0xA5A5A5A5u;
        // The buffer's own access maps and unmaps while the mapping holds it.
        uint32_t word = 0;
        moved.write(&word, 4);
    }
    uint32_t words[1024];
    // Read after the mapping has ended: both the word stored through the pointer and the one
    // stored by write() must be there.
    moved.read(words, sizeof(words));
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(words[1023], 0xA5A5A5A5u);
}

TEST_F(TvkBuffers, DeviceBufferKinds) {
    tvk::IndexBuffer indices(context_, 1000);
    // Index buffers are sized in elements of 4 bytes, so 1000 indices take 4000 bytes.
    EXPECT_EQ(indices.size(), 4000u);
    EXPECT_EQ(indices.nelements(), 1000u);
    EXPECT_EQ(indices.type(), tvk::BufferType::Index);
    EXPECT_EQ(indices.location(), tvk::BufferLocation::Device);
    tvk::VertexBuffer vertices(context_, 3);
    // A vertex takes 20 bytes, hence 60 for three.
    EXPECT_EQ(vertices.size(), 60u);
    EXPECT_EQ(vertices.nelements(), 3u);
    EXPECT_EQ(vertices.type(), tvk::BufferType::Vertex);
    EXPECT_EQ(tvk::UniformBuffer(context_, 64).type(), tvk::BufferType::Uniform);
    EXPECT_EQ(tvk::StorageBuffer(context_, 64).kind(), tvk::Buffer2::kStorage);

    EXPECT_EQ(errorText([&] { tvk::IndexBuffer(context_, 0); }), "VK: Cannot allocate zero-sized buffer");
    EXPECT_EQ(errorText([&] { tvk::HostBuffer(context_, 0, VK_BUFFER_USAGE_TRANSFER_SRC_BIT); }),
              "VK: Cannot allocate zero-sized buffer");
    // Beyond the device's memory the allocation fails as a checked call, before any transfer.
    const std::string huge = errorText([&] { tvk::StorageBuffer(context_, uint64_t(1) << 50); });
    // rfind with position 0 can match only at the start, which makes this a prefix test; the
    // result name that follows is left open because it depends on the driver.
    EXPECT_EQ(huge.rfind("VK Error : VkResult is \"", 0), 0u) << huge;
    // Only storage buffers can be a copy source.
    uint32_t word = 0;
    EXPECT_EQ(errorText([&] { indices.read(&word, 4); }), "Device buffer cannot be read back");

    tvk::StorageBuffer storage(context_, 256);
    tvk::StorageBuffer moved(std::move(storage));
    EXPECT_EQ(storage.handle(), VkBuffer(VK_NULL_HANDLE));
    std::vector<uint32_t> words(64, 3);
    moved.write(words.data(), 256);
    // A storage buffer counts its elements in bytes, so nelements() equals the size, unlike the
    // index and vertex buffers above.
    EXPECT_EQ(moved.nelements(), 256u);
}

TEST_F(TvkBuffers, DeviceTransfers) {
    tvk::StorageBuffer buffer(context_, 256);
    std::vector<uint8_t> data(257);
    std::iota(data.begin(), data.end(), uint8_t(0));
    buffer.write(data.data(), 256);
    EXPECT_EQ(errorText([&] { buffer.write(data.data(), 257); }), "Device buffer write out of bounds");
    // 260 is a multiple of 4, so only the 256-byte bound can reject it; the 10 below is within
    // bounds and fails on the multiple alone.
    EXPECT_EQ(errorText([&] { buffer.fill(0, 260); }), "Device buffer write out of bounds");
    EXPECT_EQ(errorText([&] { buffer.fill(0, 10); }), "Size 10 should be a multiple of 4");
    std::vector<uint8_t> back(257, 0);
    EXPECT_EQ(errorText([&] { buffer.read(back.data(), 257); }), "Device buffer read out of bounds");

    buffer.fill(0, 64);
    buffer.read(back.data(), 256);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(back[i], 0) << i;
    // Bytes from 64 on still hold their own index from the first write, so a fill that ran too far
    // would show at the exact position.
    for (int i = 64; i < 256; ++i) ASSERT_EQ(back[i], data[i]) << i;

    // A short read of a large buffer.
    tvk::StorageBuffer large(context_, 1 << 20);
    large.fill(0x01020304u, 1 << 20);
    uint32_t word = 0;
    large.read(&word, 4);
    EXPECT_EQ(word, 0x01020304u);
}

TEST_F(TvkBuffers, CopyFromHostBuffer) {
    tvk::HostBuffer source(context_, 1024, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    tvk::HostBuffer big(context_, 2048, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    tvk::StorageBuffer small(context_, 1024);
    tvk::StorageBuffer target(context_, 4096);
    VkSemaphore none = VK_NULL_HANDLE;
    EXPECT_EQ(errorText([&] { small.copyFrom(big, 0, none); }), "Empty memory transaction");
    // The requested 512 bytes would fit, yet the call is refused because the whole host buffer
    // (2048) is larger than the device buffer (1024). The message lists host size, device size and
    // requested size.
    EXPECT_EQ(errorText([&] { small.copyFrom(big, 512, none); }),
              "Device buffer is too small to hold host buffer 2048 vs 1024 vs 512");
    // Here the host buffer fits into the target, so the check that fails is the next one: 2048
    // bytes are asked of a 1024-byte source.
    EXPECT_EQ(errorText([&] { target.copyFrom(source, 2048, none); }), "Host buffer read out of bounds");

    std::vector<uint32_t> words(256);
    std::iota(words.begin(), words.end(), 100u);
    source.write(words.data(), 1024);
    // Marks the whole target so that words past the copied range can be told from copied ones,
    // which run from 100 to 355.
    target.fill(0xFFFFFFFFu, 4096);

    VkSemaphoreCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    VkSemaphore copied = VK_NULL_HANDLE;
    VK_CHECK(VKF.vkCreateSemaphore(device(), &info, nullptr, &copied));
    // Without a size the whole source is copied: 1024 bytes, or words 0 to 255 of the target.
    target.copyFrom(source, copied);
    // Later work waits on the semaphore, not the host.
    device().queue(tvk::Queue::Type::Transfer)
        .submitAndWait(tvk::SubmitBatch(std::vector<VkCommandBuffer>{},
                                        tvk::WaitList(copied, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT),
                                        std::vector<VkSemaphore>{}));
    VK_CHECK(VKF.vkDestroySemaphore(device(), copied, nullptr));

    std::vector<uint32_t> back(1024);
    target.read(back.data(), 4096);
    EXPECT_TRUE(std::equal(words.begin(), words.end(), back.begin()));
    // Word 256 is the first one after the copy and 1023 the last of the buffer; both keep the fill
    // value.
    EXPECT_EQ(back[256], 0xFFFFFFFFu);
    EXPECT_EQ(back[1023], 0xFFFFFFFFu);
}

}  // namespace
