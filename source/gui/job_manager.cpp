/*
 * Runs queued jobs one at a time, each on a thread of its own that loads the document if needed,
 * runs the worker and, for a background job, saves and unloads. The manager starts the front of
 * the queue; that job's signals lead to finishJob, which removes it, waits for its thread and
 * starts the next. The queue, its id index, the history and the counters are guarded by mutex_,
 * and the manager's own signals are emitted with it released, because slots may call back. A
 * foreground job is followed by a dialog in the calling thread and can be sent to the background
 * from there.
 */
#include "gui/job_manager.h"

#include "core/exceptions.h"
#include "core/path_names.h"
#include "core/timer.h"
#include "document/workspace.h"
#include "gui/application.h"
#include "gui/command_workers.h"
#include "gui/dialog_service.h"
#include "gui/progress_worker.h"

#include <QCoreApplication>
#include <QMetaType>

#include <algorithm>
#include <cmath>
#include <iostream>

namespace {

bool onMainThread() {
    QCoreApplication* application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

// Waits for a job's thread in short slices, cancelling again at each one (the job may have moved on to its
// next phase) and, on the main thread, letting its events run: a job that waits for an answer from the main
// thread can then end instead of waiting for ever.
void waitForJobThread(Job& job) {
    job.cancel();
    // wait() also returns true for a thread that was never started, so a pending job does not hold
    // this loop.
    while (!job.wait(50)) {
        job.cancel();
        if (onMainThread()) QCoreApplication::processEvents();
    }
}

}  // namespace

// ---- Job ----

Job::Job(JobId id, ProgressWorker* worker, QObject* parent) : QThread(parent), id_(id) {
    if (!worker) throw std::runtime_error("Job: Null worker");
    // The job owns the worker from here on.
    worker_.reset(worker);
    // Qt moves an object only from the thread it lives in and only when it has no parent, so the
    // worker has to arrive that way.
    worker->moveToThread(this);
    // The worker's type fixes the kind, on which later static casts rely. The document is taken
    // now, so it must be set on the worker beforehand; a custom worker has none, and its job loads
    // and saves nothing.
    if (auto* command = qobject_cast<CommandProgressWorker*>(worker)) {
        kind_ = CommandKind;
        document_ = command->document();
    } else if (auto* batch = qobject_cast<BatchProgressWorker*>(worker)) {
        kind_ = BatchKind;
        document_ = batch->document();
    } else {
        kind_ = CustomKind;
    }

    Progress* progress = &worker->progress();
    // These automatic connections choose by thread when a signal is emitted. Signals from the
    // running worker are therefore queued to the thread the job object lives in.
    connect(progress, &Progress::totalProgressChanged, this, &Job::onProgressChanged);
    connect(progress, &Progress::statusChanged, this, &Job::onStateChanged);
    connect(progress, &Progress::paused, this, &Job::onStateChanged);
    connect(progress, &Progress::resumed, this, &Job::onStateChanged);
    connect(progress, &Progress::aborted, this, &Job::onStateChanged);
    connect(this, &QThread::started, this, &Job::onStateChanged);
    connect(this, &QThread::finished, this, &Job::onStateChanged);
    setState(Pending);
}

Job::~Job() {
    worker_.reset();
}

void Job::setState(int state) {
    Progress& progress = worker_->progress();
    // Leaving the running state: progress and abort flag are recorded first, because the reset
    // below and the save that follows change the live values.
    if (state_.load() == Running) {
        finalProgress_.store(progress.totalProgress());
        wasAborted_.store(progress.isAborted());
        // An abort that ended the work must not cancel the document step that follows it.
        progress.resetAbort();
    }
    // Stored before the signal, so slots see the new state.
    state_.store(state);
    if (state == Pending)
        progress.status(QCoreApplication::translate("Operations", "Pending...").toUtf8().toStdString());
    else if (state == Loading)
        progress.status("");
    Q_EMIT stateChanged(this);
}

void Job::cancel() {
    // run() holds this lock for the whole unload. Trying it avoids blocking the caller during the
    // save, and owning it keeps run() from entering the unload between the check and the abort.
    std::unique_lock<std::mutex> lock(unloadLock_, std::try_to_lock);
    Progress& progress = worker_->progress();
    // Relies on the states after the work being numbered above Running. A late cancel then only
    // resumes a paused job, so that its save can end.
    if (!lock.owns_lock() || state_.load() > Running) {
        progress.resume();
        return;
    }
    progress.abort();
}

void Job::onProgressChanged() {
    Q_EMIT progressChanged(this);
}

void Job::onStateChanged() {
    Q_EMIT stateChanged(this);
}

void Job::run() {
    Timer timer;
    timer.start();
    try {
        // Held until the document step is over or something throws.
        std::unique_lock<std::mutex> running(runLock_);
        setState(Loading);
        // A failed load goes straight to the outer handler, so neither the worker nor the unload
        // runs.
        loadDocument(worker_->progress());
        setState(Running);
        worker_->run();
        // The worker keeps its failure instead of throwing it. It is copied before the unload,
        // which asks error_ whether a batch completed.
        if (worker_->error().failed()) {
            try {
                worker_->error().rethrowIfFailed();
            } catch (...) {
                error_.capture(std::current_exception());
            }
        }
        std::unique_lock<std::mutex> unloading(unloadLock_);
        setState(Unloading);
        unloadDocument(worker_->progress());
        setState(Done);
    } catch (...) {
        error_.capture(std::current_exception());
    }
    elapsed_.store(std::max(0.0, timer.elapsed()));
}

void Job::loadDocument(const ProgressCallback& progress) {
    // A document that is open already is used as it is.
    if (document_ && !document_->isLoaded()) loadDocumentFromPath(document_, progress);
}

void Job::unloadDocument(const ProgressCallback& progress) {
    // A foreground job leaves its document loaded and unsaved; that step is for background jobs
    // only.
    if (!document_ || !background_.load()) return;
    // A completed batch that saves after each step has saved its last step already.
    bool save = true;
    if (kind_ == BatchKind && !error_.failed()) {
        const std::shared_ptr<BatchJobList> list = static_cast<BatchProgressWorker&>(*worker_).batchList();
        // A batch that failed or was cancelled does not get here, so it is saved below even if its
        // list saves between steps.
        save = !(list && list->save_project);
    }
    // Kept until after the unload, so a failed save does not leave the document loaded; it is then
    // thrown on for run() to capture.
    std::exception_ptr saveError;
    if (save) {
        try {
            saveDocumentToPath(document_, document_->path(), progress);
        } catch (...) {
            saveError = std::current_exception();
        }
    }
    if (!document_->unload()) std::cerr << "Can't unload document: " << document_->path() << std::endl;
    if (saveError) std::rethrow_exception(saveError);
}

// ---- JobInfo ----

JobInfo JobInfo::fromJob(const Job& job) {
    JobInfo info;
    info.id = job.id();
    const ProgressWorker& worker = job.worker();
    const Progress& progress = worker.progress();
    switch (job.kind()) {
        case Job::CommandKind:
            info.title = static_cast<const CommandProgressWorker&>(worker).title().toUtf8().toStdString();
            break;
        case Job::BatchKind: {
            // The title follows the batch from job to job. After the last one the record is empty
            // and the general "Batch" is shown.
            const QString title = static_cast<const BatchProgressWorker&>(worker).currentJobStatus().title;
            info.title = (title.isEmpty() ? QCoreApplication::translate("Job", "Batch") : title).toUtf8().toStdString();
            break;
        }
        default:
            info.title = QCoreApplication::translate("Job", "Custom").toUtf8().toStdString();
            break;
    }
    if (job.document()) info.documentPath = job.document()->path();
    info.status = progress.statusText();
    // Saving in the background reuses the same progress object, so a finished job shows the value
    // recorded when its work ended.
    info.progress = job.isFinished() ? job.finalProgress() : progress.totalProgress();
    // 1 stands for a live thread and 2 for a job that finished or was aborted before it started; a
    // waiting job keeps the field's default.
    if (job.isRunning())
        info.runState = 1;
    else if (job.isFinished() || progress.isAborted())
        info.runState = 2;
    info.paused = progress.isPaused();
    // The live flag is cleared when the work ends, so the recorded one is needed as well.
    info.aborted = progress.isAborted() || job.wasAborted();
    info.background = job.isBackground();
    info.failed = job.error().failed();
    return info;
}

// ---- JobManager ----

JobManager::JobManager() {
    // Qt needs the type registered to carry it through queued connections.
    qRegisterMetaType<JobId>("JobId");
    queueIndex_.max_load_factor(1.0f);
    historyIndex_.max_load_factor(1.0f);
    moveToThread(&thread_);
    thread_.setObjectName(QStringLiteral("JobManagerThread"));
    thread_.start(QThread::InheritPriority);
    // The direct connection makes the loaded document current before the emitting thread goes on.
    if (Application* application = Application::instance())
        connect(application, &Application::workspaceLoaded, this, &JobManager::onJobWorkspaceLoaded,
                Qt::DirectConnection);
}

JobManager::~JobManager() {
    // Jobs go first, while the manager's thread can still deliver their queued slots. The thread
    // must then have ended before its QThread object is destroyed.
    removeAllJobs();
    thread_.quit();
    thread_.wait();
}

std::shared_ptr<Job> JobManager::makeJob(ProgressWorker* worker) {
    if (!worker) throw std::runtime_error("JobManager: Null worker");
    JobId id = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        id = nextId_++;
    }
    // The last reference may be dropped on any thread, even within one of the job's own signals,
    // so deletion is left to the event loop of the thread the job lives in.
    std::shared_ptr<Job> job(new Job(id, worker), [](Job* object) { object->deleteLater(); });
    // This moves the job object, whose slots then run on the manager's thread; its run() still has
    // a separate thread.
    job->moveToThread(&thread_);
    return job;
}

JobId JobManager::addJob(ProgressWorker* worker) {
    const std::shared_ptr<Job> job = makeJob(worker);
    // Blocks until the job has ended or was sent to the background. The id can still be looked up
    // in the history afterwards.
    runWithDialog(job);
    return job->id();
}

void JobManager::enqueueJob(const std::shared_ptr<Job>& job) {
    if (!job) throw std::runtime_error("JobManager: Null job");
    const JobId id = job->id();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A job that is queued already is left in place, with no signal and no second count.
        if (queueIndex_.count(id)) return;
        // The index keeps the position that the insertion returned, so finding and erasing need no
        // search. This depends on positions staying valid while other entries come and go.
        queueIndex_[id] = queue_.insert(queue_.end(), job);
        // Counts finished jobs too, until the queue runs empty, as the base of the total progress.
        ++totalCount_;
        historyIndex_[id] = history_.insert(history_.end(), JobInfo::fromJob(*job));
        if (history_.size() > kHistoryLimit) {
            // The index entry goes first, since its id is read from the record about to be
            // removed.
            historyIndex_.erase(history_.front().id);
            history_.pop_front();
        }
    }
    Q_EMIT jobAdded(id);
    processQueue(true);
}

void JobManager::processQueue(bool update) {
    // removeJobs switches this off while it works.
    if (!scheduling_.load()) return;
    if (update) {
        updateProgress();
        bool empty = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            empty = queue_.empty();
        }
        if (empty) Q_EMIT jobsFinished();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) return;
    const std::shared_ptr<Job>& front = queue_.front();
    // The front job blocks those behind it until it is removed, which is what keeps the jobs one
    // at a time.
    if (front->isRunning() || front->isFinished()) return;
    // Connected when the job's turn comes. Being direct, the slots run in whichever thread emits
    // the signal.
    connect(front.get(), &Job::progressChanged, this, &JobManager::onJobProgressChanged, Qt::DirectConnection);
    connect(front.get(), &Job::stateChanged, this, &JobManager::onJobStateChanged, Qt::DirectConnection);
    front->start(QThread::InheritPriority);
}

void JobManager::updateProgress() {
    // Fetched before the lock below, because firstJob() takes the same mutex.
    const std::shared_ptr<Job> front = firstJob();
    const double current = front ? front->worker().progress().totalProgress() : 0.0;
    double progress = 0.0;
    double previous = 0.0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const int queued = static_cast<int>(queue_.size());
        const int total = totalCount_;
        if (total < queued) {
            std::cerr << "JobManager: Incorrent queue total count" << std::endl;
            return;
        }
        // Finished jobs count in full and the front one by its share. With 4 jobs counted, 3 still
        // queued and the front at 50, the sum is 1/4 * 100 + 50/4 = 37.5. An empty queue gives 0
        // and avoids dividing by zero.
        if (queued > 0) progress = static_cast<double>(total - queued) / total * 100.0 + current / total;
        previous = totalProgress_;
        totalProgress_ = progress;
    }
    if (progress != previous || std::isnan(progress) || std::isnan(previous)) Q_EMIT progressChanged(progress);
}

bool JobManager::swapJobs(JobId a, JobId b) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto first = queueIndex_.find(a);
        const auto second = queueIndex_.find(b);
        if (first == queueIndex_.end() || second == queueIndex_.end()) return false;
        // The front job may be running already, so it cannot change places.
        if (first->second == queue_.begin() || second->second == queue_.begin()) return false;
        // The jobs trade places in the queue, then their index entries trade positions, so each id
        // still leads to its own job: A, B, C becomes A, C, B.
        std::iter_swap(first->second, second->second);
        std::swap(first->second, second->second);
    }
    Q_EMIT jobPriorityChanged(a, b);
    return true;
}

void JobManager::finishJob(const std::shared_ptr<Job>& job) {
    if (!job) return;
    const JobId id = job->id();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Looked up and erased under one lock, so of several threads finishing the same job one
        // goes on and the others return.
        const auto found = queueIndex_.find(id);
        if (found == queueIndex_.end()) return;
        queue_.erase(found->second);
        queueIndex_.erase(found);
        // The next job added starts the total progress from zero.
        if (queue_.empty()) totalCount_ = 0;
    }
    // Called with the mutex released: it waits for the job's thread, whose slots may need that
    // mutex to end.
    onJobFinished(job);
    Q_EMIT jobRemoved(id);
    processQueue(true);
}

void JobManager::onJobFinished(const std::shared_ptr<Job>& job) {
    // Comes first, so the signals of the ending job cannot lead back into finishJob.
    disconnect(job.get(), nullptr, this, nullptr);
    if (!job->isFinished()) waitForJobThread(*job);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = historyIndex_.find(job->id());
        // Written after the wait, so the history holds the final state. The entry may be gone
        // already if newer jobs pushed it out.
        if (found != historyIndex_.end()) *found->second = JobInfo::fromJob(*job);
    }
    // After the wait, a job that is still not finished was never started.
    if (!job->isFinished()) {
        std::cout << "Canceled job" << std::endl;
        return;
    }
    std::cout << (job->kind() == Job::BatchKind ? "Finished batch processing in " : "Finished processing in ")
              << job->elapsed() << " sec (exit code " << (job->worker().result() ? 1 : 0) << ")" << std::endl;
    // Failures of foreground jobs are left to runWithDialog; a background job has no caller
    // waiting, so its error is printed here.
    if (job->error().failed() && job->isBackground()) {
        try {
            job->error().rethrowIfFailed();
        } catch (const std::exception& e) {
            const std::string path = job->document() ? job->document()->path() : std::string();
            if (!path.empty()) std::cerr << path << ": ";
            std::cerr << e.what() << std::endl;
        } catch (...) {
        }
    }
}

void JobManager::removeJob(JobId id) {
    // An unknown id gives a null job, which finishJob ignores.
    finishJob(findJob(id));
}

void JobManager::removeJobs(const std::vector<JobId>& ids) {
    if (ids.empty()) return;
    // Otherwise removing the front job would start the next one, perhaps only to cancel it a
    // moment later.
    scheduling_.store(false);
    for (JobId id : ids) {
        try {
            finishJob(findJob(id));
        } catch (const std::exception& e) {
            reportException(e);
            break;
        } catch (...) {
            showErrorText(QCoreApplication::translate("JobManager", "Unexpected error").toUtf8().toStdString());
            break;
        }
    }
    // Reached after a failure as well, since the loop catches it; the queue would otherwise stay
    // stopped.
    scheduling_.store(true);
    processQueue(true);
}

void JobManager::removeAllJobs() {
    // Works on a snapshot of the ids, so jobs queued meanwhile are not removed.
    removeJobs(jobIds());
}

void JobManager::pauseJob(JobId id) {
    if (const std::shared_ptr<Job> job = findJob(id)) {
        job->worker().progress().pause();
        Q_EMIT jobChanged(id);
    }
}

void JobManager::resumeJob(JobId id) {
    if (const std::shared_ptr<Job> job = findJob(id)) {
        job->worker().progress().resume();
        Q_EMIT jobChanged(id);
    }
}

std::vector<JobId> JobManager::jobIds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<JobId> ids;
    ids.reserve(queue_.size());
    for (const std::shared_ptr<Job>& job : queue_) ids.push_back(job->id());
    return ids;
}

bool JobManager::jobInfo(JobId id, JobInfo& info) const {
    // The live job is asked first and the history second. findJob() has released the mutex before
    // it is locked again below, as a std::mutex cannot be taken twice.
    if (const std::shared_ptr<Job> job = findJob(id)) {
        info = JobInfo::fromJob(*job);
        return true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = historyIndex_.find(id);
    if (found == historyIndex_.end()) return false;
    info = *found->second;
    return true;
}

int JobManager::jobCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(queue_.size());
}

bool JobManager::hasBackgroundWork() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) return false;
    // Two or more queued jobs count as background work whatever their flags; a single one is asked
    // for its own.
    if (queue_.size() > 1) return true;
    return queue_.front()->isBackground();
}

double JobManager::totalProgress() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return totalProgress_;
}

std::shared_ptr<Job> JobManager::findJob(JobId id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = queueIndex_.find(id);
    // The returned reference keeps the job alive even if it leaves the queue right after.
    return found == queueIndex_.end() ? nullptr : *found->second;
}

std::shared_ptr<Job> JobManager::firstJob() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.empty() ? nullptr : queue_.front();
}

void JobManager::runWithDialog(const std::shared_ptr<Job>& job) {
    if (!job || job->isBackground()) return;
    int buttons = progress_buttons::Minimize | progress_buttons::Pause | progress_buttons::Cancel;
    if (const std::shared_ptr<Workspace>& document = job->document()) {
        const std::string path = document->path();
        // A background job ends by saving to its path and unloading, so the button needs a
        // document with a path that is writable and not a ".qlz" file.
        if (!path.empty() && filesystem::extensionLower(path) != ".qlz" && !document->isReadOnly())
            buttons |= progress_buttons::Background;
    }
    Progress& progress = job->worker().progress();
    // A job shown again is not queued twice, and one aborted before it started is not queued at
    // all.
    if (!findJob(job->id()) && !job->isFinished() && (job->isRunning() || !progress.isAborted())) enqueueJob(job);

    const JobId id = job->id();
    dialogService()->trackProgress(job->worker(), buttons, [this, &job, id]() {
        // The second condition covers a job that was cancelled while waiting: it never finishes,
        // it just leaves the queue.
        return job->isFinished() || (!job->isRunning() && !findJob(id));
    });

    // Sent to the background during the display, so the manager's slots will finish it and print
    // any failure.
    if (job->isBackground()) return;
    // Returns at once if the job's signals had it removed from the queue already.
    finishJob(job);
    if (!job->error().failed()) return;
    // A cancelled batch only notes its end; a cancelled command is shown like any failure.
    const bool reportAbort = job->kind() != Job::BatchKind;
    try {
        // Rethrown to sort it by type; the cancellation handler must precede the general one,
        // which would also catch it.
        job->error().rethrowIfFailed();
    } catch (const aborted& e) {
        if (reportAbort)
            reportException(e);
        else
            printException(e);
    } catch (const std::exception& e) {
        reportException(e);
    } catch (...) {
        showErrorText(QCoreApplication::translate("Errors", "Unexpected error").toUtf8().toStdString());
    }
}

void JobManager::onJobWorkspaceLoaded(Workspace* doc) {
    const std::shared_ptr<Job> front = firstJob();
    // The document of a background job must not replace the one the user is working on, so it is
    // passed over.
    if (front && !front->isBackground() && front->document() && front->document().get() == doc)
        Application::setDocument(front->document());
}

void JobManager::onJobStateChanged(QObject* object) {
    auto* job = qobject_cast<Job*>(object);
    if (!job) return;
    const JobId id = job->id();
    Q_EMIT jobChanged(id);
    // A job changing state from its own thread is still running, so it does not get into finishJob
    // and wait for itself. An aborted job that is not running is removed without waiting for a
    // finish.
    if (job->isFinished() || (!job->isRunning() && job->worker().progress().isAborted())) finishJob(findJob(id));
}

void JobManager::onJobProgressChanged(QObject* job) {
    // Handled as a state change first, which may remove the job, so the total computed next
    // reflects the new queue.
    onJobStateChanged(job);
    updateProgress();
}
