#pragma once

// What the focus-quality workers of the out-of-core texture builder take from the rendering resources:
// starting a worker's thread, the device memory one worker needs, and the absolute value of float images.

#include <array>
#include <cstdint>
#include <memory>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "camera/camera_transform.h"
#include "core/blocking_queue.h"
#include "image/any_image.h"

namespace tvk {

// Camera index, its 8-bit result image (shared, not copied) and the worker's integer for it.
using FocusQualityResult = std::tuple<unsigned int, typed_image<unsigned char>, int>;

// Starts `worker.process(input, output)` on a new thread and stores its handle in `thread`. When the
// thread cannot be made the system error goes on and `thread` keeps what it held. The owner joins it.
template <class Worker>
void startFocusQualityThread(std::shared_ptr<std::thread>& thread, Worker& worker, BlockingQueue<unsigned int>& input,
                             BlockingQueue<FocusQualityResult>& output) {
    auto started = std::make_shared<std::thread>([&worker, &input, &output] { worker.process(input, output); });
    thread = std::move(started);
}

// The largest width and, apart from it, the largest height of the cameras; 1 x 1 without cameras.
std::pair<uint64_t, uint64_t> maxCameraImageSize(const std::vector<CameraTransform>& cameras);
// ceil(width / image), ceil(height / image), ceil(width / depth), ceil(height / depth); a zero factor is an
// assertion error.
std::array<uint64_t, 4> downscaledSizes(uint64_t width, uint64_t height, uint64_t image_downscale,
                                        uint64_t depth_downscale);
// Device bytes of a one-layer, one-level 2D image of w x h texels of `texel_bytes`, in whole 128 x 128 tiles.
uint64_t tiledImageMemory(uint64_t width, uint64_t height, uint64_t texel_bytes);
// The device memory of one worker for a model of these sizes and these cameras.
uint64_t estimateFocusQualityMemory(uint64_t vertex_count, uint64_t face_count,
                                    const std::vector<CameraTransform>& cameras, uint64_t image_downscale,
                                    uint64_t depth_downscale);

// Clears the sign bit of every float sample (-0 becomes +0, NaN keeps its payload); any row stride.
void absInPlace(any_image& image);

}  // namespace tvk
