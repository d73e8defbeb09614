#pragma once

// A small wall-clock profiler: total seconds per named section, an overall stopwatch from construction or
// reset, and an aligned report. Sections are measured by ScopedTiming objects that add their time to their
// owner when stopped or destroyed. A Timings that receives sections directly belongs to one thread; work spread
// over threads gives each thread its own and merges them into a shared one.

#include <cstdint>
#include <iosfwd>
#include <map>
#include <mutex>
#include <string>

#include "core/timer.h"

class Timings {
public:
    Timings();
    Timings(const Timings&) = delete;
    Timings& operator=(const Timings&) = delete;

    // Under the lock: width 7, no sections, the overall stopwatch restarted.
    void reset();
    void add(const std::string& name, double seconds);
    // Under this object's lock: adds every section of other (whose overall time is not merged).
    void merge(const Timings& other);
    std::map<std::string, double> times() const { return times_; }
    // Sum of the sections over the overall time; 0 when the overall time is 0.
    double coverage() const;
    // "Timings:", the sections by descending seconds (equal totals in descending name order), "Overall: " and
    // "Sum: ", every colon in the column right after the longest name (at least 7).
    void print(std::ostream& out) const;
    void print() const;

    int32_t width() const { return width_; }

private:
    int32_t width_ = 7;
    Timer overall_;
    std::map<std::string, double> times_;
    mutable std::mutex lock_;
};

class ScopedTiming {
public:
    // Starts running. The owner is not owned and must outlive the section.
    ScopedTiming(const std::string& name, Timings* owner);
    ~ScopedTiming();
    ScopedTiming(const ScopedTiming&) = delete;
    ScopedTiming& operator=(const ScopedTiming&) = delete;

    void pause();
    // After a stop a fresh interval starts (its time is added again at the next stop); after a pause the
    // accumulated time is kept.
    void resume();
    double elapsed() const;
    // Adds the accumulated time (never negative) to the owner once; the destructor then adds nothing.
    void stop();

private:
    std::string name_;
    Timer timer_;
    bool stopped_ = false;
    Timings* owner_;
};
