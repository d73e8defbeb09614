#pragma once

// The common part of the generated parameter sets: every class answers its name, level, title, network
// properties, stage table and export keys from the static members its table entry declares, so that a class
// entry only states what differs from the base.

#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>

#include "tasks/framework/abstract_task_params.h"

// The set of stage ids as a bit mask (ids 0 to 63).
constexpr std::uint64_t stageMask(std::initializer_list<int> stages) {
    std::uint64_t mask = 0;
    for (int stage : stages) mask |= std::uint64_t(1) << stage;
    return mask;
}

template <class D>
class TaskParamsBase : public AbstractTaskParams {
public:
    std::string name() const override { return D::kName; }

    // Either one level for every stage, or chunk level for the listed stages and frame level for the others.
    TaskTarget target() const override {
        if constexpr (requires { D::kChunkStages; })
            return inStages(D::kChunkStages) ? TaskTarget::Chunk : TaskTarget::Frame;
        else
            return D::kTarget;
    }

    std::string displayName() const override {
        if constexpr (requires { D::kTitle; })
            return D::kTitle;
        else
            return AbstractTaskParams::displayName();
    }

    bool supportsGpu() const override {
        if constexpr (requires { D::kGpuAlways; })
            return true;
        else if constexpr (requires { D::kGpuStages; })
            return inStages(D::kGpuStages);
        else
            return false;
    }

    bool runOnAbort() const override {
        if constexpr (requires { D::kRunOnAbortStages; })
            return inStages(D::kRunOnAbortStages);
        else
            return false;
    }

    bool continueOnError() const override {
        if constexpr (requires { D::kContinueOnErrorStages; })
            return inStages(D::kContinueOnErrorStages);
        else
            return false;
    }

    const SubtaskTableEntry* subtaskTable() const override {
        if constexpr (requires { D::kSubtasks; })
            return D::kSubtasks;
        else
            return nullptr;
    }

    void exportParams(ParamMap& map) const override {
        if constexpr (requires { D::exportKeys(); })
            serialize(map, D::exportKeys());
        else
            serialize(map, {});
    }

protected:
    bool inStages(std::uint64_t mask) const {
        std::int32_t stage = 0;
        if constexpr (requires(const D& d) { d.subtask; }) stage = static_cast<const D*>(this)->subtask;
        return stage >= 0 && stage < 64 && ((mask >> stage) & 1) != 0;
    }
};
