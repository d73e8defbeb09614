/*
 * Checks byte-level UTF-8 repair and counting, the installable codec and the locale-driven wide
 * conversion. The codec pointer and the C locale are shared by the whole process, so a test that
 * changes one puts it back; the fallback test depends on no codec being installed.
 */
#include "core/utf8_codec.h"

#include <clocale>
#include <string>

#include <gtest/gtest.h>

namespace {

// A codec whose answers are recognisable, to show which operations delegate to it.
class MarkingCodec : public utf8::Codec {
public:
    std::string toLower(const std::string& text) const override { return "lower:" + text; }
    std::string toUpper(const std::string& text) const override { return "upper:" + text; }
    std::string toLocal(const std::string& text) const override { return "local:" + text; }
    std::string fromLocal(const char* text) const override { return std::string("utf8:") + text; }
    std::string absolutePath(const std::string& path, const std::string& base, int kind) const override {
        return "abs:" + path + "|" + base + "|" + std::to_string(kind);
    }
    std::string relativePath(const std::string& path, const std::string& base, int kind) const override {
        return "rel:" + path + "|" + base + "|" + std::to_string(kind);
    }
};

TEST(Utf8, RepairReplacesEveryBrokenByteAndKeepsTheLength) {
    // Some literals are split after a hex escape because a following B would be read as another
    // hex digit.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"A\xC3\xA9" "B", "A\xC3\xA9" "B"},
        {"A\xC3" "B", "A?B"},
        {"A\xE2\x82", "A??"},
        {"\xC0\x80", "??"},
        {"\xF5", "?"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\x80\xBF" "x", "??x"},
        {"\xE2\x82\xAC\xE2", "\xE2\x82\xAC?"},        // a complete character, then a cut-off one
        {"\xF0\x9F" "\xC3\xA9", "??\xC3\xA9"},        // the byte that broke a sequence starts a new one
        {"\xED\xA0\x80", "\xED\xA0\x80"},             // surrogates are not checked
        {"", ""},
    };
    for (const Case& c : cases) {
        // One ? per broken byte keeps byte offsets the same; C0 and F5 cannot start a character at
        // all.
        std::string repaired = utf8::repair(c.in);
        EXPECT_EQ(repaired, c.out);
        EXPECT_EQ(repaired.size(), c.in.size());
    }
}

// The count steps by the length each lead byte announces; bytes that cannot lead count as one
// each.
TEST(Utf8, LengthCountsAnnouncedCharacters) {
    EXPECT_EQ(utf8::length("A\xC3\xA9" "B"), 3u);
    EXPECT_EQ(utf8::length(""), 0u);
    EXPECT_EQ(utf8::length("\xF0\x9F\x98\x80x"), 2u);
    // A lead byte at the end announces more than is there: counted once, the walk still ends.
    EXPECT_EQ(utf8::length("ab\xF0"), 3u);
    EXPECT_EQ(utf8::length("\x80\xFF"), 2u);
}

TEST(Utf8, FallbacksWithoutCodecWorkOnBytes) {
    ASSERT_EQ(utf8::codec(), nullptr);
    EXPECT_EQ(utf8::toLower("ABC \xC3\x89"), "abc \xC3\x89");
    EXPECT_EQ(utf8::toUpper("abc \xC3\xA9"), "ABC \xC3\xA9");
    EXPECT_EQ(utf8::toLocal("p\xC3\xA9"), "p\xC3\xA9");
    EXPECT_EQ(utf8::fromLocal("p\xC3\xA9"), "p\xC3\xA9");
}

TEST(Utf8, InstalledCodecIsUsedUntilRemoved) {
    MarkingCodec marking;
    // setCodec returns the previous codec and stores the pointer itself, so marking, a local
    // object, has to be removed before it goes out of scope.
    EXPECT_EQ(utf8::setCodec(&marking), nullptr);
    EXPECT_EQ(utf8::codec(), &marking);
    EXPECT_EQ(utf8::toLower("A"), "lower:A");
    EXPECT_EQ(utf8::toUpper("a"), "upper:a");
    EXPECT_EQ(utf8::toLocal("x"), "local:x");
    EXPECT_EQ(utf8::fromLocal("x"), "utf8:x");
    EXPECT_EQ(utf8::setCodec(nullptr), &marking);
    EXPECT_EQ(utf8::toLower("A"), "a");
}

TEST(Utf8, WideConversionFollowsTheCurrentEncoding) {
    // Copied into a string because a later setlocale call may overwrite the returned buffer.
    std::string previous = std::setlocale(LC_CTYPE, nullptr);
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    EXPECT_EQ(utf8::toWide("a\xC3\xA9"), std::wstring(L"a\u00e9"));
    EXPECT_EQ(utf8::fromWide(L"a\u00e9\U0001F600"), "a\xC3\xA9\xF0\x9F\x98\x80");
    // A byte the encoding rejects becomes one '?', and the conversion goes on.
    EXPECT_EQ(utf8::toWide("a\xFF" "b\xE2\x82"), std::wstring(L"a?b??"));
    std::setlocale(LC_CTYPE, "C");
    EXPECT_EQ(utf8::toWide("plain"), std::wstring(L"plain"));
    // The C locale has no form for the accented letter, so it becomes a question mark.
    EXPECT_EQ(utf8::fromWide(L"x\u00e9"), "x?");
    std::setlocale(LC_CTYPE, previous.c_str());
}

}  // namespace
