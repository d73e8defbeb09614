#pragma once

#include <cstddef>

namespace gpu {

// Holds "<text> at line <line>" in the calling thread's crash-report note while a device call runs, so that
// a crash inside a driver names the call. Costs nothing while crash reporting is off.
class CallNote {
public:
    CallNote(const char* text, int line);
    ~CallNote();
    CallNote(const CallNote&) = delete;
    CallNote& operator=(const CallNote&) = delete;

private:
    std::size_t mark_ = 0;
    bool pushed_ = false;
};

}  // namespace gpu
