/*
 * Accumulates seconds per section name and prints them as a report against an overall stopwatch. A
 * ScopedTiming runs its own timer and hands the total to its owner through add, which sums
 * repeated names and widens the name column. Worker threads fill separate Timings, which merge
 * then folds into a shared one.
 */
#include "algorithm/features/timings.h"

#include <algorithm>
#include <iostream>
#include <ostream>
#include <utility>
#include <vector>

Timings::Timings() { overall_.start(); }

void Timings::reset() {
    std::lock_guard<std::mutex> guard(lock_);
    width_ = 7;
    overall_.accumulated = 0;
    overall_.start();
    times_.clear();
}

void Timings::add(const std::string& name, double seconds) {
    // operator[] starts a new name at 0, so repeated sections sum up; the width only grows until
    // reset.
    times_[name] += seconds;
    width_ = std::max<int32_t>(width_, static_cast<int32_t>(name.size()));
}

void Timings::merge(const Timings& other) {
    // add takes no lock itself, so it can be called with this mutex held. Only this object is
    // locked: other must not be written to meanwhile.
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [name, seconds] : other.times_) add(name, seconds);
}

double Timings::coverage() const {
    const double total = overall_.elapsed();
    if (total == 0) return 0;
    double sum = 0;
    for (const auto& entry : times_) sum += entry.second;
    return sum / total;
}

void Timings::print(std::ostream& out) const {
    const double overall = overall_.elapsed();
    std::vector<std::pair<double, std::string>> sections;
    // Seconds go first in the pair so that the sort orders by time and uses the name only for
    // ties.
    for (const auto& [name, seconds] : times_) sections.emplace_back(seconds, name);
    std::sort(sections.begin(), sections.end());
    std::reverse(sections.begin(), sections.end());
    out << "Timings:" << std::endl;
    double sum = 0;
    for (const auto& [seconds, name] : sections) {
        const int32_t pad = width_ - static_cast<int32_t>(name.size());
        if (pad > 0) out << std::string(static_cast<size_t>(pad), ' ');
        out << name << ": " << seconds << std::endl;
        sum += seconds;
    }
    // "Overall" has 7 characters and "Sum" 3: with a width of 10 they are padded by 3 and 7
    // spaces, which lines up the colons.
    if (width_ > 7) out << std::string(static_cast<size_t>(width_ - 7), ' ');
    out << "Overall: " << overall << std::endl;
    if (width_ > 3) out << std::string(static_cast<size_t>(width_ - 3), ' ');
    out << "Sum: " << sum << std::endl;
}

void Timings::print() const { print(std::cout); }

ScopedTiming::ScopedTiming(const std::string& name, Timings* owner) : name_(name), owner_(owner) { timer_.start(); }

ScopedTiming::~ScopedTiming() {
    if (!stopped_) {
        try {
            stop();
        } catch (...) {
            // A section that cannot be recorded (out of memory for its name) is lost rather than thrown out of a
            // destructor.
        }
    }
}

void ScopedTiming::pause() {
    if (timer_.isRunning()) timer_.stop();
}

void ScopedTiming::resume() {
    if (stopped_) {
        timer_.accumulated = 0;
        timer_.start();
    } else if (!timer_.isRunning()) {
        timer_.start();
    }
    stopped_ = false;
}

double ScopedTiming::elapsed() const { return timer_.elapsed(); }

void ScopedTiming::stop() {
    if (timer_.isRunning()) timer_.stop();
    stopped_ = true;
    // A second stop adds 0, because the accumulated time is cleared below.
    if (owner_ != nullptr) owner_->add(name_, std::max(0.0, timer_.accumulated));
    timer_.accumulated = 0;
    timer_.running = 0;
}
