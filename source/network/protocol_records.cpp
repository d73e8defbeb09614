/*
 * Converts the exchanged records to JSON and back, mostly with one pair of functions for a single
 * record and another for a list of them; ActivityLog::toJson() and fromJson() are built on these.
 * Writers that take currentNames choose between two sets of key names. Unset worker ids, batch ids
 * and memory figures are left out or written as null, and the readers' fallbacks turn them back
 * into the unset value.
 */
#include "network/protocol_records.h"

#include <chrono>

#include "core/system_info.h"
#include "network/json_fields.h"

namespace network {

namespace {

// Indexed by the State value, so the order has to follow the enum: index 2 is "completed" because
// StateCompleted is 2. A further state also needs the upper bounds in stateName() and
// stateFromName() raised.
const char* const kStateNames[] = {"pending", "inprogress", "completed", "ready", "offline"};

}  // namespace

Json::Value stateName(int state) {
    if (state < 0 || state > 4)
        return Json::Value();
    return kStateNames[state];
}

Json::Value stateDisplayName(int state, bool aborted) {
    if (state == StateCompleted && aborted)
        return "aborted";
    return stateName(state);
}

int stateFromName(const Json::Value& name) {
    if (!name.isString())
        return StatePending;
    const std::string text = name.asString();
    for (int state = 0; state <= 4; ++state)
        if (text == kStateNames[state])
            return state;
    return StatePending;
}

ResourceSample ResourceSample::take(double time) {
    ResourceSample sample;
    sample.time = time;
    ::MemoryUsage memory;
    // If the reading fails or the total is zero, memory_usage keeps its 0; the second test also
    // prevents a division by zero. 512 MB resident out of 2048 MB gives 25.0. The type used here
    // is the global ::MemoryUsage, not the record of the same name in this namespace.
    if (processMemoryUsage(memory) && memory.total != 0)
        sample.memory_usage = double(memory.resident) * 100.0 / double(memory.total);
    sample.cpu_usage = processCpuLoad();
    return sample;
}

Json::Value outputItemToJson(const OutputItem& item) {
    Json::Value out(Json::objectValue);
    out["text"] = item.text;
    out["type"] = item.type;
    return out;
}

OutputItem outputItemFromJson(const Json::Value& value) {
    OutputItem item;
    item.text = readString(value, "text");
    item.type = readInt(value, "type");
    return item;
}

Json::Value outputItemsToJson(const std::vector<OutputItem>& items) {
    Json::Value out(Json::arrayValue);
    for (const OutputItem& item : items)
        out.append(outputItemToJson(item));
    return out;
}

std::vector<OutputItem> outputItemsFromJson(const Json::Value& value) {
    std::vector<OutputItem> items;
    // Anything but an array gives an empty list, so a null value and an empty array read the same.
    if (value.isArray())
        for (const Json::Value& element : value)
            items.push_back(outputItemFromJson(element));
    return items;
}

Json::Value resourceSampleToJson(const ResourceSample& sample, bool currentNames) {
    Json::Value out(Json::objectValue);
    out["time"] = sample.time;
    out[currentNames ? "memory_usage" : "ram_usage"] = sample.memory_usage;
    out["cpu_usage"] = sample.cpu_usage;
    return out;
}

ResourceSample resourceSampleFromJson(const Json::Value& value) {
    ResourceSample sample;
    sample.time = readDouble(value, "time");
    sample.memory_usage = readDouble(value, "memory_usage");
    sample.cpu_usage = readDouble(value, "cpu_usage");
    return sample;
}

Json::Value resourceSamplesToJson(const std::vector<ResourceSample>& samples, bool currentNames) {
    Json::Value out(Json::arrayValue);
    for (const ResourceSample& sample : samples)
        out.append(resourceSampleToJson(sample, currentNames));
    return out;
}

std::vector<ResourceSample> resourceSamplesFromJson(const Json::Value& value) {
    std::vector<ResourceSample> samples;
    if (value.isArray())
        for (const Json::Value& element : value)
            samples.push_back(resourceSampleFromJson(element));
    return samples;
}

Json::Value errorItemToJson(const ErrorLog::Item& item, bool currentNames) {
    Json::Value out(Json::objectValue);
    out["time"] = Json::UInt64(item.time);
    // -1 stands for an error that belongs to no worker, and likewise to no batch below; the key is
    // then omitted instead of sending the marker.
    if (item.worker_id != -1)
        out[currentNames ? "worker_id" : "node_id"] = item.worker_id;
    if (item.batch_id != -1)
        out["batch_id"] = item.batch_id;
    out["message"] = item.message;
    if (!item.type.empty())
        out["type"] = item.type;
    return out;
}

ErrorLog::Item errorItemFromJson(const Json::Value& value) {
    ErrorLog::Item item;
    item.time = readUInt64(value, "time");
    // The fallback 0xFFFFFFFF becomes -1 as a signed 32-bit integer, the very value
    // errorItemToJson() leaves out, so an omitted id survives the round trip.
    item.worker_id = static_cast<std::int32_t>(readUInt(value, "worker_id", 0xFFFFFFFFu));
    item.batch_id = static_cast<std::int32_t>(readUInt(value, "batch_id", 0xFFFFFFFFu));
    item.message = readString(value, "message");
    item.type = readString(value, "type");
    return item;
}

Json::Value memoryUsageToJson(const MemoryUsage& usage, bool currentNames) {
    if (usage.isNone())
        return Json::Value();
    Json::Value out(Json::objectValue);
    out["bytes"] = Json::UInt64(usage.bytes);
    out[currentNames ? "time" : "timestamp"] = Json::UInt64(usage.time);
    return out;
}

MemoryUsage memoryUsageFromJson(const Json::Value& value, bool currentNames) {
    MemoryUsage usage;
    if (value.isNull())
        return usage;
    // An object without "bytes" ends up as none as well, the same result as the null handled
    // above.
    usage.bytes = readUInt64(value, "bytes", MemoryUsage::None);
    usage.time = readUInt64(value, currentNames ? "time" : "timestamp");
    return usage;
}

Json::Value ActivityLog::toJson(bool currentNames) const {
    Json::Value out(Json::objectValue);
    // Empty lists are left out to keep the object small, whereas next_revision is written even
    // when all three are empty.
    if (!output.empty())
        out[currentNames ? "output" : "log"] = outputItemsToJson(output);
    if (!resource_usage.empty())
        out[currentNames ? "resource_usage" : "resources"] = resourceSamplesToJson(resource_usage, currentNames);
    if (!errors.empty()) {
        // A reference into out, so the appends below land in the finished object. Null pointers
        // are skipped; if there is nothing else, "errors" stays an empty array.
        Json::Value& list = out["errors"] = Json::Value(Json::arrayValue);
        for (const auto& item : errors)
            if (item)
                list.append(errorItemToJson(*item, currentNames));
    }
    out["next_revision"] = Json::UInt64(next_revision);
    return out;
}

ActivityLog ActivityLog::fromJson(const Json::Value& value) {
    ActivityLog log;
    if (!jsonField(value, "output").isNull())
        log.output = outputItemsFromJson(value["output"]);
    if (!jsonField(value, "resource_usage").isNull())
        log.resource_usage = resourceSamplesFromJson(value["resource_usage"]);
    const Json::Value& errors = jsonField(value, "errors");
    if (errors.isArray())
        for (const Json::Value& element : errors)
            log.errors.push_back(std::make_shared<ErrorLog::Item>(errorItemFromJson(element)));
    log.next_revision = readUInt64(value, "next_revision");
    return log;
}

std::set<std::string> jsonToStringSet(const Json::Value& value) {
    // Duplicates collapse and the texts come out sorted, so stringSetToJson() need not reproduce
    // the array that was read.
    std::set<std::string> out;
    if (value.isArray())
        for (const Json::Value& element : value)
            out.insert(toString(element, "set element"));
    return out;
}

Json::Value stringSetToJson(const std::set<std::string>& values) {
    Json::Value out(Json::arrayValue);
    for (const std::string& value : values)
        out.append(value);
    return out;
}

Json::Value idSetToJson(const std::set<unsigned>& ids) {
    Json::Value out(Json::arrayValue);
    for (unsigned id : ids)
        out.append(id);
    return out;
}

double currentTime() {
    // The cast cuts off what is below a millisecond: 12.3456 s becomes 12345 ms and then 12.345.
    // system_clock follows adjustments of the machine's time, so a later call can return a smaller
    // value.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return double(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()) * 0.001;
}

}  // namespace network
