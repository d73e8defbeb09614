#pragma once

// One work item of a job queue while it is handed out: which queue, region and item, its run time, and the
// console output and resource samples reported while it runs. Everything else is read from its queue.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <jsoncpp/json/value.h>

#include "network/protocol_records.h"

namespace network {

class Batch;
class JobQueue;
class Task;

class Workitem {
public:
    Workitem(JobQueue* queue, std::uint64_t region, std::uint64_t item, bool gpuSupport, bool runOnAbort);

    JobQueue* queue() const { return queue_; }
    std::uint64_t regionIndex() const { return region_; }
    std::uint64_t itemIndex() const { return item_; }
    bool gpuSupport() const { return gpuSupport_; }
    bool runOnAbort() const { return runOnAbort_; }

    // Restarts the clock from 0.
    void start();
    // Seconds since start; 0 before it and never negative.
    double elapsedTime() const;

    // Changed and copied under the worker lock while the item is a worker's current item.
    std::vector<OutputItem>& outputItems() { return output_; }
    std::vector<ResourceSample>& resourceSamples() { return samples_; }
    void appendResourceSample(const ResourceSample& sample) { samples_.push_back(sample); }

    std::string path() const;
    Json::Value target() const;
    std::string taskName() const;
    Json::Value taskParams() const;
    std::string subtaskName() const;
    Json::Value subtaskParams() const;
    std::uint64_t itemCount() const;
    double progress() const;
    void setProgress(double percent);
    Task* task() const;
    Batch* batch() const;

private:
    JobQueue* queue_;
    std::uint64_t region_;
    std::uint64_t item_;
    bool gpuSupport_;
    bool runOnAbort_;
    mutable std::mutex clockMutex_;
    double elapsed_ = 0;
    std::int64_t startSeconds_ = 0;
    std::int64_t startMicroseconds_ = 0;
    std::atomic<bool> running_{false};
    std::vector<OutputItem> output_;
    std::vector<ResourceSample> samples_;
};

}  // namespace network
