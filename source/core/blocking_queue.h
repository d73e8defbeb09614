#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

// The producer/consumer queue between the worker threads of the processing engines. Producers push and then
// close; consumers pop until it returns false. A participant that fails calls setError from its handler, and
// every later push, pop or close anywhere rethrows that first error, so no thread waits for ever on a peer
// that died.
template <typename T>
class BlockingQueue {
public:
    // capacity 0: unbounded.
    explicit BlockingQueue(uint64_t capacity = 0) : capacity_(capacity) {}
    BlockingQueue(const BlockingQueue&) = delete;
    BlockingQueue& operator=(const BlockingQueue&) = delete;

    // Appends an item, waiting for room when bounded. An item pushed to a closed queue is dropped.
    void push(T item) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            rethrowError();
            if (closed_)
                return;
            if (capacity_ != 0) {
                while (items_.size() >= capacity_) {
                    notFull_.wait(lock);
                    rethrowError();
                    if (closed_)
                        return;
                }
            }
            items_.push_back(std::move(item));
        }
        notEmpty_.notify_one();
    }

    // Moves the oldest item out; false once the queue is closed and drained. A stored error is rethrown even
    // while items wait.
    bool pop(T& item) {
        std::unique_lock<std::mutex> lock(mutex_);
        rethrowError();
        while (items_.empty()) {
            if (closed_)
                return false;
            notEmpty_.wait(lock);
            rethrowError();
        }
        item = std::move(items_.front());
        items_.pop_front();
        notFull_.notify_one();
        return true;
    }

    // No further items will be accepted; waiting consumers drain what is left.
    void close() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
            rethrowError();
        }
        notEmpty_.notify_all();
        notFull_.notify_all();
    }

    // Called inside a catch handler: stores the exception being handled unless one is stored already (the
    // first failure wins) and wakes every waiter. Never throws the stored error itself.
    void setError() {
        std::exception_ptr current = std::current_exception();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (error_)
                return;
            error_ = current ? current : std::make_exception_ptr(std::runtime_error("Unknown error"));
        }
        notEmpty_.notify_all();
        notFull_.notify_all();
    }

    // The stored error, empty while none.
    std::exception_ptr error() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return error_;
    }

    // Rethrows the stored error, if any; the owner calls it after joining its workers.
    void rethrowIfFailed() const {
        std::exception_ptr stored = error();
        if (stored)
            std::rethrow_exception(stored);
    }

    uint64_t capacity() const { return capacity_; }

    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }

    bool isClosed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_;
    }

private:
    void rethrowError() const {
        if (error_)
            std::rethrow_exception(error_);
    }

    std::deque<T> items_;
    mutable std::mutex mutex_;
    uint64_t capacity_ = 0;
    std::exception_ptr error_;
    bool closed_ = false;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
};
