#pragma once

// A thin wrapper over a POSIX thread for workers that subclass it and override run(). The owner joins the
// thread (directly or in the subclass's destructor) before the object goes: the base destructor only
// detaches, since by then the subclass whose run() the thread executes is already gone.

#include <pthread.h>

class Thread {
public:
    Thread() = default;
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // The thread's work; the base version does nothing.
    virtual void run();

    // Detaches a thread still attached, then starts a new one that calls run(). Never throws: failures
    // are written to the standard error stream and leave no thread attached.
    void start();
    void join();
    void detach();

private:
    static void* entry(void* self);

    pthread_t handle_ = 0;
    bool attached_ = false;
};

void sleepMilliseconds(int milliseconds);

// Hooks around worker threads and long sections for an outside tracer; they do nothing in this system.
void traceThreadBegin(const char* name);
void traceThreadEnd(const char* name);
void traceSectionBegin(const char* name);
void traceSectionEnd();
