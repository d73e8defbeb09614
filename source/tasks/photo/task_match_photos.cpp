/*
 * Turns the task's parameters into one run of the matching engine over a frame's photos. The entry
 * point checks the subtask and the work item sizes, then the single pass picks the cameras,
 * translates the parameters into engine settings, describes which pairs to consider and calls the
 * engine. The frame's tie points are the state at stake: with a reset they are taken off the frame
 * before the run and put back if the engine throws. The applicability checks only count regular
 * cameras in the chunk, so a run can still be refused later when the selection leaves fewer than
 * two items.
 */
#include "tasks/photo/task_match_photos.h"

#include <iostream>
#include <stdexcept>

#include "algorithm/matching/matching_driver.h"
#include "algorithm/matching/matching_settings.h"
#include "core/exceptions.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/tie_points.h"
#include "image/metadata/meta_data.h"
#include "tasks/framework/task_params_text.h"

namespace {

constexpr int kPhotoCameras = camera_filter::Regular;

// Depends on the parameters alone, not on the frame. The choice of pairs (user pairs, reference
// and known orientation) is not part of these settings; matchSinglePass puts it in a separate
// PairPreselection, so a new parameter has to be added to the right one of the two.
MatchingSettings settingsOf(const TaskMatchPhotosParams& p) {
    MatchingSettings s;
    s.downscale = p.downscale;
    s.downscale3d = p.downscale_3d;
    s.blobThreshold = p.blob_threshold;
    s.ntrees = p.ntrees;
    s.neighbourChecks = p.neighbour_checks;
    s.keypointLimit = p.keypoint_limit;
    s.keypointLimit3d = p.keypoint_limit_3d;
    s.keypointLimitDepthMaps = p.keypoint_limit_depth_maps;
    s.keypointLimitPerMpx = p.keypoint_limit_per_mpx;
    s.tiepointLimit = p.tiepoint_limit;
    s.genericPreselection = p.generic_preselection;
    s.genericPreselectionLimit = p.generic_preselection_limit;
    s.genericPreselectionLevel = p.generic_preselection_level;
    s.filterMatches = p.filter_matches;
    s.binaryFeatures = p.binary_features;
    s.guidedMatching = p.guided_matching;
    s.guidedMatchingNeighbors = p.guided_matching_neighbors;
    s.excludeCorners = p.exclude_corners;
    s.filterWeakPoints = p.filter_weak_points;
    // The engine has no stationary point filter yet; the option is on by default, so a run without it must
    // still match (the points stay, and the log says so).
    if (p.filter_stationary_points)
        std::cerr << "Warning: stationary tie point filtering is not available, stationary points are kept"
                  << std::endl;
    s.filterStationaryPoints = false;
    s.laserScansVerticalAxis = p.laser_scans_vertical_axis;
    s.laserScansUseInitialOrientation = p.laser_scans_use_initial_orientation;
    s.laserScansResolution = p.laser_scans_resolution;
    s.matchDepthMaps = p.match_depth_maps;
    s.setMatchLaserScans(p.match_laser_scans);
    s.setMaskOptions(p.filter_mask, p.mask_tiepoints, p.generic_preselection_reduce);
    s.taskMeta = makeTaskMeta(p);
    return s;
}

}  // namespace

bool TaskMatchPhotos::isApplicableToFrame(const std::shared_ptr<Frame>& frame) {
    // A null frame and a frame without a chunk both end as a null chunk here, so the single test
    // below covers them.
    const std::shared_ptr<Chunk> chunk = frame ? frame->chunk() : nullptr;
    return chunk && chunk->cameraCount(kPhotoCameras) >= 2;
}

bool TaskMatchPhotos::isApplicableToChunk(const std::shared_ptr<Chunk>& chunk) {
    return chunk && chunk->cameraCount(kPhotoCameras) >= 2;
}

void TaskMatchPhotos::process(const std::shared_ptr<Frame>& frame, const ProgressCallback& progress) {
    if (params_.subtask != 0) throw std::runtime_error("Unsupported subtask");
    // Zero and negative sizes are refused up front, although the single pass does not divide its
    // work by them.
    if (params_.workitem_size_cameras <= 0 || params_.workitem_size_pairs <= 0 || params_.max_workgroup_size <= 0)
        throw std::runtime_error("Invalid work item size");
    progress.status("Matching photos...");
    // The distributed stages are not in this program yet: a subdivided run matches in one pass as well.
    matchSinglePass(frame, progress);
}

void TaskMatchPhotos::matchSinglePass(const std::shared_ptr<Frame>& frame, const ProgressCallback& progress) {
    if (!frame) throw null_frame("Null frame");
    const std::shared_ptr<Chunk> chunk = frame->chunk();
    if (!chunk) throw null_chunk("Null chunk");
    if (params_.match_laser_scans) throw std::runtime_error("Matching of laser scans is not supported yet");

    KeySet keys;
    for (const auto key : params_.cameras) keys.insert(Object::key_t(key));
    for (const auto& pair : params_.pairs) {
        // An explicit camera list wins over the pairs. With cameras {1, 2, 3} and the pair (4, 5)
        // the keys stay {1, 2, 3}; with no cameras, the pairs (4, 5) and (5, 6) give {4, 5, 6},
        // the shared camera once.
        if (!params_.cameras.empty()) break;
        keys.insert(Object::key_t(pair.first));
        keys.insert(Object::key_t(pair.second));
    }
    // When neither cameras nor pairs are given, a null pointer is passed instead of an empty key
    // set.
    std::vector<MatchItem> items = cameraItems(*frame, keys.empty() ? nullptr : &keys);
    if (items.size() < 2) throw std::runtime_error("Not enough items");

    MatchingSettings settings = settingsOf(params_);
    PairPreselection preselection;
    for (const auto& pair : params_.pairs) preselection.userPairs.insert({std::int32_t(pair.first), std::int32_t(pair.second)});
    preselection.reference = params_.reference_preselection;
    preselection.referenceMode = std::int32_t(params_.reference_preselection_mode);
    preselection.referenceNeighbors = params_.reference_preselection_neighbors;
    preselection.knownOrientation = params_.known_orientation;

    // Resetting the matches must not lose them when the new run fails: they are put back then.
    const std::shared_ptr<TiePoints> previous = frame->tiePoints();
    // The local shared pointer still holds the old tie points after the frame lets go of them,
    // which is what makes the restore below possible.
    if (params_.reset_matches && previous) frame->clearTiePoints();
    std::shared_ptr<TiePoints> tiePoints;
    try {
        tiePoints = matchPhotos(frame, settings, items, preselection, progress);
    } catch (...) {
        // The condition mirrors the one for clearing, so tie points are put back only where this
        // run removed them. The exception then goes on to the caller unchanged.
        if (params_.reset_matches && previous) frame->setTiePoints(previous);
        throw;
    }
    // Without a result there is nothing to attach the run's duration and memory to.
    if (!tiePoints) return;
    tiePoints->setMetaValue("MatchPhotos/duration", toStringDouble(elapsed()));
    tiePoints->setMetaValue("MatchPhotos/ram_used", toStringULong(peakMemory()));
}
