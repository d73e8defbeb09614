#pragma once

// A lenient reader for the JSON replies of web services: it walks the text once and records every scalar
// member under the path of member names that leads to it, joined with "/" ("status/processing"). An array
// becomes one flat text. Malformed input never throws; it yields whatever name/value pairs it contains.

#include <map>
#include <string>
#include <vector>

class FlatJson {
public:
    // Adds what the text holds (a key seen again takes the new value). False, adding nothing, when the text
    // has no tokens or does not begin with "{".
    bool parse(const std::string& text);
    bool has(const std::string& keyPath) const { return values_.count(keyPath) > 0; }
    // Empty when absent.
    std::string value(const std::string& keyPath) const;
    // In key order.
    std::vector<std::string> keysWithPrefix(const std::string& prefix) const;

private:
    std::map<std::string, std::string> values_;
};

// The six punctuation tokens, string tokens with their quotes (escapes resolved), and bare tokens.
std::vector<std::string> tokenizeJson(const std::string& text);
// Without the surrounding double quotes, when the token has both.
std::string unquote(const std::string& token);
