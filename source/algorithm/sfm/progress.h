#pragma once

// Progress and cancellation inside the bundle adjuster, independent of the application's ProgressCallback.
// Every operation that takes an SFM::Progress accepts null: no reporting and no cancellation.

#include <atomic>

class ProgressCallback;

namespace SFM {

class Progress {
public:
    // Completed share of the current operation, 0 to 100.
    virtual void progress(double percent) = 0;
    virtual void status(const char* text) = 0;
    // Returns, or throws aborted when the work is to be cancelled.
    virtual void checkAbort() = 0;

protected:
    ~Progress() = default;
};

// Maps 0..100 of a sub-step onto [from, to] of the parent; status lines of the sub-step are not passed on.
class ProgressAdaptor : public Progress {
public:
    ProgressAdaptor(Progress* parent, double from, double to) : parent(parent), from(from), to(to) {}
    void progress(double percent) override;
    void status(const char* text) override;
    void checkAbort() override;

    Progress* parent;
    double from;
    double to;
};

[[noreturn]] void throwAborted();

// Lets one worker of a parallel evaluation stop all others: once `stop` is set, every call throws aborted;
// before that, each call only passes the parent's abort check on (workers never report progress).
class AbortHandler : public Progress {
public:
    explicit AbortHandler(Progress* parent) : parent(parent) {}
    void progress(double) override { check(); }
    void status(const char*) override { check(); }
    void checkAbort() override { check(); }

    std::atomic<bool> stop{false};
    Progress* parent;

private:
    void check();
};

}  // namespace SFM

// Forwards everything unchanged to a processing ProgressCallback.
class ProgressSFM : public SFM::Progress {
public:
    explicit ProgressSFM(const ProgressCallback* callback) : callback(callback) {}
    void progress(double percent) override;
    void status(const char* text) override;
    void checkAbort() override;

    const ProgressCallback* callback;
};
