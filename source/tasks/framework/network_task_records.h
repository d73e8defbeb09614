#pragma once

// Network task records made from tasks: the records a command, batch or script submits for a parameter set
// and its targets, the follow-up records a worker reports for the stages its job queued, and the overlap
// counts that let independent records of a batch run side by side.

#include <memory>
#include <vector>

#include "core/param_map.h"
#include "network/network_task.h"
#include "tasks/framework/abstract_task_params.h"

class AbstractTask;
class Chunk;
class Frame;

// Document level: no targets, one work item.
NetworkTask toNetworkTask(const AbstractTaskParams& params);
// One [chunk key, frame key] target per frame, in order.
NetworkTask toNetworkTask(const AbstractTaskParams& params, const std::vector<std::shared_ptr<Frame>>& frames);
// One chunk key target per chunk, in order.
NetworkTask toNetworkTask(const AbstractTaskParams& params, const std::vector<std::shared_ptr<Chunk>>& chunks);

// One record per queued stage of the task, in queue order. A further stage of the job's own task names only
// its stage and the parameters that differ from `parentParams` (the task parameters its record will be laid
// over), a parameter set back to its default included.
void subtaskRecords(const AbstractTask& task, const ParamMap& parentParams, std::vector<NetworkTask>& out);

bool isExportTask(const AbstractTaskParams& params);

// Each record may run alongside the directly preceding records up to the first one it conflicts with. Two
// exports never conflict; otherwise two records conflict when either runs on the document or both use one
// chunk. A record whose task is unknown conflicts with every other.
void setOverlapCounts(std::vector<NetworkTask>& records);
