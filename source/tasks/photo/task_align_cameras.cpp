/*
 * Estimates camera locations for a chunk, either in one pass on the chunk itself or as a chain of
 * numbered subtasks that share a task folder beside the chunk's data. Subtask 0 picks the route, 1
 * to 5 run the stages and 6 cleans up. Both routes record the chunk's state before the first
 * change, so a run that does not complete can be put back. The local pass resets what is asked
 * for, selects cameras and scans, clears sensors no aligned camera holds, solves, and then settles
 * region, rotation, depth maps and metadata.
 */
#include "tasks/photo/task_align_cameras.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <regex>
#include <stdexcept>

#include "core/exceptions.h"
#include "core/file_system.h"
#include "core/path_names.h"
#include "document/asset.h"
#include "document/asset_base.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/marker_base.h"
#include "document/sensor.h"
#include "image/metadata/meta_data.h"
#include "tasks/framework/task_params_text.h"
#include "algorithm/matching/structure_builder.h"
#include "tasks/photo/alignment_region.h"
#include "tasks/photo/alignment_snapshot.h"

namespace {

constexpr int kRegularCameras = camera_filter::Regular;

// Every setting of the task, as the local run uses them.
void fillBuilder(const TaskAlignCamerasParams& params, const std::shared_ptr<Chunk>& chunk, StructureBuilder& builder) {
    // The shared settings come first; the lines after it add those that a direct caller of
    // configureStructureBuilder has to set itself.
    configureStructureBuilder(params, chunk, builder);
    builder.method = 2;
    builder.sigma_threshold = params.sigma_threshold;
    builder.sigma_threshold_3d = params.sigma_threshold_3d;
    builder.adaptive_fitting = params.adaptive_fitting;
    builder.exclude_corners = params.exclude_corners;
    builder.create_components = params.create_components;
}

}  // namespace

void configureStructureBuilder(const TaskAlignCamerasParams& params, const std::shared_ptr<Chunk>& chunk,
                               StructureBuilder& builder) {
    builder.filter_threshold = params.filter_threshold;
    builder.model_threshold = params.model_threshold;
    builder.filter_threshold_3d = params.filter_threshold_3d;
    builder.model_threshold_3d = params.model_threshold_3d;
    builder.angle_threshold = params.angle_threshold;
    builder.match_level = params.match_level;
    builder.inaccurate_threshold = params.inaccurate_threshold;
    // Fixed here rather than taken from the task's parameters.
    builder.probability = 0.99f;
    builder.min_image = limitMinImage(chunk, params.min_image);
    builder.filter_sigma = params.filter_sigma;
}

// The builder serves just to turn the settings into block parameters; no estimation runs. The
// chunk is needed because it caps min_image.
SFM::Params sfmParamsFromTask(const TaskAlignCamerasParams& params, const std::shared_ptr<Chunk>& chunk) {
    StructureBuilder builder;
    fillBuilder(params, chunk, builder);
    return builder.blockParams();
}

// Gives an empty string for a null chunk or one without a path, so callers must rule that out
// before appending a folder name to the result.
std::string chunkDataFolder(const std::shared_ptr<Chunk>& chunk) {
    const std::string path = chunk ? chunk->path() : std::string();
    return path.empty() ? std::string() : filesystem::parentPath(path);
}

bool TaskAlignCameras::isApplicableToChunk(const std::shared_ptr<Chunk>& chunk) {
    if (!chunk || chunk->cameraCount(kRegularCameras) < 2) return false;
    return chunk->hasTiePoints() || chunk->markerCount(marker_filter::Regular) > 0;
}

void TaskAlignCameras::process(const std::shared_ptr<Chunk>& chunk, const ProgressCallback& progress) {
    if (!chunk) throw null_chunk("Null chunk");
    switch (params_.subtask) {
    case 0:
        progress.status("Estimating camera locations...");
        // The chain keeps its folder beside the chunk's data, so a chunk without a path is aligned
        // locally even when subdivision is requested.
        if (params_.subdivide_task && !chunk->path().empty())
            startChain(chunk);
        else
            alignLocally(chunk, progress);
        return;
    case 1:
    case 2:
    case 3:
    case 4:
    case 5: {
        using Stage = void (TaskAlignCameras::*)(const std::shared_ptr<Chunk>&, const ProgressCallback&);
        // The order must follow the subtask numbers, offset by one: subtask 3 takes stages[2],
        // which is update.
        static const Stage stages[] = {&TaskAlignCameras::initialize, &TaskAlignCameras::alignGroup,
                                       &TaskAlignCameras::update, &TaskAlignCameras::merge,
                                       &TaskAlignCameras::finalize};
        // Called for its exceptions; the returned path is dropped. A stage does not start with a
        // folder that fails the check.
        checkedTaskFolder(chunk);
        (this->*stages[params_.subtask - 1])(chunk, progress);
        return;
    }
    // No folder check here: cleanup accepts an empty path and has to restore the chunk before a
    // bad path can throw.
    case 6:
        cleanup(chunk);
        return;
    default:
        throw std::runtime_error("Unsupported subtask");
    }
}

void TaskAlignCameras::startChain(const std::shared_ptr<Chunk>& chunk) {
    const std::string folder = filesystem::createUniqueFolder(chunkDataFolder(chunk) + "/align");
    // Must be set before the clones below are taken, since they start from this task's parameters.
    params_.cache_path = folder;
    // Depth maps go only once the new alignment is complete ("finalize"); the reset is undone by the cleanup
    // of a run that did not get there.
    chain_ = std::make_shared<ChainState>(chunk);
    // Has to follow the creation of the chain state, which would otherwise record the chunk
    // already reset.
    if (params_.reset_alignment) resetAlignment(chunk);
    std::shared_ptr<TaskAlignCameras> initialize = clone();
    initialize->params_.subtask = 1;
    std::shared_ptr<TaskAlignCameras> finish = clone();
    finish->params_.subtask = 6;
    addSubtask(initialize, 1, 99);
    addSubtask(finish, 1, 1);
}

// Returns the task folder unchanged if it lies directly inside the chunk's data folder and has an
// expected name; throws in every other case, including an empty path or a chunk without a path.
std::string TaskAlignCameras::checkedTaskFolder(const std::shared_ptr<Chunk>& chunk) const {
    const std::string parent = chunkDataFolder(chunk);
    const std::string& folder = params_.cache_path;
    if (folder.empty()) throw std::runtime_error("Empty task folder path");
    if (parent.empty()) throw std::runtime_error("Task folder without a saved project: " + folder);
    // The whole name has to match: "align" and "align.12" pass, while "align.", "align.1b" and
    // "alignment" do not.
    static const std::regex name("align(\\.[0-9]+)?");
    const std::string base = filesystem::fileName(folder);
    // Both parents are resolved before they are compared, so two spellings of the same directory
    // count as equal.
    const std::string resolvedParent = filesystem::canonicalPath(parent);
    const std::string resolved = filesystem::canonicalPath(filesystem::parentPath(folder));
    if (folder.find("..") != std::string::npos || !std::regex_match(base, name) || resolved != resolvedParent)
        throw std::runtime_error("Invalid task folder: " + folder);
    return folder;
}

// The restore comes before the path checks, so neither an empty path nor a refused folder can
// prevent it.
void TaskAlignCameras::cleanup(const std::shared_ptr<Chunk>& chunk) const {
    // An empty path removes nothing; anything but an "align" folder beside the chunk's data is refused.
    if (chain_ && !chain_->complete) chain_->snapshot.restore();
    if (params_.cache_path.empty()) return;
    const std::string folder = checkedTaskFolder(chunk);
    filesystem::removeFolder(folder, chunkDataFolder(chunk));
}

// The mode decides what loses its transform: with align_laser_scans the scans do and cameras are
// left alone, otherwise the reverse.
void TaskAlignCameras::resetAlignment(const std::shared_ptr<Chunk>& chunk) const {
    if (params_.align_laser_scans) {
        for (const std::shared_ptr<AssetBase>& scan : chunk->assetBases(object_type::PointCloud, asset_filter::LaserScan))
            if (scan->hasTransform()) scan->resetTransform();
        return;
    }
    for (const std::shared_ptr<CameraBase>& camera : chunk->cameras(kRegularCameras))
        if (camera->hasTransform()) camera->resetTransform();
}

// Decides from the chunk's present transform, so alignLocally asks before the solve can change it.
bool TaskAlignCameras::removesDepthMaps(const std::shared_ptr<Chunk>& chunk) const {
    if (chunk->assetBases(object_type::DepthMaps).empty()) return false;
    if (params_.align_laser_scans) {
        const Transform transform = chunk->transform();
        // With scans, depth maps stay only if a scale is set and equals exactly 1.0: a scale of
        // 2.5, or none, removes them. The negated comparison also removes them for NaN.
        return !transform.hasScale || !(transform.scaleValue == 1.0);
    }
    return params_.reset_alignment;
}

// If either key list is filled, the lists replace the default choice of enabled objects, and an
// empty list adds nothing. Keys without an object in the chunk are skipped. Cameras and scans that
// are already placed join in both cases: with cameras {5} and camera 2 aligned, the selection
// holds 2 and 5.
AlignmentSelection TaskAlignCameras::selectObjects(const std::shared_ptr<Chunk>& chunk) const {
    std::set<Object::key_t> cameras, scans;
    if (!params_.cameras.empty() || !params_.point_clouds.empty()) {
        for (const auto key : params_.cameras)
            if (chunk->camera(Object::key_t(key))) cameras.insert(Object::key_t(key));
        for (const auto key : params_.point_clouds)
            if (chunk->pointCloudBase(Object::key_t(key))) scans.insert(Object::key_t(key));
    } else {
        for (const auto& camera : chunk->cameras(camera_filter::Enabled | kRegularCameras))
            cameras.insert(camera->key());
        for (const auto& scan :
             chunk->assetBases(object_type::PointCloud, asset_filter::Enabled | asset_filter::LaserScan))
            scans.insert(scan->key());
    }
    for (const auto& camera : chunk->cameras(kRegularCameras)) {
        // A camera tied to a selected scan is taken along with it, even if it was not listed.
        const std::shared_ptr<AssetBase> scan = camera->pointCloud();
        if ((scan && scans.count(scan->key())) || camera->isAligned(true)) cameras.insert(camera->key());
    }
    for (const auto& scan : chunk->assetBases(object_type::PointCloud, asset_filter::LaserScan))
        if (scan->hasTransform()) scans.insert(scan->key());
    AlignmentSelection selection;
    for (const auto key : cameras) selection.insert({object_type::Camera, std::int32_t(key)});
    for (const auto key : scans) selection.insert({object_type::PointCloud, std::int32_t(key)});
    return selection;
}

// Caps the requested minimum at what the chunk can supply: 3 requested with 2 enabled masters and
// no scans gives 2; 3 with 10 masters and 1 scan gives 1.
std::int32_t limitMinImage(const std::shared_ptr<Chunk>& chunk, std::int32_t minImage) {
    const auto masters =
        std::int64_t(chunk->cameraCount(camera_filter::Enabled | camera_filter::Master | kRegularCameras));
    std::int64_t limit = std::min<std::int64_t>(minImage, masters);
    // Laser scans count only in a chunk that has some: a photo chunk keeps its photo count as the limit.
    const auto scans =
        std::int64_t(chunk->assetBases(object_type::PointCloud, asset_filter::Enabled | asset_filter::LaserScan).size());
    if (scans > 0) limit = std::min(limit, scans);
    // A negative request becomes 0. The cast cannot overflow, as the limit never exceeds the
    // 32-bit request.
    return std::int32_t(std::max<std::int64_t>(limit, 0));
}

// A sensor keeps its values if at least one selected, already aligned camera uses it; the others
// go back so that old estimates do not enter the new solve.
void resetUnusedSensors(const std::shared_ptr<Chunk>& chunk, const AlignmentSelection& selection) {
    std::set<Object::key_t> kept;
    for (const auto& [type, key] : selection) {
        if (type != object_type::Camera) continue;
        const std::shared_ptr<CameraBase> camera = chunk->camera(Object::key_t(key));
        if (camera && camera->isAligned(true) && camera->sensor()) kept.insert(camera->sensor()->key());
    }
    for (const std::shared_ptr<Sensor>& sensor : chunk->sensorList()) {
        if (kept.count(sensor->key())) continue;
        if (sensor->hasCalibration()) sensor->resetCalibration();
        // Plane rotation and location survive when marked fixed; the calibration above has no such
        // condition.
        if (!sensor->fixedRotation() && sensor->hasPlaneRotation()) sensor->resetPlaneRotation();
        if (!sensor->fixedLocation() && sensor->hasPlaneLocation()) sensor->resetPlaneLocation();
    }
}

void TaskAlignCameras::storeTaskMeta(const std::shared_ptr<Chunk>& chunk) const {
    // The parameters of the task as the user gave them: a stage records the same entries as a local run.
    TaskAlignCamerasParams recorded = params_;
    recorded.subtask = 0;
    recorded.cache_path.clear();
    recorded.level = 0;
    // Works on a copy of the metadata, so nothing reaches the chunk until setMeta.
    MetaData meta = chunk->meta();
    meta.merge(makeTaskMeta(recorded));
    meta.setValue("AlignCameras/duration", toStringDouble(elapsed()));
    meta.setValue("AlignCameras/ram_used", toStringULong(peakMemory()));
    chunk->setMeta(meta);
}

void TaskAlignCameras::alignLocally(const std::shared_ptr<Chunk>& chunk, const ProgressCallback& progress) {
    if (!chunk) throw null_chunk("Null chunk");
    // Everything below happens on the chunk step by step; a failure anywhere puts the recorded state back, and
    // depth maps are removed only once the new alignment is complete.
    const AlignmentSnapshot snapshot(chunk);
    // Taken before the reset and the solve, to bring the rotation back afterwards if the solve
    // leaves none.
    Transform saved = chunk->transform();
    try {
        if (params_.reset_alignment) {
            resetAlignment(chunk);
            chunk->setRegion(oriented_bbox3<double>());
            // After a full reset the old rotation must not return, so the saved transform is
            // emptied too.
            saved = Transform();
        }
        const bool dropDepthMaps = removesDepthMaps(chunk);
        // Whether an enabled camera was still aligned after the reset but before the solve; it
        // decides at the end if the task's metadata is written.
        bool prior = false;
        for (const auto& camera : chunk->cameras(camera_filter::Enabled | kRegularCameras))
            prior = prior || camera->isAligned(true);
        const AlignmentSelection selection = selectObjects(chunk);
        resetUnusedSensors(chunk, selection);

        StructureBuilder builder;
        fillBuilder(params_, chunk, builder);
        const AlignmentObjects objects(selection.begin(), selection.end());
        // A false result is turned into an exception so that it takes the same restore path as
        // other failures.
        if (!estimateCameraLocations(builder, *chunk, objects, progress)) throw std::runtime_error("Can't align cameras");
        progress.checkAbort();

        const oriented_bbox3<double> region = chunk->region();
        // A region with all three sizes zero counts as unset. Without a reset, any other region is
        // kept as it was.
        if (params_.reset_alignment || (region.size[0] == 0 && region.size[1] == 0 && region.size[2] == 0))
            resetRegionToTiePoints(chunk);
        Transform current = chunk->transform();
        // Carries over the rotation alone, and just when the solve set none; scale and the rest of
        // the current transform stay.
        if (saved.hasRotation && !current.hasRotation) {
            current.rotationValue = saved.rotationValue;
            current.hasRotation = true;
            chunk->setTransform(current);
        }
        if (dropDepthMaps) chunk->removeAllDepthMaps();
        if (!prior) storeTaskMeta(chunk);
    } catch (...) {
        // Catches every exception type, restores the chunk and passes the same exception on.
        snapshot.restore();
        throw;
    }
}
