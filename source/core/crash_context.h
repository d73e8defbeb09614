#pragma once

// What a crash report carries besides the memory dump: named annotations (product, version, system, ...),
// one note per thread saying what the thread is doing, and the tail of the console output. Everything lives
// in fixed process-wide storage so that the crash handler can write it out of a crashed process without
// allocating.
//
// Device calls are wrapped like this, so that a crash inside a driver names the call that was running:
//
//     const size_t mark = crashContextPush("clEnqueueNDRangeKernel at line 120");
//     ... the call ...
//     crashContextPop(mark);   // from a scope guard, so that it also runs when the call throws

#include <cstddef>
#include <string>

// Appends a line to the calling thread's note and returns the note's length before the call. Returns 0 and
// records nothing until the crash handler is installed.
std::size_t crashContextPush(const char* text);
// Cuts the calling thread's note back to `length` characters.
void crashContextPop(std::size_t length);

// Sets the annotation line "key=value". An update that would make all annotations 10000 bytes or longer is
// dropped. Works before the handler is installed.
void setCrashAnnotation(const std::string& key, const std::string& value);

// Adds console text to the kept tail of the last 16384 escaped bytes.
void appendCrashLog(const std::string& text);

// The annotations, then "Backtrace_<thread id>=<note>" per thread with a note, then "XLog=<console tail>".
std::string crashReportText();

// Backslash, line feed and tab become "\\", "\n" and "\t", so that a text stays on one line of the report.
std::string escapeCrashText(const std::string& text);
std::string unescapeCrashText(const std::string& text);

// Switched on by the crash handler installation as its last step; nothing else switches it.
void setCrashContextEnabled(bool enabled);
bool crashContextEnabled();

namespace crash_detail {

// For the crash handler, in the crashed process: repairs the console tail's counters as found and writes
// the crash report text to the file descriptor from the static storage alone, without taking the lock or
// allocating. Returns false when a write failed.
bool writeCrashReportUnlocked(int fd);
// True when no annotation is stored (the handler then writes no annotations file).
bool crashAnnotationsEmpty();

}  // namespace crash_detail
