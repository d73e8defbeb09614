/*
 * Runs the file streams and whole-file helpers against real files in a temporary folder, comparing
 * error texts, the files left on disk and the text sent to stderr. Failures are mostly read
 * through fileErrorOf, which turns a thrown file_io_error into its message. The central rule is
 * that a stream which created or emptied a regular file removes it on destruction unless it was
 * closed, so many inner blocks exist just to end a stream's life before the check. The last test
 * registers a fake download manager for the process and has to unregister it before the fake dies.
 */
#include "core/utf8_fstream.h"

#include "core/download_manager.h"
#include "core/exceptions.h"

#include "file_size_limit.h"
#include "support/test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

using testing_support::readFileBytes;
using testing_support::TempDir;
using testing_support::writeFileBytes;

namespace {

// Uses lstat, which does not follow links, so a symbolic link counts as existing by itself,
// whatever it points to.
bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// Gives the message of the file_io_error that the call throws, or "no error", so one comparison
// covers both outcomes. Other exception types pass through. The code is written only when the
// error is caught, so callers initialise it first.
template <class Call>
std::string fileErrorOf(Call&& call, int* code = nullptr) {
    try {
        call();
    } catch (const file_io_error& e) {
        if (code) *code = e.code;
        return e.what();
    }
    return "no error";
}

TEST(Utf8Fstream, MissingFilesGiveTheOpenErrorWithoutWarnings) {
    TempDir dir;
    const std::string missing = dir.file("missing.bin");
    testing::internal::CaptureStderr();
    int code = 0;
    EXPECT_EQ(fileErrorOf([&] { utf8::ifstream in(missing.c_str(), std::ios::in | std::ios::binary); }, &code),
              "Can't open file: No such file or directory (2): " + missing);
    // The number in the message and the code in the exception are the same errno, here 2.
    EXPECT_EQ(code, 2);
    EXPECT_EQ(fileErrorOf([&] { utf8::ifstream in(missing); }), "Can't open file: No such file or directory (2): " + missing);
    const std::string noFolder = dir.file("no/such/folder.txt");
    EXPECT_EQ(fileErrorOf([&] { utf8::ofstream out(noFolder); }),
              "Can't create file: No such file or directory (2): " + noFolder);
    // Read and write mode has the output bit, so it is a failure to create.
    EXPECT_EQ(fileErrorOf([&] { utf8::fstream io(missing); }), "Can't create file: No such file or directory (2): " + missing);
    EXPECT_EQ(fileErrorOf([&] { readFileToString(missing); }), "Can't open file: No such file or directory (2): " + missing);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // A file that cannot be found has size 0 instead of raising an error, unlike the reads above.
    EXPECT_EQ(fileSize(missing), 0u);
    EXPECT_FALSE(exists(noFolder));
}

// Three attempts mean two pauses: the first two failures print a warning and wait, and the third
// throws without a warning.
TEST(Utf8Fstream, RepeatedAttemptsWarnOneSecondApart) {
    TempDir dir;
    const std::string missing = dir.file("late.bin");
    utf8::ifstream in;
    in.setAttempts(3);
    testing::internal::CaptureStderr();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(fileErrorOf([&] { in.open(missing); }), "Can't open file: No such file or directory (2): " + missing);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::string warning = "Warning: Can't open file: No such file or directory (2): " + missing;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), warning + ": attempt 1/3\n" + warning + ": attempt 2/3\n");
    // Two pauses of one second give the lower bound. The upper one leaves slack for a busy machine
    // but would catch a third pause.
    EXPECT_GE(seconds, 2.0);
    EXPECT_LT(seconds, 3.5);
    EXPECT_TRUE(in.fail());

    // A file that turns up between attempts is opened by a later one.
    std::thread writer([&] {
        // 300 ms falls after the first attempt and well before the second, which comes about a
        // second later.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        writeFileBytes(missing, "arrived");
    });
    utf8::ifstream late;
    late.setAttempts(2);
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(late.open(missing));
    // The thread uses the path by reference and must be joined before it is destroyed.
    // EXPECT_NO_THROW absorbs an exception from open, so the join is still reached.
    writer.join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), warning + ": attempt 1/2\n");
    std::string word;
    EXPECT_TRUE(late >> word);
    EXPECT_EQ(word, "arrived");
}

TEST(Utf8Fstream, FilesWrittenButNotClosedAreRemoved) {
    TempDir dir;
    // One open mode, with whether a file is put there first and whether an unclosed stream takes
    // it away. Modes that create or truncate own the file; append and plain read-write may hold
    // older content, so they leave it.
    struct Case {
        std::ios::openmode mode;
        // Plain in|out does not create a file, so that row needs one to be there already.
        bool existsBefore;
        bool removedUnlessClosed;
    };
    const std::map<std::string, Case> cases = {
        {"out", {std::ios::out, false, true}},
        {"out|binary over a file", {std::ios::out | std::ios::binary, true, true}},
        {"out|trunc", {std::ios::out | std::ios::trunc, true, true}},
        {"in|out|trunc", {std::ios::in | std::ios::out | std::ios::trunc, false, true}},
        {"out|app", {std::ios::out | std::ios::app, false, false}},
        {"in|out", {std::ios::in | std::ios::out, true, false}},
    };
    for (const auto& [name, c] : cases) {
        for (bool close : {false, true}) {
            const std::string path = dir.file("case.txt");
            // All cases share one path, so the leftover of the previous round goes first. On the
            // first round there is nothing to remove and the failure is ignored.
            std::remove(path.c_str());
            if (c.existsBefore) writeFileBytes(path, "old");
            {
                utf8::fstream stream(path, c.mode);
                stream << "new";
                if (close) stream.close();
            }
            // For "out" left open this expects false || !true, so no file; for "out|app" left open
            // it expects false || !false, so the file stays. A closed stream keeps its file in
            // each row.
            EXPECT_EQ(exists(path), close || !c.removedUnlessClosed) << name << (close ? " closed" : "");
        }
    }
    // The output stream the same way, with its own write buffer.
    const std::string path = dir.file("out.txt");
    {
        utf8::ofstream out(path, std::ios::out | std::ios::binary);
        out << "partial";
    }
    EXPECT_FALSE(exists(path));
    {
        utf8::ofstream out(path, std::ios::out | std::ios::binary);
        out << "complete";
        out.close();
    }
    EXPECT_EQ(readFileBytes(path), "complete");

    // A writer interrupted by an exception leaves nothing behind.
    EXPECT_THROW(
        {
            utf8::ofstream out(dir.file("interrupted.txt"));
            out << "half of it";
            throw std::runtime_error("interrupted");
        },
        std::runtime_error);
    // Unwinding destroys the stream before the exception is caught, and the destructor takes the
    // half-written file away.
    EXPECT_FALSE(exists(dir.file("interrupted.txt")));
}

TEST(Utf8Fstream, OnlyRegularFilesAreRemoved) {
    TempDir dir;
    const std::string link = dir.file("sink");
    // Opening the link for output reaches a device, not a regular file, so the removal rule must
    // not apply to it.
    ASSERT_EQ(::symlink("/dev/null", link.c_str()), 0);
    {
        utf8::ofstream out(link, std::ios::out);
        out << "discarded";
    }
    // The link and its target are checked apart, since removing by path would delete the link and
    // leave the device.
    EXPECT_TRUE(exists(link));
    EXPECT_TRUE(exists("/dev/null"));
}

TEST(Utf8Fstream, ReopeningKeepsOrRemovesTheEarlierFile) {
    TempDir dir;
    const std::string first = dir.file("first.txt"), second = dir.file("second.txt");
    {
        utf8::ofstream out(first);
        out << "one";
        out.open(second);  // another path: the unclosed first file goes
        EXPECT_FALSE(exists(first));
        out << "two";
        out.close();
    }
    EXPECT_EQ(readFileBytes(second), "two");

    // The same file again, under its own name or another spelling of it: it stays, with the new content.
    for (const std::string& again : {second, dir.path() + "/./second.txt"}) {
        // Opening the same file again must not delete it as an abandoned earlier one. The second
        // spelling differs as text, so comparing path strings would not be enough. The content
        // ends as "short", which shows that the reopening also truncates.
        utf8::ofstream out(second);
        out << "a much longer first content";
        out.open(again);
        EXPECT_TRUE(exists(second));
        out << "short";
        out.close();
        EXPECT_EQ(readFileBytes(second), "short") << again;
    }
    {
        utf8::fstream io(second, std::ios::in | std::ios::out | std::ios::trunc);
        io << "written, then read back";
        // Reopening for reading has to flush the buffered text first, or the read below would find
        // an empty file.
        io.open(second, std::ios::in);
        std::string word;
        io >> word;
        EXPECT_EQ(word, "written,");
    }
    // The stream was last open for reading only, so its end without a close does not remove the
    // file.
    EXPECT_TRUE(exists(second));
}

TEST(Utf8Fstream, WriteAndCloseFailuresThrowAndLeaveNoFile) {
    TempDir dir;
    const std::string path = dir.file("limited.bin");
    const std::string big(5000, 'x');
    {
        // Must outlive the stream declared below it: locals die in reverse order, so the stream is
        // destroyed while the limit still holds, and the check after the block sees the result.
        FileSizeLimit limit(1000);
        // A large write goes straight to the file and comes up short.
        EXPECT_EQ(fileErrorOf([&] { writeStringToFile(path, big); }), "Can't write file: File too large (27): " + path);
        EXPECT_FALSE(exists(path));

        // Small writes wait in the write buffer until the explicit close, which fails.
        utf8::ofstream out(path, std::ios::out | std::ios::binary);
        // 50 pieces of 40 characters make 2000 bytes, above the limit of 1000, yet no write fails
        // until close flushes them.
        for (int i = 0; i < 50; ++i) out << "0123456789012345678901234567890123456789";
        EXPECT_EQ(fileErrorOf([&] { out.close(); }), "Can't close file: File too large (27): " + path);
        EXPECT_TRUE(exists(path));  // still there until the stream goes
    }
    EXPECT_FALSE(exists(path));

    // Seeking an output stream before its start fails as a write failure.
    utf8::ofstream out(path, std::ios::out | std::ios::binary);
    // Three bytes are written, so moving back by 10 asks for position -7.
    out << "abc";
    // Searching backwards from position 0 matches only at the start, which makes this a prefix
    // test. The rest of the message is left open.
    EXPECT_EQ(fileErrorOf([&] { out.seekp(-10, std::ios::cur); }).rfind("Can't write file", 0), 0u);
}

TEST(Utf8Fstream, ReadFailuresFollowTheExceptionMask) {
    TempDir dir;  // reading a folder fails with EISDIR after the open succeeded
    const std::string folder = dir.path();
    const std::string expected = "Can't read file: Is a directory (21): " + folder;
    EXPECT_EQ(fileErrorOf([&] { readFileToString(folder); }), expected);

    // Built from a C string, the stream throws on a failed read; built from a std::string, as
    // below, it only sets its state. Open failures throw either way, as the first test shows.
    utf8::ifstream throwing(folder.c_str(), std::ios::in);
    std::string word;
    EXPECT_EQ(fileErrorOf([&] { throwing >> word; }), expected);
    EXPECT_TRUE(throwing.bad());

    utf8::ifstream quiet(folder, std::ios::in);  // string path: the mask stays empty
    EXPECT_FALSE(quiet >> word);
    EXPECT_TRUE(quiet.bad());
}

TEST(Utf8Fstream, WholeFileHelpers) {
    TempDir dir;
    const std::string name = dir.file("Ünïcødé файл.bin");
    std::string content;
    // 7 is odd, so the low byte runs through all 256 values, zero bytes and line ends included.
    // Any text translation or stop at a zero byte would show.
    for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>(i * 7));
    writeStringToFile(name, content);
    EXPECT_EQ(readFileBytes(name), content);
    EXPECT_EQ(readFileToString(name), content);
    EXPECT_EQ(fileSize(name), content.size());
    writeTextFile(dir.file("text.txt"), "line\n");
    EXPECT_EQ(readTextFileToString(dir.file("text.txt")), "line\n");

    // Records each reported value. The progress method is const, so the list has to be mutable.
    struct Percent : ProgressCallback {
        void progress(double p) const override { values.push_back(p); }
        mutable std::vector<double> values;
    } percent;
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(readFileToVector(name, bytes, percent));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), content);
    EXPECT_EQ(percent.values, (std::vector<double>{100}));

    // Asking for one byte more than the file holds must give false instead of a short read.
    std::string shorter(content.size() + 1, '\0');
    EXPECT_FALSE(readFileToBuffer(name, shorter.data(), shorter.size()));
    writeStringToFile(dir.file("empty"), "");
    EXPECT_EQ(readFileToString(dir.file("empty")), "");
    // A valid address for calls with size 0, which give false for an empty file and for a full
    // one.
    char unused;
    EXPECT_FALSE(readFileToBuffer(dir.file("empty"), &unused, 0));
    EXPECT_FALSE(readFileToBuffer(name, &unused, 0));
    EXPECT_TRUE(readFileToVector(name, bytes));
}

// Answers from memory and notes each URL before deciding whether to fail, so refused requests
// count as well.
class FakeDownloads : public DownloadManager {
public:
    std::string fetch(const std::string& url) override {
        fetched.push_back(url);
        if (url.find("missing") != std::string::npos) throw network_error("Not Found", 404);
        return "body of " + url;
    }
    std::vector<std::string> fetched;
};

TEST(Utf8Fstream, UrlsAreReadThroughTheRegisteredDownloadManager) {
    const std::string url = "https://example.com/data/file.txt";
    ASSERT_EQ(downloadManager(), nullptr);
    // With no manager registered the URL ends in an ordinary open error.
    EXPECT_EQ(fileErrorOf([&] { utf8::ifstream in(url); }).rfind("Can't open file: ", 0), 0u);

    FakeDownloads fake;
    // The manager is kept as a plain pointer, so the fake has to stay alive until nullptr is
    // registered below.
    setDownloadManager(&fake);
    EXPECT_EQ(downloadManager(), &fake);
    {
        utf8::ifstream in(url, std::ios::in | std::ios::binary);
        EXPECT_TRUE(in.is_open());
        // The extra parentheses around the first argument keep the line from being parsed as a
        // function declaration.
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(all, "body of " + url);
        closeStreamFile(in);  // a string buffer is left alone
        EXPECT_TRUE(in.is_open());
    }
    EXPECT_EQ(readFileToString("http://example.com/a"), "body of http://example.com/a");
    EXPECT_EQ(fileSize("http://example.com/a"), std::string("body of http://example.com/a").size());
    try {
        utf8::ifstream in("https://example.com/missing");
        ADD_FAILURE() << "no error";
    } catch (const network_error& e) {
        // The manager's own exception comes through unchanged, not wrapped as a file_io_error.
        EXPECT_EQ(e.status, 404);
    }
    // Plain paths never reach the manager.
    EXPECT_THROW(utf8::ifstream("/no/such/file"), file_io_error);
    // The stream, readFileToString, fileSize and the refused URL make four. Asking for a size
    // therefore costs a fetch too.
    EXPECT_EQ(fake.fetched.size(), 4u);
    setDownloadManager(nullptr);
    EXPECT_EQ(downloadManager(), nullptr);
}

}  // namespace
