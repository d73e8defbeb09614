/*
 * Carries progress, pausing and aborting between a piece of work and whoever watches it, and runs
 * that work on the caller's thread or on a new one. Stopping is cooperative: the work is held or
 * ended by an exception only where it calls progress() or checkAbort(). One mutex guards percent,
 * subrange, status and callback, another with a condition variable guards the pause. run() and
 * runAsync() both end in execute(), which keeps the outcome and any exception of work() for later
 * reading.
 */
#include "gui/progress_worker.h"

#include "core/exceptions.h"

#include <algorithm>
#include <cmath>
#include <iostream>

// ---- Progress ----

Progress::Progress(QObject* parent) : QObject(parent) {
    clock_.start();
}

Progress::~Progress() {
    {
        std::lock_guard<std::mutex> lock(pauseMutex_);
        paused_.store(false);
    }
    pauseChanged_.notify_all();
}

void Progress::progress(double percent) const {
    Progress* self = const_cast<Progress*>(this);
    bool emitNow = false;
    double total = 0.0;
    std::function<void(double)> callback;
    {
        std::lock_guard<std::mutex> lock(dataMutex_);
        const double now = std::max(0.0, clock_.elapsed());
        if (lastEmission_ > now) lastEmission_ = 0.0;
        // A report passes when the whole percent differs from the last one passed or the interval
        // is over: after 41.2, 41.7 is dropped within the interval, 42.0 is not. Dropped values
        // aren't stored, so value() is the last percent passed on.
        if (std::trunc(percent) != std::trunc(value_) || now - lastEmission_ >= updateInterval_) {
            lastEmission_ = now;
            value_ = percent;
            // With a subrange of 50 to 75, 40 percent gives 50 + 25 * 40 / 100 = 60.
            total = subrangeMin_ + (subrangeMax_ - subrangeMin_) * value_ / 100.0;
            callback = callback_;
            emitNow = true;
        }
    }
    // Emitted after the lock is released, because a directly connected slot or the callback may
    // call value() or another getter that takes the same non-recursive mutex.
    if (emitNow) {
        Q_EMIT self->progressChanged(percent);
        Q_EMIT self->totalProgressChanged(total);
        if (callback) callback(total);
    }
    // Also reached by dropped reports, so throttling doesn't delay a pause or an abort.
    checkAbort();
}

bool Progress::range(double from, double to) const {
    Progress* self = const_cast<Progress*>(this);
    {
        std::lock_guard<std::mutex> lock(dataMutex_);
        self->subrangeMin_ = from;
        self->subrangeMax_ = to;
    }
    Q_EMIT self->subrangeChanged(from, to);
    return true;
}

void Progress::status(const char* text) const {
    Progress* self = const_cast<Progress*>(this);
    const std::string stored = text ? text : "";
    {
        std::lock_guard<std::mutex> lock(dataMutex_);
        self->status_ = stored;
    }
    Q_EMIT self->statusChanged(QString::fromUtf8(stored.data(), static_cast<int>(stored.size())));
}

void Progress::checkAbort() const {
    Progress* self = const_cast<Progress*>(this);
    if (paused_.load()) {
        if (aborted_.load()) throw ::aborted();
        Q_EMIT self->paused();
        {
            std::unique_lock<std::mutex> lock(pauseMutex_);
            pauseChanged_.wait(lock, [this] { return !paused_.load(); });
        }
        Q_EMIT self->resumed();
    }
    // Tested again after the wait, since abort() sets its flag before it wakes a paused thread.
    if (aborted_.load()) throw ::aborted();
}

// Call it from a catch block. Returning normally means that the step may be retried; otherwise the
// exception goes on to the caller, as aborts and permanent errors do without asking.
void Progress::onException() const {
    const std::exception_ptr current = std::current_exception();
    if (!current) return;
    try {
        std::rethrow_exception(current);
    } catch (const permanent_error&) {
        throw;
    } catch (const ::aborted&) {
        throw;
    } catch (const std::exception& e) {
        bool retry = false;
        // Both pointers are to locals, so a slot has to answer during the emission. Without an
        // answer retry stays false and the exception is rethrown.
        Q_EMIT const_cast<Progress*>(this)->retryRequested(&e, &retry);
        if (!retry) throw;
        printException(e);
    }
}

double Progress::value() const {
    std::lock_guard<std::mutex> lock(dataMutex_);
    return value_;
}

double Progress::totalProgress() const {
    std::lock_guard<std::mutex> lock(dataMutex_);
    return subrangeMin_ + (subrangeMax_ - subrangeMin_) * value_ / 100.0;
}

double Progress::subrangeMin() const {
    std::lock_guard<std::mutex> lock(dataMutex_);
    return subrangeMin_;
}

double Progress::subrangeMax() const {
    std::lock_guard<std::mutex> lock(dataMutex_);
    return subrangeMax_;
}

std::string Progress::statusText() const {
    std::lock_guard<std::mutex> lock(dataMutex_);
    return status_;
}

std::function<void(double)> Progress::callback() const {
    std::lock_guard<std::mutex> lock(dataMutex_);
    return callback_;
}

void Progress::setCallback(std::function<void(double)> callback) {
    std::lock_guard<std::mutex> lock(dataMutex_);
    callback_ = std::move(callback);
}

double Progress::updateInterval() const {
    std::lock_guard<std::mutex> lock(dataMutex_);
    return updateInterval_;
}

void Progress::setUpdateInterval(double seconds) {
    std::lock_guard<std::mutex> lock(dataMutex_);
    updateInterval_ = seconds;
}

void Progress::pause() {
    if (paused_.load() || aborted_.load()) return;
    std::lock_guard<std::mutex> lock(pauseMutex_);
    paused_.store(true);
}

void Progress::resume() {
    if (!paused_.load()) return;
    {
        // Changed under the mutex so that a thread between testing the flag and falling asleep
        // can't miss the notification.
        std::lock_guard<std::mutex> lock(pauseMutex_);
        paused_.store(false);
    }
    pauseChanged_.notify_all();
}

void Progress::abort() {
    // The exchange lets only the first call through, so aborted() is emitted once until the flag
    // is cleared by reset() or resetAbort().
    if (aborted_.exchange(true)) return;
    Q_EMIT aborted();
    // A working thread waiting in a pause wakes up and throws.
    resume();
}

void Progress::reset() {
    {
        std::lock_guard<std::mutex> lock(dataMutex_);
        value_ = 0.0;
        subrangeMin_ = 0.0;
        subrangeMax_ = 100.0;
        status_.clear();
        lastEmission_ = 0.0;
    }
    aborted_.store(false);
    resume();
}

void Progress::resetAbort() {
    aborted_.store(false);
}

// ---- ProgressWorker ----

ProgressWorker::ProgressWorker() {
    connect(&progress_, &Progress::totalProgressChanged, this, &ProgressWorker::onTotalProgressChanged);
    connect(&progress_, &Progress::statusChanged, this, &ProgressWorker::onStatusChanged);
}

ProgressWorker::~ProgressWorker() {
    // Waits for the work to end by itself, without aborting it. The thread object is deleted
    // directly only on the thread it belongs to, elsewhere through that thread's event loop.
    if (QThread* thread = thread_.data()) {
        thread->wait();
        if (thread->thread() == QThread::currentThread())
            delete thread;
        else
            thread->deleteLater();
    }
}

bool ProgressWorker::isRunning() const {
    if (running_.load()) return true;
    const QThread* thread = thread_.data();
    return thread && thread->isRunning();
}

bool ProgressWorker::isFinished() const {
    if (finished_.load()) return true;
    const QThread* thread = thread_.data();
    return thread && thread->isFinished();
}

void ProgressWorker::execute() {
    result_ = false;
    duration_ = 0.0;
    error_.clear();
    Timer timer;
    timer.start();
    try {
        work();
    } catch (...) {
        // Aborts land here too: the result stays false unless work() had already set it, and the
        // duration is still taken.
        error_.capture(std::current_exception());
    }
    duration_ = std::max(0.0, timer.elapsed());
}

void ProgressWorker::run() {
    if (isRunning()) return;
    running_.store(true);
    finished_.store(false);
    Q_EMIT started();
    execute();
    // Both flags change before finished() is emitted, so its slots already see the run as over.
    running_.store(false);
    finished_.store(true);
    Q_EMIT finished();
}

void ProgressWorker::runAsync() {
    if (isRunning()) return;
    // The thread deletes itself once it has finished; the guarded pointer then reads null.
    auto* thread = new ProgressWorkerThread(this);
    // Direct connections pass both signals on at once from the emitting thread, without needing
    // the event loop of the worker's thread.
    connect(thread, &QThread::started, this, &ProgressWorker::started, Qt::DirectConnection);
    connect(thread, &QThread::finished, this, &ProgressWorker::finished, Qt::DirectConnection);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread_ = thread;
    thread->start(QThread::InheritPriority);
}

void ProgressWorker::wait() {
    if (QThread* thread = thread_.data()) thread->wait();
}

void ProgressWorker::pause() {
    progress_.pause();
}

void ProgressWorker::resume() {
    progress_.resume();
}

void ProgressWorker::abort() {
    progress_.abort();
}

void ProgressWorker::reset() {
    // Aborting first lets a paused or reporting thread end, and the flag is cleared only after the
    // wait; cleared earlier, the work could simply run on.
    if (!progress_.isAborted()) progress_.abort();
    wait();
    progress_.reset();
}

void ProgressWorker::onTotalProgressChanged(double) {}

void ProgressWorker::onStatusChanged(QString status) {
    if (isRunning()) std::cout << status.toUtf8().constData() << std::endl;
}

// ---- RunnableProgressWorker ----

RunnableProgressWorker::RunnableProgressWorker() : geoidContext_(getGeoidContext()) {}

RunnableProgressWorker::~RunnableProgressWorker() {
    // The wait has to happen here, because the callables that work() uses are destroyed before the
    // base destructor gets to its own wait.
    wait();
}

void RunnableProgressWorker::onTotalProgressChanged(double) {}

void RunnableProgressWorker::work() {
    // The context taken at construction is set on whichever thread runs the work, before the
    // callable starts.
    setGeoidContext(geoidContext_);
    if (predicate_) setResult(predicate_(progress()));
    if (plain_) {
        plain_(progress());
        // A plain callable has no verdict of its own, so returning without an exception counts as
        // success.
        setResult(true);
    }
}

// ---- ProgressWorkerThread ----

void ProgressWorkerThread::run() {
    // execute() already keeps what work() throws; this catches the rest, for instance from a copy
    // or signal, as an exception leaving a thread's run() would end the process.
    try {
        worker_->execute();
    } catch (const std::exception& e) {
        std::cerr << "Uncaught exception in worker thread: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Uncaught exception in worker thread" << std::endl;
    }
}
