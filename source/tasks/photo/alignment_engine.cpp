/*
 * Aligns a chunk by loading its selected objects and then its tie points into a local block,
 * solving there, and saving both back. The chunk is written only in those last two calls.
 */
#include "tasks/photo/alignment_engine.h"

#include <cmath>

#include "algorithm/sfm/block.h"
#include "algorithm/sfm/chunk_loader.h"
#include "algorithm/sfm/chunk_writeback.h"
#include "algorithm/sfm/progress.h"
#include "document/chunk.h"
#include "tasks/framework/task_param_sets.h"

namespace {

SFM::Params blockParams(const TaskAlignCamerasParams& p, std::int32_t minImage) {
    SFM::Params params;
    params.pixelThresholdFactor = p.filter_threshold;
    params.pixelAccuracy = p.model_threshold;
    params.scanPixelThreshold = p.filter_threshold_3d;
    params.scanAccuracy = p.model_threshold_3d;
    // The threshold comes in degrees and is passed on in radians: 2 becomes about 0.035.
    params.minTriangulationAngle = double(p.angle_threshold) * 3.14159265358979323846 / 180.0;
    params.pixelSigmaFactor = p.sigma_threshold;
    params.spatialSigmaFactor = p.sigma_threshold_3d;
    params.maxInaccuracy = p.inaccurate_threshold;
    params.finalFiltering = p.filter_sigma ? 1 : 0;
    params.adaptiveFitting = p.adaptive_fitting ? 1 : 0;
    // Clamped before the cast, as a negative minimum would turn into a huge unsigned number.
    params.minPointObservations = std::uint64_t(std::max<std::int32_t>(minImage, 0));
    return params;
}

}  // namespace

bool estimateCameraLocations(const AlignmentRequest& request, const std::shared_ptr<Chunk>& chunk,
                             const ProgressCallback& progress) {
    // params is null in a new request and must be set before this call.
    const SFM::Params params = blockParams(*request.params, request.minImage);
    SFM::ObjectSelection selection(request.selection.begin(), request.selection.end());
    SFM::Block block;
    SFM::loadChunk(block, *chunk, selection, params);
    SFM::loadTiePoints(block, *chunk, params);
    ProgressSFM reporter(&progress);
    if (!block.align(params, &reporter)) return false;
    // Last point at which an abort can stop the results from being written.
    progress.checkAbort();
    // Only a complete alignment reaches the chunk.
    SFM::saveChunk(block, *chunk);
    SFM::saveTiePoints(block, *chunk);
    return true;
}
