/*
 * Loads photos on background threads and hands them to a consumer through a bounded queue. The
 * constructor starts a worker thread whose run() splits the tasks among OpenMP threads;
 * processItem loads one camera, copies its pixels into pooled host buffers and queues a result
 * that returns those buffers when destroyed. The consumer alternates hasNext() and next() from one
 * thread, as the count of taken results is not synchronised. Errors from either side meet in
 * error_, which hasNext(), next() and finalize() raise again. The worker must be joined before the
 * members go away, which the destructor does through finalizeNothrow().
 */
#include "gpu/tvk/prefetcher.h"

#include <omp.h>
#include <sys/time.h>

#include <cstring>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "gpu/tvk/context.h"
#include "gpu/tvk/vk_check.h"

namespace tvk {

namespace {

constexpr double kTimeUnits = 4294967295.0;  // load time is kept in these units per second

double now() {
    timeval time{};
    gettimeofday(&time, nullptr);
    return double(time.tv_sec) + double(time.tv_usec) / 1e6;
}

bool hasPixels(const any_image& image) {
    return image.width != 0 && image.height != 0 && image.channels != 0 && image.elem_size != 0 &&
           image.data != nullptr;
}

// The samples of `image` channel by channel, each channel row by row; rows of any stride.
std::vector<uint8_t> planarBytes(const any_image& image) {
    const uint64_t w = image.width, h = image.height, nc = image.channels, size = image.elem_size;
    std::vector<uint8_t> bytes(w * h * nc * size);
    for (uint64_t c = 0; c < nc; ++c)
        for (uint64_t y = 0; y < h; ++y) {
            const uint8_t* row = static_cast<const uint8_t*>(image.rowAddress(y));
            // In a 4 x 2 image of three one-byte channels, the sample at c = 1, y = 1, x = 2 moves
            // from byte 7 of its row to byte (1 * 2 + 1) * 4 + 2 = 14.
            uint8_t* target = bytes.data() + ((c * h + y) * w) * size;
            for (uint64_t x = 0; x < w; ++x) std::memcpy(target + x * size, row + (x * nc + c) * size, size);
        }
    return bytes;
}

// The first width x height bytes of a one-byte image, rows of any stride.
std::vector<uint8_t> leadingBytes(const any_image& image) {
    const uint64_t row_bytes = image.width * image.channels * image.elem_size;
    std::vector<uint8_t> bytes(row_bytes * image.height);
    for (uint64_t y = 0; y < image.height; ++y)
        std::memcpy(bytes.data() + y * row_bytes, image.rowAddress(y), row_bytes);
    // Changes nothing at one byte per pixel; for larger pixels it cuts the packed bytes to one per
    // pixel.
    bytes.resize(image.width * image.height);
    return bytes;
}

}  // namespace

HostBufferPool::HostBufferPool(uint32_t count, uint64_t size) {
    const std::shared_ptr<Context> context = Context::get();
    if (!context) throw std::runtime_error("querying uninitialized context");
    for (uint32_t i = 0; i < count; ++i) {
        buffers_.push_back(std::make_shared<HostBuffer>(context, size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT));
        // The raw pointer stays a valid key because buffers_ keeps every buffer alive as long as
        // the pool.
        index_of_[buffers_.back().get()] = i;
        free_.insert(i);
    }
}

std::shared_ptr<HostBuffer> HostBufferPool::acquire() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.empty()) throw std::runtime_error("Buffer pool is empty");
    // The set is ordered, so its first element is the smallest free index.
    const uint32_t index = *free_.begin();
    free_.erase(free_.begin());
    return buffers_[index];
}

void HostBufferPool::release(const std::shared_ptr<HostBuffer>& buffer) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only free_ changes after construction, so it is what the mutex protects.
    free_.insert(index_of_.at(buffer.get()));
}

size_t HostBufferPool::freeCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return free_.size();
}

PhotoPrefetcher::Memory::Memory(int32_t n, int32_t image_unit, int32_t second_unit, int32_t depth) {
    // A depth of 4 gives 9 buffers per pool. A unit of 0 bytes leaves the pool null, which
    // processItem checks before acquiring.
    const uint32_t count = uint32_t(2 * depth + 1);
    const uint32_t image_bytes = uint32_t(n) * uint32_t(image_unit);
    const uint32_t second_bytes = uint32_t(n) * uint32_t(second_unit);
    if (image_bytes != 0) images = std::make_unique<HostBufferPool>(count, image_bytes);
    if (second_bytes != 0) secondImages = std::make_unique<HostBufferPool>(count, second_bytes);
}

PhotoPrefetcher::Memory::~Memory() {
    secondImages.reset();
    images.reset();
}

PhotoPrefetcher::PhotoPrefetcher(ImageSource* source, std::shared_ptr<Memory> memory, std::vector<Task> tasks,
                                 uint32_t depth)
    : source_(source),
      tasks_(std::move(tasks)),
      memory_(std::move(memory)),
      results_(std::make_unique<BlockingQueue<std::shared_ptr<Result>>>(depth)),
      depth_(depth) {
    // Started in the body, not in the initialiser list: worker_ is declared before results_ and
    // the error members, and run() uses them at once.
    worker_ = std::make_unique<std::thread>([this] { run(); });
}

PhotoPrefetcher::~PhotoPrefetcher() {
    finalizeNothrow();
}

void PhotoPrefetcher::run() {
    const int levels = omp_get_max_active_levels();
    // At least two active levels let parallel regions opened inside the image source still get
    // threads of their own. The former setting is restored at the end.
    omp_set_max_active_levels(std::max(levels, 2));
    std::mutex slot_mutex;
    std::exception_ptr slot;
    const int64_t count = int64_t(tasks_.size());
#pragma omp parallel num_threads(depth_ == 0 ? omp_get_max_threads() : int(depth_))
    {
        // Contiguous runs of tasks, the first count % threads threads one task more.
        const int64_t threads = omp_get_num_threads(), me = omp_get_thread_num();
        // Ten tasks on four threads give base 2 and extra 2, so the ranges are 0-3, 3-6, 6-8 and
        // 8-10, ends excluded. The threads advance side by side, so results are not queued in task
        // order and the consumer has to identify them by key().
        const int64_t base = count / threads, extra = count % threads;
        const int64_t first = me * base + std::min(me, extra);
        const int64_t end = first + base + (me < extra ? 1 : 0);
        for (int64_t t = first; t < end; ++t) {
            {
                std::lock_guard<std::mutex> lock(slot_mutex);
                // Once one task has failed, the other threads finish their current task and start
                // no new one. This is a plain loop over a hand-made range, so break is allowed.
                if (slot) break;
            }
            // A finalised prefetcher would only drop what it loads.
            if (results_->isClosed()) break;
            try {
                processItem(tasks_[size_t(t)]);
            } catch (...) {
                {
                    std::lock_guard<std::mutex> lock(slot_mutex);
                    // The first failure is kept; later ones are usually less telling and are
                    // dropped.
                    if (!slot) slot = std::current_exception();
                }
                results_->setError();
            }
        }
    }
    // Read without the lock, since the barrier at the end of the parallel region has ended all
    // writes to the slot.
    if (slot) setError(slot);
    omp_set_max_active_levels(levels);
}

void PhotoPrefetcher::processItem(const Task& task) {
    const double start = now();
    CameraTransform camera;
    if (task.withCamera) camera = source_->transform(task.key, task.region, task.scale);

    LoadedImage photo, second;
    std::shared_ptr<Memory> memory = memory_;
    // Buffers taken here go back to their pools on every path: through the result, or right away.
    struct Taken {
        std::shared_ptr<Memory> memory;
        std::shared_ptr<HostBuffer> photo, second;
        ~Taken() {
            if (photo) memory->images->release(photo);
            if (second) memory->secondImages->release(second);
        }
    } taken{memory, nullptr, nullptr};

    if (task.withImage) {
        // The photo is coarser than the camera's scale by the shift: scale 2 with shift 1 loads at
        // 4. It is loaded before a buffer is acquired, so no buffer is tied up during the load.
        const any_image image = source_->image(task.key, task.region, task.scale << task.shift);
        // A missing photo is an error, whereas a missing second image below merely leaves its
        // presence flag untouched.
        if (!hasPixels(image)) throw std::runtime_error("Could not load image, which was required for texturing");
        if (!memory->images) throw std::runtime_error("Buffer pool is empty");
        taken.photo = memory->images->acquire();
        const std::vector<uint8_t> bytes = planarBytes(image);
        taken.photo->write(bytes.data(), bytes.size());
        photo = {taken.photo, task.shift, int32_t(image.width), int32_t(image.height)};
        camera.image_present = 1;
    }
    if (task.withSecondImage) {
        const any_image image = source_->secondImage(task.key, task.region, task.scale);
        if (hasPixels(image)) {
            if (!memory->secondImages) throw std::runtime_error("Buffer pool is empty");
            taken.second = memory->secondImages->acquire();
            const std::vector<uint8_t> bytes = leadingBytes(image);
            taken.second->write(bytes.data(), bytes.size());
            second = {taken.second, 0, int32_t(image.width), int32_t(image.height)};
            camera.second_image_present = 1;
        }
    }

    // The release holds the memory itself, so a result may safely outlive its prefetcher.
    std::shared_ptr<HostBuffer> photo_buffer = std::move(taken.photo), second_buffer = std::move(taken.second);
    auto result = std::make_shared<Result>(photo, second, camera, task.key, [memory, photo_buffer, second_buffer] {
        if (photo_buffer) memory->images->release(photo_buffer);
        if (second_buffer) memory->secondImages->release(second_buffer);
    });

    // Measured before the push, so time spent waiting on a full queue does not count as loading.
    // The clock can be set back, and a negative value must not reach the unsigned conversion
    // below.
    const double elapsed = std::max(0.0, now() - start);
    loaded_count_ += 1;
    // Whole units allow a plain atomic integer sum: 0.25 s adds 1073741823.
    load_time_ += uint64_t(elapsed * kTimeUnits);
    results_->push(std::move(result));
}

bool PhotoPrefetcher::hasNext() {
    if (const std::exception_ptr stored = error()) std::rethrow_exception(stored);
    // Counts results taken, not results ready, so a true answer may still be followed by a wait in
    // next().
    return taken_count_ < tasks_.size();
}

std::shared_ptr<PhotoPrefetcher::Result> PhotoPrefetcher::next() {
    std::shared_ptr<Result> result;
    if (!results_->pop(result)) result.reset();
    // Counted even when the queue gave nothing, so a loop over hasNext() comes to an end. If an
    // error is raised below, unwinding drops the popped result and its buffers go back.
    ++taken_count_;
    if (const std::exception_ptr stored = error()) std::rethrow_exception(stored);
    return result;
}

void PhotoPrefetcher::abort() {
    results_->setError();
    // current_exception() is empty outside a catch block, and the generic error then takes its
    // place. The worker is not joined here; finalize() does that.
    setError(std::current_exception() ? std::current_exception()
                                      : std::make_exception_ptr(std::runtime_error("Prefetching aborted")));
}

void PhotoPrefetcher::finalize() {
    // Closed before the wait: loading threads blocked on a full queue then drop their results and end,
    // instead of waiting for a consumer that has stopped taking them.
    std::exception_ptr queue_error;
    if (!results_->isClosed()) {
        try {
            results_->close();
        } catch (...) {
            // Held back so that the worker is joined even if closing fails.
            queue_error = std::current_exception();
        }
    }
    if (worker_) {
        if (worker_->joinable()) worker_->join();
        // Makes a repeated call skip the join; it only raises the stored error again.
        worker_.reset();
    }
    if (queue_error) std::rethrow_exception(queue_error);
    if (const std::exception_ptr stored = error()) std::rethrow_exception(stored);
}

void PhotoPrefetcher::finalizeNothrow() noexcept {
    // Runs from the destructor, where an escaping exception would end the program; errors are
    // printed only in verbose mode.
    try {
        finalize();
    } catch (const std::exception& e) {
        if (vk_verbose)
            std::cerr << "Exception at "
                      << "finalizeNothrow"
                      << " : " << e.what() << std::endl;
    } catch (...) {
        if (vk_verbose)
            std::cerr << "Exception at "
                      << "finalizeNothrow" << std::endl;
    }
}

float PhotoPrefetcher::meanLoadTime() const {
    const uint32_t loaded = loaded_count_.load();
    if (loaded == 0) return std::numeric_limits<float>::infinity();
    // Two tasks totalling 0.5 s give 0.25. Count and time are separate atomics, so the figure is
    // an estimate while loading is under way.
    return float(double(load_time_.load()) / kTimeUnits / double(loaded));
}

void PhotoPrefetcher::setError(std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(error_mutex_);
    error_ = std::move(error);
}

std::exception_ptr PhotoPrefetcher::error() const {
    std::lock_guard<std::mutex> lock(error_mutex_);
    // Returns a copy, so callers rethrow after the lock has been released.
    return error_;
}

}  // namespace tvk
