/*
 * Checks that a temporary osyncstream gathers everything streamed into it and hands it to the
 * target's buffer as one insert when it is destroyed. One test records the inserts and flushes
 * that reach the buffer; the other lets two threads write long lines to one stream and reads the
 * result back to look for mixed lines. Both depend on the temporary's lifetime: the text arrives
 * at the end of the full expression, not at each <<.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "core/osyncstream.h"

namespace {

// Records each insert it gets, so that a test sees whether a message came in one piece.
class CountingBuffer : public std::streambuf {
public:
    std::vector<std::string> inserts;
    int flushes = 0;

protected:
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        inserts.emplace_back(text, std::size_t(count));
        return count;
    }
    int_type overflow(int_type c) override {
        if (c != traits_type::eof())
            inserts.emplace_back(1, char(c));
        return c;
    }
    int sync() override {
        ++flushes;
        return 0;
    }
};

TEST(OsyncStream, OneInsertAndOneFlushPerMessage) {
    CountingBuffer buffer;
    std::ostream target(&buffer);
    { osyncstream(target) << "first line" << std::endl << "second " << 42 << "\n"; }
    { osyncstream empty(target); }
    // The std::endl inside the first message adds its newline but no flush of its own. The empty
    // message still counts for one insert, of an empty text, and one flush.
    ASSERT_EQ(buffer.inserts.size(), 2u);
    EXPECT_EQ(buffer.inserts[0], "first line\nsecond 42\n");
    EXPECT_EQ(buffer.inserts[1], "");
    EXPECT_EQ(buffer.flushes, 2);
}

TEST(OsyncStream, MessagesOfThreadsStayWhole) {
    std::ostringstream target;
    const std::string a(5000, 'a');
    const std::string b(5000, 'b');
    std::mutex mutex;
    // The target string stream itself is not thread-safe; the lock stands in for the interceptor's.
    class Locked : public std::streambuf {
    public:
        Locked(std::streambuf* inner, std::mutex& mutex) : inner_(inner), mutex_(mutex) {}

    protected:
        std::streamsize xsputn(const char* text, std::streamsize count) override {
            std::lock_guard<std::mutex> guard(mutex_);
            return inner_->sputn(text, count);
        }

    private:
        std::streambuf* inner_;
        std::mutex& mutex_;
    } locked(target.rdbuf(), mutex);
    std::ostream shared(&locked);
    std::thread first([&] {
        for (int i = 0; i < 20; ++i)
            osyncstream(shared) << a << "\n";
    });
    std::thread second([&] {
        for (int i = 0; i < 20; ++i)
            osyncstream(shared) << b << "\n";
    });
    // Both threads must have ended before target.str(), which reads the string without taking the
    // lock.
    first.join();
    second.join();
    std::istringstream lines(target.str());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        EXPECT_TRUE(line == a || line == b);
        ++count;
    }
    EXPECT_EQ(count, 40);
}

}  // namespace
