#include "tasks/framework/task_params_json.h"

#include <mutex>
#include <stdexcept>

namespace {

std::mutex codecMutex;
std::shared_ptr<const TaskParamsJsonCodec> installedCodec;

}  // namespace

std::shared_ptr<const TaskParamsJsonCodec> taskParamsJsonCodec() {
    std::lock_guard<std::mutex> lock(codecMutex);
    if (!installedCodec) throw std::runtime_error("No task parameter encoding is installed");
    return installedCodec;
}

void setTaskParamsJsonCodec(std::shared_ptr<const TaskParamsJsonCodec> codec) {
    std::lock_guard<std::mutex> lock(codecMutex);
    installedCodec = std::move(codec);
}
