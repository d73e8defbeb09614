#pragma once

// An error entry of the server model: who failed (worker), on what (batch and task), when, with which error
// type and text. Entries are shared between the worker record, the batch and the lists that report them, and
// never change once built.

#include <cstdint>
#include <memory>
#include <string>

#include <jsoncpp/json/value.h>

namespace network {

class Worker;
class Workitem;

class ErrorLog {
public:
    struct Item {
        std::uint64_t time = 0;  // seconds since 1970
        std::int32_t worker_id = -1;
        std::int32_t batch_id = -1;
        std::int32_t task_id = -1;
        std::string message;
        std::string type;
    };
};

// An entry for a failed work item; the message gets the item's description in front when it is not empty.
std::shared_ptr<ErrorLog::Item> makeErrorItem(const Worker& worker, const std::shared_ptr<Workitem>& item,
                                              const std::string& type, const std::string& message);
// The task name, and for a sub-task ".", its name and " (index/count)": "T.S (3/12)".
std::string describeWorkitem(const Workitem& item);

// "worker_id" (older peers: "node_id") and "batch_id" only when set, "type" only when not empty.
Json::Value errorItemToJson(const ErrorLog::Item& item, bool currentNames);
ErrorLog::Item errorItemFromJson(const Json::Value& value);

}  // namespace network
