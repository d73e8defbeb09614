/*
 * Checks the JSON helpers for parsing, file reading, member lookup and writing, above all how
 * failures come back: parseJson returns false with an error text, tryParseJson only returns false,
 * while readJsonFile and jsonMember throw.
 */
#include "core/json_helpers.h"

#include <jsoncpp/json/json.h>

#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "support/test_support.h"

namespace {

using testing_support::TempDir;

TEST(JsonHelpers, ParseWithTheSystemSettings) {
    Json::Value value;
    std::string errors;
    EXPECT_TRUE(parseJson("{ // note\n \"a\": [1, 2,], }", value, errors)) << errors;
    EXPECT_EQ(value["a"].size(), 2u);
    EXPECT_FALSE(parseJson("", value, errors));
    EXPECT_FALSE(errors.empty());
    EXPECT_FALSE(tryParseJson("{'a': 1}", value));
    EXPECT_FALSE(tryParseJson("[NaN]", value));
    // Nesting past the reader's limit is a rejected text, not an escaping exception.
    EXPECT_FALSE(parseJson(std::string(2000, '['), value, errors));
    EXPECT_FALSE(errors.empty());
}

TEST(JsonHelpers, ReadJsonFile) {
    TempDir dir;
    const std::string good = dir.file("good.json");
    testing_support::writeFileBytes(good, "{\"k\": \"v\"}");
    EXPECT_EQ(readJsonFile(good)["k"].asString(), "v");

    const std::string bad = dir.file("bad.json");
    testing_support::writeFileBytes(bad, "word");
    try {
        readJsonFile(bad);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        // rfind with position 0 can match only at the start, so this pins the prefix and leaves
        // the parser's own message after it open.
        EXPECT_EQ(std::string(e.what()).rfind("Error while parsing JSON file '" + bad + "': ", 0), 0u) << e.what();
    }
    EXPECT_THROW(readJsonFile(dir.file("missing.json")), file_io_error);
}

TEST(JsonHelpers, MemberLookup) {
    Json::Value object;
    // A stored null and a missing key must stay distinct: the first is returned as null, the
    // second throws.
    object["present"] = Json::Value();
    object["n"] = 3;
    EXPECT_TRUE(jsonMember(object, "present").isNull());
    EXPECT_EQ(jsonMember(object, "n").asInt(), 3);
    try {
        jsonMember(object, "absent");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Key 'absent' wasn't found in JSON object");
    }
    EXPECT_THROW(jsonMember(Json::Value(5), "n"), Json::LogicError);
}

TEST(JsonHelpers, Writers) {
    Json::Value object;
    object["a"] = 1;
    EXPECT_EQ(writeJsonCompact(object), "{\"a\":1}");
    EXPECT_EQ(writeJson(object), "{\n\t\"a\" : 1\n}");
    // 0.1 has no exact binary form; 17 significant digits are enough to read the same double back.
    Json::Value number(0.1);
    EXPECT_EQ(writeJson(number), "0.10000000000000001");
    // The UTF-8 bytes C3 BC decode to 3 * 64 + 60 = 252, which is U+00FC; the escape keeps the
    // output in ASCII.
    EXPECT_EQ(writeJsonCompact(Json::Value("\xC3\xBC")), "\"\\u00fc\"");
}

}  // namespace
