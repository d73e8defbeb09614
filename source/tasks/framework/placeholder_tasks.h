#pragma once

// Tasks whose work is not in this program yet: they carry their parameter set, answer every applicability
// question with no and fail "Not implemented" when run. The task library registers the working tasks in
// their place (AbstractTask::replaceTask).

#include "tasks/framework/abstract_point_cloud_task.h"
#include "tasks/framework/abstract_task.h"

template <class Params>
class PlaceholderTask final : public AbstractTask {
public:
    const Params& params() const override { return params_; }
    Params& params() override { return params_; }

    bool isApplicableToChunk(const std::shared_ptr<Chunk>&) override { return false; }

private:
    Params params_;
};

template <class Params>
class PlaceholderPointCloudTask final : public AbstractPointCloudTask<PlaceholderPointCloudTask<Params>, Params> {};
