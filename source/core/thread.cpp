/*
 * Runs a subclass's run() on a POSIX thread and remembers whether that thread still has to be
 * joined or detached. start() hands the object to entry(), which calls run() on the new thread;
 * join() and detach() both give up the handle, so a second call does nothing. It also prints the
 * error line for failed thread pool tasks.
 */
#include "core/thread.h"
#include "core/thread_pool.h"

#include <exception>
#include <iostream>

#include <unistd.h>

Thread::~Thread() { detach(); }

void Thread::run() {}

void* Thread::entry(void* self) {
    try {
        static_cast<Thread*>(self)->run();
    } catch (const std::exception& e) {
        std::cerr << "Thread::run() failed: " << e.what() << std::endl;
    } catch (...) {
        // Anything else escaping the thread function would end the process.
        std::cerr << "Thread::run() failed: unknown exception" << std::endl;
    }
    return nullptr;
}

void Thread::start() {
    detach();
    pthread_t handle;
    // The new thread gets the bare object pointer, so the object must stay alive until run() has
    // returned.
    const int error = pthread_create(&handle, nullptr, &Thread::entry, this);
    if (error != 0) {
        std::cerr << "pthread_create failed: error = " << error << std::endl;
        return;
    }
    handle_ = handle;
    attached_ = true;
}

void Thread::join() {
    if (!attached_) return;
    const int error = pthread_join(handle_, nullptr);
    attached_ = false;
    handle_ = 0;
    if (error != 0) std::cerr << "pthread_join failed: error = " << error << std::endl;
}

void Thread::detach() {
    if (!attached_) return;
    const int error = pthread_detach(handle_);
    attached_ = false;
    handle_ = 0;
    if (error != 0) std::cerr << "pthread_detach failed: error = " << error << std::endl;
}

void sleepMilliseconds(int milliseconds) {
    // The check also keeps a negative value from turning into a huge unsigned wait.
    if (milliseconds > 0) usleep(static_cast<useconds_t>(milliseconds) * 1000u);
}

void traceThreadBegin(const char*) {}
void traceThreadEnd(const char*) {}
void traceSectionBegin(const char*) {}
void traceSectionEnd() {}

namespace thread_pool_detail {

// Being noexcept, this would end the process if writing to the stream threw, hence the empty
// handler.
void reportTaskFailure(const std::exception* failure) noexcept {
    try {
        if (failure)
            std::cerr << "Error: thread pool task failed: " << failure->what() << std::endl;
        else
            std::cerr << "Error: thread pool task failed with an unknown exception" << std::endl;
    } catch (...) {
    }
}

}  // namespace thread_pool_detail
