#pragma once

#include <cstdint>

// An accumulating stopwatch over the wall-clock time of day, for phase durations in log lines and task
// statistics. A plain value: copy it, keep it as a member, start and stop it as often as needed.
class Timer {
public:
    // Stores the current time as the start; what was accumulated before is kept.
    void start();
    // Adds the time since the last start to the accumulated seconds.
    void stop();
    // Accumulated seconds, plus the running interval while running; never negative.
    double elapsed() const;

    bool isRunning() const { return running != 0; }

    double accumulated = 0;
    int64_t startSeconds = 0;
    int64_t startMicroseconds = 0;
    int32_t running = 0;
};
