#pragma once

// Loading of the mosaic pipeline's photos ahead of use. A worker thread runs `depth` loading threads over
// the task list; each loaded camera (photo in planar order, optional second image, camera record) goes into
// host buffers taken from fixed pools and waits in a queue of at most `depth` results. The consumer takes
// one result at a time and lets it go before the next: its buffers then return to their pools.

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/blocking_queue.h"
#include "geom/bbox.h"
#include "gpu/tvk/host_buffer.h"
#include "image/any_image.h"

namespace tvk {

// The camera record of the rendering pipeline, as far as the prefetcher touches it: it copies the record
// and sets the two presence flags. The renderer's record carries the camera's transform besides.
struct CameraTransform {
    int32_t image_present = 0;
    int32_t second_image_present = 0;
};

// Where the prefetcher reads cameras from. The queries may run on several threads at once; `scale` is used
// as the largest power of two not above it.
class ImageSource {
public:
    virtual ~ImageSource() = default;
    virtual CameraTransform transform(uint64_t key, const bbox2<int>& region, int scale) = 0;
    virtual any_image image(uint64_t key, const bbox2<int>& region, int scale) = 0;
    // Empty when the camera has none.
    virtual any_image secondImage(uint64_t key, const bbox2<int>& region, int scale) = 0;
    // Largest pixel count, bytes per photo pixel, bytes per second-image pixel (1): the pools' units.
    virtual std::array<uint32_t, 3> poolSizes() const = 0;
};

// A fixed set of equal host buffers handed out by index, smallest free first. Acquiring never waits.
class HostBufferPool {
public:
    // Buffers for transfers to the device, made under the calling thread's context.
    HostBufferPool(uint32_t count, uint64_t size);
    HostBufferPool(const HostBufferPool&) = delete;
    HostBufferPool& operator=(const HostBufferPool&) = delete;

    // "Buffer pool is empty" when every buffer is out.
    std::shared_ptr<HostBuffer> acquire();
    // A buffer of another pool raises std::out_of_range; giving a free one back changes nothing.
    void release(const std::shared_ptr<HostBuffer>& buffer);
    size_t size() const { return buffers_.size(); }
    size_t freeCount() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<HostBuffer>> buffers_;
    std::map<const HostBuffer*, uint32_t> index_of_;
    std::set<uint32_t> free_;
};

class PhotoPrefetcher {
public:
    struct Task {
        Task(uint64_t key, int32_t scale, int32_t shift, const bbox2<int>& region, bool with_camera,
             bool with_second_image, bool with_image)
            : key(key),
              scale(scale),
              shift(shift),
              region(region),
              withCamera(with_camera),
              withImage(with_image),
              withSecondImage(with_second_image) {}
        uint64_t key;
        int32_t scale;
        int32_t shift;  // the photo is loaded at scale << shift
        bbox2<int> region;
        bool withCamera;
        bool withImage;
        bool withSecondImage;
    };

    struct LoadedImage {
        std::shared_ptr<HostBuffer> buffer;  // empty when not loaded
        int32_t shift = 0;
        int32_t width = 0;
        int32_t height = 0;
    };

    // The pools of one run: photos and second images, 2 * depth + 1 buffers each (`depth` waiting, one
    // being built per loading thread, one with the consumer). A pool of size 0 is absent.
    struct Memory {
        Memory(int32_t n, int32_t image_unit, int32_t second_unit, int32_t depth);
        ~Memory();
        std::unique_ptr<HostBufferPool> images;
        std::unique_ptr<HostBufferPool> secondImages;
    };

    // One loaded camera; letting it go returns its buffers to their pools.
    class Result {
    public:
        Result(LoadedImage image, LoadedImage second_image, const CameraTransform& camera, uint64_t key,
               std::function<void()> release)
            : image_(std::move(image)),
              second_image_(std::move(second_image)),
              camera_(camera),
              key_(key),
              release_(std::move(release)) {}
        ~Result() {
            if (release_) release_();
        }
        Result(const Result&) = delete;
        Result& operator=(const Result&) = delete;

        LoadedImage image() const { return image_; }
        LoadedImage secondImage() const { return second_image_; }
        const CameraTransform* camera() const { return &camera_; }
        uint64_t key() const { return key_; }

    private:
        LoadedImage image_;
        LoadedImage second_image_;
        CameraTransform camera_;
        uint64_t key_;
        std::function<void()> release_;
    };

    // Starts loading at once. `source` must outlive the prefetcher.
    PhotoPrefetcher(ImageSource* source, std::shared_ptr<Memory> memory, std::vector<Task> tasks, uint32_t depth);
    // Never raises and never waits for results nobody takes.
    ~PhotoPrefetcher();
    PhotoPrefetcher(const PhotoPrefetcher&) = delete;
    PhotoPrefetcher& operator=(const PhotoPrefetcher&) = delete;

    // False once every task was taken; raises the error that stopped the loading.
    bool hasNext();
    // Waits for a result; empty once the prefetcher was finalised and nothing is left.
    std::shared_ptr<Result> next();
    // From the consumer's error handler: the handled error stops the loading and is what later calls raise.
    void abort();
    // Stops taking results, waits for the loading to end and raises a stored error.
    void finalize();
    void finalizeNothrow() noexcept;
    // Seconds per loaded task; infinity before the first.
    float meanLoadTime() const;

private:
    void run();
    void processItem(const Task& task);
    void setError(std::exception_ptr error);
    std::exception_ptr error() const;

    ImageSource* source_;
    std::vector<Task> tasks_;
    std::shared_ptr<Memory> memory_;
    std::unique_ptr<std::thread> worker_;
    std::unique_ptr<BlockingQueue<std::shared_ptr<Result>>> results_;
    std::atomic<uint32_t> loaded_count_{0};
    std::atomic<uint64_t> load_time_{0};
    uint32_t taken_count_ = 0;
    uint32_t depth_;
    mutable std::mutex error_mutex_;
    std::exception_ptr error_;
};

}  // namespace tvk
