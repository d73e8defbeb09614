/*
 * Collects calls from any thread in a locked queue and runs them in batches on the thread the
 * mapper lives in. The post that finds no batch pending emits a queued signal, and later posts
 * join that batch. The slot then takes the whole queue and runs it without the lock.
 */
#include "gui/signal_mapper.h"

SignalMapper::SignalMapper() : QObject(nullptr) {
    connect(this, &SignalMapper::messageReady, this, &SignalMapper::onMessageReady, Qt::QueuedConnection);
}

SignalMapper::~SignalMapper() {
    // The adapters leave their source signals first, so that nothing is queued while the queue goes.
    maps_.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
}

bool SignalMapper::accept(const std::shared_ptr<Object>&) {
    return true;
}

void SignalMapper::post(std::function<void()> call, Object* object) {
    Message message{std::move(call), nullptr};
    if (object) {
        // Locking the weak pointer yields null, not an exception, when no shared pointer owns the
        // object.
        message.target = object->weak_from_this().lock();
        if (!message.target) return;
    }
    enqueue(std::move(message));
}

void SignalMapper::enqueue(Message message) {
    bool wasPending = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!accept(message.target)) return;
        queue_.push_back(std::move(message));
        wasPending = pending_;
        pending_ = true;
    }
    if (!wasPending) Q_EMIT messageReady();
}

void SignalMapper::onMessageReady() {
    // The flag is cleared under the same lock as the swap, so a later post emits a new signal.
    // Calls run unlocked and may post again, which fills the next batch.
    std::vector<Message> batch;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        batch.swap(queue_);
        pending_ = false;
    }
    for (Message& message : batch) {
        if (!accept(message.target)) continue;
        if (!message.call) throw std::bad_function_call();
        message.call();
    }
}
