// Runs that report their failures, runs under a progress display, and the background progress indicator,
// with a recording dialog service in place of message boxes.

#include "gui/background_progress.h"
#include "gui/dialog_service.h"
#include "gui/error_reporting.h"
#include "gui/progress_worker.h"
#include "shell_test_support.h"

#include "core/exceptions.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <regex>

namespace {

// Checks what users get to see of failures and progress, with a dialog service that records texts
// and button sets instead of opening windows. The fixture registers that recorder for each test
// and removes it afterwards; runs that fail or are cancelled then leave their texts in it, while
// stdout and stderr are captured for the printed lines. The background indicator is tested without
// the recorder: its entries notify a receiver object, and the test has to deliver posted events
// before it counts them.
class RecordingDialogs : public DialogService {
public:
    void showWarning(const QString& text) override { shown.push_back("warning: " + text.toStdString()); }
    void showUnexpectedError(const QString& text) override { shown.push_back("unexpected: " + text.toStdString()); }
    void showExceptionMessage(const QString& text) override { shown.push_back("message: " + text.toStdString()); }
    void trackProgress(ProgressWorker& worker, int buttons, const std::function<bool()>& done) override {
        tracked.push_back(buttons);
        // The abort is requested before the base method takes over, because the endless body used
        // below ends in no other way.
        if (cancel) worker.abort();
        DialogService::trackProgress(worker, buttons, done);
    }

    std::vector<std::string> shown;
    std::vector<int> tracked;
    bool cancel = false;
};

class DialogsTest : public ::testing::Test {
protected:
    void SetUp() override { setDialogService(dialogs_); }
    void TearDown() override { setDialogService(nullptr); }

    std::shared_ptr<RecordingDialogs> dialogs_ = std::make_shared<RecordingDialogs>();
    ScopedCoreApplication application_;
};

// The group captures the exit code. Used with regex_match, the pattern also demands that the
// captured output is this one line and nothing else.
const std::regex kFinished("Finished processing in [0-9.e+-]+ sec \\(exit code ([01])\\)\n");

// Counts the notifications the status bar would get.
class StatusReceiver : public QObject {
    Q_OBJECT

public:
    int notifications = 0;

public Q_SLOTS:
    void onBackgroundProgressChanged() { ++notifications; }
};

}  // namespace

TEST_F(DialogsTest, ReportedRunsGiveZeroAndShowTheFailure) {
    // A run that succeeds hands its value through and shows no dialog.
    EXPECT_EQ(runReportingErrors(std::function<int()>([] { return 5; })), 5);
    EXPECT_TRUE(dialogs_->shown.empty());

    testing::internal::CaptureStderr();
    EXPECT_EQ(runReportingErrors(std::function<int()>([]() -> int { throw std::runtime_error("no luck"); })), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: no luck\n");
    // An int is not a std::exception and carries no text, so a fixed warning is expected instead
    // of a message.
    EXPECT_EQ(runReportingErrors(std::function<int()>([]() -> int { throw 7; })), 0);
    testing::internal::CaptureStderr();
    // Calling an empty std::function throws std::bad_function_call. Its text depends on the
    // standard library, which is why only the prefix of that entry is compared below.
    EXPECT_EQ(runReportingErrors(std::function<int()>()), 0);
    runReportingErrors(std::function<void()>([] { throw aborted(); }));
    runReportingErrors(std::function<void()>([] { throwAssertionError("index < size", 12); }));
    testing::internal::GetCapturedStderr();
    // Stops the test here if an entry is absent, before the indexed reads that follow.
    ASSERT_EQ(dialogs_->shown.size(), 5u);
    EXPECT_EQ(dialogs_->shown[0], "message: no luck");
    EXPECT_EQ(dialogs_->shown[1], "warning: Unexpected error");
    EXPECT_EQ(dialogs_->shown[2].rfind("message: ", 0), 0u);
    EXPECT_EQ(dialogs_->shown[3], "message: Aborted by user");
    EXPECT_EQ(dialogs_->shown[4], "unexpected: Assertion \"index < size\" failed at line 12");
}

TEST_F(DialogsTest, ProgressRunsWriteTheirLineAndHandBackTheFailure) {
    std::vector<double> totals;
    testing::internal::CaptureStdout();
    runWithProgressDialog([](const ProgressCallback& progress) { progress.progress(100.0); },
                          [&](double total) { totals.push_back(total); });
    std::string out = testing::internal::GetCapturedStdout();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(out, match, kFinished)) << out;
    EXPECT_EQ(match[1], "1");
    EXPECT_EQ(totals, (std::vector<double>{100.0}));
    EXPECT_EQ(dialogs_->tracked,
              (std::vector<int>{progress_buttons::Minimize | progress_buttons::Pause | progress_buttons::Cancel}));

    // The user cancels: the line still comes, with exit code 0, and the cancellation is rethrown.
    dialogs_->cancel = true;
    // Leaves the loop only through the exception from checkAbort(); the short sleep keeps the
    // polling from using a full core.
    auto endless = [](const ProgressCallback& progress) {
        for (;;) {
            progress.checkAbort();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    testing::internal::CaptureStdout();
    EXPECT_THROW(runWithProgressDialog(endless, nullptr), aborted);
    out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(std::regex_match(out, match, kFinished)) << out;
    EXPECT_EQ(match[1], "0");

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // dialogs_->cancel is still set, so this run is cancelled too, but here the abort is reported
    // and not rethrown.
    EXPECT_NO_THROW(runWithProgressDialogReportingErrors(endless, nullptr));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Aborted by user\n");
    // A single entry for two cancelled runs: the variant that rethrows shows no message of its
    // own.
    EXPECT_EQ(dialogs_->shown, (std::vector<std::string>{"message: Aborted by user"}));
}

TEST(BackgroundProgress, TheMostRecentActiveEntryIsShown) {
    ScopedCoreApplication application;
    StatusReceiver receiver;
    BackgroundProgress::setStatusReceiver(&receiver);
    // Notifications arrive as posted events, so they are delivered first. Resetting the counter
    // makes each call report just those since the previous one.
    auto notified = [&] {
        QCoreApplication::sendPostedEvents();
        const int count = receiver.notifications;
        receiver.notifications = 0;
        return count;
    };
    {
        BackgroundProgress a;
        BackgroundProgress b;
        a.status("Loading point cloud...");
        // A status alone does not make an entry active, so there is nothing to announce yet.
        EXPECT_EQ(notified(), 0);
        a.progress(0.0);
        EXPECT_EQ(notified(), 1);
        a.progress(50.0);
        EXPECT_EQ(notified(), 1);
        b.setStatus(QStringLiteral("Loading tiled model..."));
        b.progress(10.0);
        EXPECT_EQ(notified(), 1);
        std::vector<BackgroundProgress::Entry> active = BackgroundProgress::activeEntries();
        ASSERT_EQ(active.size(), 2u);
        EXPECT_EQ(active.back().status, "Loading tiled model...");

        // Reaching 100 ends the entry, which is announced once. Repeating it finds nothing to end
        // and stays silent.
        a.progress(100.0);
        EXPECT_EQ(notified(), 1);
        a.progress(100.0);
        EXPECT_EQ(notified(), 0);
        // A restarted activity becomes the most recent one.
        a.progress(5.0);
        active = BackgroundProgress::activeEntries();
        ASSERT_EQ(active.size(), 2u);
        EXPECT_EQ(active.back().status, "Loading point cloud...");
        EXPECT_EQ(active.back().value, 5.0);
        EXPECT_FALSE(a.range(0.0, 50.0));

        // Discards the notification that the restart of a left behind, so the next count belongs
        // to checkAbort() alone.
        notified();
        EXPECT_NO_THROW(b.checkAbort());
        EXPECT_EQ(notified(), 1);
        // The first call ended the entry of b, so a second one changes nothing; only a remains
        // active.
        b.checkAbort();
        EXPECT_EQ(notified(), 0);
        EXPECT_EQ(BackgroundProgress::activeEntries().size(), 1u);
    }
    // a was still active at 5 when the block ended, so its destructor has to withdraw the entry.
    EXPECT_TRUE(BackgroundProgress::activeEntries().empty());
    BackgroundProgress::setStatusReceiver(nullptr);
    BackgroundProgress c;
    c.progress(1.0);
    EXPECT_EQ(notified(), 0);
}

#include "error_reporting_test.moc"
