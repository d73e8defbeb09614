/*
 * Gathers the coordinate systems in use by walking from the workspace through its chunks to their
 * frames, each level merging the sets of the level below. Sets ordered by CoordinateSystemLess
 * collapse systems that compare equal. The grid shift listing runs on top of that walk, turning
 * each collected system into an operation chain and keeping the chain's grid steps. A null
 * workspace, chunk or frame adds nothing.
 */
#include "tasks/framework/helpers/coordinate_systems_in_use.h"

#include "crs/coordinate_operation_context.h"
#include "crs/operation_chain.h"
#include "document/asset_base.h"
#include "document/chunk.h"
#include "document/elevation.h"
#include "document/frame.h"
#include "document/orthomosaic.h"
#include "document/point_cloud.h"
#include "document/shapes.h"
#include "document/tiled_model.h"
#include "document/workspace.h"

namespace {

// Every insertion of a single system passes through here, which keeps invalid systems out of the
// sets; the merges further up rely on that and do not check again.
void insertValid(CoordinateSystemSet& set, const CoordinateSystem& crs) {
    if (crs.isValid()) set.insert(crs);
}

}  // namespace

CoordinateSystemSet frameCoordinateSystems(const std::shared_ptr<Frame>& frame) {
    CoordinateSystemSet result;
    if (!frame) return result;
    for (const auto& cloud : frame->pointClouds(0))
        if (cloud) insertValid(result, cloud->crs());
    for (const auto& model : frame->tiledModels())
        if (model) insertValid(result, model->crs());
    for (const auto& orthomosaic : frame->orthomosaics())
        if (orthomosaic) insertValid(result, orthomosaic->crs().crs);
    for (const auto& elevation : frame->elevations())
        if (elevation) insertValid(result, elevation->crs());
    if (const auto shapes = frame->shapes()) insertValid(result, shapes->projection().crs);
    return result;
}

CoordinateSystemSet chunkCoordinateSystems(const std::shared_ptr<Chunk>& chunk) {
    CoordinateSystemSet result;
    if (!chunk) return result;
    insertValid(result, chunk->crs());
    insertValid(result, chunk->cameraCrs());
    insertValid(result, chunk->markerCrs());
    for (const auto& entry : chunk->allAssetBases()) {
        if (!entry) continue;
        insertValid(result, entry->crs());
        if (entry->hasReferencePoseCrs()) insertValid(result, entry->referencePoseCrs());
    }
    for (const auto& frame : chunk->frames()) {
        // Held in a named set because begin() and end() must come from the same object; two calls
        // would give iterators into two different sets.
        const CoordinateSystemSet inFrame = frameCoordinateSystems(frame);
        result.insert(inFrame.begin(), inFrame.end());
    }
    return result;
}

CoordinateSystemSet documentCoordinateSystems(const std::shared_ptr<Workspace>& document) {
    CoordinateSystemSet result;
    if (!document) return result;
    for (const auto& chunk : document->chunks()) {
        const CoordinateSystemSet inChunk = chunkCoordinateSystems(chunk);
        result.insert(inChunk.begin(), inChunk.end());
    }
    return result;
}

std::set<GridShiftPair> documentGridShifts(const std::shared_ptr<Workspace>& document) {
    std::set<GridShiftPair> result;
    if (!document) return result;
    GeoidContextPtr context = document->geoids();
    // The fallback is settled once, before the loop, so all chains are built under the same
    // context.
    if (!context) context = getGeoidContext();
    for (const CoordinateSystem& crs : documentCoordinateSystems(document)) {
        const OperationChain chain = makeSystemChain(crs.geocentricCrs(), crs, context);
        // Several systems may need the same grid; the set compares source, then target, and keeps
        // one pair for them.
        for (const GridShiftEntry& entry : listGridShifts(chain)) result.insert({entry.source, entry.target});
    }
    return result;
}
