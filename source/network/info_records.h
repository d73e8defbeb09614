#pragma once

// The records with which the control interface describes the server, batches, tasks and workers, their JSON
// forms for peers of version 2.1 and later and for older peers, their readers (current names only), and the
// merging of incremental list and batch replies into what a client already holds.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <jsoncpp/json/value.h>

#include "core/version_number.h"
#include "network/protocol_records.h"

namespace network {

constexpr std::uint32_t kNoInfoId = 4294967295u;

// Whether a peer of this version reads the current key names (2.1 and later).
bool peerSpeaksCurrentNames(const VersionNumber& peer);

struct ServerVersion {
    std::string name;
    std::string version;
    std::string uuid;
};

struct ServerInfo {
    std::string name;
    std::string version;
    std::uint64_t startedAt = 0;
    double memorySize = 0;
    double databaseSize = 0;
    std::int32_t schedulingMode = 0;
    std::int32_t workerLimitPerNode = 0;
    std::set<std::string> failOnError;
    std::set<std::string> pauseWorkerOnError;
    ActivityLog history;
};

struct TaskInfo {
    std::string name;
    std::string title;
    Json::Value params;
    std::string paramsText;
    int state = StatePending;
    bool aborted = false;
    bool failed = false;
    bool gpuSupport = false;
    double progress = 0;
    double elapsedTime = 0;
    double remainingTime = 0;
    double processingTime = 0;
    std::int32_t targetCount = 0;
    std::int32_t targetsCompleted = 0;
    std::int32_t targetsFailed = 0;
    std::int32_t workitemsWaiting = 0;
    std::int32_t workitemsInprogress = 0;
    std::int32_t workitemsCompleted = 0;
    std::int32_t workitemsFailed = 0;
    std::vector<OutputItem> output;
    std::vector<ErrorLog::Item> errors;
};

struct BatchInfo {
    std::string path;
    std::string uuid;
    Json::Value meta;
    std::string username;
    int state = StatePending;
    bool aborted = false;
    bool failed = false;
    bool paused = false;
    std::int32_t priority = 0;
    std::int32_t workerLimit = 0;
    std::string minWorkerVersion;
    std::string maxWorkerVersion;
    std::string workerVersion;
    std::uint64_t startedAt = 0;
    std::uint64_t finishedAt = 0;
    std::uint32_t errorCount = 0;
    std::uint64_t lastErrorTime = 0;
    std::uint32_t lastErrorWorkerId = kNoInfoId;
    std::string lastErrorMessage;
    std::string lastErrorType;
    std::map<std::string, std::uint32_t> errorCountByType;
    // Only in the reply of "getBatchInfo".
    std::vector<TaskInfo> tasks;
    std::uint64_t nextRevision = 0;

    // Takes everything from the incoming reply except the task output, which is appended per task.
    void merge(const BatchInfo& incoming);
};

struct BatchList {
    struct Entry {
        std::uint32_t batchId = 0;
        BatchInfo info;
        TaskInfo task;  // the batch's current task; an empty name means none
    };
    std::vector<Entry> items;
    std::uint64_t nextRevision = 0;

    void merge(const BatchList& incoming);
};

struct WorkerInfo {
    std::string uuid;
    std::string hostaddr;
    std::string hostname;
    std::string version;
    int state = StatePending;
    bool aborted = false;
    bool paused = false;
    std::int32_t priority = 0;
    std::int32_t capability = 0;
    double memorySize = 0;
    std::uint32_t gpuMask = 0;
    bool cpuEnabled = false;
    std::uint32_t batchId = kNoInfoId;
    double progress = 0;
    std::string status;
    std::string taskName;
    Json::Value taskParams;
    std::uint64_t connectedAt = 0;
    std::uint64_t disconnectedAt = 0;
    std::uint32_t errorCount = 0;
    std::uint64_t lastErrorTime = 0;
    std::uint32_t lastErrorBatchId = kNoInfoId;
    std::string lastErrorMessage;
    std::string lastErrorType;
    std::map<std::string, std::uint32_t> errorCountByType;
    // Only in the reply of "getWorkerInfo".
    ActivityLog history;
};

struct WorkerList {
    struct Entry {
        std::uint32_t workerId = 0;
        WorkerInfo info;
        ResourceSample resourceUsage;
    };
    std::vector<Entry> items;
    std::uint64_t nextRevision = 0;

    void merge(const WorkerList& incoming);
};

// Writers fill a JSON object for a peer of the given version; readers take the current names and throw
// std::runtime_error naming the key for a member of the wrong type.
Json::Value writeServerVersion(const ServerVersion& record);
void readServerVersion(const Json::Value& value, ServerVersion& record);
Json::Value writeServerInfo(const ServerInfo& record, const VersionNumber& peer);
void readServerInfo(const Json::Value& value, ServerInfo& record);
Json::Value writeTaskInfo(const TaskInfo& record, const VersionNumber& peer);
void readTaskInfo(const Json::Value& value, TaskInfo& record);
// With `withTasks` the form of "getBatchInfo": "next_revision" and "tasks" besides.
Json::Value writeBatchInfo(const BatchInfo& record, const VersionNumber& peer, bool withTasks);
void readBatchInfo(const Json::Value& value, BatchInfo& record, bool withTasks);
Json::Value writeBatchList(const BatchList& record, const VersionNumber& peer);
void readBatchList(const Json::Value& value, BatchList& record);
// With `withHistory` the form of "getWorkerInfo".
Json::Value writeWorkerInfo(const WorkerInfo& record, const VersionNumber& peer, bool withHistory);
void readWorkerInfo(const Json::Value& value, WorkerInfo& record, bool withHistory);
Json::Value writeWorkerList(const WorkerList& record, const VersionNumber& peer);
void readWorkerList(const Json::Value& value, WorkerList& record);

}  // namespace network
