#pragma once

// The job runner of a network worker: one job of a batch becomes one task run on a freshly opened copy of the
// project, the changed target is saved, the stages the run queued go back to the server as follow-up
// records, and every failure becomes an error code and message.

#include <memory>
#include <string>

#include "core/param_map.h"
#include "core/progress_callback.h"

class AbstractTask;

namespace network {
class DispatchClient;
struct JobParams;
}  // namespace network

// True when the task ran and its results were stored. On failure the job carries an error item (code and
// message) and an "Error: " line goes to standard error.
bool runJob(network::DispatchClient* client, const std::shared_ptr<network::JobParams>& job,
            const ProgressCallback& progress);

// The run itself; throws on failure.
void runJobTask(network::DispatchClient& client, network::JobParams& job, const ProgressCallback& progress);

// "Name[.stage (i/n)][: parameters]" on standard output.
void printTaskHeader(const AbstractTask& task, const ParamMap& params);
