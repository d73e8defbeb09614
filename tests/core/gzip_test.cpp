/*
 * Checks gzip and raw deflate packing and unpacking, both in memory buffers and through an input
 * stream, with the pigz and gzip programs as independent judges. Test data comes from sampleText,
 * seeded so that a run can be repeated. Failures show in two ways: the stream turns them into its
 * bad state, which readAll leaves visible, while the buffer classes throw runtime_error, whose
 * text expectThrow hands back for comparison.
 */
#include "core/gzip_compressor.h"
#include "core/gzip_stream.h"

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

// Mixes runs of 30 raw bytes, about one turn in five, with lines of text, so the data is neither
// trivially compressible nor pure noise. The loop overshoots and resize cuts back to the exact
// size; size 0 gives an empty string.
std::string sampleText(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string data;
    while (data.size() < size) {
        if (random() % 5 == 0)
            for (int i = 0; i < 30; ++i) data.push_back(static_cast<char>(random()));
        else
            data += "vertex " + std::to_string(random() % 100000) + " " + std::to_string(random() % 977) + "\n";
    }
    data.resize(size);
    return data;
}

// Through the stream's own read, so that a failure shows in its state.
std::string readAll(std::istream& in) {
    std::string out;
    // The last read normally comes up short and fails the stream, yet gcount still holds its
    // bytes, so testing gcount as well keeps that tail. The following read delivers 0 bytes and
    // ends the loop.
    char block[65536];
    while (in.read(block, sizeof block) || in.gcount() > 0) out.append(block, static_cast<std::size_t>(in.gcount()));
    return out;
}

// Only runtime_error is caught; another exception type reaches the test framework and fails the
// test there.
std::string expectThrow(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no exception>";
}

}  // namespace

TEST(Gzip, StreamReadsEveryMemberOfPigzAndConcatenatedFiles) {
    ASSERT_TRUE(haveTool("pigz"));
    ASSERT_TRUE(haveTool("gzip"));
    TempDir dir;
    const std::string first = sampleText(3 << 20, 1);
    const std::string second = sampleText(200000, 2);
    writeFileBytes(dir.file("a"), first);
    writeFileBytes(dir.file("b"), second);
    writeFileBytes(dir.file("e"), "");
    // pigz with small independent blocks; then plain concatenation of gzip files, one of them empty.
    ASSERT_EQ(runCommand("cd " + dir.path() + " && pigz -c -b 128 -i a > p.gz && gzip -c a > a.gz && gzip -c b > b.gz"
                         " && gzip -c e > e.gz && cat a.gz e.gz b.gz > ab.gz")
                  .exit_code,
              0);
    struct Case {
        const char* file;
        std::string expected;
    };
    for (const Case& c : {Case{"p.gz", first}, Case{"ab.gz", first + second}}) {
        std::ifstream file(dir.file(c.file), std::ios::binary);
        igzstream in(file.rdbuf());
        const std::string got = readAll(in);
        EXPECT_FALSE(in.bad()) << c.file;
        EXPECT_EQ(got.size(), c.expected.size()) << c.file;
        EXPECT_TRUE(got == c.expected) << c.file;
    }
}

TEST(Gzip, StreamReportsTruncatedAndDamagedData) {
    GzipCompressor compressor;
    const std::string text = sampleText(100000, 3);
    compressor.compress(text.data(), text.size());
    const std::string packed = compressor.takeOutput();
    // The first case ends in mid-stream. The second keeps 10 bytes, the length of a plain gzip
    // header, then feeds 'x' (0x78): its low bits open a stored block, whose length 0x7878 doesn't
    // match its complement field, also 0x7878.
    for (const std::string& bad : {packed.substr(0, packed.size() / 2), packed.substr(0, 10) + std::string(50, 'x')}) {
        std::stringbuf source(bad);
        igzstream in(&source);
        const std::string got = readAll(in);
        EXPECT_TRUE(in.bad());
        EXPECT_LT(got.size(), text.size());
    }
}

TEST(Gzip, BuffersRoundTripThroughOutsideReaders) {
    ASSERT_TRUE(haveTool("gzip"));
    TempDir dir;
    // Both objects serve all three sizes in turn, so leftovers of an earlier round would show in a
    // later one.
    GzipCompressor compressor;
    GzipDecompressor decompressor;
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(4 << 20)}) {
        const std::string text = sampleText(size, 7);
        compressor.compress(text.data(), text.size());
        writeFileBytes(dir.file("x.gz"), compressor.output());
        const auto unpacked = runCommand("gzip -dc " + dir.file("x.gz") + " > " + dir.file("x") + " && echo ok");
        EXPECT_EQ(unpacked.output, "ok\n");
        EXPECT_TRUE(readFileBytes(dir.file("x")) == text) << size;
        decompressor.uncompress(compressor.output().data(), compressor.output().size());
        EXPECT_TRUE(decompressor.output() == text) << size;
    }

    // Data compressed by gzip itself.
    const std::string text = sampleText(1 << 20, 9);
    writeFileBytes(dir.file("y"), text);
    ASSERT_EQ(runCommand("gzip -9 -k " + dir.file("y")).exit_code, 0);
    const std::string packed = readFileBytes(dir.file("y.gz"));
    decompressor.uncompress(packed.data(), packed.size());
    EXPECT_TRUE(decompressor.takeOutput() == text);
    EXPECT_TRUE(decompressor.output().empty());
}

TEST(Gzip, RawDeflateAndSettings) {
    GzipCompressor raw;
    raw.setGzipHeader(false);
    raw.setLevel(1);
    const std::string text = sampleText(700000, 11);
    raw.compress(text.data(), text.size());
    // Raw deflate carries no header that could announce it, so the reader must be set to match the
    // writer.
    GzipDecompressor rawReader;
    rawReader.setGzipHeader(false);
    rawReader.uncompress(raw.output().data(), raw.output().size());
    EXPECT_TRUE(rawReader.output() == text);

    // A copy of a used compressor brings its settings, not its state.
    GzipCompressor copy(raw);
    copy.compress(text.data(), text.size());
    EXPECT_EQ(copy.output(), raw.output());

    // Read as raw deflate, the first gzip byte 0x1f has the low bits 111: a final block of the
    // reserved type 3, which zlib rejects as a data error, -3.
    GzipCompressor gzip;
    gzip.compress(text.data(), text.size());
    EXPECT_NE(expectThrow([&] { rawReader.uncompress(gzip.output().data(), gzip.output().size()); })
                  .find("Can't uncompress gzip data (" + std::to_string(gzip.output().size()) + " bytes, error -3)"),
              std::string::npos);
    // The object stays usable after a failure.
    rawReader.uncompress(raw.output().data(), raw.output().size());
    EXPECT_TRUE(rawReader.output() == text);
}

TEST(Gzip, BadInputMessages) {
    GzipDecompressor decompressor;
    EXPECT_EQ(expectThrow([&] { decompressor.uncompress("\x1f", 1); }), "Invalid gzip data (1 bytes)");
    EXPECT_EQ(expectThrow([&] { decompressor.uncompress("PK\x03\x04", 4); }), "Invalid gzip data (4 bytes)");
    GzipCompressor compressor;
    const std::string text = sampleText(300000, 5);
    compressor.compress(text.data(), text.size());
    // A gzip member ends in 8 bytes of checksum and length, so dropping 9 also cuts into the
    // deflate data. zlib then runs out of input, and -5 is its buffer error.
    const std::string truncated = compressor.output().substr(0, compressor.output().size() - 9);
    EXPECT_EQ(expectThrow([&] { decompressor.uncompress(truncated.data(), truncated.size()); }),
              "Can't uncompress gzip data (" + std::to_string(truncated.size()) + " bytes, error -5)");
    GzipCompressor badLevel;
    // setLevel takes the value without complaint; the error appears only in compress, as zlib's
    // stream error -2, since its levels end at 9.
    badLevel.setLevel(42);
    EXPECT_EQ(expectThrow([&] { badLevel.compress("abc", 3); }), "Can't compress gzip data (3 bytes, error -2)");
}
