/*
 * Wraps work so that its exceptions end in the dialog service, and runs long work on a worker
 * thread while the caller follows its progress. The reporting variants share one helper that turns
 * success or failure into a bool.
 */
#include "gui/error_reporting.h"

#include "gui/dialog_service.h"
#include "gui/progress_worker.h"

#include <QCoreApplication>

#include <iostream>
#include <stdexcept>

namespace {

void showUnexpected() {
    dialogService()->showWarning(QCoreApplication::translate("Errors", "Unexpected error"));
}

// Runs the function; a failure is reported and the answer is false.
bool reporting(const std::function<void()>& function) {
    try {
        function();
        return true;
    } catch (const std::exception& e) {
        reportException(e);
    } catch (...) {
        // Something thrown that is no std::exception has no message to show, so a fixed text is
        // used.
        showUnexpected();
    }
    return false;
}

}  // namespace

int runReportingErrors(const std::function<int()>& function) {
    int result = 0;
    const bool succeeded = reporting([&] {
        // Thrown inside the wrapper, so an empty function is reported like any other failure.
        if (!function) throw std::bad_function_call();
        result = function();
    });
    // A 0 can therefore be the function's own answer or stand for a failure.
    return succeeded ? result : 0;
}

void runReportingErrors(const std::function<void()>& function) {
    reporting([&] {
        if (!function) throw std::bad_function_call();
        function();
    });
}

void runWithProgressDialog(const std::function<void(const ProgressCallback&)>& body,
                           const std::function<void(double)>& totalProgress) {
    RunnableProgressWorker worker;
    worker.setFunction(body);
    worker.setProgressCallback(totalProgress);
    worker.runAsync();
    // The worker lives on this stack frame, so this call and the wait after it must end before the
    // function returns.
    dialogService()->trackProgress(worker,
                                   progress_buttons::Minimize | progress_buttons::Pause | progress_buttons::Cancel,
                                   [&worker] { return !worker.isRunning(); });
    worker.wait();
    // The printed code is 1 for a true result and 0 otherwise.
    std::cout << "Finished processing in " << worker.duration() << " sec (exit code " << (worker.result() ? 1 : 0)
              << ")" << std::endl;
    // Comes after the timing line, so a failed or cancelled run is timed as well.
    worker.error().rethrowIfFailed();
}

void runWithProgressDialogReportingErrors(const std::function<void(const ProgressCallback&)>& body,
                                          const std::function<void(double)>& totalProgress) {
    reporting([&] { runWithProgressDialog(body, totalProgress); });
}
