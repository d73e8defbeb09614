#include "gpu/tvk/prefetcher.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "tvk_fixture.h"

namespace {

using tvk::PhotoPrefetcher;

// Cameras with keys 0..n-1: camera k has a 3 x 2 photo of 3 uint8 channels whose sample (x, y, c) is
// 100 k + 10 c + 3 y + x, stored with a padded row stride, and a 3 x 2 second image except for odd keys.
// Key `empty_key` has an empty photo.
class FakeSource : public tvk::ImageSource {
public:
    explicit FakeSource(uint64_t empty_key = ~0ull) : empty_key_(empty_key) {}

    tvk::CameraTransform transform(uint64_t, const bbox2<int>&, int) override { return {}; }
    any_image image(uint64_t key, const bbox2<int>&, int scale) override {
        last_scale_ = scale;
        if (key == empty_key_) return any_image();
        // A row stride of 11 samples instead of 9.
        any_image padded(11, 2, 1, DT_UINT8);
        std::memset(padded.data, 0xEE, 22);
        for (uint64_t y = 0; y < 2; ++y)
            for (uint64_t x = 0; x < 3; ++x)
                for (uint64_t c = 0; c < 3; ++c)
                    static_cast<uint8_t*>(padded.data)[y * 11 + x * 3 + c] = uint8_t(100 * key + 10 * c + 3 * y + x);
        return any_image(DT_UINT8, padded.data, 3, 2, 3, 11).clone();
    }
    any_image secondImage(uint64_t key, const bbox2<int>&, int) override {
        if (key % 2 == 1) return any_image();
        any_image second(3, 2, 1, DT_UINT8);
        for (int i = 0; i < 6; ++i) static_cast<uint8_t*>(second.data)[i] = uint8_t(200 + i);
        return second;
    }
    std::array<uint32_t, 3> poolSizes() const override { return {6, 3, 1}; }

    std::atomic<int> last_scale_{0};

private:
    uint64_t empty_key_;
};

std::vector<PhotoPrefetcher::Task> tasks(uint64_t count) {
    std::vector<PhotoPrefetcher::Task> list;
    for (uint64_t key = 0; key < count; ++key) list.emplace_back(key, 2, 1, bbox2<int>(0, 0, 3, 2), true, true, true);
    return list;
}

std::shared_ptr<PhotoPrefetcher::Memory> memoryFor(const FakeSource& source, int32_t depth) {
    const auto sizes = source.poolSizes();
    return std::make_shared<PhotoPrefetcher::Memory>(int32_t(sizes[0]), int32_t(sizes[1]), int32_t(sizes[2]), depth);
}

std::string messageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

using TvkPrefetcherTest = TvkContextTest;

TEST_F(TvkPrefetcherTest, DeliversEveryTaskOnceInPlanarOrder) {
    FakeSource source;
    // Depth 0 leaves the thread count to OpenMP and gives each pool one buffer only.
    EXPECT_EQ(memoryFor(source, 0)->images->size(), 1u);
    for (uint32_t depth : {1u, 2u, 3u}) {
        auto memory = memoryFor(source, int32_t(depth));
        ASSERT_EQ(memory->images->size(), 2 * depth + 1);
        ASSERT_EQ(memory->secondImages->size(), 2 * depth + 1);
        PhotoPrefetcher prefetcher(&source, memory, tasks(9), depth);
        std::set<uint64_t> keys;
        while (prefetcher.hasNext()) {
            std::shared_ptr<PhotoPrefetcher::Result> result = prefetcher.next();
            ASSERT_TRUE(result);
            const uint64_t k = result->key();
            EXPECT_TRUE(keys.insert(k).second) << "key " << k << " delivered twice";
            const PhotoPrefetcher::LoadedImage photo = result->image();
            EXPECT_EQ(photo.width, 3);
            EXPECT_EQ(photo.height, 2);
            EXPECT_EQ(photo.shift, 1);
            std::vector<uint8_t> bytes(18);
            photo.buffer->read(bytes.data(), 18);
            for (uint64_t c = 0; c < 3; ++c)
                for (uint64_t y = 0; y < 2; ++y)
                    for (uint64_t x = 0; x < 3; ++x)
                        EXPECT_EQ(bytes[c * 6 + y * 3 + x], uint8_t(100 * k + 10 * c + 3 * y + x)) << k;
            EXPECT_EQ(result->camera()->image_present, 1);
            const PhotoPrefetcher::LoadedImage second = result->secondImage();
            if (k % 2 == 1) {
                EXPECT_FALSE(second.buffer);
                EXPECT_EQ(result->camera()->second_image_present, 0);
            } else {
                ASSERT_TRUE(second.buffer);
                std::vector<uint8_t> second_bytes(6);
                second.buffer->read(second_bytes.data(), 6);
                EXPECT_EQ(second_bytes, (std::vector<uint8_t>{200, 201, 202, 203, 204, 205}));
                EXPECT_EQ(result->camera()->second_image_present, 1);
            }
        }
        EXPECT_EQ(keys.size(), 9u) << depth;
        EXPECT_EQ(source.last_scale_, 4) << "the photo is loaded at scale << shift";
        EXPECT_TRUE(std::isfinite(prefetcher.meanLoadTime()));
        prefetcher.finalize();
        // Past the end, after finalising: an empty result, and the buffers are all back.
        EXPECT_FALSE(prefetcher.next());
        EXPECT_EQ(memory->images->freeCount(), memory->images->size());
        EXPECT_EQ(memory->secondImages->freeCount(), memory->secondImages->size());
    }
}

TEST_F(TvkPrefetcherTest, NoTasks) {
    FakeSource source;
    PhotoPrefetcher prefetcher(&source, memoryFor(source, 2), {}, 2);
    EXPECT_FALSE(prefetcher.hasNext());
    EXPECT_EQ(prefetcher.meanLoadTime(), std::numeric_limits<float>::infinity());
    EXPECT_NO_THROW(prefetcher.finalize());
}

TEST_F(TvkPrefetcherTest, ErrorsReachTheConsumer) {
    // An empty photo stops the loading; the consumer sees the error, finalising raises it again.
    {
        FakeSource source(3);
        PhotoPrefetcher prefetcher(&source, memoryFor(source, 2), tasks(6), 2);
        const std::string message = messageOf([&] {
            while (prefetcher.hasNext()) prefetcher.next();
        });
        EXPECT_EQ(message, "Could not load image, which was required for texturing");
        EXPECT_EQ(messageOf([&] { prefetcher.finalize(); }), message);
    }
    // A consumer that keeps every result exhausts the pools: with depth 2, five buffers.
    {
        FakeSource source;
        auto memory = memoryFor(source, 2);
        std::vector<std::shared_ptr<PhotoPrefetcher::Result>> kept;
        PhotoPrefetcher prefetcher(&source, memory, tasks(12), 2);
        const std::string message = messageOf([&] {
            while (prefetcher.hasNext()) kept.push_back(prefetcher.next());
        });
        EXPECT_EQ(message, "Buffer pool is empty");
        EXPECT_LE(kept.size(), 5u);
        kept.clear();
    }
    // The pool refuses a buffer it did not hand out.
    tvk::HostBufferPool pool(2, 16);
    auto foreign = std::make_shared<tvk::HostBuffer>(context_, 16, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    EXPECT_THROW(pool.release(foreign), std::out_of_range);
    const auto first = pool.acquire();
    pool.acquire();
    pool.release(first);
    pool.release(first);
    EXPECT_EQ(pool.acquire(), first) << "the smallest free index comes first";
}

TEST_F(TvkPrefetcherTest, StopsWithoutHangingWhenLeftEarly) {
    FakeSource source;
    const auto started = std::chrono::steady_clock::now();
    // Abandoned after one result: the loading threads are blocked on the full queue.
    for (uint32_t depth : {1u, 2u}) {
        auto memory = memoryFor(source, int32_t(depth));
        {
            PhotoPrefetcher prefetcher(&source, memory, tasks(40), depth);
            ASSERT_TRUE(prefetcher.next());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(memory->images->freeCount(), memory->images->size()) << depth;
    }
    // Aborted from the consumer's handler: later calls raise the handled error, destruction does not.
    {
        PhotoPrefetcher prefetcher(&source, memoryFor(source, 1), tasks(40), 1);
        try {
            prefetcher.next();
            throw std::runtime_error("upload failed");
        } catch (...) {
            prefetcher.abort();
        }
        EXPECT_EQ(messageOf([&] { prefetcher.hasNext(); }), "upload failed");
        EXPECT_EQ(messageOf([&] { prefetcher.finalize(); }), "upload failed");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
