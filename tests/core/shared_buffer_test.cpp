/*
 * Exercises two byte buffers with guard bytes on both sides of the data: one whose copies share a
 * counted block, and one that manages its own block. Guards are checked when a block is freed, and
 * damage is reported as text on stderr. The tests therefore capture stderr, end the buffer's life
 * in an inner scope or by a new allocation, and only then read the text.
 */
#include "core/shared_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

// Counts how many lines of captured error output contain `needle`.
int countLines(const std::string& output, const std::string& needle) {
    int count = 0;
    size_t start = 0;
    // A last line without a newline still counts, and a line that holds the needle twice counts
    // once.
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        if (output.substr(start, end - start).find(needle) != std::string::npos)
            ++count;
        start = end + 1;
    }
    return count;
}

TEST(SharedBufferTest, EmptyBufferHoldsNothing) {
    testing::internal::CaptureStderr();
    {
        shared_buffer none;
        shared_buffer zero(uint64_t(0));
        EXPECT_EQ(zero.data(), nullptr);
        EXPECT_EQ(zero.size(), 0u);
        EXPECT_TRUE(zero.empty());
        shared_buffer copy(zero);
        EXPECT_EQ(copy.useCount(), 0u);
        copy = none;
        EXPECT_EQ(copy.data(), nullptr);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(SharedBufferTest, CopiesShareOneBlockUntilTheLastGoes) {
    testing::internal::CaptureStderr();
    // Held by pointer so that the first owner can be destroyed in mid-test while the copy lives
    // on.
    auto first = std::make_unique<shared_buffer>(uint64_t(100));
    std::memset(first->data(), 7, 100);
    EXPECT_EQ(first->useCount(), 1u);
    shared_buffer copy(*first);
    EXPECT_EQ(copy.data(), first->data());
    EXPECT_EQ(copy.useCount(), 2u);
    copy = copy;  // self-assignment changes nothing
    EXPECT_EQ(copy.useCount(), 2u);
    first.reset();
    EXPECT_EQ(copy.useCount(), 1u);
    EXPECT_EQ(copy.size(), 100u);
    // The byte was written through the first owner, so reading it here shows that the block
    // outlived that owner.
    EXPECT_EQ(copy.data()[99], 7);

    shared_buffer other(uint64_t(10));
    shared_buffer otherCopy(other);
    other = copy;  // drops one reference to the 10-byte block, shares the 100-byte one
    EXPECT_EQ(otherCopy.useCount(), 1u);
    EXPECT_EQ(copy.useCount(), 2u);

    // An explicit release followed by destruction drops the reference once only.
    other.release();
    EXPECT_TRUE(other.empty());
    EXPECT_EQ(copy.useCount(), 1u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(SharedBufferTest, DamagedGuardsAreReportedOncePerGuard) {
    struct Case {
        const char* name;
        bool front;
        bool back;
    };
    for (const Case& c : {Case{"front", true, false}, Case{"back", false, true}, Case{"both", true, true}}) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        {
            shared_buffer buffer(uint64_t(1024));
            shared_buffer copy(buffer);
            if (c.front) {
                // Index -1 is the guard byte next to the data. Writing 0 works as damage only
                // because the guard bytes are not 0.
                buffer.data()[-1] = 0;
                buffer.data()[-16] = 0;  // a second damaged byte of the same guard
            }
            if (c.back)
                buffer.data()[1024] = 0;
            buffer.reset();  // not the last reference: nothing is checked yet
        }
        // Read after the inner scope, where the destructor of the copy drops the last reference
        // and runs the check.
        const std::string output = testing::internal::GetCapturedStderr();
        EXPECT_EQ(countLines(output, "Begin guard corrupted at shared memory buffer 0x"), c.front ? 1 : 0);
        EXPECT_EQ(countLines(output, "End guard corrupted at shared memory buffer 0x"), c.back ? 1 : 0);
        // Each report names the block size, so damage on both sides gives two such lines.
        EXPECT_EQ(countLines(output, "(1024 bytes)"), int(c.front) + int(c.back));
        if (c.front && c.back) {
            EXPECT_LT(output.find("Begin"), output.find("End"));
        }
    }
}

TEST(SharedBufferTest, ByteHelpers) {
    shared_buffer buffer;
    buffer.assignCopy("", 0);
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(buffer.toString(), "");

    // The explicit length keeps the zero byte inside the text; without it the string would end
    // after abc.
    const std::string text("abc\0def", 7);
    shared_buffer bytes(text);
    EXPECT_EQ(bytes.size(), 7u);
    EXPECT_EQ(bytes.toString(), text);
    shared_buffer copy(bytes);
    copy.reset();
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(bytes.toString(), text);

    shared_buffer held(bytes);
    // The new text must not be written into the shared block, because held still refers to the old
    // seven bytes.
    bytes.assignCopy(std::string("xy"));
    EXPECT_EQ(bytes.toString(), "xy");
    EXPECT_EQ(held.toString(), text);
}

TEST(SharedBufferTest, CopiesMayComeAndGoOnManyThreads) {
    testing::internal::CaptureStderr();
    shared_buffer buffer(uint64_t(64));
    std::vector<std::thread> threads;
    // The lambda captures the buffer by value, so each thread works on its own object and only the
    // block and its count are shared.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([buffer] {
            for (int i = 0; i < 20000; ++i) {
                shared_buffer a(buffer);
                shared_buffer b;
                b = a;
            }
        });
    for (auto& thread : threads)
        thread.join();
    // The count returns to 1 only once each thread has ended and dropped its captured copy; a lost
    // update would leave another number.
    EXPECT_EQ(buffer.useCount(), 1u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ScopedBufferTest, GuardsAreCheckedAlsoForZeroBytes) {
    testing::internal::CaptureStderr();
    {
        scoped_buffer buffer(0);
        ASSERT_NE(buffer.data(), nullptr);
        EXPECT_EQ(buffer.size(), 0u);
        buffer.data()[0] = 1;  // the first byte of the back guard
    }
    std::string output = testing::internal::GetCapturedStderr();
    EXPECT_EQ(countLines(output, "End guard corrupted at scoped memory buffer 0x"), 1);
    EXPECT_EQ(countLines(output, "(0 bytes)"), 1);
    EXPECT_EQ(countLines(output, "Begin"), 0);

    testing::internal::CaptureStderr();
    scoped_buffer buffer(32);
    buffer.data()[-3] = 0;
    buffer.allocate(8);  // checks and frees the first block before allocating the second
    output = testing::internal::GetCapturedStderr();
    EXPECT_EQ(countLines(output, "Begin guard corrupted at scoped memory buffer 0x"), 1);
    // The report gives 32, the size of the block being freed, not the 8 bytes requested.
    EXPECT_EQ(countLines(output, "(32 bytes)"), 1);
    EXPECT_EQ(buffer.size(), 8u);
    buffer.release();
    // After release the pointer is null, unlike a buffer allocated with 0 bytes, which still has a
    // block.
    EXPECT_EQ(buffer.data(), nullptr);
    EXPECT_EQ(buffer.size(), 0u);
}

}  // namespace
