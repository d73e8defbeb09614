#pragma once

// The process's last line of defence: on a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) it writes
// a dump file "<random id>.dmp" into a folder (the signal, the crashed thread's registers and raw stack
// bytes, the thread list and the memory map), calls back, and then lets the signal end the process as it
// would have without the handler.
//
// Everything that runs after the signal uses static storage and plain system calls only, since the heap
// or the C library's locks may be what broke.

#include <string>

// Called in the crashed process, on the crashed thread, after the dump was written (or failed to be).
// Returns whether the crash counts as handled; either way the process then ends by the signal.
using CrashDumpCallback = bool (*)(const char* dumpPath, void* context, bool succeeded);

class CrashDumpHandler {
public:
    // Installs the signal handlers and an alternate signal stack for the calling thread, so that a stack
    // overflow there can still be reported. Only one handler can be installed in a process.
    CrashDumpHandler(const std::string& dumpFolder, CrashDumpCallback callback, void* context);
    // Puts back the signal handlers found at installation.
    ~CrashDumpHandler();
    CrashDumpHandler(const CrashDumpHandler&) = delete;
    CrashDumpHandler& operator=(const CrashDumpHandler&) = delete;

    bool installed() const { return installed_; }

private:
    bool installed_ = false;
};
