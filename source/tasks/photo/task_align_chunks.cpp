/*
 * Brings chunks of a document into one common frame: a method picked by number works out matrices
 * for the chunks, which are then written into the chunks' transforms. One request object carries
 * the settings to the method and its results back, keyed by chunk, so the writing step is the same
 * for all three methods. That step runs only after the method has returned and the abort check has
 * passed.
 */
#include "tasks/photo/task_align_chunks.h"

#include <iostream>
#include <map>
#include <stdexcept>

#include "algorithm/matching/chunk_alignment.h"
#include "core/exceptions.h"
#include "document/chunk.h"
#include "document/transform.h"
#include "document/workspace.h"

std::vector<std::shared_ptr<Chunk>> TaskAlignChunks::chunkList(const std::shared_ptr<Workspace>& document) const {
    if (params_.chunks.empty()) return document->chunks();
    KeySet keys;
    for (const auto key : params_.chunks) keys.insert(Object::key_t(key));
    return document->chunksByKeys(keys);
}

bool TaskAlignChunks::isApplicableToDocument(const std::shared_ptr<Workspace>& document) {
    if (!document) return false;
    const std::vector<std::shared_ptr<Chunk>> chunks = chunkList(document);
    if (chunks.size() < 2) return false;
    if (params_.method != 1) return true;
    // A marker alignment needs two chunks with three markers or more, since three points not on
    // one line are the least that fix a placement in space. Marker counts of 5, 3 and 2 pass; 5, 2
    // and 2 do not.
    std::size_t withMarkers = 0;
    for (const auto& chunk : chunks)
        if (chunk->markerCount() >= 3) ++withMarkers;
    return withMarkers >= 2;
}

void TaskAlignChunks::process(const std::shared_ptr<Workspace>& document, const ProgressCallback& progress) {
    if (!isApplicableToDocument(document)) throw permanent_error("Operation not applicable");
    const std::vector<std::shared_ptr<Chunk>> chunks = chunkList(document);
    std::cout << "Aligning " << chunks.size() << " chunks..." << std::endl;

    ChunkAlignmentRequest request;
    request.reference = document->findChunk(Object::key_t(params_.reference));
    request.fitScale = params_.fit_scale;
    switch (params_.method) {
    case 0:
        request.downscale = params_.downscale;
        request.genericPreselection = params_.generic_preselection;
        request.filterMask = params_.filter_mask;
        request.maskTiePoints = params_.mask_tiepoints;
        request.keypointLimit = params_.keypoint_limit;
        request.blobThreshold = params_.match_blob_threshold;
        request.ntrees = params_.match_ntrees;
        request.neighbourChecks = params_.match_neighbour_checks;
        request.binaryFeatures = params_.match_binary_features;
        alignChunksByTiePoints(request, chunks, progress);
        break;
    case 1: {
        KeySet markers;
        for (const auto key : params_.markers) markers.insert(Object::key_t(key));
        alignChunksByMarkers(request, chunks, markers);
        break;
    }
    case 2:
        alignChunksByCameras(request, chunks);
        break;
    default:
        throw std::runtime_error("Invalid alignment method");
    }
    progress.checkAbort();

    const std::shared_ptr<Chunk>& reference = request.reference;
    // The reference's coordinate system is handed on only if the reference itself got a matrix. A
    // null reference ends the test before it is dereferenced.
    const bool copyCrs = reference && request.transforms.count(reference->key()) &&
                         reference->crs().isValid() && reference->crs().kind != CrsLocal;
    std::size_t unplaced = 0;
    for (const std::shared_ptr<Chunk>& chunk : chunks) {
        const auto found = request.transforms.find(chunk->key());
        if (found == request.transforms.end()) {
            // Nothing tied this chunk to the others: it keeps its own placement.
            ++unplaced;
            continue;
        }
        if (copyCrs) chunk->setCrs(reference->crs(), CoordinateSystem());
        // Changing a copy and setting it back keeps the other fields of the transform. The
        // reference also keeps its lock state, while the other placed chunks are unlocked.
        Transform transform = chunk->transform();
        transform.setMatrix(found->second);
        if (chunk != reference) transform.setLocked(false);
        chunk->setTransform(transform);
    }
    if (unplaced > 0)
        std::cerr << "Warning: " << unplaced << " of " << chunks.size()
                  << " chunks could not be aligned and keep their transforms" << std::endl;
    progress.progress(100);
}
