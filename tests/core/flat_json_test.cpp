/*
 * Parses small JSON texts into FlatJson and checks the key-to-text pairs that result. Member names
 * of nested objects are joined by slashes, and numbers, strings, booleans and null come back alike
 * as text. Later tests parse twice into one object, feed in malformed input, and call tokenizeJson
 * and unquote directly.
 */
#include "core/flat_json.h"

#include <gtest/gtest.h>

namespace {

TEST(FlatJson, KeyPathsOfNestedMembers) {
    FlatJson json;
    ASSERT_TRUE(json.parse("{\"status\": {\"processing\": \"FAILED\", \"count\": 12, \"done\": null},\n"
                           " \"token_endpoint\": \"https://x/token\", \"flag\": true}"));
    EXPECT_EQ(json.value("status/processing"), "FAILED");
    EXPECT_EQ(json.value("status/count"), "12");
    EXPECT_EQ(json.value("status/done"), "null");
    EXPECT_EQ(json.value("token_endpoint"), "https://x/token");
    EXPECT_EQ(json.value("flag"), "true");
    EXPECT_TRUE(json.has("flag"));
    // An object has no entry of its own; its members are reached through longer paths such as
    // status/count.
    EXPECT_FALSE(json.has("status"));
    EXPECT_EQ(json.value("absent"), "");
}

TEST(FlatJson, EscapesAndArrays) {
    FlatJson json;
    ASSERT_TRUE(json.parse(R"({"q": "say \"hi\"", "nl": "a\nb", "u": "\u00e9", "slash": "a\/b",
                               "names": ["a", "b"], "nums": [1, 2], "empty": [], "after": 1})"));
    EXPECT_EQ(json.value("q"), "say \"hi\"");
    EXPECT_EQ(json.value("nl"), "a\nb");
    // The backslash goes and the hex digits stay as plain text.
    EXPECT_EQ(json.value("u"), "u00e9");
    EXPECT_EQ(json.value("slash"), "a/b");
    // Tokens between the brackets are joined with a comma after each, separators included: 1 and ,
    // and 2 give "1,,,2,".
    EXPECT_EQ(json.value("names"), "\"a\",,,\"b\",");
    EXPECT_EQ(json.value("nums"), "1,,,2,");
    EXPECT_EQ(json.value("empty"), "");
    EXPECT_EQ(json.value("after"), "1");

    // An array that never closes takes the rest of the text.
    FlatJson open;
    ASSERT_TRUE(open.parse("{\"a\": [1, 2"));
    EXPECT_EQ(open.value("a"), "1,,,2,");
}

TEST(FlatJson, RejectedTextsAndMerging) {
    FlatJson json;
    EXPECT_FALSE(json.parse("[{\"a\": 1}]"));
    EXPECT_FALSE(json.parse(""));
    EXPECT_FALSE(json.parse(" \n\t "));
    EXPECT_TRUE(json.keysWithPrefix("").empty());

    ASSERT_TRUE(json.parse("{\"data\": {\"a\": 1, \"b\": 2}, \"meta\": {\"data\": {\"c\": 3}}}"));
    ASSERT_TRUE(json.parse("{\"data\": {\"a\": 9}, \"x\": \"y\"}"));
    EXPECT_EQ(json.value("data/a"), "9");
    EXPECT_EQ(json.value("data/b"), "2");
    EXPECT_EQ(json.value("x"), "y");
    // The prefix counts from the start of the path, so meta/data/c is left out.
    EXPECT_EQ(json.keysWithPrefix("data/"), (std::vector<std::string>{"data/a", "data/b"}));

    // Stray tokens yield what pairs there are; nothing throws.
    FlatJson loose;
    EXPECT_TRUE(loose.parse("{ : } } \"k\" : \"v\" :"));
    EXPECT_EQ(loose.value("k"), "v");
}

TEST(FlatJson, Tokens) {
    // Blanks outside quotes vanish, which joins "tr ue" into one token.
    EXPECT_EQ(tokenizeJson("{\"a b\" : tr ue,[1]}"),
              (std::vector<std::string>{"{", "\"a b\"", ":", "true", ",", "[", "1", "]", "}"}));
    EXPECT_EQ(tokenizeJson("\"x\\"), std::vector<std::string>{"\"x\\"});
    EXPECT_EQ(unquote("\"q\""), "q");
    // A lone quote is not a pair, though it is both first and last character.
    EXPECT_EQ(unquote("\""), "\"");
    EXPECT_EQ(unquote("\"q"), "\"q");
    EXPECT_EQ(unquote("42"), "42");
}

}  // namespace
