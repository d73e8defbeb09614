#include "gpu/tvk/focus_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/exceptions.h"

namespace {

CameraTransform cameraOf(uint64_t width, uint64_t height) {
    CameraTransform camera;
    camera.setSize(width, height);
    return camera;
}

TEST(FocusQualitySupport, Sizes) {
    EXPECT_EQ(tvk::maxCameraImageSize({cameraOf(4000, 3000), cameraOf(3000, 5000)}),
              std::make_pair(uint64_t(4000), uint64_t(5000)));
    EXPECT_EQ(tvk::maxCameraImageSize({}), std::make_pair(uint64_t(1), uint64_t(1)));
    EXPECT_EQ(tvk::downscaledSizes(1001, 500, 2, 4), (std::array<uint64_t, 4>{501, 250, 251, 125}));
    EXPECT_THROW(tvk::downscaledSizes(10, 10, 0, 1), assertion_error);

    // Without cameras every image is 1 x 1: one tile each.
    const uint64_t tile_f = 16384 * 4, tile_b = 16384;
    EXPECT_EQ(tvk::estimateFocusQualityMemory(10, 20, {}, 2, 4),
              12 * 30 + 696 + 2048 + 2 * tile_f + 5 * tile_f + 4 * tile_b + 12 + 2 * tile_f + tile_b + tile_f);
    // 1000 x 600 at factors 2 and 4: 500 x 300 (4 x 3 tiles), 250 x 150 (2 x 2), 250 x 150 and 125 x 75 (1 x 1).
    EXPECT_EQ(tvk::estimateFocusQualityMemory(0, 0, {cameraOf(1000, 600)}, 2, 4),
              696 + 2048 + 2 * 4 * tile_f + 5 * 12 * tile_f + 4 * 12 * tile_b + 12 * 500 * 300 + 2 * 4 * tile_f +
                  4 * tile_b + tile_f);
}

TEST(FocusQualitySupport, AbsoluteValueClearsOnlyTheSign) {
    // Rows of two samples, four apart: the view's stride differs from its width.
    std::vector<float> samples = {-0.0f, 3.5f, -99.0f, -99.0f, -2.0f, -std::nanf(""), -99.0f, -99.0f};
    any_image view(DT_FLOAT32, samples.data(), 2, 2, 1, 4);
    tvk::absInPlace(view);
    EXPECT_FALSE(std::signbit(samples[0]));
    EXPECT_EQ(samples[1], 3.5f);
    EXPECT_EQ(samples[4], 2.0f);
    EXPECT_TRUE(std::isnan(samples[5]) && !std::signbit(samples[5]));
    // Between the rows nothing changed.
    EXPECT_EQ(samples[3], -99.0f);
    EXPECT_EQ(samples[6], -99.0f);
}

// A worker whose processing squares the indices it is given until the input closes.
struct SquaringWorker {
    void process(BlockingQueue<unsigned int>& input, BlockingQueue<tvk::FocusQualityResult>& output) {
        unsigned int index;
        while (input.pop(index)) output.push({index, typed_image<unsigned char>(1, 1, 1), int(index * index)});
        output.close();
    }
    std::shared_ptr<std::thread> thread;
};

TEST(FocusQualitySupport, StartedWorkerRunsOnItsThread) {
    SquaringWorker worker;
    BlockingQueue<unsigned int> input(3);
    BlockingQueue<tvk::FocusQualityResult> output(1);
    tvk::startFocusQualityThread(worker.thread, worker, input, output);
    ASSERT_TRUE(worker.thread);
    for (unsigned int i = 1; i <= 3; ++i) input.push(i);
    input.close();
    int sum = 0;
    tvk::FocusQualityResult result;
    while (output.pop(result)) sum += std::get<2>(result);
    worker.thread->join();
    EXPECT_EQ(sum, 14);
}

}  // namespace
