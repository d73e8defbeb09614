#pragma once

// Background jobs of the program: each job is a thread of its own that runs one worker (a command, a batch
// list or any other worker) on the job's document. The manager keeps the jobs in a queue and runs them
// strictly one at a time, front first; it sums the queue's progress into one percentage, keeps the
// descriptions of the latest jobs for the jobs pane, announces every change through toolkit signals and
// writes the finishing line of every job. The manager object lives on a thread of its own that only runs an
// event loop; the job notifications are handled there.

#include "core/parallel_exception_holder.h"
#include "core/progress_callback.h"

#include <QObject>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class ProgressWorker;
class Workspace;

// Handed out from 1 upward and never reused during a run.
using JobId = quint64;

class Job : public QThread {
    Q_OBJECT

public:
    enum Kind { CommandKind = 1, BatchKind = 2, CustomKind = 3 };
    enum State { Created = 0, Pending = 1, Loading = 2, Running = 3, Unloading = 4, Done = 5 };

    // Takes the worker; "Job: Null worker" without one.
    Job(JobId id, ProgressWorker* worker, QObject* parent = nullptr);
    ~Job() override;

    JobId id() const { return id_; }
    int kind() const { return kind_; }
    ProgressWorker& worker() { return *worker_; }
    const ProgressWorker& worker() const { return *worker_; }
    // The worker's document for command and batch jobs, empty for others.
    const std::shared_ptr<Workspace>& document() const { return document_; }
    ParallelExceptionHolder& error() { return error_; }
    const ParallelExceptionHolder& error() const { return error_; }
    // Seconds of the last run; 0 until the run ends.
    double elapsed() const { return elapsed_.load(); }
    bool isBackground() const { return background_.load(); }
    void setBackground(bool background) { background_.store(background); }
    double finalProgress() const { return finalProgress_.load(); }
    bool wasAborted() const { return wasAborted_.load(); }

    int state() const { return state_.load(); }
    void setState(int state);
    // Stops the work without blocking: aborts it while it has not reached its document step, else only lets
    // a paused worker go on so that the job can end. Called by the manager, never by the job thread.
    void cancel();

Q_SIGNALS:
    void progressChanged(QObject* job);
    void stateChanged(QObject* job);

private Q_SLOTS:
    void onProgressChanged();
    void onStateChanged();

protected:
    void run() override;

private:
    // The job thread's document steps: loading a document that is not in memory, and saving and unloading
    // the document of a background job.
    void loadDocument(const ProgressCallback& progress);
    void unloadDocument(const ProgressCallback& progress);

    JobId id_;
    int kind_ = CustomKind;
    std::unique_ptr<ProgressWorker> worker_;
    std::shared_ptr<Workspace> document_;
    ParallelExceptionHolder error_;
    std::atomic<double> elapsed_{0.0};
    std::atomic<bool> background_{false};
    std::atomic<double> finalProgress_{0.0};
    std::atomic<bool> wasAborted_{false};
    // Held by the job thread through loading and running, and through unloading and done.
    std::mutex runLock_;
    std::mutex unloadLock_;
    std::atomic<int> state_{Created};
};

// What the jobs pane and the main window show of a job.
struct JobInfo {
    JobId id = 0;
    std::string title;
    std::string documentPath;
    std::string status;
    double progress = 0.0;
    // 0 queued, 1 running, 2 finished (or removed before it ran).
    int runState = 0;
    bool paused = false;
    bool aborted = false;
    bool background = false;
    bool failed = false;

    static JobInfo fromJob(const Job& job);
};

class JobManager : public QObject {
    Q_OBJECT

public:
    JobManager();
    ~JobManager() override;

    // Runs the worker as a job (taking it) and returns when the job has finished or went to the background.
    JobId addJob(ProgressWorker* worker);
    // The job of a worker with the next id, living on the manager thread, not queued yet.
    std::shared_ptr<Job> makeJob(ProgressWorker* worker);
    // Appends the job to the queue; the front job starts when it is not running yet.
    void enqueueJob(const std::shared_ptr<Job>& job);
    // Ends a queued job: a running one is cancelled and waited for.
    void removeJob(JobId id);
    void removeJobs(const std::vector<JobId>& ids);
    void removeAllJobs();
    // Exchanges two waiting jobs; the front job never moves and no job moves into front place.
    bool swapJobs(JobId a, JobId b);
    void pauseJob(JobId id);
    void resumeJob(JobId id);

    std::vector<JobId> jobIds() const;
    // A queued job's fresh description, or the recorded one of one of the latest finished jobs.
    bool jobInfo(JobId id, JobInfo& info) const;
    int jobCount() const;
    bool hasBackgroundWork() const;
    double totalProgress() const;
    std::shared_ptr<Job> findJob(JobId id) const;
    std::shared_ptr<Job> firstJob() const;

    // Enqueues the job when needed, follows it until it ends, finishes a foreground job and reports its
    // failure.
    void runWithDialog(const std::shared_ptr<Job>& job);
    // Takes the job out of the queue and writes its finishing line; only the first caller does.
    void finishJob(const std::shared_ptr<Job>& job);

    static constexpr std::size_t kHistoryLimit = 1000;

Q_SIGNALS:
    void jobAdded(JobId job);
    void jobRemoved(JobId job);
    void jobChanged(JobId job);
    void jobPriorityChanged(JobId job, JobId before);
    void jobsFinished();
    void progressChanged(double progress);

private Q_SLOTS:
    void onJobWorkspaceLoaded(Workspace* doc);
    void onJobProgressChanged(QObject* job);
    void onJobStateChanged(QObject* job);

private:
    using Queue = std::list<std::shared_ptr<Job>>;
    using History = std::list<JobInfo>;

    void processQueue(bool update);
    void updateProgress();
    void onJobFinished(const std::shared_ptr<Job>& job);

    mutable std::mutex mutex_;
    Queue queue_;
    std::unordered_map<JobId, Queue::iterator> queueIndex_;
    int totalCount_ = 0;
    std::atomic<bool> scheduling_{true};
    History history_;
    std::unordered_map<JobId, History::iterator> historyIndex_;
    JobId nextId_ = 1;
    double totalProgress_ = 0.0;
    QThread thread_;
};
