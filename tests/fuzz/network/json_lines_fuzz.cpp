// Lines of the processing protocol as a connection receives them: each line parsed as JSON, then read by
// the field readers and the record readers that messages feed.

#include "core/json_helpers.h"
#include "fuzz_support.h"
#include "network/error_log.h"
#include "network/json_fields.h"
#include "network/message_connection.h"
#include "network/network_task.h"
#include "network/protocol_records.h"

using namespace network;

namespace {

// Hands one parsed value to every reader without checking its type first, so readers that expect
// an object may also be given an array, a number or null.
void readRecords(const Json::Value& value) {
    (void)replyIdOf(value);
    // These plain readers have no handler of their own: an exception from one skips everything
    // left for this value and is caught in the per-line handler of the caller.
    for (const char* key : {"id", "method", "params", "result", "error", "state", "items", "samples"}) {
        (void)readString(value, key);
        (void)readBool(value, key);
        (void)readInt(value, key);
        (void)readUInt(value, key);
        (void)readInt64(value, key);
        (void)readUInt64(value, key);
        (void)readDouble(value, key);
        const Json::Value& field = jsonField(value, key);
        // Each conversion gets its own handler, so a field refused as a string is still tried as
        // both unsigned integers.
        try {
            (void)toString(field, key);
        } catch (const std::exception&) {
        }
        try {
            (void)toUInt(field, key);
        } catch (const std::exception&) {
        }
        try {
            (void)toUInt64(field, key);
        } catch (const std::exception&) {
        }
    }
    (void)stateFromName(value);
    (void)stateFromName(jsonField(value, "state"));
    // Runs one record reader and swallows only std::exception, so a refusal does not keep the
    // readers after it from running; any other exception type would still escape and stop the
    // process.
    const auto attempt = [](auto read) {
        try {
            read();
        } catch (const std::exception&) {
        }
    };
    attempt([&] { (void)outputItemsFromJson(value); });
    attempt([&] { (void)outputItemFromJson(value); });
    attempt([&] { (void)resourceSamplesFromJson(value); });
    attempt([&] { (void)resourceSampleFromJson(value); });
    attempt([&] { (void)memoryUsageFromJson(value, true); });
    attempt([&] { (void)memoryUsageFromJson(value, false); });
    attempt([&] { (void)ActivityLog::fromJson(value); });
    attempt([&] { (void)jsonToStringSet(value); });
    attempt([&] { (void)taskFromJson(value, true); });
    attempt([&] { (void)subtaskFromJson(value, false); });
    attempt([&] { (void)errorItemFromJson(value); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::silenceStreams();
    const std::string text = fuzz::text(data, size);
    size_t start = 0;
    // The comparison includes equality, so empty input and text ending in a newline also give one
    // empty last line: "a\n" is parsed as "a" and then "".
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        Json::Value value;
        std::string errors;
        try {
            if (parseJson(text.substr(start, end - start), value, errors))
                readRecords(value);
        } catch (const std::exception&) {
        }
        // Without a final newline, end is the text size, so this step moves start past it and ends
        // the loop.
        start = end + 1;
    }
    return 0;
}
