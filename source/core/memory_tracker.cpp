/*
 * Samples the resident memory on a background thread and keeps the largest growth over a baseline.
 * start takes the baseline before it creates the thread; stop raises a flag under the mutex, wakes
 * the thread and joins it. Peak and time are atomics, so they can be read while sampling runs.
 */
#include "core/memory_tracker.h"

#include "core/number_text.h"
#include "core/system_info.h"

#include <chrono>
#include <iostream>

MemoryTracker::~MemoryTracker() { stop(); }

void MemoryTracker::start() {
    if (running_) return;
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        stop_ = false;
    }
    running_ = true;
    baseline_ = processResidentMemory();
    thread_ = std::thread([this] { sample(); });
}

void MemoryTracker::stop() {
    if (!running_) return;
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        stop_ = true;
    }
    wake_.notify_all();
    running_ = false;
    if (thread_.joinable()) thread_.join();
}

void MemoryTracker::setPeak(std::uint64_t peakBytes, std::time_t peakTime) {
    // The sampler must have ended first, or it could overwrite the new values.
    stop();
    peak_ = peakBytes;
    peakTime_ = peakTime;
}

std::pair<std::uint64_t, std::time_t> MemoryTracker::peak() const { return {peak_.load(), peakTime_.load()}; }

void MemoryTracker::printPeak() const {
    const std::uint64_t bytes = peak_.load();
    if (bytes == kUnknownPeak) return;
    const std::time_t when = peakTime_.load();
    std::cout << "Peak memory used: " << formatBytes(bytes);
    if (when != 0) std::cout << " at " << formatLocalTime(when, "%Y-%m-%d %H:%M:%S");
    std::cout << std::endl;
}

void MemoryTracker::sample() {
    std::unique_lock<std::mutex> lock(wakeMutex_);
    while (!stop_) {
        // Measuring runs without the lock, so stop() need not wait for it. A stop raised meanwhile
        // is not missed, as wait_for checks the flag before it waits.
        lock.unlock();
        const std::uint64_t resident = processResidentMemory();
        // Below the baseline the unsigned difference would wrap to a huge peak.
        if (resident >= baseline_) {
            const std::uint64_t growth = resident - baseline_;
            if (growth > peak_.load()) {
                peak_ = growth;
                peakTime_ = std::time(nullptr);
            }
        }
        // Waiting on the condition rather than sleeping lets stop() end the thread at once.
        lock.lock();
        wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stop_; });
    }
}
