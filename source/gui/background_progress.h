#pragma once

// Progress of activities that run without a dialog or a job (loading point clouds and tiled models into a
// view, locating markers). Each reports through its own `BackgroundProgress`; the main window's status bar
// shows the activity started most recently among those still active.

#include "core/progress_callback.h"

#include <QString>

class QObject;

#include <memory>
#include <string>
#include <vector>

class BackgroundProgress : public ProgressCallback {
public:
    struct Entry {
        std::string status;
        double value = 0.0;
        bool active = false;
    };

    // Adds an inactive entry at the end of the process-wide list.
    BackgroundProgress();
    // Removes the entry; the main window is not told.
    ~BackgroundProgress() override;

    // Below 100 the entry is active: an activity that (re)starts becomes the most recent one.
    void progress(double percent) const override;
    // Sub-ranges are not supported.
    bool range(double from, double to) const override;
    using ProgressCallback::status;
    void status(const char* text) const override;
    void setStatus(const QString& text) const;
    // Never throws: it ends an active entry.
    void checkAbort() const override;

    // Copies of the active entries, oldest first.
    static std::vector<Entry> activeEntries();
    // The object whose slot onBackgroundProgressChanged() is invoked through its event loop after each change
    // of what is shown: the main window sets itself while it exists. Null: nobody is told.
    static void setStatusReceiver(QObject* receiver);

    struct List;

private:
    // The list is shared by its users, so it outlives every one of them, also at the end of the process.
    std::shared_ptr<List> list_;
    std::shared_ptr<Entry> entry_;
};
