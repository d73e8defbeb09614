/*
 * Drives an interceptor over string streams and std::cerr and checks both of its sides: stamped
 * blocks for the connected listener, and text for the original buffer when pass-through is on. A
 * flush with pending text gives the listener one block, and a stamp is put only where a line
 * starts, so whether the last line is still open carries over from flush to flush. Capture wires
 * stream, interceptor and listener together, and its passed() ends the capture before it reads the
 * terminal. The last tests cover the helpers that split log text and turn it into HTML.
 */
#include "core/output_interceptor.h"

#include "core/crash_context.h"

#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace {

struct Listener {
    std::mutex mutex;
    std::vector<std::string> blocks;
    void receive(const std::string& text) {
        // Blocks can arrive from several writing threads. The tests read the vector without this
        // lock, so they do it only after the writers have been joined.
        std::lock_guard<std::mutex> guard(mutex);
        blocks.push_back(text);
    }
};

const std::regex kStamp("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ");

bool startsWithStamp(const std::string& text) {
    // A stamp takes 20 characters, 19 for date and time and one for the space, which is why the
    // tests cut it off with substr(20).
    return text.size() >= 20 && std::regex_match(text.substr(0, 20), kStamp);
}

// The terminal: a stream whose buffer the interceptor passes text through to.
struct Capture {
    // Declared ahead of the interceptor, so that it is destroyed after it.
    std::stringstream terminal;
    OutputInterceptor interceptor;
    Listener listener;
    Capture(bool passThrough, bool timestamps) {
        interceptor.intercept(terminal, passThrough, timestamps);
        interceptor.connect(&listener, &Listener::receive);
    }
    // Call this last in a test, since it restores the stream and so ends the capture.
    std::string passed() {
        interceptor.restore();
        return terminal.str();
    }
};

TEST(OutputInterceptor, OpenLinesContinueWithoutANewStamp) {
    Capture c(false, false);
    c.terminal << 'a' << std::flush;
    c.terminal << 'b' << std::flush;
    c.terminal << "c\n" << std::flush;
    c.terminal << "d" << std::flush;
    // The first flush opens a line and gets the stamp, and the next two continue that line. The
    // newline in "c\n" closes it, so "d" opens another and is stamped again.
    ASSERT_EQ(c.listener.blocks.size(), 4u);
    EXPECT_TRUE(startsWithStamp(c.listener.blocks[0]));
    EXPECT_EQ(c.listener.blocks[0].substr(20), "a");
    EXPECT_EQ(c.listener.blocks[1], "b");
    EXPECT_EQ(c.listener.blocks[2], "c\n");
    EXPECT_TRUE(startsWithStamp(c.listener.blocks[3]));
    EXPECT_EQ(c.listener.blocks[3].substr(20), "d");
    EXPECT_EQ(c.passed(), "");
}

TEST(OutputInterceptor, EveryLineOfAFlushIsStamped) {
    Capture c(true, false);
    c.terminal << "one\r\ntwo\n\nthree\n" << std::flush;
    c.terminal << std::flush;  // nothing pending: no call
    ASSERT_EQ(c.listener.blocks.size(), 1u);
    const std::string block = c.listener.blocks[0];
    const std::string stamp = block.substr(0, 20);
    EXPECT_TRUE(startsWithStamp(block));
    // The listener's text loses the carriage return, and the empty line gets a stamp of its own.
    EXPECT_EQ(block, stamp + "one\n" + stamp + "two\n" + stamp + "\n" + stamp + "three\n");
    // Without terminal stamps the terminal gets the bytes as written.
    EXPECT_EQ(c.passed(), "one\r\ntwo\n\nthree\n");
}

TEST(OutputInterceptor, TerminalStamps) {
    Capture c(true, true);
    c.terminal << "x\ny" << std::flush;
    // str() reads the string stream's own buffer even while the interceptor is installed, so the
    // terminal can be looked at without ending the capture.
    EXPECT_EQ(c.terminal.str(), c.listener.blocks.at(0));
    c.interceptor.setPassThrough(false);
    c.terminal << "hidden\n" << std::flush;
    c.interceptor.setPassThrough(true);
    c.interceptor.setTimestamps(false);
    c.terminal << "plain\n" << std::flush;
    const std::string out = c.passed();
    const std::string stamp = out.substr(0, 20);
    EXPECT_TRUE(startsWithStamp(out));
    // The terminal never saw the newline of "hidden\n", so "plain" lands directly behind the open
    // "y". For the listener that newline did close the line, and its third block starts with a
    // stamp although terminal stamps are off by then.
    EXPECT_EQ(out, stamp + "x\n" + stamp + "yplain\n");
    // The listeners get everything; "hidden" continues the open line "y".
    ASSERT_EQ(c.listener.blocks.size(), 3u);
    EXPECT_EQ(c.listener.blocks[1], "hidden\n");
    EXPECT_TRUE(startsWithStamp(c.listener.blocks[2]));
}

TEST(OutputInterceptor, LinesFromSeveralThreadsStayWhole) {
    Capture c(true, false);
    std::vector<std::thread> threads;
    // The cast to std::ostream matters here: the base class's rdbuf() gives the buffer the
    // interceptor installed, while the string stream's own rdbuf() would give the string buffer
    // and bypass the capture.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&c, t] {
            // Each thread writes through its own stream over the captured buffer, as std::cout is shared.
            std::ostream out(static_cast<std::ostream&>(c.terminal).rdbuf());
            // The line is built as one string and written with a single <<, so it reaches the
            // shared buffer in one insert.
            for (int i = 0; i < 200; ++i)
                out << ("thread " + std::to_string(t) + " line " + std::to_string(i) + " end\n") << std::flush;
        });
    for (auto& thread : threads)
        thread.join();
    std::string all;
    for (const std::string& block : c.listener.blocks)
        all += block;
    const std::vector<std::string> lines = splitLogLines(all, false);
    // The text ends in a newline, which adds one empty string at the end: 8 * 200 + 1 = 1601.
    ASSERT_EQ(lines.size(), 8u * 200u + 1u);
    EXPECT_EQ(lines.back(), "");
    const std::regex line("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d thread \\d line \\d+ end");
    for (size_t i = 0; i + 1 < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], line)) << lines[i];
    EXPECT_EQ(splitLogLines(c.passed(), false).size(), 8u * 200u + 1u);
}

TEST(OutputInterceptor, StandardErrorAndCrashTail) {
    setCrashContextEnabled(true);
    Listener listener;
    {
        OutputInterceptor interceptor;
        interceptor.intercept(std::cerr, false, false);
        interceptor.connect(&listener, &Listener::receive);
        std::cerr << "Error: " << 42 << "\n";  // the standard error stream flushes after each output
        interceptor.intercept(std::cerr, false, false);  // a second capture restores the first
        std::cerr << "again\n";
    }
    const std::string report = crashReportText();
    // Switched off only after the report text was taken, so that the setting does not carry over
    // into later tests.
    setCrashContextEnabled(false);
    // The first statement has three <<, each with its own flush, and so gives three blocks;
    // "again\n" is the fourth.
    ASSERT_EQ(listener.blocks.size(), 4u);
    EXPECT_EQ(listener.blocks[0].substr(20), "Error: ");
    EXPECT_EQ(listener.blocks[1], "42");
    EXPECT_EQ(listener.blocks[2], "\n");
    EXPECT_TRUE(startsWithStamp(listener.blocks[3]));
    EXPECT_EQ(listener.blocks[3].substr(20), "again\n");
    // The console tail of the crash report holds the text unstamped.
    const size_t tail = report.find("XLog=");
    ASSERT_NE(tail, std::string::npos);
    // The report holds each newline as a backslash and an n. The search starts at the tail, so a
    // match further up does not count.
    EXPECT_NE(report.find("Error: 42\\nagain\\n", tail), std::string::npos) << report;
}

TEST(LogLines, TimestampPrefix) {
    // The 19 characters of date and time are enough; no space needs to follow. One character less,
    // another separator or a letter in place of a digit fails.
    EXPECT_TRUE(isTimestampPrefix("2024-01-02 03:04:05"));
    EXPECT_TRUE(isTimestampPrefix("2024-01-02 03:04:05 text"));
    EXPECT_FALSE(isTimestampPrefix("2024-01-02 03:04:0"));
    EXPECT_FALSE(isTimestampPrefix("2024/01-02 03:04:05"));
    EXPECT_FALSE(isTimestampPrefix("2024-01-02T03:04:05"));
    EXPECT_FALSE(isTimestampPrefix("2024-01-0x 03:04:05"));
}

TEST(LogLines, Split) {
    // An empty text has no lines at all, while a text that ends in a newline has an empty last
    // line.
    EXPECT_TRUE(splitLogLines("", true).empty());
    EXPECT_EQ(splitLogLines("a\r\nb\n", false), (std::vector<std::string>{"a", "b", ""}));
    // With the flag set, a stamp is removed together with the space behind it, and a line holding
    // only a stamp becomes empty. Lines without a stamp stay as they are.
    EXPECT_EQ(splitLogLines("2024-01-02 03:04:05 hello\n2024-01-02 03:04:05\nplain", true),
              (std::vector<std::string>{"hello", "", "plain"}));
    EXPECT_EQ(splitLogLines("2024-01-02 03:04:05 hello", false),
              std::vector<std::string>{"2024-01-02 03:04:05 hello"});
}

TEST(LogLines, Html) {
    EXPECT_EQ(logToHtml("", "red"), "");
    // An empty colour leaves the color property out of the style.
    EXPECT_EQ(logToHtml("<b> & 'q' \"", ""),
              "<span style=\"white-space: pre;\">&lt;b&gt; &amp; &#039;q&#039; &quot;</span>");
    // Each line gets a span of its own with its newline inside, and the stamp gets a grey span
    // within it. The space after the stamp stays outside the grey part.
    EXPECT_EQ(logToHtml("2024-01-02 03:04:05 done\nnext", "red"),
              "<span style=\"white-space: pre; color: red\"><span style=\"color: grey\">2024-01-02 03:04:05</span>"
              " done\n</span><span style=\"white-space: pre; color: red\">next</span>");
}

}  // namespace
