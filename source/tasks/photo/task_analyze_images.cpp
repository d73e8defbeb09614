/*
 * Measures the quality of photos in parallel and stores each value as text in the camera's
 * metadata. The number of threads follows from the free memory and the biggest photo, while a
 * separate set of permits limits how many threads read from disk at once. A thread holds its
 * permit only while loading, then measures without it. The first failure makes the remaining
 * iterations skip their work, and the error is rethrown after the loop; values stored before that
 * stay.
 */
#include "tasks/photo/task_analyze_images.h"

#include "core/exceptions.h"
#include "core/parallel_exception_holder.h"
#include "core/system_info.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/processing_settings.h"
#include "image/image_quality.h"

#include <omp.h>

#include <condition_variable>
#include <iostream>
#include <locale>
#include <mutex>
#include <sstream>

namespace {

// Each thread holds one decoded image and the measure's buffers: about 30 bytes per pixel.
constexpr std::uint64_t kBytesPerPixel = 30;

// Limits how many photos are read from disk at once, whatever the number of measuring threads.
class ReadPermits {
public:
    // A count of zero would leave every reader waiting forever, so it becomes one.
    explicit ReadPermits(unsigned count) : free_(count == 0 ? 1 : count) {}
    void acquire() {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return free_ > 0; });
        --free_;
    }
    void release() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ++free_;
        }
        // Notified after the lock is gone, so the woken thread does not run straight into a held
        // mutex.
        ready_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    unsigned free_;
};

std::string qualityText(float quality) {
    std::ostringstream out;
    // The classic locale keeps the decimal separator a point, whatever the global locale of the
    // process is.
    out.imbue(std::locale::classic());
    out << quality;
    return out.str();
}

// The photo with one intensity role on the chunk's primary channel, so that the measure looks at it alone.
void selectPrimaryChannel(any_image& image, int channel) {
    ChannelLayout layout;
    layout.count = image.channels;
    // A channel the image does not have gets no role, and the layout then carries the channel
    // count alone.
    if (static_cast<std::uint64_t>(channel) < layout.count) layout.role(ChannelRole::I) = channel;
    image.setLayout(layout);
}

}  // namespace

// Assumes that every thread holds a photo of the biggest size. With 12,000,000,000 bytes free and
// 20,000,000 pixels this gives 600 bytes per pixel, and 600 / 30 = 20 threads, cut to the OpenMP
// limit; the result is at least 1 when that limit is.
int TaskAnalyzeImages::threadCount(std::uint64_t availableBytes, std::uint64_t biggestPixels, int ompThreads) {
    if (biggestPixels == 0) return 1;
    const auto t = static_cast<std::int32_t>(availableBytes / biggestPixels / kBytesPerPixel);
    if (t < 1) return 1;
    return std::min(t, ompThreads);
}

bool TaskAnalyzeImages::isApplicableToChunk(const std::shared_ptr<Chunk>& chunk) {
    return chunk && chunk->cameraCount(camera_filter::Regular) > 0;
}

void TaskAnalyzeImages::process(const std::shared_ptr<Frame>& frame, const ProgressCallback& progress) {
    if (!frame) throw null_frame();
    const std::shared_ptr<Chunk> chunk = frame->chunk();
    if (!chunk) throw null_chunk();

    std::vector<std::shared_ptr<Camera>> cameras;
    if (!params_.cameras.empty()) cameras = frame->camerasByKeys(KeySet(params_.cameras.begin(), params_.cameras.end()));
    // An empty selection, and also one whose keys yield no camera, means all regular cameras.
    if (cameras.empty()) cameras = frame->cameras(camera_filter::Regular);
    progress.status("Analyzing photos...");

    std::uint64_t biggest = 0, width = 0, height = 0;
    for (const auto& camera : cameras) {
        if (!camera) continue;
        const std::uint64_t w = camera->width(), h = camera->height();
        if (w * h > biggest) {
            biggest = w * h;
            width = w;
            height = h;
        }
    }
    std::cout << "Biggest image size is: " << width << "x" << height << std::endl;
    const int threads = threadCount(availableMemory(), biggest, omp_get_max_threads());
    std::cout << "Using " << threads << " threads." << std::endl;
    std::cout << "Expected memory usage: "
              << static_cast<double>(biggest * static_cast<std::uint64_t>(threads) * kBytesPerPixel) / 1073741824.0
              << " GB" << std::endl;

    ReadPermits permits(maxThreads(processingSettings(), static_cast<unsigned>(omp_get_max_threads())));
    ParallelExceptionHolder failure;
    const int primaryChannel = chunk->primaryChannel();
    const bool useMask = params_.filter_mask;
    std::size_t finished = 0;
    const auto count = static_cast<std::ptrdiff_t>(cameras.size());

#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
    for (std::ptrdiff_t i = 0; i < count; ++i) {
        // An OpenMP loop cannot be left early, so after a failure the remaining iterations just
        // pass through.
        if (failure.failed()) continue;
        try {
            const std::shared_ptr<Camera>& camera = cameras[static_cast<std::size_t>(i)];
            if (!camera || !camera->photo()) continue;
            any_image image;
            permits.acquire();
            try {
                // Checked again because another thread may have failed while this one waited for
                // its permit.
                if (!failure.failed()) image = camera->fullImage(0, ProgressCallback());
            } catch (...) {
                permits.release();
                throw;
            }
            permits.release();
            if (failure.failed()) continue;
            if (camera->layerIndex() == 0 && primaryChannel >= 0) selectPrimaryChannel(image, primaryChannel);
            any_image mask;
            if (useMask) {
                typed_image<std::uint8_t> own = camera->mask();
                if (own.width != 0 && own.height != 0) mask = own;
            }
            const float quality = estimateImageQuality(image, mask);
            MetaData meta = camera->meta();
            meta.setValue("Image/Quality", qualityText(quality));
            camera->setMeta(meta);
#pragma omp critical(analyze_images_progress)
            {
                std::cout << "*" << std::flush;
                // Counted inside the critical section, so the reported percentage never runs
                // backwards. Skipped cameras are not counted, which is why 100 is reported
                // separately at the end.
                ++finished;
                progress.progress(static_cast<double>(finished) * 100.0 / static_cast<double>(cameras.size()));
            }
        } catch (...) {
            failure.capture(std::current_exception());
        }
    }
    std::cout << std::endl;
    // An exception must not leave the parallel region, so the captured one is thrown here, on the
    // calling thread.
    failure.rethrowIfFailed();
    progress.progress(100);
}
