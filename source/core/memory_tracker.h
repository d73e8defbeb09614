#pragma once

// Records the peak memory that a piece of work used: a background thread samples the resident size of the
// process every 200 ms and keeps the largest growth above the size at start.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>

class MemoryTracker {
public:
    // A peak with all bits set means the peak is not known.
    static constexpr std::uint64_t kUnknownPeak = ~std::uint64_t(0);

    MemoryTracker() = default;
    ~MemoryTracker();
    MemoryTracker(const MemoryTracker&) = delete;
    MemoryTracker& operator=(const MemoryTracker&) = delete;

    // Starts sampling unless already running. The recorded peak is kept across restarts.
    void start();
    void stop();
    // Stops sampling and replaces the peak, as when the figures of a remote run arrive.
    void setPeak(std::uint64_t peakBytes, std::time_t peakTime);
    // Peak bytes above the baseline, and when they were seen (0 when never).
    std::pair<std::uint64_t, std::time_t> peak() const;
    // "Peak memory used: <size>[ at <local time>]" on standard output; nothing when the peak is unknown.
    void printPeak() const;

private:
    void sample();

    std::thread thread_;
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    bool stop_ = false;  // guarded by wakeMutex_
    bool running_ = false;
    std::uint64_t baseline_ = 0;
    std::atomic<std::uint64_t> peak_{0};
    std::atomic<std::time_t> peakTime_{0};
};
