#include "core/crash_context.h"

#include "support/test_support.h"

#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

std::string backtraceKey() { return "Backtrace_" + std::to_string(syscall(SYS_gettid)) + "="; }

// The value of the last report line that begins with `key`, or "<none>".
std::string reportLine(const std::string& report, const std::string& key) {
    std::size_t at = report.compare(0, key.size(), key) == 0 ? 0 : std::string::npos;
    const std::size_t later = report.rfind("\n" + key);
    if (later != std::string::npos) at = later + 1;
    if (at == std::string::npos) return "<none>";
    const std::size_t end = report.find('\n', at);
    return report.substr(at + key.size(), end - at - key.size());
}

}  // namespace

TEST(CrashContext, NotesStayEmptyUntilEnabled) {
    setCrashContextEnabled(false);
    std::thread([] {
        EXPECT_EQ(crashContextPush("ignored"), 0u);
        crashContextPop(0);
        EXPECT_EQ(reportLine(crashReportText(), backtraceKey()), "<none>");
        appendCrashLog("not kept");
        EXPECT_EQ(crashReportText().find("not kept"), std::string::npos);
    }).join();
    setCrashContextEnabled(true);
}

TEST(CrashContext, PushAndPopStackLinesPerThread) {
    setCrashContextEnabled(true);
    std::thread([] {
        EXPECT_EQ(crashContextPush("a"), 0u);
        EXPECT_EQ(reportLine(crashReportText(), backtraceKey()), "a");
        EXPECT_EQ(crashContextPush("b"), 1u);
        EXPECT_EQ(reportLine(crashReportText(), backtraceKey()), "a\\nb");
        crashContextPop(1);
        EXPECT_EQ(reportLine(crashReportText(), backtraceKey()), "a");
        crashContextPop(100);  // longer than the note: unchanged
        EXPECT_EQ(reportLine(crashReportText(), backtraceKey()), "a");
        EXPECT_EQ(crashContextPush(""), 1u);
        EXPECT_EQ(reportLine(crashReportText(), backtraceKey()), "a\\n");
        crashContextPop(0);
        EXPECT_EQ(reportLine(crashReportText(), backtraceKey()), "<none>");
    }).join();
}

TEST(CrashContext, AnnotationsAreSortedAndBounded) {
    setCrashAnnotation("Version", "1.0.0.1");
    setCrashAnnotation("Version", "2.1.0.7");
    setCrashAnnotation("SystemMemory", "15.6 GB");
    setCrashAnnotation("System", "Linux 64bit");
    setCrashAnnotation("Comments", "none");
    setCrashAnnotation("CPU", "Test CPU");
    setCrashAnnotation("OpenGLVersion", "4.6");
    setCrashAnnotation("OpenGLVendor", "Mesa");
    const std::string report = crashReportText();
    EXPECT_EQ(reportLine(report, "Version="), "2.1.0.7");
    EXPECT_EQ(report.find("Version=1.0.0.1"), std::string::npos);
    EXPECT_LT(report.find("CPU="), report.find("Comments="));
    EXPECT_LT(report.find("OpenGLVendor="), report.find("OpenGLVersion="));
    EXPECT_LT(report.find("System="), report.find("SystemMemory="));

    // Too long for the fixed storage: the previous text stays.
    setCrashAnnotation("Huge", std::string(9990, 'x'));
    EXPECT_EQ(crashReportText().substr(0, report.size()), report);
    EXPECT_EQ(crashReportText().find("Huge="), std::string::npos);

    // A value with a line feed makes a line of its own, read back as a key on the next update.
    setCrashAnnotation("Email", "a@b.c\nZZZ");
    setCrashAnnotation("ProductName", "Corvantis Pro");
    const std::string after = crashReportText();
    EXPECT_EQ(reportLine(after, "Email="), "a@b.c");
    EXPECT_NE(after.find("\nZZZ=\n"), std::string::npos);
}

TEST(CrashContext, EscapingRoundTrips) {
    EXPECT_EQ(escapeCrashText("a\\b\nc\td"), "a\\\\b\\nc\\td");
    EXPECT_EQ(unescapeCrashText("a\\\\b\\nc\\td"), "a\\b\nc\td");
    EXPECT_EQ(unescapeCrashText("x\\qy\\"), "xy");
    const std::string all = "tab\there\\ and\nnew line";
    EXPECT_EQ(unescapeCrashText(escapeCrashText(all)), all);
}

TEST(CrashContext, ConsoleTailKeepsTheLastBytesOldestFirst) {
    setCrashContextEnabled(true);
    std::string console;
    for (int i = 0; console.size() < 20000; ++i) console += "line " + std::to_string(i) + ";";
    // Fed in pieces of odd sizes, as the output interceptor flushes them.
    for (std::size_t at = 0; at < console.size(); at += 777) appendCrashLog(console.substr(at, 777));
    std::string report = crashReportText();
    EXPECT_EQ(reportLine(report, "XLog="), console.substr(console.size() - 16384));

    appendCrashLog("end\twith tab");
    report = crashReportText();
    const std::string tail = reportLine(report, "XLog=");
    EXPECT_EQ(tail.size(), 16384u);
    EXPECT_EQ(tail.substr(tail.size() - 13), "end\\twith tab");

    // One piece longer than the ring.
    const std::string big(40000, 'q');
    appendCrashLog(big + "last");
    EXPECT_EQ(reportLine(crashReportText(), "XLog="), std::string(16380, 'q') + "last");
}

TEST(CrashContext, HandlerWriterMatchesTheReportText) {
    setCrashContextEnabled(true);
    setCrashAnnotation("Vendor", "Tavisol");
    std::thread([] {
        crashContextPush("vkQueueSubmit at line 42");
        testing_support::TempDir dir;
        const std::string path = dir.file("report.extra");
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(crash_detail::writeCrashReportUnlocked(fd));
        ::close(fd);
        EXPECT_EQ(testing_support::readFileBytes(path), crashReportText());
        EXPECT_FALSE(crash_detail::crashAnnotationsEmpty());
        crashContextPop(0);
    }).join();
}
