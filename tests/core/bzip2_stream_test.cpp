/*
 * Checks bzip2 reading and writing against the bzip2 and pbzip2 command-line tools. Generated text
 * is compressed by a tool, read back through ibz2stream and compared with both the original and
 * the output of bzip2 -dc. The stream tests cover concatenated streams, seeking, putting
 * characters back and damaged input. The codec tests do the same for whole buffers in memory and
 * pin down the exact error messages. Stream errors appear as badbit, or as exceptions once the
 * stream's exception mask asks for them.
 */
#include "core/bzip2_codec.h"
#include "core/bzip2_stream.h"

#include "support/test_support.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

using testing_support::haveTool;
using testing_support::readFileBytes;
using testing_support::runCommand;
using testing_support::TempDir;
using testing_support::writeFileBytes;

namespace {

// Text with numbers mixed with random runs: compressible, but not trivially so.
std::string sampleData(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string data;
    while (data.size() < size) {
        // About one round in four adds 40 arbitrary bytes, which may include zeros and line
        // breaks, so the data is not plain text.
        if (random() % 4 == 0) {
            for (int i = 0; i < 40; ++i) data.push_back(static_cast<char>(random()));
        } else {
            data += "point " + std::to_string(random() % 100000) + " " + std::to_string(random() % 977) + "\n";
        }
    }
    // The last round usually overshoots, so the data is cut to the exact size the tests calculate
    // with.
    data.resize(size);
    return data;
}

// Compresses `data` with an outside tool and returns the path of the result and what `bzip2 -dc` makes of it.
struct Fixture {
    std::string path;
    std::string expected;
};

// The tool string carries its own options and must include -k where the plain file has to stay.
// The tool names its output by adding .bz2, which the returned path relies on.
Fixture compressWith(const TempDir& dir, const std::string& name, const std::string& data,
                     const std::string& tool) {
    const std::string plain = dir.file(name);
    writeFileBytes(plain, data);
    const auto made = runCommand(tool + " '" + plain + "'");
    EXPECT_EQ(made.exit_code, 0) << made.output;
    Fixture f{plain + ".bz2", ""};
    const auto check = runCommand("bzip2 -dc '" + f.path + "' > '" + plain + ".dc'");
    EXPECT_EQ(check.exit_code, 0) << check.output;
    f.expected = readFileBytes(plain + ".dc");
    return f;
}

// Stream headers: "BZh", the block size digit and the first block's magic number.
int streamCount(const std::string& compressed) {
    int count = 0;
    // The digit sits at offset 3 and the six magic bytes at offset 4. Requiring both keeps a
    // chance "BZh" inside compressed data from counting. A stream without any block is not counted
    // either, since another magic number follows its header.
    for (std::size_t at = compressed.find("BZh"); at != std::string::npos; at = compressed.find("BZh", at + 1))
        if (compressed.compare(at + 4, 6, "\x31\x41\x59\x26\x53\x59") == 0) ++count;
    return count;
}

// The last read is usually short and sets failbit, yet gcount() still tells how many bytes
// arrived. For 300000 bytes that is 73 full buffers and then 992 bytes; the loop ends when a read
// delivers nothing.
std::string readAll(std::istream& in) {
    std::string all;
    char buffer[4096];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) all.append(buffer, static_cast<std::size_t>(in.gcount()));
    return all;
}

class Bzip2Stream : public ::testing::Test {
protected:
    // A missing tool fails the test instead of skipping it, and the failed assertion keeps the
    // test body from running.
    void SetUp() override {
        ASSERT_TRUE(haveTool("bzip2"));
        ASSERT_TRUE(haveTool("pbzip2"));
    }
    TempDir dir;
};

TEST_F(Bzip2Stream, ReadsExactlyWhatBzip2Decompresses) {
    const std::string data = sampleData(300000, 1);
    for (const std::string& tool : {std::string("bzip2 -k -9"), std::string("pbzip2 -k -b1 -p4")}) {
        const Fixture f = compressWith(dir, tool.substr(0, 5) + ".raw", data, tool);
        ASSERT_EQ(f.expected, data);
        // pbzip2 writes a separate stream for each piece, and -b1 makes the pieces 100000 bytes,
        // so 300000 bytes give 3 streams. bzip2 writes a single one.
        EXPECT_EQ(streamCount(readFileBytes(f.path)), tool[0] == 'p' ? 3 : 1) << tool;
        std::filebuf file;
        ASSERT_TRUE(file.open(f.path, std::ios::in | std::ios::binary));
        ibz2stream in(&file);
        EXPECT_EQ(readAll(in), data) << tool;
        EXPECT_TRUE(in.eof());
        EXPECT_FALSE(in.bad());
    }
}

TEST_F(Bzip2Stream, ConcatenatedStreamsAndTheirBoundaries) {
    const std::string a = sampleData(5000, 2), b = sampleData(7000, 3);
    const Fixture fa = compressWith(dir, "a", a, "bzip2 -k");
    const Fixture fb = compressWith(dir, "b", b, "bzip2 -k");
    const std::string both = dir.file("both.bz2");
    // Two bzip2 files joined end to end are a valid bzip2 file that unpacks to both contents in
    // turn.
    writeFileBytes(both, readFileBytes(fa.path) + readFileBytes(fb.path));
    ASSERT_EQ(runCommand("bzip2 -dc '" + both + "' > '" + both + ".dc'").exit_code, 0);
    const std::string expected = readFileBytes(both + ".dc");
    ASSERT_EQ(expected, a + b);

    std::filebuf file;
    ASSERT_TRUE(file.open(both, std::ios::in | std::ios::binary));
    ibz2stream in(&file);
    EXPECT_EQ(readAll(in), expected);

    // Back across the boundary, then forwards over it.
    in.clear();
    char buffer[200];
    // Starts at 4900 and reads 200 bytes, 100 on each side of the boundary at 5000, which leaves
    // the position at 5100.
    in.seekg(static_cast<std::streamoff>(a.size()) - 100);
    ASSERT_TRUE(in.read(buffer, 200));
    EXPECT_EQ(std::string(buffer, 200), expected.substr(a.size() - 100, 200));
    EXPECT_EQ(static_cast<long>(in.tellg()), static_cast<long>(a.size()) + 100);
}

TEST_F(Bzip2Stream, SeeksBackAndForth) {
    const std::string data = sampleData(250000, 4);
    const Fixture f = compressWith(dir, "seek.raw", data, "pbzip2 -k -b1 -p2");
    ASSERT_EQ(f.expected, data);
    std::filebuf file;
    ASSERT_TRUE(file.open(f.path, std::ios::in | std::ios::binary));
    ibz2stream in(&file);

    char buffer[1500];
    ASSERT_TRUE(in.read(buffer, 1000));
    EXPECT_EQ(static_cast<long>(in.tellg()), 1000);

    std::mt19937 random(5);
    for (int i = 0; i < 40; ++i) {
        // at is at most 248499 and length at most 1500, so a read ends no later than 249999, one
        // short of the end. This matters because tellg fails right after the last byte, as checked
        // further down.
        const std::size_t at = random() % (data.size() - sizeof buffer);
        const std::size_t length = 1 + random() % sizeof buffer;
        // Every third seek is relative, so its offset is the target minus the current position and
        // may be negative.
        if (i % 3 == 0) {
            in.seekg(static_cast<std::streamoff>(at) - static_cast<std::streamoff>(in.tellg()), std::ios::cur);
        } else {
            in.seekg(static_cast<std::streamoff>(at));
        }
        ASSERT_TRUE(in) << "seek to " << at;
        ASSERT_TRUE(in.read(buffer, static_cast<std::streamsize>(length)));
        ASSERT_EQ(std::string(buffer, length), data.substr(at, length)) << "at " << at;
        ASSERT_EQ(static_cast<std::size_t>(in.tellg()), at + length);
    }

    // Characters put back across a refill come from the kept tail of the previous block.
    in.seekg(900);
    ASSERT_TRUE(in.read(buffer, 1200));
    // The read ended at 900 + 1200 = 2100, so 50 steps back lead to 2050.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(in.unget());
    ASSERT_TRUE(in.read(buffer, 50));
    EXPECT_EQ(std::string(buffer, 50), data.substr(2050, 50));

    // Telling directly after the last byte fails; so do seeks from the end and past the end.
    in.seekg(static_cast<std::streamoff>(data.size()) - 10);
    ASSERT_TRUE(in.read(buffer, 10));
    EXPECT_EQ(static_cast<long>(in.tellg()), -1);
    in.clear();
    in.seekg(0, std::ios::end);
    EXPECT_TRUE(in.fail());
    in.clear();
    in.seekg(static_cast<std::streamoff>(data.size()) + 5);
    EXPECT_TRUE(in.fail());
    in.clear();
    // After a failed seek past the end, clearing the state does not bring data back: the next read
    // still reports the end.
    EXPECT_EQ(in.get(), std::char_traits<char>::eof());

    // After the end, rewinding gives the first bytes again.
    in.clear();
    in.seekg(0);
    ASSERT_TRUE(in.read(buffer, 100));
    EXPECT_EQ(std::string(buffer, 100), data.substr(0, 100));
    // A target before the first byte is refused.
    in.seekg(-5, std::ios::beg);
    EXPECT_TRUE(in.fail());
}

TEST_F(Bzip2Stream, DamagedSourcesFailClearly) {
    const std::string data = sampleData(200000, 6);
    const Fixture f = compressWith(dir, "damaged.raw", data, "bzip2 -k");
    const std::string compressed = readFileBytes(f.path);
    struct Case {
        std::string name, bytes, message;
    };
    // Each case pairs the bytes with the exact message expected. Input that stops too early and
    // input that is not bzip2 are told apart by the message.
    const Case cases[] = {
        {"truncated", compressed.substr(0, compressed.size() / 2), "Unexpected end of compressed data"},
        {"header only", compressed.substr(0, 4), "Unexpected end of compressed data"},
        {"empty", "", "Unexpected end of compressed data"},
        {"not bzip2", "plain text, not compressed at all", "Can't uncompress bzip2 stream (error -5)"},
        {"trailing garbage", compressed + "garbage!", "Can't uncompress bzip2 stream (error -5)"},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file("case.bz2");
        writeFileBytes(path, c.bytes);
        // The outside tool agrees that these are not good bzip2 files (garbage it tolerates with a warning).
        if (c.name != "trailing garbage") {
            EXPECT_NE(runCommand("bzip2 -t '" + path + "'").exit_code, 0) << c.name;
        }
        std::filebuf file;
        ASSERT_TRUE(file.open(path, std::ios::in | std::ios::binary));
        ibz2stream in(&file);
        // Without an exception mask the stream swallows the error and only sets badbit. Bytes
        // decoded before the damage are still delivered, but never more than the original held.
        const std::string got = readAll(in);
        EXPECT_TRUE(in.bad()) << c.name;
        EXPECT_LE(got.size(), data.size()) << c.name;

        std::filebuf again;
        ASSERT_TRUE(again.open(path, std::ios::in | std::ios::binary));
        ibz2stream throwing(&again);
        // With badbit in the mask, the stream rethrows the original exception, so its message can
        // be compared. This needs a fresh stream that has not yet met the damage.
        throwing.exceptions(std::ios::badbit);
        try {
            // At 1048576 bytes the request exceeds the 200000 bytes of data, so the read must run
            // into the damage, even where it follows a complete stream.
            std::string sink(1 << 20, '\0');
            throwing.read(sink.data(), static_cast<std::streamsize>(sink.size()));
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message) << c.name;
        }
    }
}

TEST(Bzip2Codec, RoundTripsAndIsReadableByBzip2) {
    ASSERT_TRUE(haveTool("bzip2"));
    TempDir dir;
    Bzip2Compressor compressor;
    Bzip2Decompressor decompressor;
    // Covers empty input, a single byte, and more data than fits into one bzip2 block, which holds
    // at most 900000 bytes.
    for (const std::string& data : {std::string(), std::string("x"), sampleData(1300000, 7)}) {
        const std::string packed = compressor.compress(data.data(), data.size());
        EXPECT_EQ(decompressor.uncompress(packed.data(), packed.size()), data);
        // uncompress returns the result but also keeps it; takeResult hands it over and leaves the
        // decompressor empty.
        EXPECT_EQ(decompressor.takeResult(), data);
        EXPECT_TRUE(decompressor.result().empty());

        const std::string path = dir.file("codec.bz2");
        writeFileBytes(path, packed);
        ASSERT_EQ(runCommand("bzip2 -dc '" + path + "' > '" + path + ".dc'").exit_code, 0);
        EXPECT_EQ(readFileBytes(path + ".dc"), data);
    }

    // A multi-stream buffer as a parallel compressor writes it is read whole.
    ASSERT_TRUE(haveTool("pbzip2"));
    // At 100000 bytes per stream this makes four, the last one half full.
    const std::string data = sampleData(350000, 8);
    writeFileBytes(dir.file("multi"), data);
    ASSERT_EQ(runCommand("pbzip2 -k -b1 '" + dir.file("multi") + "'").exit_code, 0);
    const std::string multi = readFileBytes(dir.file("multi.bz2"));
    EXPECT_EQ(decompressor.uncompress(multi.data(), multi.size()), data);
    // Bytes that cannot start a stream are ignored after a complete one.
    const std::string trailing = multi + "\n\n";
    // ibz2stream is stricter: the trailing garbage case above makes it fail, while the codec
    // ignores what follows.
    EXPECT_EQ(decompressor.uncompress(trailing.data(), trailing.size()), data);
}

TEST(Bzip2Codec, Failures) {
    // Turns a call into its error text, or "no error" if nothing was thrown. Exceptions other than
    // runtime_error pass through and fail the test.
    auto message = [](auto&& call) -> std::string {
        try {
            call();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "no error";
    };
    // The constructor accepts values the library refuses; the error appears only when compress is
    // called.
    Bzip2Compressor tooLarge(10, 35);
    EXPECT_EQ(message([&] { tooLarge.compress("abc", 3); }), "Can't compress bzip2 data (3 bytes, error -2)");
    Bzip2Compressor compressor;
    compressor.setBlockSize(0);
    EXPECT_EQ(message([&] { compressor.compress("abc", 3); }), "Can't compress bzip2 data (3 bytes, error -2)");
    // The same object works again once its block size is valid, although its last call failed.
    compressor.setBlockSize(9);
    const std::string data = sampleData(100000, 9);
    const std::string packed = compressor.compress(data.data(), data.size());

    Bzip2Decompressor d;
    // Input that is too short or starts with other bytes gets the "Invalid" message, which carries
    // no error number.
    EXPECT_EQ(message([&] { d.uncompress("BZ", 2); }), "Invalid bzip2 data (2 bytes)");
    EXPECT_EQ(message([&] { d.uncompress("GIF89a", 6); }), "Invalid bzip2 data (6 bytes)");
    const std::string cut = packed.substr(0, packed.size() - 20);
    // When the end of the stream is cut off, decoding runs out of input without a library error,
    // hence error 0. It still has to count as a failure.
    EXPECT_EQ(message([&] { d.uncompress(cut.data(), cut.size()); }),
              "Can't uncompress bzip2 data (" + std::to_string(cut.size()) + " bytes, error 0)");
    std::string corrupt = packed;
    corrupt[3] = '0';  // block size digit out of range
    EXPECT_EQ(message([&] { d.uncompress(corrupt.data(), corrupt.size()); }),
              "Can't uncompress bzip2 data (" + std::to_string(corrupt.size()) + " bytes, error -5)");
    // The codec stays usable after a failure.
    EXPECT_EQ(d.uncompress(packed.data(), packed.size()), data);
}

}  // namespace

// A stream the decompressor refused, read on after a seek: the fuzzer's input that made the library overrun
// its stack when it was called again after the error. Every later read fails cleanly instead.
TEST(Bzip2StreamDamage, ReadingOnAfterAnErrorFailsCleanly) {
    const std::string bytes = readFileBytes(testing_support::dataPath("core/fuzz/bzip2_read_on_after_error.bz2"));
    std::stringbuf source(bytes, std::ios::in);
    ibz2stream in(&source);
    const std::string got = readAll(in);
    EXPECT_TRUE(in.bad());
    // seekg and read would do nothing while badbit is set, so the state is cleared to make them
    // reach the decompressor.
    in.clear();
    // Aims at the middle of what was recovered, which is position 0 if nothing was.
    in.seekg(std::streamoff(got.size() / 2));
    char some[16];
    in.read(some, sizeof some);
    EXPECT_FALSE(in.good());
}
