#pragma once

// A fixed set of worker threads that run queued tasks. Each worker owns one Context value (the state of an
// inference engine, a scratch buffer, ...); ThreadPool<NoContext> runs plain callables.
//
// Tasks are expected to keep their failures to themselves (storing them for the submitter). A task that
// lets an exception escape anyway is reported on the standard error stream; the worker goes on and the task
// still counts as finished, so wait() returns.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

struct NoContext {};

namespace thread_pool_detail {
// One "Error: " line for a task that let an exception escape; null for one of unknown type.
void reportTaskFailure(const std::exception* failure) noexcept;
}  // namespace thread_pool_detail

template <class Context>
class ThreadPool {
public:
    using Task = std::conditional_t<std::is_same_v<Context, NoContext>, std::function<void()>,
                                    std::function<void(Context&)>>;

    ThreadPool() = default;
    ~ThreadPool() { stop(); }
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Starts one worker that owns the given context.
    void startThread(Context&& context) {
        workers_.emplace_back([this, ctx = std::move(context)]() mutable { workerLoop(ctx); });
    }

    void start(unsigned count) {
        for (unsigned i = 0; i < count; ++i) startThread(Context{});
    }

    // Queues a task; with `front` it runs before the tasks already waiting. May be called from inside a task.
    void submit(Task task, bool front = false) {
        {
            std::lock_guard<std::mutex> lock(pendingMutex_);
            ++pending_;
        }
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            if (front)
                queue_.push_front(std::move(task));
            else
                queue_.push_back(std::move(task));
        }
        work_.notify_one();
    }

    // Returns once every submitted task, including tasks submitted by tasks, has finished. Never call it
    // from inside a task.
    void wait() {
        std::unique_lock<std::mutex> lock(pendingMutex_);
        done_.wait(lock, [this] { return pending_ == 0; });
    }

    // Lets the workers drain the queue, then joins them.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            stop_ = true;
        }
        work_.notify_all();
        for (std::thread& worker : workers_)
            if (worker.joinable()) worker.join();
        workers_.clear();
    }

private:
    void workerLoop(Context& context) {
        for (;;) {
            Task task;
            {
                std::unique_lock<std::mutex> lock(queueMutex_);
                while (queue_.empty()) {
                    if (stop_) return;
                    work_.wait(lock);
                }
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            try {
                if constexpr (std::is_same_v<Context, NoContext>)
                    task();
                else
                    task(context);
            } catch (const std::exception& e) {
                thread_pool_detail::reportTaskFailure(&e);
            } catch (...) {
                thread_pool_detail::reportTaskFailure(nullptr);
            }
            task = nullptr;
            {
                std::lock_guard<std::mutex> lock(pendingMutex_);
                --pending_;
            }
            done_.notify_all();
        }
    }

    bool stop_ = false;
    std::list<std::thread> workers_;
    std::deque<Task> queue_;
    std::mutex queueMutex_;
    std::condition_variable work_;
    std::uint64_t pending_ = 0;
    std::mutex pendingMutex_;
    std::condition_variable done_;
};
