/*
 * Supplies the do-nothing defaults of a progress callback, and wrappers that rescale, merge or
 * thin out progress before handing it to a parent. A wrapper holds its parent by reference, so the
 * parent has to outlive it, and a value travels up the chain until a root callback consumes it.
 * Status texts and abort checks take the same path unscaled. The counting wrappers guard their
 * totals with a mutex that stays locked during the call upwards, so a parent must not call back
 * into the wrapper that is reporting to it.
 */
#include "core/progress_callback.h"

#include "core/exceptions.h"

#include <exception>

ProgressCallback::~ProgressCallback() = default;

// Empty rather than pure virtual, so a plain ProgressCallback works as a silent sink.
void ProgressCallback::progress(double) const {}

bool ProgressCallback::range(double, double) const { return false; }

void ProgressCallback::status(const char*) const {}

// Goes through the virtual character overload, so a subclass that overrides only that one receives
// strings too.
void ProgressCallback::status(const std::string& text) const { status(text.c_str()); }

void ProgressCallback::checkAbort() const {}

void ProgressCallback::onException() const {
    std::exception_ptr current = std::current_exception();
    // The test is needed because rethrowing a null exception_ptr is undefined.
    if (current) std::rethrow_exception(current);
    // Called outside a handler there is nothing to give up on; "retry" is the only meaningful answer.
}

// ---------------------------------------------------------------------------------------------------------

void AbortableProgress::progress(double) const {
    // Virtual on purpose: a subclass that pauses in checkAbort pauses here too.
    checkAbort();
}

void AbortableProgress::checkAbort() const {
    // Throwing does not clear the flag: later checks throw again until abort(false) is called.
    if (abortRequested_.load()) throw aborted("Aborted by user");
}

// ---------------------------------------------------------------------------------------------------------

ProgressAdaptor::ProgressAdaptor(const ProgressCallback& parent, double start, double end)
    : parent_(parent), start_(start), end_(end), parentMapsRange_(false) {}

// The parent is asked during construction, and an accepting parent maps later values at once, so
// build the adaptor just before its sub-step starts. With askParent false, range is not called.
ProgressAdaptor::ProgressAdaptor(const ProgressCallback& parent, double start, double end, bool askParent)
    : parent_(parent), start_(start), end_(end), parentMapsRange_(askParent && parent.range(start, end)) {}

void ProgressAdaptor::progress(double percent) const {
    // Halfway through the sub-range [20, 60], 50 becomes 20 + 50 * 40 / 100 = 40 here, while a
    // mapping parent gets the plain 50.
    if (parentMapsRange_)
        parent_.progress(percent);
    else
        parent_.progress(start_ + percent * (end_ - start_) / 100.0);
}

bool ProgressAdaptor::range(double from, double to) const {
    // A nested range is offered on only if the parent already maps this one; it is first converted
    // to the parent's scale. Inside [20, 60], a request for 50 to 100 becomes 40 to 60.
    if (!parentMapsRange_) return false;
    return parent_.range(start_ + from * (end_ - start_) / 100.0, start_ + to * (end_ - start_) / 100.0);
}

void ProgressAdaptor::status(const char* text) const { parent_.status(text); }

void ProgressAdaptor::status(const std::string& text) const { parent_.status(text); }

void ProgressAdaptor::checkAbort() const { parent_.checkAbort(); }

// The rethrow in a root callback works through this call because the caller's handler is still
// active.
void ProgressAdaptor::onException() const { parent_.onException(); }

// ---------------------------------------------------------------------------------------------------------

ProgressDemultiplexer::ProgressDemultiplexer(const ProgressCallback& parent, double start, double end)
    : ProgressAdaptor(parent, start, end) {}

double ProgressDemultiplexer::accumulated() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return accumulated_;
}

ProgressDemultiplexer::ProgressPart::ProgressPart(ProgressDemultiplexer& owner, double weight)
    : owner_(&owner), weight_(weight) {}

// Adds only the change since this part's last report: with weight 25, going from 40 to 60 adds 5
// to the total.
void ProgressDemultiplexer::ProgressPart::progress(double percent) const {
    {
        std::lock_guard<std::mutex> guard(owner_->mutex_);
        owner_->accumulated_ += (percent - last_) / 100.0 * weight_;
        // Reported under the lock, so that the parent sees the totals in the order they were
        // formed.
        owner_->progress(owner_->accumulated_);
    }
    // Not covered by the lock: one part belongs to one thread at a time, while different parts may
    // run in parallel.
    last_ = percent;
}

void ProgressDemultiplexer::ProgressPart::status(const char* text) const { owner_->status(text); }

void ProgressDemultiplexer::ProgressPart::checkAbort() const { owner_->checkAbort(); }

// ---------------------------------------------------------------------------------------------------------

ProgressDemultiplexerParts::ProgressDemultiplexerParts(const ProgressCallback& parent, double start, double end,
                                                       std::uint64_t total)
    : ProgressAdaptor(parent, start, end), total_(total) {}

void ProgressDemultiplexerParts::advance() const {
    std::lock_guard<std::mutex> guard(mutex_);
    done_ += 1.0;
    // With a total of 4, the third call reports 75.
    progress(total_ == 0 ? 100.0 : done_ * 100.0 / static_cast<double>(total_));
}

// ---------------------------------------------------------------------------------------------------------

ProgressIncrementor::ProgressIncrementor(const ProgressCallback& parent, std::uint64_t total, std::uint64_t step)
    : ProgressAdaptor(parent, 0.0, 100.0), total_(total), step_(step == 0 ? 1 : step) {}

void ProgressIncrementor::increment() const {
    // fetch_add returns the old count, so each caller gets its own n. With step 10 and total 25, a
    // single thread reports at 10, 20 and 25.
    const std::uint64_t n = count_.fetch_add(1) + 1;
    // The last item always reports, so that a step that does not divide the total still ends at 100 %.
    if (n - lastReported_.load() >= step_ || n == total_) report(n);
}

void ProgressIncrementor::report(std::uint64_t n) const {
    std::lock_guard<std::mutex> guard(mutex_);
    // Several threads may pass the unlocked test together; only the first of them reports.
    const std::uint64_t count = count_.load();
    // lastReported_ is written only under this lock, so the value cannot change between the test
    // and the store. The count was read afresh and may be ahead of n, which makes the reported
    // figure the newest one.
    const std::uint64_t last = lastReported_.load();
    if (count <= last || (count - last < step_ && n != total_)) return;
    lastReported_.store(count);
    progress(total_ == 0 ? 100.0 : static_cast<double>(count) * 100.0 / static_cast<double>(total_));
}

// ---------------------------------------------------------------------------------------------------------

void runRetryableStep(const ProgressCallback& progress, const std::function<void()>& step, int maxRetries) {
    // retries counts repetitions, not runs: with maxRetries 2 the step runs at most three times,
    // with 0 once.
    for (int retries = 0;; ++retries) {
        try {
            step();
            return;
        } catch (...) {
            if (retries >= maxRetries) throw;
            // Has to stay inside the handler, since onException looks up the current exception. If
            // it throws, that exception leaves the loop.
            progress.onException();
        }
    }
}
