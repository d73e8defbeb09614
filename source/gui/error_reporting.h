#pragma once

// Running user-started work with its failures shown to the user instead of reaching the event loop, and long
// work on a thread of its own under a modal progress display.

#include <functional>

class ProgressCallback;

// The function's answer, or 0 when it failed (the failure is reported).
int runReportingErrors(const std::function<int()>& function);
void runReportingErrors(const std::function<void()>& function);

// Runs the body on a worker thread while a modal progress display follows it, writes the timing line, and
// rethrows the body's failure (a cancelled run rethrows `aborted`) in the calling thread.
void runWithProgressDialog(const std::function<void(const ProgressCallback&)>& body,
                           const std::function<void(double)>& totalProgress);
// The same, with the failure reported instead of rethrown.
void runWithProgressDialogReportingErrors(const std::function<void(const ProgressCallback&)>& body,
                                          const std::function<void(double)>& totalProgress);
