/*
 * Drives two stream backends through the same calls (read, write, seek, tell and close), one on a
 * named file and one on a standard stream lent by the caller. The second argument of create
 * chooses reading with 0 and writing with 1. Each test is one running sequence, where an
 * expectation depends on the position left by the calls before it, so a step can't be moved or
 * dropped alone.
 */
#include "core/exceptions.h"
#include "core/zip_stream.h"

#include "support/test_support.h"

#include <cerrno>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

using testing_support::TempDir;
using testing_support::writeFileBytes;

TEST(ZipStream, FileBackendPositionsAndErrors) {
    TempDir dir;
    writeFileBytes(dir.file("data"), "0123456789");
    auto stream = ZipStreamC::create(dir.file("data"), 0);
    ASSERT_TRUE(stream);
    char buffer[16] = {};
    EXPECT_EQ(stream->read(buffer, 4), 4u);
    EXPECT_EQ(stream->tell(), 4);
    EXPECT_FALSE(stream->seek(0, 3));
    EXPECT_EQ(stream->tell(), 4);  // an unknown origin leaves the position
    // Origin 2 counts from the end: 10 - 3 = 7.
    EXPECT_TRUE(stream->seek(-3, 2));
    EXPECT_EQ(stream->tell(), 7);
    EXPECT_EQ(stream->read(buffer, 16), 3u);  // a short read at the end is no error
    EXPECT_EQ(std::string(buffer, 3), "789");
    EXPECT_EQ(stream->tell(), 10);
    stream->close();
    EXPECT_EQ(stream->tell(), -1);
    EXPECT_EQ(stream->read(buffer, 1), 0u);
    EXPECT_FALSE(stream->seek(0, 0));

    // A mode other than 0 or 1 is refused by the return value, whereas a path that can't be opened
    // throws.
    EXPECT_FALSE(ZipStreamC().open(dir.file("data"), 7));
    try {
        ZipStreamC::create(dir.file("missing"), 0);
        FAIL();
    } catch (const file_io_error& e) {
        EXPECT_EQ(e.code, ENOENT);
        EXPECT_EQ(std::string(e.what()).rfind("Can't open file", 0), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find(dir.file("missing")), std::string::npos);
    }
    try {
        ZipStreamC::create(dir.file("no/such/folder/out.zip"), 1);
        FAIL();
    } catch (const file_io_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Can't create file", 0), 0u) << e.what();
    }

    auto output = ZipStreamC::create(dir.file("out"), 1);
    EXPECT_EQ(output->write("abcdef", 6), 6u);
    EXPECT_EQ(output->tell(), 6);
    // Writing after a seek back overwrites in place: X replaces the b at offset 1, and the
    // position becomes 2, not the end of the data.
    EXPECT_TRUE(output->seek(1, 0));
    EXPECT_EQ(output->write("X", 1), 1u);
    EXPECT_EQ(output->tell(), 2);
    output->close();
    EXPECT_EQ(testing_support::readFileBytes(dir.file("out")), "aXcdef");
}

TEST(ZipStream, CallerStreamBackend) {
    std::istringstream input("abcdef");
    auto in = ZipStreamCpp::forInput(input);
    char buffer[8] = {};
    EXPECT_EQ(in->read(buffer, 4), 4u);
    EXPECT_EQ(in->tell(), 4);
    EXPECT_EQ(in->read(buffer, 4), 0u);  // only two left: a partial read counts as none
    EXPECT_TRUE(in->seek(1, 0));         // a seek after running into the end starts afresh
    EXPECT_EQ(in->tell(), 1);
    EXPECT_FALSE(in->seek(0, 3));
    // The position is 1, so going back 100 would land before the start.
    EXPECT_FALSE(in->seek(-100, 1));  // fails, and there is no output to fall back on
    EXPECT_EQ(in->write("x", 1), 0u);

    std::ostringstream output;
    auto out = ZipStreamCpp::forOutput(output);
    EXPECT_EQ(out->write("hello", 5), 5u);
    EXPECT_EQ(out->tell(), 5);
    EXPECT_TRUE(out->seek(0, 0));
    EXPECT_EQ(out->write("J", 1), 1u);
    EXPECT_EQ(output.str(), "Jello");
    EXPECT_EQ(out->read(buffer, 1), 0u);
    out->close();
    // After close the wrapper answers as the file backend does: -1 for the position and no
    // seeking.
    EXPECT_EQ(out->tell(), -1);
    EXPECT_FALSE(out->seek(0, 0));
}
