/*
 * Exercises the string helpers, from splitting and natural ordering to Base64, URL encoding,
 * compression and console line ends, mostly with literal input and output pairs. Base64 and
 * compressed data are also passed to Python, gzip and md5sum through files in a temporary
 * directory, so an encoder and decoder that share a mistake do not pass merely by agreeing with
 * each other. Those tools must be present for the tests to pass.
 */
#include "core/text_utils.h"

#include "support/test_support.h"

#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using testing_support::runCommand;
using Parts = std::vector<std::string>;

namespace {

std::string python() { return testing_support::systemPython(); }

// Returns the message of the runtime_error that decompressString throws, or an empty string when
// it succeeds. Any other exception type escapes and fails the test.
std::string errorOf(const std::string& bytes, bool gzip) {
    try {
        decompressString(bytes, gzip);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(TextUtils, Split) {
    // Each text is split twice: keep lists the parts with empty ones retained, drop without them.
    // Empty text is one empty part or none, and an empty separator returns the text whole.
    struct Case {
        std::string text, separator;
        Parts keep, drop;
    } cases[] = {
        {"1.2", ".", {"1", "2"}, {"1", "2"}},
        {"1..2", ".", {"1", "", "2"}, {"1", "2"}},
        {"", ".", {""}, {}},
        {"a.", ".", {"a", ""}, {"a"}},
        {"no separator", ";", {"no separator"}, {"no separator"}},
        {"a::b::::c", "::", {"a", "b", "", "c"}, {"a", "b", "c"}},
        {"abc", "", {"abc"}, {"abc"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(split(c.text, c.separator, true), c.keep) << c.text;
        EXPECT_EQ(split(c.text, c.separator, false), c.drop) << c.text;
    }
    EXPECT_EQ(splitByString(",a,,b,", ","), (Parts{"a", "b"}));
    // The second argument is a set of characters, each a separator by itself, unlike the
    // whole-string separator of split; empty parts are dropped.
    EXPECT_EQ(splitByString(" a\tb  c", " \t"), (Parts{"a", "b", "c"}));
    EXPECT_EQ(splitByString(",,", ","), Parts{});
    EXPECT_EQ(splitByString("a,b", ""), Parts{"a,b"});
    EXPECT_EQ(splitByString("", ""), Parts{});
}

TEST(TextUtils, SplitLinesAndTrim) {
    // CR LF and LF CR each count as one line end, while a repeated character counts as two and
    // leaves an empty line between. A final line end produces one more, empty part.
    EXPECT_EQ(splitLines("a\r\nb\n\rc"), (Parts{"a", "b", "c"}));
    EXPECT_EQ(splitLines("a\n\nb"), (Parts{"a", "", "b"}));
    EXPECT_EQ(splitLines("a\nb\n"), (Parts{"a", "b", ""}));
    EXPECT_EQ(splitLines("a\r\rb"), (Parts{"a", "", "b"}));
    EXPECT_EQ(splitLines(""), Parts{""});
    EXPECT_EQ(splitLines("single"), Parts{"single"});

    EXPECT_EQ(trim(" \tx \r\n"), "x");
    EXPECT_EQ(trim("\r\n"), "");
    EXPECT_EQ(trim("a b"), "a b");
    EXPECT_TRUE(startsWith("prefix", "pre"));
    EXPECT_FALSE(startsWith("pre", "prefix"));
    EXPECT_FALSE(startsWith("Prefix", "pre"));
    EXPECT_TRUE(endsWith("file.tif", ".tif"));
    EXPECT_FALSE(endsWith("tif", ".tif"));
    EXPECT_EQ(removeSuffix("file.tif", ".tif"), "file");
    EXPECT_EQ(removeSuffix("file.tif", ".jpg"), "file.tif");
}

TEST(TextUtils, GetlineAcceptsEveryLineEnd) {
    // The last line has no line end but is still delivered; only the following call fails, and it
    // clears line.
    std::istringstream in("x\r\ny\rz");
    std::string line;
    Parts lines;
    while (getlineAnyEol(in, line)) lines.push_back(line);
    EXPECT_EQ(lines, (Parts{"x", "y", "z"}));
    EXPECT_TRUE(in.eof());
    EXPECT_TRUE(in.fail());
    EXPECT_EQ(line, "");

    // Unlike in splitLines, the final line end adds no empty line.
    std::istringstream mixed("a\n\rb\r\rc\n");
    lines.clear();
    while (getlineAnyEol(mixed, line)) lines.push_back(line);
    EXPECT_EQ(lines, (Parts{"a", "b", "", "c"}));

    std::istringstream empty("");
    EXPECT_FALSE(getlineAnyEol(empty, line));
}

TEST(TextUtils, CaseAndReplacement) {
    EXPECT_EQ(toLower("ABC \xC3\x89z"), "abc \xC3\x89z");
    EXPECT_EQ(toUpper("abc"), "ABC");

    std::string text = "a-a-a";
    // Inserted text is not searched again, otherwise replacing a by aa would never end. An empty
    // pattern replaces nothing.
    EXPECT_EQ(replaceAll(text, "a", "aa"), 3u);
    EXPECT_EQ(text, "aa-aa-aa");
    EXPECT_EQ(replaceAll(text, "", "x"), 0u);
    EXPECT_EQ(text, "aa-aa-aa");
    EXPECT_EQ(replaceAllCopy("{p}/{p}", "{p}", "{p}{p}"), "{p}{p}/{p}{p}");

    // Each call fills %1 and lowers the other placeholders by one, so calls can be chained: %2
    // becomes %1 and takes the next argument.
    std::string once = formatArgs("%1 of %2", "3");
    EXPECT_EQ(once, "3 of %1");
    EXPECT_EQ(formatArgs(once, "7"), "3 of 7");
    EXPECT_EQ(formatArgs("%1 %3 %9 %1", "x"), "x %2 %8 x");
    // Placeholders that arrive with the argument are renumbered too.
    EXPECT_EQ(formatArgs("%1", "%3"), "%2");
}

// Digit runs without leading zeros compare by value, so 2 comes before 10. A run with a leading
// zero compares digit by digit like a fraction, which puts a002 before a01 although 2 is more than
// 1. Spaces are skipped.
TEST(TextUtils, NaturalOrder) {
    struct Case {
        const char *a, *b;
        int order;
    } cases[] = {
        {"a2", "a10", -1},   {"img10", "img2", 1}, {"a01", "a1", -1}, {"a 1", "a1", 0},
        {"x", "x", 0},       {"", "", 0},          {"a", "", 1},      {"abc", "abd", -1},
        {"a002", "a01", -1}, {"9", "10", -1},      {"a10b", "a10c", -1},
        {"B", "a", -1},      // case-sensitive byte order
        {"\xC3\xA9", "e", -1},  // bytes compare as signed characters
    };
    for (const Case& c : cases) EXPECT_EQ(naturalCompare(c.a, c.b), c.order) << c.a << " / " << c.b;
}

TEST(TextUtils, Base64AgainstPython) {
    EXPECT_EQ(base64Encode("M"), "TQ==");
    EXPECT_EQ(base64Encode("Ma"), "TWE=");
    EXPECT_EQ(base64Encode(""), "");
    EXPECT_EQ(base64Decode("TQ=="), "M");
    EXPECT_EQ(base64Decode("T Q\n=="), "M");
    // Decoding skips blanks and line breaks but stops at the exclamation mark and drops what
    // follows.
    EXPECT_EQ(base64Decode("TWFu!TWFu"), "Man");
    EXPECT_EQ(base64Decode(""), "");

    std::mt19937 generator(5);
    std::string bytes(1000, '\0');
    for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
    testing_support::TempDir dir;
    // Covers all three remainders modulo 3, and with them both padding lengths and no padding.
    for (std::size_t size : {1, 2, 3, 4, 5, 1000}) {
        const std::string encoded = base64Encode(bytes.substr(0, size));
        testing_support::writeFileBytes(dir.file("text"), encoded);
        // validate=True makes Python reject characters outside the alphabet, line breaks included.
        // Hex output keeps NUL and newline bytes out of the captured text.
        testing_support::CommandResult result =
            runCommand(python() + " -c \"import base64,sys;sys.stdout.write(base64.b64decode(open('" +
                       dir.file("text") + "').read(), validate=True).hex())\"");
        ASSERT_EQ(result.exit_code, 0) << result.output;
        std::string hex;
        for (char c : bytes.substr(0, size)) {
            static const char digits[] = "0123456789abcdef";
            hex += digits[(static_cast<unsigned char>(c) >> 4)];
            hex += digits[static_cast<unsigned char>(c) & 15];
        }
        EXPECT_EQ(result.output, hex) << size;
        EXPECT_EQ(base64Decode(encoded), bytes.substr(0, size));
    }
}

TEST(TextUtils, UrlEncode) {
    // The second argument lists characters to leave alone, the third those to encode although they
    // would normally pass, such as the dot.
    EXPECT_EQ(urlEncode("a b/c", "/", ""), "a%20b/c");
    EXPECT_EQ(urlEncode("a b/c~\xC3\xA9!*", "/", ""), "a%20b/c~%C3%A9%21%2A");  // as urllib.parse.quote
    EXPECT_EQ(urlEncode("a.b-c", "", ".-"), "a%2Eb%2Dc");
    EXPECT_EQ(urlEncode("x=1&y", "=&", "="), "x=1&y");  // keep wins over escape
    EXPECT_EQ(urlEncode(std::string("\0\xff", 2), "", ""), "%00%FF");
}

TEST(TextUtils, CompressedStringsReadByOtherTools) {
    testing_support::TempDir dir;
    std::string data;
    // The text repeats every 977 lines, about 8.7 KB, well inside deflate's 32 KB window, so it
    // shrinks far below a quarter.
    for (int i = 0; i < 200000; ++i) data += "line " + std::to_string(i % 977) + "\n";

    const std::string gzip = compressString(data, true);
    ASSERT_GT(gzip.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(gzip[0]), 0x1F);
    EXPECT_LT(gzip.size(), data.size() / 4);
    testing_support::writeFileBytes(dir.file("data.gz"), gzip);
    testing_support::CommandResult unzipped = runCommand("gzip -dc '" + dir.file("data.gz") + "' | md5sum");
    testing_support::writeFileBytes(dir.file("data"), data);
    // Both md5sum calls read standard input, so their outputs show the same name and can be
    // compared whole.
    EXPECT_EQ(unzipped.output, runCommand("md5sum < '" + dir.file("data") + "'").output);

    const std::string raw = compressString(data, false);
    testing_support::writeFileBytes(dir.file("data.raw"), raw);
    // The window argument -15 tells zlib to expect a bare deflate stream with no header or
    // checksum.
    testing_support::CommandResult inflated = runCommand(
        python() + " -c \"import zlib,sys;sys.stdout.write(str(zlib.decompress(open('" + dir.file("data.raw") +
        "','rb').read(),-15)==open('" + dir.file("data") + "','rb').read()))\"");
    EXPECT_EQ(inflated.output, "True");

    EXPECT_EQ(decompressString(gzip, true), data);
    EXPECT_EQ(decompressString(raw, false), data);
    EXPECT_EQ(decompressString(compressString("", true), true), "");
    EXPECT_EQ(decompressString(compressString("", false), false), "");

    // Made by Python, read by us.
    testing_support::CommandResult made = runCommand(
        python() + " -c \"import gzip;open('" + dir.file("py.gz") + "','wb').write(gzip.compress(b'from python'))\"");
    ASSERT_EQ(made.exit_code, 0) << made.output;
    EXPECT_EQ(decompressString(testing_support::readFileBytes(dir.file("py.gz")), true), "from python");
}

TEST(TextUtils, BrokenCompressedStringsFail) {
    EXPECT_EQ(errorOf("\x1f", true), "Invalid gzip data (1 bytes)");
    EXPECT_EQ(errorOf("plain text", true), "Invalid gzip data (10 bytes)");
    const std::string gzip = compressString(std::string(100000, 'x') + "tail", true);
    const std::string cut = gzip.substr(0, gzip.size() / 2);
    // -5 is zlib's buffer error: the input ran out before the end of the stream.
    EXPECT_EQ(errorOf(cut, true), "Can't uncompress gzip data (" + std::to_string(cut.size()) + " bytes, error -5)");
    // Raw mode does not accept a gzip header: zlib reports a data error.
    EXPECT_EQ(errorOf(gzip, false), "Can't uncompress gzip data (" + std::to_string(gzip.size()) + " bytes, error -3)");
    // The right magic bytes followed by zeros get past the first check and fail inside zlib; the
    // error number is left open.
    EXPECT_THAT(errorOf(std::string("\x1f\x8b") + std::string(30, '\0'), true),
                testing::StartsWith("Can't uncompress gzip data (32 bytes, error "));
}

TEST(TextUtils, ConsoleLineEndsOnlyAnOpenLine) {
    testing::internal::CaptureStdout();
    ConsoleLine line;
    line.endLine();
    line.print("*");
    line.print("*");
    line.endLine();
    line.endLine();
    line.print("+");
    line.endLine();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "**\n+\n");
}

}  // namespace
