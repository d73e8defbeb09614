/*
 * Aligns chunks by matching their photos against each other. The chunks are appended to a
 * temporary merged chunk, keypoints are detected on the source frames and refiled under the merged
 * keys, and matching runs on the merged frames. One adjustment block per chunk is then built from
 * the new tie points, and blocks are merged into the reference block until none fits any more. The
 * key maps made by mergeForAlignment link merged and source objects throughout.
 */
#include <iostream>
#include <mutex>
#include <set>
#include <stdexcept>

#include "algorithm/matching/chunk_alignment.h"
#include "algorithm/matching/matching_driver.h"
#include "algorithm/matching/photo_matching.h"
#include "algorithm/matching/structure_builder.h"
#include "algorithm/sfm/chunk_loader.h"
#include "algorithm/sfm/component_ops.h"
#include "core/exceptions.h"
#include "core/progress_callback.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/keypoint_block.h"
#include "document/tie_points.h"
#include "document/transform.h"

namespace {

// A function-local static is constructed on first use, so an appender can be installed even during
// static initialisation.
std::mutex& appenderMutex() {
    static std::mutex mutex;
    return mutex;
}

// Read and write this only while holding appenderMutex.
ChunkAppender& installedAppender() {
    static ChunkAppender appender;
    return appender;
}

matrix4x4<double> product(const matrix4x4<double>& a, const matrix4x4<double>& b) {
    matrix4x4<double> out;
    multiplyMatrix4x4(a.m, b.m, out.m);
    return out;
}

SFM::Params blockParams(const ChunkAlignmentRequest& r) {
    SFM::Params p;
    p.pixelThresholdFactor = double(r.filterThreshold);
    p.pixelAccuracy = double(r.modelThreshold);
    p.scanPixelThreshold = double(r.filterThreshold3d);
    p.scanAccuracy = double(r.modelThreshold3d);
    // The request holds degrees, the block parameters radians: 2 degrees become about 0.0349.
    p.minTriangulationAngle = double(r.angleThreshold) * 3.141592653589793 / 180;
    p.pixelSigmaFactor = 3.0;
    p.spatialSigmaFactor = 2.0;
    p.ransacConfidence = double(r.probability);
    p.minInliers = uint64_t(int64_t(r.minInliers));
    p.maxInaccuracy = 0.0001;
    p.finalFiltering = 1;
    p.adaptiveFitting = 1;
    p.circularImages = 0;
    p.minPointObservations = uint64_t(int64_t(r.minImage));
    p.maxPlacements = 3;
    p.verbose = 1;
    return p;
}

// Triangulation with the point resolutions, which the relative transform takes as its inlier thresholds.
void triangulate(SFM::Block& block) {
    block.triangulatePoints(SFM::ResidualThresholds{});
    block.updateResolutions();
}

CameraBlock chunkBlock(Chunk& merged, const std::set<int32_t>& keys, const SFM::Params& params) {
    SFM::ObjectSelection selection;
    // Object type 6 is a camera; the keys are those of the merged chunk, not of the source chunk.
    for (const int32_t key : keys) selection.emplace(6, key);
    auto block = std::make_shared<SFM::Block>();
    // Cameras are loaded before the tie points, and triangulation comes last because it needs
    // both.
    SFM::loadChunk(*block, merged, selection, params);
    SFM::loadTiePoints(*block, merged, params);
    triangulate(*block);
    return block;
}

// Copies the sets of one source owner into the merged block under the merged owner.
void moveKeypoints(KeypointBlock& from, KeypointBlock& to, const ObjectKey& source, const ObjectKey& merged) {
    for (const KeypointKey& key : from.keys()) {
        if (key.ownerType != source.type || key.ownerKey != uint32_t(source.key)) continue;
        const auto set = from.keypoints(key, true, nullptr);
        if (!set) continue;
        // Only the owner changes; the keypoint type and the preselection flag carry over, so a set
        // keeps its role in the merged block.
        KeypointKey target = key;
        target.ownerType = merged.type;
        target.ownerKey = uint32_t(merged.key);
        to.setKeypoints(target, set);
    }
}

}  // namespace

void setChunkAppender(ChunkAppender appender) {
    std::lock_guard<std::mutex> lock(appenderMutex());
    installedAppender() = std::move(appender);
}

std::shared_ptr<Chunk> mergeForAlignment(const ChunkAlignmentRequest&, const std::vector<std::shared_ptr<Chunk>>& chunks,
                                         std::vector<AlignmentKeyMap>& keyMaps) {
    ChunkAppender append;
    {
        // The function is copied under the lock and called outside it, so a long merge does not
        // block setChunkAppender, and replacing the appender midway does not affect this run.
        std::lock_guard<std::mutex> lock(appenderMutex());
        append = installedAppender();
    }
    if (!append) throw std::runtime_error("Chunk merging is not available");
    keyMaps.assign(chunks.size(), AlignmentKeyMap());
    std::shared_ptr<Chunk> merged = Chunk::createDetached();
    if (!merged) return nullptr;
    for (std::size_t b = 0; b < chunks.size(); ++b) {
        if (!chunks[b]) throw null_chunk();
        ChunkAppendResult result;
        append(*merged, *chunks[b], result);
        // The maps run from merged key to source key. Two source chunks may both have a camera 0,
        // while their merged keys differ.
        for (const auto& [key, source] : result.cameras) keyMaps[b][ObjectKey{6, key}] = ObjectKey{6, source};
        for (const auto& asset : result.assets)
            if (asset.type == 22) keyMaps[b][ObjectKey{22, asset.key}] = ObjectKey{22, asset.sourceKey};
    }
    return merged;
}

void alignChunksByTiePoints(ChunkAlignmentRequest& request, const std::vector<std::shared_ptr<Chunk>>& chunks,
                            const ProgressCallback& progress) {
    std::vector<AlignmentKeyMap> keyMaps;
    const std::shared_ptr<Chunk> merged = mergeForAlignment(request, chunks, keyMaps);
    if (!merged) throw null_chunk();
    if (request.filterMask && request.maskTiePoints)
        throw std::runtime_error("Mask filtering of tie points is not supported yet");

    std::vector<MatchItem> items;
    // Merged camera key to position in items; the candidate pairs below refer to positions, not
    // keys.
    std::map<int32_t, int32_t> itemIndex;
    for (const auto& [key, camera] : merged->camerasByKey(66)) {
        itemIndex[int32_t(key)] = int32_t(items.size());
        items.push_back(MatchItem{MatchItem::kCamera, int32_t(key)});
    }
    std::cout << "selected " << items.size() << " images for matching (";
    for (std::size_t b = 0; b < chunks.size(); ++b)
        std::cout << (b ? ", " : "") << chunks[b]->cameraCount(66);
    std::cout << ")" << std::endl;

    // The merged camera keys of each source chunk, used for the candidate pairs and later to
    // select the cameras of each block.
    std::vector<std::set<int32_t>> keys(chunks.size());
    for (std::size_t b = 0; b < chunks.size(); ++b)
        for (const auto& entry : keyMaps[b])
            if (entry.first.type == 6) keys[b].insert(int32_t(entry.first.key));

    // Only pairs across two different chunks are candidates, each pair of chunks taken once.
    // Chunks of 2, 3 and 4 cameras give 6 + 8 + 12 = 26 pairs instead of the 36 among all 9
    // cameras.
    SortedVector candidates;
    for (std::size_t a = 0; a < chunks.size(); ++a)
        for (std::size_t b = a + 1; b < chunks.size(); ++b)
            for (const int32_t ka : keys[a])
                for (const int32_t kb : keys[b]) {
                    const auto ia = itemIndex.find(ka), ib = itemIndex.find(kb);
                    if (ia != itemIndex.end() && ib != itemIndex.end()) candidates.push(ItemPair{ia->second, ib->second});
                }
    candidates.build();

    const std::size_t F = merged->frameCount();
    const std::size_t Q = chunks.size();
    for (std::size_t f = 0; f < F; ++f) {
        // Frames share the first 90 percent: with 3 frames, the second covers 30 to 60. The rest
        // is left for building and merging the blocks.
        ProgressAdaptor frameProgress(progress, 90.0 * double(f) / double(F), 90.0 * double(f + 1) / double(F));
        MatchingSettings settings;
        settings.downscale = request.downscale;
        settings.downscale3d = request.downscale3d;
        settings.blobThreshold = request.blobThreshold;
        settings.ntrees = request.ntrees;
        settings.neighbourChecks = request.neighbourChecks;
        settings.keypointLimit = request.keypointLimit;
        settings.keypointLimit3d = request.keypointLimit3d;
        settings.genericPreselection = request.genericPreselection;
        settings.maskKeypoints = request.filterMask && !request.maskTiePoints;
        settings.binaryFeatures = request.binaryFeatures;

        auto K0 = std::make_shared<KeypointBlock>(), K1 = std::make_shared<KeypointBlock>();
        for (std::size_t b = 0; b < Q; ++b) {
            const auto source = chunks[b]->frameAt(f);
            // A source chunk may have no frame at this index; it then adds no keypoints for it.
            if (!source) continue;
            ProgressAdaptor chunkProgress(frameProgress, 100.0 * double(b) / double(Q), 100.0 * double(b + 1) / double(Q));
            std::vector<MatchItem> sourceItems;
            // Detection runs on the source frame and therefore needs source keys, while the test
            // against itemIndex uses the merged key.
            for (const auto& [mergedKey, sourceKey] : keyMaps[b])
                if (mergedKey.type == 6 && itemIndex.count(int32_t(mergedKey.key)))
                    sourceItems.push_back(MatchItem{MatchItem::kCamera, int32_t(sourceKey.key)});
            // Separate blocks per source chunk keep equal source keys of different chunks apart
            // until they are renamed.
            KeypointBlock A0, A1;
            // Preparing a copy keeps whatever it sets for this source frame away from the next
            // chunk and from the matching below.
            MatchingSettings sourceSettings = settings;
            sourceSettings.prepare(*source);
            detectKeypoints(sourceSettings, *source, sourceItems, A0, A1, chunkProgress);
            for (const auto& [mergedKey, sourceKey] : keyMaps[b]) {
                moveKeypoints(A0, *K0, sourceKey, mergedKey);
                moveKeypoints(A1, *K1, sourceKey, mergedKey);
            }
        }
        // runMatching is given only the frame, so the keypoints must be attached to it first; the
        // matched result then replaces this provisional set.
        const auto frame = merged->frameAt(f);
        auto tiePoints = std::make_shared<TiePoints>();
        tiePoints->addKeypointBlock(K0);
        tiePoints->addKeypointBlock(K1);
        frame->setTiePoints(tiePoints);
        const std::shared_ptr<TiePoints> result = runMatching(settings, *frame, items, candidates, frameProgress);
        result->update(frameProgress);
        frame->setTiePoints(result);
    }

    const SFM::Params params = blockParams(request);
    const std::size_t r = referenceIndex(request, chunks);
    CameraBlock reference = chunkBlock(*merged, keys[r], params);
    // All transforms here lead into the coordinates of the reference block, whose own is therefore
    // the identity.
    std::map<std::size_t, matrix4x4<double>> results{{r, matrix4x4<double>::identity()}};
    std::vector<std::pair<std::size_t, CameraBlock>> pending;
    for (std::size_t j = 0; j < Q; ++j)
        if (j != r) pending.emplace_back(j, chunkBlock(*merged, keys[j], params));

    // Each successful merge restarts the pass, since a larger reference can reach chunks that
    // failed before. If B overlaps only C, and C overlaps the reference, B fails first, C is
    // merged, and B is tried again. The loop ends after a pass without a merge or when nothing is
    // pending.
    bool merging = true;
    while (merging && !pending.empty()) {
        merging = false;
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            progress.checkAbort();
            matrix4x4<double> T = matrix4x4<double>::identity();
            // Zero means no alignment was found; the chunk stays pending for a later pass.
            if (SFM::alignGroup(*reference, *it->second, T, params, request.fitScale) == 0) continue;
            auto grown = std::make_shared<SFM::Block>();
            // The reference goes in unmoved, so coordinates stay the same through all merges and T
            // can be stored without chaining.
            SFM::mergeBlock(*grown, *reference, matrix4x4<double>::identity());
            SFM::mergeBlock(*grown, *it->second, T);
            // Tie points are loaded and triangulated anew because the joined cameras can see
            // points that neither block could build alone.
            SFM::loadTiePoints(*grown, *merged, params);
            triangulate(*grown);
            results[it->first] = T;
            reference = grown;
            pending.erase(it);
            merging = true;
            // erase has invalidated the iterator, so the loop must be left here.
            break;
        }
    }

    for (const auto& [j, T] : results) request.transforms[chunks[j]->key()] = T;

    if (request.reference && request.reference->hasTransform()) {
        const auto found = request.transforms.find(request.reference->key());
        matrix4x4<double> inverse;
        if (found != request.transforms.end() && invertMatrix4x4(found->second.m, inverse.m)) {
            // Moves everything from block coordinates to those of the reference chunk's existing
            // matrix R. The reference's own entry is the identity, so it ends up with R again and
            // every other chunk with R times its T. If the reference has no entry or no transform,
            // the results stay in block coordinates.
            const matrix4x4<double> M = product(request.reference->transform().matrix(), inverse);
            for (auto& entry : request.transforms) entry.second = product(M, entry.second);
        }
    }
    progress.progress(100);
}
