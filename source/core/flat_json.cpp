/*
 * Turns JSON text into a map from member paths to text values in two passes. tokenizeJson first
 * cuts the text into tokens, with string tokens keeping their quotes so that a string "{" never
 * looks like a brace. FlatJson::parse then walks the tokens with a stack of open member names and
 * stores each scalar or array under the joined stack. The lookups read that map, which parse adds
 * to without clearing it first.
 */
#include "core/flat_json.h"

#include "core/join_strings.h"

namespace {

bool isPunctuation(char c) { return c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ','; }

char escaped(char c) {
    switch (c) {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return c;  // quote, backslash, slash, and the 'u' of a \uXXXX escape
    }
}

}  // namespace

std::vector<std::string> tokenizeJson(const std::string& text) {
    std::vector<std::string> tokens;
    std::string current;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\' && i + 1 < text.size()) {
                // An escaped quote is added here and never reaches the test below, so it does not
                // end the string.
                current += escaped(text[++i]);
            } else {
                current += c;
                if (c == '"')
                    inString = false;
            }
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            continue;
        } else if (isPunctuation(c)) {
            if (!current.empty()) {
                tokens.push_back(current);
                current.clear();
            }
            tokens.emplace_back(1, c);
        } else {
            current += c;
            if (c == '"')
                inString = true;
        }
    }
    if (!current.empty())
        tokens.push_back(current);
    return tokens;
}

// A lone quote character has size 1 and is returned as it is.
std::string unquote(const std::string& token) {
    if (token.size() >= 2 && token.front() == '"' && token.back() == '"')
        return token.substr(1, token.size() - 2);
    return token;
}

bool FlatJson::parse(const std::string& text) {
    const std::vector<std::string> tokens = tokenizeJson(text);
    if (tokens.empty() || tokens.front() != "{")
        return false;
    std::vector<std::string> names;
    size_t i = 0;
    while (i < tokens.size()) {
        const std::string& token = tokens[i];
        if (token == "}") {
            if (!names.empty())
                names.pop_back();
            ++i;
            continue;
        }
        if (token == ":" && i > 0 && i + 1 < tokens.size()) {
            // The name is the token before the colon. For {"status":{"processing":5}} the stack
            // grows to status, processing and the value 5 is stored under "status/processing".
            names.push_back(unquote(tokens[i - 1]));
            const std::string& next = tokens[i + 1];
            if (next == "{") {
                // The name stays for the members of the nested object, until its "}".
                ++i;
                continue;
            }
            std::string value;
            if (next == "[") {
                size_t j = i + 2;
                // Separating commas are tokens too and get their own comma: [1,2] becomes
                // "1,,,2,".
                for (; j < tokens.size() && tokens[j] != "]"; ++j)
                    value += tokens[j] + ",";
                i = j + 1;  // after the "]"; at the end when it is missing
            } else {
                value = next;
                ++i;  // the value token is looked at once more, so that a "}" there still closes
            }
            values_[joinStrings(names, "/")] = unquote(value);
            // A scalar or array has no "}" of its own, so its name must leave the stack here, or
            // the next sibling would be stored beneath it.
            names.pop_back();
            continue;
        }
        ++i;
    }
    return true;
}

std::string FlatJson::value(const std::string& keyPath) const {
    const auto it = values_.find(keyPath);
    return it != values_.end() ? it->second : std::string();
}

std::vector<std::string> FlatJson::keysWithPrefix(const std::string& prefix) const {
    std::vector<std::string> keys;
    // The map is sorted, so the matching keys stand together from lower_bound on. The comparison
    // is by characters, not path parts: "stat" also finds "status/processing".
    for (auto it = values_.lower_bound(prefix); it != values_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
         ++it)
        keys.push_back(it->first);
    return keys;
}
