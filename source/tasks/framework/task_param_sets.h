#pragma once

// The parameter set classes of all tasks, declared from the table in task_param_table.h. Each class holds its
// parameters as plain fields whose initialisers are the defaults; task code reads and writes them directly
// (params().downscale) and exchanges them by name through serializeParams.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "camera/euler_angles.h"
#include "core/palette.h"
#include "crs/coordinate_system.h"
#include "crs/gl_viewpoint.h"
#include "crs/ortho_projection.h"
#include "document/information.h"
#include "document/mesh_model.h"
#include "document/shape.h"
#include "geom/bbox.h"
#include "geom/matrix.h"
#include "geom/vector.h"
#include "image/image_format.h"
#include "tasks/framework/param_codec.h"
#include "tasks/framework/task_enums.h"
#include "tasks/framework/task_params_base.h"

#define TASK_PARAMS(Class, Name)                   \
    class Class : public TaskParamsBase<Class> {   \
    public:                                        \
        static constexpr const char* kName = Name; \
        void serializeParams(ParamMap& map, const ParamCodecOptions& options) override;
#define TASK_TITLE(title) static constexpr const char* kTitle = title;
#define TASK_TARGET(level) static constexpr TaskTarget kTarget = TaskTarget::level;
#define TASK_CHUNK_STAGES(...) static constexpr std::uint64_t kChunkStages = stageMask({__VA_ARGS__});
#define TASK_GPU_ALWAYS() static constexpr bool kGpuAlways = true;
#define TASK_GPU_STAGES(...) static constexpr std::uint64_t kGpuStages = stageMask({__VA_ARGS__});
#define TASK_GPU_CUSTOM() bool supportsGpu() const override;
#define TASK_VALIDATE() void validate() const override;
#define TASK_RUN_ON_ABORT_STAGES(...) static constexpr std::uint64_t kRunOnAbortStages = stageMask({__VA_ARGS__});
#define TASK_CONTINUE_ON_ERROR_STAGES(...) \
    static constexpr std::uint64_t kContinueOnErrorStages = stageMask({__VA_ARGS__});
#define TASK_EXPORT_KEYS(...)                                 \
    static const std::set<std::string>& exportKeys() {        \
        static const std::set<std::string> keys{__VA_ARGS__}; \
        return keys;                                          \
    }
#define TASK_SUBTASKS(...) static constexpr SubtaskTableEntry kSubtasks[] = {__VA_ARGS__, {0, nullptr}};
#define TASK_ENUM(Name, ...) enum class Name : std::int32_t { __VA_ARGS__ };
#define PARAM(Kind, name, description, ...) Kind name = __VA_ARGS__;
#define HIDDEN(Kind, name, ...) Kind name = __VA_ARGS__;
#define SECRET(Kind, name, description, ...) Kind name = __VA_ARGS__;
#define PATH(name, description, ...) std::string name = __VA_ARGS__;
#define HIDDEN_PATH(name, ...) std::string name = __VA_ARGS__;
#define PATHS(name, description) std::vector<std::string> name;
#define HIDDEN_PATHS(name) std::vector<std::string> name;
#define SUBTASK() std::int32_t subtask = 0;
#define END_TASK_PARAMS \
    }                   \
    ;

#include "tasks/framework/task_param_table.h"

#include "tasks/framework/task_param_table_undef.h"

// Rendering images from depth maps takes the depth map builder's parameters, stages and export as they are.
class TaskRenderImagesParams final : public TaskBuildDepthMapsParams {
public:
    std::string name() const override { return "RenderImages"; }

    // The file name template of the rendered images; set by the task, not exchanged.
    std::string path = "image{filenum}.jpg";
};

// A new parameter set of the task with the defaults of its class; null when no task has the name. The names
// compare exactly (case included).
std::shared_ptr<AbstractTaskParams> createTaskParams(const std::string& name);
// Every task name that createTaskParams accepts, in ascending order.
std::vector<std::string> taskParamsNames();
