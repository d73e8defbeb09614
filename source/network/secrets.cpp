/*
 * Reads the shared network token, compares tokens without stopping at the first difference, and
 * masks secret members before a message is printed. A message is parsed, searched and only then
 * rewritten, so one without secrets keeps its exact text apart from trailing line ends.
 */
#include "network/secrets.h"

#include <cstdlib>

#include "core/json_helpers.h"

namespace network {

namespace {

bool isSecretKey(const std::string& key) { return key == "password" || key == "token" || key == "username"; }

bool hasSecrets(const Json::Value& value) {
    if (value.isObject()) {
        for (auto it = value.begin(); it != value.end(); ++it)
            if (isSecretKey(it.name()) || hasSecrets(*it))
                return true;
    } else if (value.isArray()) {
        for (const Json::Value& element : value)
            if (hasSecrets(element))
                return true;
    }
    return false;
}

}  // namespace

std::string networkTokenFromEnvironment() {
    const char* value = std::getenv("CORVANTIS_NETWORK_TOKEN");
    return value ? std::string(value) : std::string();
}

bool tokensEqual(const std::string& given, const std::string& expected) {
    // Unequal lengths set the flag at once. The loop can only add bits, so a later match never
    // hides a difference.
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    const std::size_t count = given.size() < expected.size() ? given.size() : expected.size();
    for (std::size_t i = 0; i < count; ++i)
        difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
    // An empty expected token matches nothing, not even another empty one.
    return difference == 0 && !expected.empty();
}

Json::Value maskSecrets(const Json::Value& value) {
    if (value.isObject()) {
        Json::Value out(Json::objectValue);
        // A null secret stays null, which shows that no value was given. Any other one, even an
        // object, becomes the mask.
        for (auto it = value.begin(); it != value.end(); ++it)
            out[it.name()] = isSecretKey(it.name()) && !it->isNull() ? Json::Value("***") : maskSecrets(*it);
        return out;
    }
    if (value.isArray()) {
        Json::Value out(Json::arrayValue);
        for (const Json::Value& element : value)
            out.append(maskSecrets(element));
        return out;
    }
    return value;
}

std::string printableMessage(const std::string& text) {
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    Json::Value value;
    if (!tryParseJson(line, value))
        return line;
    if (!hasSecrets(value))
        return line;
    return writeJsonCompact(maskSecrets(value));
}

}  // namespace network
