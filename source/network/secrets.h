#pragma once

// The shared network token and the masking of secret values in printed messages.

#include <string>

#include <jsoncpp/json/value.h>

namespace network {

// The token that servers demand and clients present, from CORVANTIS_NETWORK_TOKEN; empty when unset.
std::string networkTokenFromEnvironment();

// Compares in time that depends only on the lengths, so that a peer cannot find the token byte by byte.
bool tokensEqual(const std::string& given, const std::string& expected);

// The value with every member named "password", "token" or "username", at any depth, replaced by "***".
Json::Value maskSecrets(const Json::Value& value);
// A received or sent message text as it may be printed: a JSON text with secret members is written again
// with them masked; other texts come back unchanged. A trailing line end is removed.
std::string printableMessage(const std::string& text);

}  // namespace network
