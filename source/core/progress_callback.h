#pragma once

// Progress reporting, cancellation and retry decisions for long operations. Work functions take a
// `const ProgressCallback&`; the implementations keep their state mutable so that one callback can be
// handed down by constant reference through every layer.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class ProgressCallback {
public:
    ProgressCallback() = default;
    ProgressCallback(const ProgressCallback&) = delete;
    ProgressCallback& operator=(const ProgressCallback&) = delete;
    virtual ~ProgressCallback();

    // Progress from 0 to 100 within the current range.
    virtual void progress(double percent) const;
    // Asks the callback to map every later progress value p onto from + p * (to - from) / 100 by itself.
    // Returns false when it cannot; the caller then maps values itself.
    virtual bool range(double from, double to) const;
    virtual void status(const char* text) const;
    virtual void status(const std::string& text) const;
    // Returns when the work may go on, throws `aborted` when it must stop; may block while paused.
    virtual void checkAbort() const;
    // Called from inside a catch-all handler around one retryable step: returning means retry the step,
    // throwing means give up. The base gives up by rethrowing the current exception.
    virtual void onException() const;
};

// A callback whose only job is a cancel flag set from another thread.
class AbortableProgress : public ProgressCallback {
public:
    AbortableProgress() = default;

    void abort(bool value) { abortRequested_.store(value); }
    bool isAborted() const { return abortRequested_.load(); }

    void progress(double percent) const override;
    void checkAbort() const override;

private:
    std::atomic<bool> abortRequested_{false};
};

// Maps a sub-step's 0..100 onto the sub-range [start, end] of its parent.
class ProgressAdaptor : public ProgressCallback {
public:
    ProgressAdaptor(const ProgressCallback& parent, double start, double end);
    // Offers the sub-range to the parent first; when the parent accepts it, values pass through unchanged.
    ProgressAdaptor(const ProgressCallback& parent, double start, double end, bool askParent);

    using ProgressCallback::status;
    void progress(double percent) const override;
    bool range(double from, double to) const override;
    void status(const char* text) const override;
    void status(const std::string& text) const override;
    void checkAbort() const override;
    void onException() const override;

    const ProgressCallback& parentCallback() const { return parent_; }
    double rangeStart() const { return start_; }
    double rangeEnd() const { return end_; }
    bool parentMapsRange() const { return parentMapsRange_; }

protected:
    const ProgressCallback& parent_;
    double start_;
    double end_;
    bool parentMapsRange_;
};

// Combines the progress of weighted parts that run in parallel. Each piece of work gets a ProgressPart; the
// weights of all parts of one demultiplexer add up to 100.
class ProgressDemultiplexer : public ProgressAdaptor {
public:
    class ProgressPart : public ProgressCallback {
    public:
        ProgressPart(ProgressDemultiplexer& owner, double weight);

        using ProgressCallback::status;
        void progress(double percent) const override;
        void status(const char* text) const override;
        void checkAbort() const override;

    private:
        ProgressDemultiplexer* owner_;
        double weight_;
        mutable double last_ = 0.0;
    };

    ProgressDemultiplexer(const ProgressCallback& parent, double start, double end);

    // The weighted sum of the parts' progress, in percent.
    double accumulated() const;

private:
    mutable double accumulated_ = 0.0;
    mutable std::mutex mutex_;
};

// Progress counted in finished parts.
class ProgressDemultiplexerParts : public ProgressAdaptor {
public:
    ProgressDemultiplexerParts(const ProgressCallback& parent, double start, double end, std::uint64_t total);

    // One more part finished. A total of 0 reports 100 %: there is nothing left to do.
    void advance() const;

private:
    mutable std::mutex mutex_;
    mutable double done_ = 0.0;
    std::uint64_t total_;
};

// Progress counted in items, reported at most once per `step` new items so that the common call takes no
// lock. Covers the whole 0..100 of its parent.
class ProgressIncrementor : public ProgressAdaptor {
public:
    ProgressIncrementor(const ProgressCallback& parent, std::uint64_t total, std::uint64_t step);

    void increment() const;

private:
    void report(std::uint64_t count) const;

    mutable std::mutex mutex_;
    mutable std::atomic<std::uint64_t> count_{0};
    mutable std::atomic<std::uint64_t> lastReported_{0};
    std::uint64_t total_;
    std::uint64_t step_;
};

// How often one step is run again after a failure when the callback keeps asking for it.
constexpr int kMaxStepRetries = 10;

// Runs one retryable step: on any failure the callback's onException decides inside the handler whether the
// step runs again. A callback that always returns would repeat a failing step for ever, so after
// `maxRetries` repetitions the failure is passed on without asking again.
void runRetryableStep(const ProgressCallback& progress, const std::function<void()>& step,
                      int maxRetries = kMaxStepRetries);
