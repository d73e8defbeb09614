#pragma once

// The bridge between long processing work, which only knows `ProgressCallback`, and the user interface:
// `Progress` turns reports into throttled toolkit signals, holds the working thread while the user has paused,
// turns an abort into `aborted` at the next cancellation point and asks for retries; `ProgressWorker` runs a
// job body in the caller's thread or on a thread of its own, times it and keeps its result and the exception
// that escaped it, for the owner to rethrow in its own thread.

#include "core/parallel_exception_holder.h"
#include "core/progress_callback.h"
#include "core/timer.h"
#include "crs/coordinate_operation_context.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>

class Progress : public QObject, public ProgressCallback {
    Q_OBJECT

public:
    explicit Progress(QObject* parent = nullptr);
    // A paused working thread is let go.
    ~Progress() override;

    // Stores the value and emits only when its integer part changed or the update interval passed since the
    // last emission; then it is a cancellation point (it may block while paused and throw `aborted`).
    void progress(double percent) const override;
    // Stores the sub-range of the whole job that later values fill; never a cancellation point.
    bool range(double from, double to) const override;
    using ProgressCallback::status;
    // Every call emits; never a cancellation point.
    void status(const char* text) const override;
    // Waits while paused; throws `aborted` once aborted.
    void checkAbort() const override;
    // Inside a catch handler: permanent errors and aborts propagate, any other standard exception is offered
    // for a retry; the step is repeated when a receiver of `retryRequested` says so.
    void onException() const override;

    double value() const;
    // subrange min + (max - min) * value / 100.
    double totalProgress() const;
    double subrangeMin() const;
    double subrangeMax() const;
    std::string statusText() const;
    std::function<void(double)> callback() const;
    // Called with the total progress at every emission, without the lock: set it before the run.
    void setCallback(std::function<void(double)> callback);
    double updateInterval() const;
    void setUpdateInterval(double seconds);

    bool isPaused() const { return paused_.load(); }
    bool isAborted() const { return aborted_.load(); }

Q_SIGNALS:
    void totalProgressChanged(double progress);
    void progressChanged(double progress);
    void subrangeChanged(double min_val, double max_val);
    void statusChanged(QString status);
    void paused();
    void resumed();
    void aborted();
    // The pointers are valid during the emission only: a receiver on another thread connects blocking.
    void retryRequested(const std::exception* e, bool* result);

public Q_SLOTS:
    void pause();
    void resume();
    void abort();
    void reset();
    void resetAbort();

private:
    mutable std::mutex dataMutex_;
    mutable double value_ = 0.0;
    double subrangeMin_ = 0.0;
    double subrangeMax_ = 100.0;
    std::string status_;
    std::function<void(double)> callback_;
    double updateInterval_ = 0.1;
    mutable double lastEmission_ = 0.0;
    Timer clock_;

    // The pause is a flag the working thread waits on, so that pausing, resuming and aborting may come from
    // any controlling thread.
    std::atomic<bool> aborted_{false};
    std::atomic<bool> paused_{false};
    mutable std::mutex pauseMutex_;
    mutable std::condition_variable pauseChanged_;
};

class ProgressWorker : public QObject {
    Q_OBJECT

public:
    ProgressWorker();
    // Waits for a thread of its own that still runs. The body is a member of the subclass, which is gone by
    // then: a subclass that runs asynchronously waits in its own destructor.
    ~ProgressWorker() override;

    Progress& progress() { return progress_; }
    const Progress& progress() const { return progress_; }
    ParallelExceptionHolder& error() { return error_; }
    const ParallelExceptionHolder& error() const { return error_; }
    double duration() const { return duration_; }
    bool result() const { return result_; }
    void setResult(bool result) { result_ = result; }
    bool isRunning() const;
    bool isFinished() const;
    void setProgressCallback(std::function<void(double)> callback) { progress_.setCallback(std::move(callback)); }

    // Runs the body once: clears the result and the error, times the body and keeps what escaped it.
    void execute();

Q_SIGNALS:
    void started();
    void finished();

public Q_SLOTS:
    // Runs the body in the calling thread; never throws for the body.
    void run();
    // Runs the body on a thread of its own.
    void runAsync();
    void wait();
    void pause();
    void resume();
    void abort();
    // Aborts, waits, and makes the worker ready to run again.
    void reset();

protected Q_SLOTS:
    virtual void onTotalProgressChanged(double progress);
    // Writes the status as one line to the standard output while the body runs.
    virtual void onStatusChanged(QString status);

protected:
    // The body.
    virtual void work() = 0;

private:
    QPointer<QThread> thread_;
    Progress progress_;
    ParallelExceptionHolder error_;
    double duration_ = 0.0;
    bool result_ = false;
    std::atomic<bool> running_{false};
    std::atomic<bool> finished_{false};
};

// A worker whose body is a stored function. The creating thread's geoid and grid context travels with it to
// the thread that runs the body.
class RunnableProgressWorker : public ProgressWorker {
    Q_OBJECT

public:
    RunnableProgressWorker();
    ~RunnableProgressWorker() override;

    // A function that answers a flag makes it the result; one without an answer makes the result true when
    // it returns. Each replaces the stored function of its kind.
    template <class Body>
    void setFunction(Body body) {
        if constexpr (std::is_void_v<std::invoke_result_t<Body&, const ProgressCallback&>>)
            plain_ = std::function<void(const ProgressCallback&)>(std::move(body));
        else
            predicate_ = std::function<bool(const ProgressCallback&)>(std::move(body));
    }

protected Q_SLOTS:
    void onTotalProgressChanged(double progress) override;

protected:
    void work() override;

private:
    std::function<bool(const ProgressCallback&)> predicate_;
    std::function<void(const ProgressCallback&)> plain_;
    GeoidContextPtr geoidContext_;
};

// The thread of one asynchronous run.
class ProgressWorkerThread : public QThread {
    Q_OBJECT

public:
    explicit ProgressWorkerThread(ProgressWorker* worker) : worker_(worker) {}

protected:
    void run() override;

private:
    ProgressWorker* worker_;
};
