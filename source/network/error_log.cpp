/*
 * Builds the error entries for failed work items and the item description that starts their
 * message.
 */
#include "network/error_log.h"

#include <ctime>

#include "network/batch.h"
#include "network/task.h"
#include "network/worker.h"
#include "network/workitem.h"

namespace network {

std::string describeWorkitem(const Workitem& item) {
    std::string text = item.taskName();
    const std::string subtask = item.subtaskName();
    // The index counts from zero, so index 2 of 12 is shown as (3/12).
    if (!subtask.empty())
        text += "." + subtask + " (" + std::to_string(item.itemIndex() + 1) + "/" + std::to_string(item.itemCount()) +
                ")";
    return text;
}

std::shared_ptr<ErrorLog::Item> makeErrorItem(const Worker& worker, const std::shared_ptr<Workitem>& item,
                                              const std::string& type, const std::string& message) {
    auto entry = std::make_shared<ErrorLog::Item>();
    entry->time = std::uint64_t(std::time(nullptr));
    entry->worker_id = worker.id();
    // Without an item the batch and task ids stay -1 and the message gets no prefix.
    if (item) {
        if (Task* task = item->task())
            entry->task_id = std::int32_t(task->id());
        if (Batch* batch = item->batch())
            entry->batch_id = std::int32_t(batch->id());
    }
    entry->type = type;
    // An empty message stays empty rather than becoming a bare description.
    if (!message.empty())
        entry->message = (item ? describeWorkitem(*item) + ": " : std::string()) + message;
    return entry;
}

}  // namespace network
