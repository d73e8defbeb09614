/*
 * Checks stream buffers and streams that work directly on a caller's block of memory of fixed
 * size. Reading, seeking and writing stay within the block, and whatever would leave it fails
 * through the usual stream states and return values. The buffer also tracks a content length,
 * which writing extends up to the capacity.
 */
#include "image/fixed_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(FixedStreamTest, ReadsSeeksAndRefusesPutBackChanges) {
    const std::string bytes = "hello world";
    ifixedstream stream(bytes.data(), bytes.size());
    std::string word;
    stream >> word;
    EXPECT_EQ(word, "hello");
    EXPECT_EQ(stream.tellg(), std::streampos(5));

    stream.seekg(0, std::ios_base::end);
    EXPECT_EQ(stream.tellg(), std::streampos(11));
    EXPECT_EQ(stream.get(), std::char_traits<char>::eof());
    // The failed get above set the fail bit, and seekg does nothing while that is set, so the
    // state has to be cleared before each further seek.
    stream.clear();
    // Position 11, the end, is valid, but 12 lies beyond it.
    stream.seekg(12);
    EXPECT_TRUE(stream.fail());
    stream.clear();
    stream.seekg(-3, std::ios_base::end);
    char tail[4] = {};
    stream.read(tail, 3);
    EXPECT_STREQ(tail, "rld");

    stream.seekg(6);
    EXPECT_EQ(stream.get(), 'w');
    EXPECT_TRUE(stream.putback('w'));
    EXPECT_EQ(stream.get(), 'w');
    stream.putback('x');  // a different byte may not be written into the block
    EXPECT_TRUE(stream.bad() || stream.fail());
    EXPECT_EQ(bytes, "hello world");
}

TEST(FixedStreamTest, EmptyBlockIsAtEndAtOnce) {
    ifixedstream stream(nullptr, 0);
    EXPECT_EQ(stream.tellg(), std::streampos(0));
    EXPECT_EQ(stream.get(), std::char_traits<char>::eof());
    EXPECT_TRUE(stream.eof());
}

TEST(FixedBufferTest, WritingStopsAtTheEndOfTheBlock) {
    char memory[5] = {'a', 'b', 'c', '#', '#'};
    // The capacity is 3 and the content starts empty. The two # bytes behind it would reveal a
    // write past the end.
    fixed_buffer buffer(memory, 3, 0, fixed_buffer::Readable | fixed_buffer::Writable);
    EXPECT_EQ(buffer.sputn("xyz", 3), 3);
    EXPECT_EQ(buffer.sputc('w'), std::char_traits<char>::eof());
    EXPECT_EQ(buffer.sputn("uv", 2), 0);
    EXPECT_EQ(std::string(memory, 5), "xyz##");
    EXPECT_EQ(buffer.length(), 3u);

    // What was written can be read back and sought within.
    EXPECT_EQ(buffer.pubseekpos(1, std::ios_base::in), std::streampos(1));
    EXPECT_EQ(buffer.sgetc(), 'y');
    // A relative seek of both positions at once is refused. Here the read position is 1 and the
    // write position 3.
    EXPECT_EQ(buffer.pubseekoff(0, std::ios_base::cur, std::ios_base::in | std::ios_base::out), std::streampos(-1));
}

TEST(FixedBufferTest, AppendContinuesAtTheContentEnd) {
    char memory[8] = {'a', 'b', 'c', 0, 0, 0, 0, 0};
    fixed_buffer buffer(memory, 8, 3, fixed_buffer::Readable | fixed_buffer::Writable | fixed_buffer::Append);
    EXPECT_EQ(buffer.sputn("de", 2), 2);
    // Writing starts at the content length 3, not at the start of the block, and the content then
    // ends at 5.
    EXPECT_EQ(std::string(memory, 5), "abcde");
    EXPECT_EQ(buffer.length(), 5u);
    EXPECT_EQ(buffer.pubseekoff(0, std::ios_base::end, std::ios_base::in), std::streampos(5));

    // Without a put area, seeking it succeeds only for offset 0.
    char other[2] = {'q', 'r'};
    fixed_buffer readOnly(other, 2, 2, fixed_buffer::Readable | fixed_buffer::ReadOnly);
    EXPECT_EQ(readOnly.pubseekoff(0, std::ios_base::cur, std::ios_base::out), std::streampos(0));
    EXPECT_EQ(readOnly.pubseekoff(1, std::ios_base::beg, std::ios_base::out), std::streampos(-1));
    EXPECT_EQ(readOnly.sputc('z'), std::char_traits<char>::eof());
}

TEST(FixedStreamTest, ReadWriteStreamOverwritesInPlace) {
    char memory[6] = {'1', '2', '3', '4', '5', '6'};
    fixedstream stream(memory, 6);
    // The write position moves on its own, and all six bytes already count as readable content.
    stream.seekp(2);
    stream.write("ab", 2);
    stream.seekg(0);
    char all[7] = {};
    stream.read(all, 6);
    EXPECT_STREQ(all, "12ab56");
    EXPECT_EQ(stream.gcount(), 6);
}

}  // namespace
