#pragma once

// JSON text in and out through jsoncpp, with one set of reader and writer settings for the whole system (the
// library's defaults: comments and trailing commas accepted, 17 significant digits, non-ASCII escaped) and
// the system's own wording for failures.

#include <string>

// Reached through the package's own folder, so that users of these helpers need no extra include path.
#include <jsoncpp/json/value.h>

// Whether the text parsed; on failure `errors` holds the reader's messages.
bool parseJson(const std::string& text, Json::Value& value, std::string& errors);
bool tryParseJson(const std::string& text, Json::Value& value);

// Throws std::runtime_error "Error while parsing JSON file '<path>': <messages>" for text that does not parse.
Json::Value readJsonFile(const std::string& path);

// The member, also when it is null; std::runtime_error "Key '<key>' wasn't found in JSON object" when the
// object lacks it.
Json::Value jsonMember(const Json::Value& object, const std::string& key);

// Indented by one tab per level, " : " between name and value.
std::string writeJson(const Json::Value& value);
// On one line, ":" between name and value.
std::string writeJsonCompact(const Json::Value& value);
