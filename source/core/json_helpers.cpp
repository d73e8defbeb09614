/*
 * Wraps jsoncpp's reader and writers. parseJson does the parsing and turns the reader's exceptions
 * into a false result; tryParseJson drops the messages, while readJsonFile turns a failure into an
 * exception that names the file.
 */
#include "core/json_helpers.h"

#include <memory>
#include <stdexcept>

#include <json/json.h>

#include "core/utf8_fstream.h"

bool parseJson(const std::string& text, Json::Value& value, std::string& errors) {
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    try {
        return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
    } catch (const Json::Exception& error) {
        // The reader throws instead of reporting when nesting exceeds its depth limit.
        errors = error.what();
        return false;
    }
}

bool tryParseJson(const std::string& text, Json::Value& value) {
    std::string errors;
    return parseJson(text, value, errors);
}

Json::Value readJsonFile(const std::string& path) {
    const std::string text = readTextFileToString(path);
    Json::Value value;
    std::string errors;
    if (!parseJson(text, value, errors))
        throw std::runtime_error("Error while parsing JSON file '" + path + "': " + errors);
    return value;
}

Json::Value jsonMember(const Json::Value& object, const std::string& key) {
    // The check is needed because the const operator[] yields a null value for an absent key,
    // which would look like a member that is null.
    if (!object.isMember(key))
        throw std::runtime_error("Key '" + key + "' wasn't found in JSON object");
    return object[key];
}

std::string writeJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    return Json::writeString(builder, value);
}

std::string writeJsonCompact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    // An empty indentation makes jsoncpp leave out the line breaks as well.
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}
