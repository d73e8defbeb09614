#pragma once

// The per-thread switch of the data-parallel loops. A thread that must not start OpenMP teams of its own
// (a worker that is already one of many, or code that needs results computed on one thread) turns it off;
// loops that honour it then run on the calling thread alone. The switch of one thread never affects another.

class OMPToggle {
public:
    // True in every thread until code on that thread changes it.
    static thread_local bool use_omp_;

    // Sets this thread's switch for the lifetime of the object and restores the previous value afterwards,
    // also when the block is left by an exception.
    explicit OMPToggle(bool enabled) : previous_(use_omp_) { use_omp_ = enabled; }
    ~OMPToggle() { use_omp_ = previous_; }
    OMPToggle(const OMPToggle&) = delete;
    OMPToggle& operator=(const OMPToggle&) = delete;

private:
    bool previous_;
};
