#pragma once

// The records that servers, workers and clients exchange inside their messages and that the server stores:
// states, console output, resource samples, memory figures and activity logs, with their JSON forms in the
// current key names and in the older names still spoken by peers before version 2.1.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <jsoncpp/json/value.h>

#include "network/error_log.h"

namespace network {

// Shared by batches, tasks, queues, regions, work items and workers.
enum State : int { StatePending = 0, StateInProgress = 1, StateCompleted = 2, StateReady = 3, StateOffline = 4 };

// Null for a number above 4.
Json::Value stateName(int state);
// "aborted" in place of "completed" when the flag is set.
Json::Value stateDisplayName(int state, bool aborted);
// Any text other than the five names (and anything that is not a text) gives pending.
int stateFromName(const Json::Value& name);

struct OutputItem {
    int type = 0;  // 0 standard output, 1 standard error
    std::string text;
};

struct ResourceSample {
    double time = 0;          // seconds since 1970, millisecond resolution
    double memory_usage = 0;  // percent of the machine's physical memory held by the process
    double cpu_usage = 0;     // percent

    // A sample of this process at the given time.
    static ResourceSample take(double time);
};

struct MemoryUsage {
    static constexpr std::uint64_t None = ~std::uint64_t(0);
    std::uint64_t bytes = None;
    std::uint64_t time = 0;

    bool isNone() const { return bytes == None; }
};

struct ActivityLog {
    std::vector<OutputItem> output;
    std::vector<ResourceSample> resource_usage;
    std::vector<std::shared_ptr<ErrorLog::Item>> errors;
    std::uint64_t next_revision = 0;

    Json::Value toJson(bool currentNames) const;
    static ActivityLog fromJson(const Json::Value& value);
};

Json::Value outputItemToJson(const OutputItem& item);
OutputItem outputItemFromJson(const Json::Value& value);
Json::Value outputItemsToJson(const std::vector<OutputItem>& items);
std::vector<OutputItem> outputItemsFromJson(const Json::Value& value);

Json::Value resourceSampleToJson(const ResourceSample& sample, bool currentNames);
ResourceSample resourceSampleFromJson(const Json::Value& value);
Json::Value resourceSamplesToJson(const std::vector<ResourceSample>& samples, bool currentNames);
std::vector<ResourceSample> resourceSamplesFromJson(const Json::Value& value);

// "none" is written as null; older peers name the time "timestamp".
Json::Value memoryUsageToJson(const MemoryUsage& usage, bool currentNames);
MemoryUsage memoryUsageFromJson(const Json::Value& value, bool currentNames);

std::set<std::string> jsonToStringSet(const Json::Value& value);
Json::Value stringSetToJson(const std::set<std::string>& values);
Json::Value idSetToJson(const std::set<unsigned>& ids);

// The wall clock in whole milliseconds, as seconds.
double currentTime();

}  // namespace network
