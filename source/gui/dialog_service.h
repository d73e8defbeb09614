#pragma once

// Every message box and modal progress display of the shell goes through one small service, so that the
// desktop application can show boxes, headless runs write to the standard error stream, and tests replace it
// without ever blocking on a modal dialog.

#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <string>

class ProgressWorker;

// Buttons of a progress display.
namespace progress_buttons {
constexpr int Minimize = 1;
constexpr int Pause = 2;
constexpr int Cancel = 4;
constexpr int Background = 8;
}  // namespace progress_buttons

class DialogService {
public:
    virtual ~DialogService() = default;
    // A warning with an OK button; without a window the text goes to the standard error stream.
    virtual void showWarning(const QString& text);
    // The boxes of a reported exception, shown after its "Error: " line was written: the unexpected-error box
    // for an internal assertion failure, a warning with the user message for any other. Without a window the
    // line says it all, so nothing more is shown.
    virtual void showUnexpectedError(const QString& text);
    virtual void showExceptionMessage(const QString& message);
    // Follows the worker with a modal progress display offering the buttons, until `done` holds. Without a
    // window it only waits, letting the main thread's events run meanwhile.
    virtual void trackProgress(ProgressWorker& worker, int buttons, const std::function<bool()>& done);
};

std::shared_ptr<DialogService> dialogService();
// Null restores the service of headless runs.
void setDialogService(std::shared_ptr<DialogService> service);

// The message shown to the user for a caught exception: "Aborted by user" for a cancellation, "Not enough
// memory" for an allocation failure, else the exception's own text.
QString exceptionMessage(const std::exception& e);
// Writes "Error: " and the message to the standard error stream, then shows the user message (internal
// assertion failures in the unexpected-error box).
void reportException(const std::exception& e);
// A warning with the text; nothing for an empty text.
void showErrorText(const std::string& text);
