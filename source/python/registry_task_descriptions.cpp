/*
 * Answers the scripting layer's questions about tasks from the task registry. The list of tasks
 * comes straight from the registry, while the parameters of one task are read from a freshly
 * created instance. Installing binds the enumerations to their script names and then publishes the
 * descriptions, which module creation reads to decide which task classes to make.
 */
#include "python/registry_task_descriptions.h"

#include "python/variant_python.h"
#include "tasks/framework/abstract_task.h"
#include "tasks/framework/task_param_sets.h"
#include "tasks/framework/task_params_text.h"

namespace {

class RegistryTaskDescriptions final : public TaskDescriptions {
public:
    std::vector<RegisteredTask> registeredTaskList() const override {
        std::vector<RegisteredTask> tasks;
        // The second part of each pair becomes the task's flag; module creation skips a task whose
        // flag is false, so it gets no class under `Tasks`.
        for (const auto& [name, scriptable] : AbstractTask::listTasks())
            tasks.push_back(RegisteredTask{name, scriptable});
        return tasks;
    }

    std::shared_ptr<const TaskParamsDescription> createTaskParams(const std::string& name) const override {
        const auto task = AbstractTask::createTask(name);
        // A name for which the registry makes no task gives null, so callers have to test the
        // result.
        if (!task) return nullptr;
        // A reference into the task, which therefore has to live until the last encoding below is
        // done.
        const AbstractTaskParams& params = task->params();
        auto description = std::make_shared<TaskParamsDescription>();
        description->documentedNames = listTaskParams(params, true);
        params.encodeParams(description->values, false, true);
        // The descriptions arrive as variants keyed by parameter name and are converted to plain
        // text one by one.
        ParamMap texts;
        params.encodeDescriptions(texts);
        for (const auto& [key, text] : texts) description->descriptions[key] = text.toString();
        return description;
    }
};

void bindTaskEnumerations() {
    bindVariantEnum<DataSource>("DataSource");
    bindVariantEnum<BlendingMode>("BlendingMode");
    // The script name need not match the C++ type: `InterpolationMode` is bound as
    // "Interpolation".
    bindVariantEnum<InterpolationMode>("Interpolation");
    bindVariantEnum<ImageFormat>("ImageFormat");
    bindVariantEnum<ModelFormat>("ModelFormat");
    bindVariantEnum<PointCloudFormat>("PointCloudFormat");
    bindVariantEnum<RasterFormat>("RasterFormat");
    bindVariantEnum<RasterTransformType>("RasterTransformType");
    bindVariantEnum<ReferenceFormat>("ReferenceFormat");
    bindVariantEnum<ReferenceItems>("ReferenceItems");
    bindVariantEnum<ShapesFormat>("ShapesFormat");
    bindVariantEnum<TiledModelFormat>("TiledModelFormat");
    bindVariantEnum<TrajectoryFormat>("TrajectoryFormat");
    bindVariantEnum<CamerasFormat>("CamerasFormat");
    bindVariantEnum<ServiceType>("ServiceType");
    bindVariantEnum<EulerAngles>("EulerAngles");
    bindVariantEnum<prescription::ClassificationMethod>("ClassificationMethod");
    bindVariantEnum<Shape::BoundaryType>("Shape.BoundaryType");
    bindVariantEnum<MeshModel::TextureType>("Model.TextureType");
    bindVariantEnum<TaskBuildDepthMapsParams::FilterMode>("FilterMode");
    bindVariantEnum<TaskImportVideoParams::FrameStep>("FrameStep");
    bindVariantEnum<TaskBuildModelParams::SurfaceType>("SurfaceType");
    bindVariantEnum<TaskBuildModelParams::FaceCount>("FaceCount");
    bindVariantEnum<TaskBuildUVParams::MappingMode>("MappingMode");
    bindVariantEnum<TaskDetectMarkersParams::TargetType>("TargetType");
    bindVariantEnum<TaskMatchPhotosParams::ReferencePreselectionMode>("ReferencePreselectionMode");
    bindVariantEnum<TaskGenerateMasksParams::MaskingMode>("MaskingMode");
    bindVariantEnum<TaskGenerateMasksParams::MaskOperation>("MaskOperation");
    bindVariantEnum<TaskExportCamerasParams::RotationOrder>("RotationOrder");
    bindVariantEnum<TaskAddPhotosParams::ImageLayout>("ImageLayout");
    // The class prefix keeps the three `Criterion` enumerations apart; without it they would share
    // one name.
    bindVariantEnum<TaskCleanModelParams::Criterion>("Model.Criterion");
    bindVariantEnum<TaskCleanPointCloudParams::Criterion>("PointCloud.Criterion");
    bindVariantEnum<TaskCleanTiePointsParams::Criterion>("TiePoints.Criterion");
}

}  // namespace

std::shared_ptr<const TaskDescriptions> makeRegistryTaskDescriptions() {
    return std::make_shared<RegistryTaskDescriptions>();
}

// Has to run before the scripting module is created, since that creation makes task classes only
// from descriptions already installed.
void installRegistryTaskDescriptions() {
    bindTaskEnumerations();
    setTaskDescriptions(makeRegistryTaskDescriptions());
}
