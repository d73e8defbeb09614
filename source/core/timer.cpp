/*
 * Measures durations as differences between time-of-day readings, summing finished intervals and
 * adding the open one only when elapsed() is asked.
 */
#include "core/timer.h"

#include <sys/time.h>

namespace {

void timeOfDay(int64_t& seconds, int64_t& microseconds) {
    timeval now{};
    gettimeofday(&now, nullptr);
    seconds = now.tv_sec;
    microseconds = now.tv_usec;
}

double secondsSince(int64_t seconds, int64_t microseconds) {
    int64_t nowSeconds = 0;
    int64_t nowMicroseconds = 0;
    timeOfDay(nowSeconds, nowMicroseconds);
    // The microsecond part may be negative and the seconds make up for it: from 10 s 900000 us to
    // 12 s 100000 us gives -0.8 + 2 = 1.2.
    return double(nowMicroseconds - microseconds) / 1e6 + double(nowSeconds - seconds);
}

}  // namespace

void Timer::start() {
    timeOfDay(startSeconds, startMicroseconds);
    running = 1;
}

void Timer::stop() {
    accumulated += secondsSince(startSeconds, startMicroseconds);
    running = 0;
}

double Timer::elapsed() const {
    double total = accumulated;
    if (running)
        total += secondsSince(startSeconds, startMicroseconds);
    // The time of day can be set back past the start; a duration is never negative.
    return total < 0 ? 0 : total;
}
