/*
 * Keeps one process-wide list of progress entries that activities write and the status display
 * reads. Entries are changed under the list's mutex; where a change has to be announced, the
 * receiver is told after the lock is released, by a queued call that carries no data. The receiver
 * therefore fetches the state itself with activeEntries.
 */
#include "gui/background_progress.h"

#include <QMetaObject>
#include <QObject>

#include <algorithm>
#include <atomic>
#include <mutex>

// The mutex guards both the vector and the fields of the entries it points to.
struct BackgroundProgress::List {
    std::mutex mutex;
    std::vector<std::shared_ptr<Entry>> entries;
};

namespace {

std::shared_ptr<BackgroundProgress::List>& sharedList() {
    static std::shared_ptr<BackgroundProgress::List> list = std::make_shared<BackgroundProgress::List>();
    return list;
}

std::atomic<QObject*> statusReceiver{nullptr};

// Tells the main window, through its event loop, that the shown activity may have changed.
void postUpdate() {
    if (QObject* receiver = statusReceiver.load())
        QMetaObject::invokeMethod(receiver, "onBackgroundProgressChanged", Qt::QueuedConnection);
}

}  // namespace

BackgroundProgress::BackgroundProgress() : list_(sharedList()), entry_(std::make_shared<Entry>()) {
    std::lock_guard<std::mutex> lock(list_->mutex);
    list_->entries.push_back(entry_);
}

BackgroundProgress::~BackgroundProgress() {
    std::lock_guard<std::mutex> lock(list_->mutex);
    auto& entries = list_->entries;
    entries.erase(std::remove(entries.begin(), entries.end(), entry_), entries.end());
}

void BackgroundProgress::progress(double percent) const {
    bool notify = false;
    {
        std::lock_guard<std::mutex> lock(list_->mutex);
        const bool below = percent < 100.0;
        const bool wasActive = entry_->active;
        // An entry that starts moves to the back, which makes it the newest. Reports of 30, 60,
        // 100 and 100 start it, update it in place, end it with a last notification, and then
        // notify nobody.
        if (!wasActive && below) {
            auto& entries = list_->entries;
            entries.erase(std::remove(entries.begin(), entries.end(), entry_), entries.end());
            entries.push_back(entry_);
            entry_->active = true;
            notify = true;
        } else {
            entry_->active = below;
            notify = wasActive || below;
        }
        entry_->value = percent;
    }
    if (notify) postUpdate();
}

bool BackgroundProgress::range(double, double) const {
    return false;
}

void BackgroundProgress::status(const char* text) const {
    bool active = false;
    {
        // Text set on an inactive entry is kept without a notification and can be shown once
        // progress starts the entry.
        std::lock_guard<std::mutex> lock(list_->mutex);
        entry_->status = text ? text : "";
        active = entry_->active;
    }
    if (active) postUpdate();
}

// std::string does not convert to const char*, so this picks an overload inherited from
// ProgressCallback.
void BackgroundProgress::setStatus(const QString& text) const {
    status(text.toUtf8().toStdString());
}

void BackgroundProgress::checkAbort() const {
    bool ended = false;
    {
        std::lock_guard<std::mutex> lock(list_->mutex);
        if (entry_->active) {
            entry_->active = false;
            ended = true;
        }
    }
    if (ended) postUpdate();
}

std::vector<BackgroundProgress::Entry> BackgroundProgress::activeEntries() {
    const std::shared_ptr<List> list = sharedList();
    std::lock_guard<std::mutex> lock(list->mutex);
    std::vector<Entry> result;
    for (const std::shared_ptr<Entry>& entry : list->entries)
        if (entry->active) result.push_back(*entry);
    return result;
}

void BackgroundProgress::setStatusReceiver(QObject* receiver) {
    statusReceiver.store(receiver);
}
