/*
 * Holds a handed-out item's run clock and answers questions about its task, target and progress by
 * passing its region and item numbers to the queue. The queue is a plain pointer used without a
 * check, so it must outlive the item.
 */
#include "network/workitem.h"

#include <sys/time.h>

#include "network/job_queue.h"
#include "network/task.h"

namespace network {

Workitem::Workitem(JobQueue* queue, std::uint64_t region, std::uint64_t item, bool gpuSupport, bool runOnAbort)
    : queue_(queue), region_(region), item_(item), gpuSupport_(gpuSupport), runOnAbort_(runOnAbort) {}

// The start values change together under the clock lock, so elapsedTime cannot combine new seconds
// with old microseconds.
void Workitem::start() {
    timeval now{};
    gettimeofday(&now, nullptr);
    std::lock_guard<std::mutex> guard(clockMutex_);
    elapsed_ = 0;
    startSeconds_ = now.tv_sec;
    startMicroseconds_ = now.tv_usec;
    running_ = true;
}

double Workitem::elapsedTime() const {
    std::lock_guard<std::mutex> guard(clockMutex_);
    if (!running_.load())
        return elapsed_;
    timeval now{};
    gettimeofday(&now, nullptr);
    // The microsecond part may be negative: from 10 s 900000 to 12 s 100000 gives 2 - 0.8 = 1.2
    // seconds.
    const double value = elapsed_ + double(now.tv_sec - startSeconds_) +
                         double(now.tv_usec - startMicroseconds_) / 1000000.0;
    // A clock set back during the run gives 0, never a negative time.
    return value < 0 ? 0 : value;
}

std::string Workitem::path() const { return queue_->batchPath(); }
Json::Value Workitem::target() const { return queue_->itemTarget(region_, item_); }
std::string Workitem::taskName() const { return queue_->regionTaskName(region_); }
Json::Value Workitem::taskParams() const { return queue_->regionTaskParams(region_); }
std::string Workitem::subtaskName() const { return queue_->regionSubtaskName(region_); }
Json::Value Workitem::subtaskParams() const { return queue_->regionSubtaskParams(region_); }
std::uint64_t Workitem::itemCount() const { return queue_->regionSize(region_); }
double Workitem::progress() const { return queue_->itemProgressOf(region_, item_); }

// Progress is recorded by the queue's task; without a task the value is dropped.
void Workitem::setProgress(double percent) {
    if (Task* owner = queue_->task())
        owner->setItemProgress(*this, percent);
}

Task* Workitem::task() const { return queue_->task(); }
Batch* Workitem::batch() const { return queue_->batch(); }

}  // namespace network
