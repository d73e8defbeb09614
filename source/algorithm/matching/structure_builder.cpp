/*
 * Estimates the camera positions of a chunk, either in one block or hierarchically. The
 * hierarchical path counts what each pair of objects has in common, clusters the objects by these
 * counts and aligns every cluster as its own block. Overlapping blocks are then merged in rounds
 * until a round no longer reduces their number, and mergeBlocks joins and refines what remains.
 * Both paths take their limits from blockParams and write their result with saveChunk followed by
 * saveTiePoints.
 */
#include "algorithm/matching/structure_builder.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <stdexcept>

#include "algorithm/sfm/chunk_writeback.h"
#include "algorithm/sfm/component_ops.h"
#include "algorithm/sfm/grouping.h"
#include "algorithm/sfm/progress.h"
#include "core/progress_callback.h"
#include "core/timer.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/marker.h"
#include "document/tie_points.h"
#include "geom/matrix.h"

namespace {

matrix4x4<double> inverse(const matrix4x4<double>& m) {
    matrix4x4<double> out = matrix4x4<double>::identity();
    // Callers get no error signal from here: a matrix that cannot be inverted comes back as the
    // identity, whatever the failed call left in out.
    if (!invertMatrix4x4(m.m, out.m)) return matrix4x4<double>::identity();
    return out;
}

matrix4x4<double> product(const matrix4x4<double>& a, const matrix4x4<double>& b) {
    matrix4x4<double> out;
    multiplyMatrix4x4(a.m, b.m, out.m);
    return out;
}

SFM::ObjectSelection selection(const AlignmentObjects& objects) {
    return SFM::ObjectSelection(objects.begin(), objects.end());
}

// Sub-range of a caller's progress for the bundle adjuster.
struct RangeProgress {
    RangeProgress(const ProgressCallback& parent, double from, double to) : adaptor(parent, from, to), sfm(&adaptor) {}
    // The adaptor is declared before sfm because members are built in declaration order and sfm
    // receives its address. For the same reason the object must stay where it was created while
    // the adjuster reports through it.
    ProgressAdaptor adaptor;
    ProgressSFM sfm;
};

uint64_t alignedCameraCount(const SFM::Block& block) {
    uint64_t n = 0;
    for (const auto& camera : block.cameras) n += camera.aligned ? 1 : 0;
    return n;
}

}  // namespace

// Gathers the builder's thresholds into one parameter set. The hierarchical path creates it once
// and passes it on, so all blocks of a run are aligned and merged under the same limits.
SFM::Params StructureBuilder::blockParams() const {
    SFM::Params p;
    p.pixelThresholdFactor = double(filter_threshold);
    p.pixelAccuracy = double(model_threshold);
    p.scanPixelThreshold = double(filter_threshold_3d);
    p.scanAccuracy = double(model_threshold_3d);
    // The setting is in degrees and the parameter in radians: 2 degrees become about 0.0349.
    p.minTriangulationAngle = double(angle_threshold) * 3.141592653589793 / 180;
    p.pixelSigmaFactor = double(sigma_threshold);
    p.spatialSigmaFactor = double(sigma_threshold_3d);
    p.ransacConfidence = double(probability);
    p.minInliers = uint64_t(int64_t(match_level));
    p.maxInaccuracy = double(inaccurate_threshold);
    p.finalFiltering = filter_sigma;
    p.adaptiveFitting = adaptive_fitting;
    p.circularImages = exclude_corners;
    p.minPointObservations = uint64_t(int64_t(min_image));
    p.maxPlacements = 3;
    p.verbose = 1;
    return p;
}

void StructureBuilder::setDefaultFlags() {
    adaptive_fitting = true;
    exclude_corners = false;
    // With this flag on, mergeBlocks may keep blocks without a full reference as components of
    // their own.
    create_components = true;
}

// Cameras have to be loaded before the tie points are triangulated from them. Only the tie points
// are saved, so the cameras in the chunk are not written back.
void StructureBuilder::triangulateTiePoints(Chunk& chunk, const ProgressCallback&) const {
    const SFM::Params params = blockParams();
    SFM::Block block;
    SFM::loadChunk(block, chunk, selection(chunkCameraObjects(chunk)), params);
    SFM::loadTiePoints(block, chunk, params);
    block.retriangulate(params);
    SFM::saveTiePoints(block, chunk);
}

// Gives the camera objects the form used throughout this code, where a first member of 6 goes with
// a camera key. isObjectAligned reports an object with any other first member as not aligned.
AlignmentObjects chunkCameraObjects(Chunk& chunk) {
    AlignmentObjects objects;
    for (const auto& camera : chunk.cameras(64)) objects.emplace(6, camera->key());
    return objects;
}

bool isObjectAligned(const AlignmentObject& object, Chunk& chunk) {
    if (object.first != 6) return false;
    const auto camera = chunk.camera(object.second);
    return camera && camera->isAligned(true);
}

bool hasRelativeAlignment(Chunk& chunk) {
    for (const auto& camera : chunk.cameras(65))
        if (isObjectAligned({6, camera->key()}, chunk)) return true;
    return false;
}

// A start is fresh when no selected object is aligned and no selected camera observes a track that
// already has a valid point. One such observation in any frame is enough to return false, and an
// empty selection counts as fresh.
bool isFreshStart(Chunk& chunk, const AlignmentObjects& objects) {
    for (const auto& object : objects)
        if (isObjectAligned(object, chunk)) return false;
    for (const auto& frame : chunk.frames()) {
        const auto tiePoints = frame ? frame->tiePoints() : nullptr;
        const auto points = tiePoints ? tiePoints->points() : nullptr;
        if (!points) continue;
        // Marks by track id which tracks have a valid point, so the observations below need only a
        // lookup. Ids at or above the track count are ignored on both sides to stay within the
        // table.
        std::vector<uint8_t> valid(tiePoints->trackCount(), 0);
        for (const auto& p : points->records)
            if (p.valid() && p.track_id < valid.size()) valid[p.track_id] = 1;
        for (const auto& object : objects) {
            if (object.first != 6) continue;
            const auto set = tiePoints->projectionsOfCamera(object.second, true, nullptr);
            if (!set) continue;
            for (const auto& pr : set->records)
                if (pr.track_id < valid.size() && valid[pr.track_id]) return false;
        }
    }
    return true;
}

// Unaligned cameras are not counted even if they carry the component's index. normalizeGroupScale
// uses the number for component 0 as the weight of a block.
uint64_t componentCameraCount(const SFM::Block& block, uint32_t component) {
    uint64_t n = 0;
    for (const auto& camera : block.cameras) n += (camera.aligned && camera.componentIndex == component) ? 1 : 0;
    return n;
}

bool prepareAndAlignBlock(SFM::Block& block, Chunk& chunk, const AlignmentObjects& objects, const SFM::Params& params,
                          const ProgressCallback& progress) {
    SFM::loadChunk(block, chunk, selection(objects), params);
    // Components are reset after the chunk is loaded, since loading fills them, and before the tie
    // points and the alignment build on them. If earlier results exist, the loaded components are
    // kept as the starting point.
    if (isFreshStart(chunk, objects)) SFM::resetComponents(block);
    SFM::loadTiePoints(block, chunk, params);
    ProgressSFM sfm(&progress);
    return block.align(params, &sfm);
}

bool StructureBuilder::buildIncremental(Chunk& chunk, const AlignmentObjects& objects, const ProgressCallback& progress) {
    const SFM::Params params = blockParams();
    SFM::Block block;
    const bool ok = prepareAndAlignBlock(block, chunk, objects, params, progress);
    // Both save calls are skipped when the alignment fails, so the block's state is not written to
    // the chunk.
    if (ok) {
        SFM::saveChunk(block, chunk);
        SFM::saveTiePoints(block, chunk);
    }
    return ok;
}

// Counts for each pair of selected objects how many markers and tracks both observe, summed over
// all frames. Keys have the smaller object first, and selectGroups relies on finding each pair in
// that one order.
void StructureBuilder::countMatches(Chunk& chunk, const AlignmentObjects& objects, MatchCounts& counts) const {
    Timer timer;
    timer.start();
    std::cout << "processing matches... " << std::flush;
    counts.clear();
    for (const auto& frame : chunk.frames()) {
        if (!frame) continue;
        for (const auto& marker : frame->markers(9)) {
            std::vector<AlignmentObject> seen;
            for (const auto& [key, projection] : marker->projections())
                if (projection.valid && objects.count({key.type, key.key})) seen.emplace_back(key.type, key.key);
            // Sorting puts the smaller object first in every pair formed below, so one pair cannot
            // appear under two keys.
            std::sort(seen.begin(), seen.end());
            for (std::size_t a = 0; a < seen.size(); ++a)
                for (std::size_t b = a + 1; b < seen.size(); ++b) ++counts[{seen[a], seen[b]}];
        }
        const auto tiePoints = frame->tiePoints();
        if (!tiePoints) continue;
        std::vector<std::pair<uint32_t, AlignmentObject>> records;
        for (const int32_t key : tiePoints->projectedCameras()) {
            const AlignmentObject object{6, key};
            if (!objects.count(object)) continue;
            const auto set = tiePoints->projectionsOfCamera(key, true, nullptr);
            if (!set) continue;
            for (const auto& p : set->records) records.emplace_back(p.track_id, object);
        }
        // Sorting by track id first brings all observations of a track together, and the loop then
        // handles one run at a time. A track seen by cameras 1, 2 and 5 adds one each to (1, 2),
        // (1, 5) and (2, 5).
        std::sort(records.begin(), records.end());
        for (std::size_t i = 0; i < records.size();) {
            std::size_t j = i;
            while (j < records.size() && records[j].first == records[i].first) ++j;
            for (std::size_t a = i; a < j; ++a)
                for (std::size_t b = a + 1; b < j; ++b)
                    if (records[a].second < records[b].second) ++counts[{records[a].second, records[b].second}];
            i = j;
        }
    }
    std::cout << "done in " << timer.elapsed() << " sec" << std::endl;
}

// Splits the objects into clusters to be aligned separately, keeping the free cameras of a rig
// together, and appends them to groups. Objects that are already aligned form one group at the
// front. Objects without any common match are left out unless their rig brings them in.
void StructureBuilder::selectGroups(Chunk& chunk, const AlignmentObjects& objects, const MatchCounts& counts,
                                    std::vector<AlignmentObjects>& groups) const {
    std::cout << "selecting camera groups... " << std::endl;
    Timer timer;
    timer.start();
    AlignmentObjects candidates;
    for (const auto& [pair, count] : counts)
        if (count != 0) candidates.insert(pair.first), candidates.insert(pair.second);
    // The loop runs over a copy because its body adds the other cameras of a rig to candidates.
    // Cameras added here that are not in the selection are dropped again further down.
    for (const auto& object : AlignmentObjects(candidates)) {
        if (object.first != 6) continue;
        const auto camera = chunk.camera(object.second);
        if (!camera) continue;
        const auto master = chunk.camera(camera->masterKey());
        if (master) {
            candidates.emplace(6, master->key());
            for (const auto& other : chunk.cameras())
                if (other->masterKey() == master->key()) candidates.emplace(6, other->key());
        }
    }
    std::vector<AlignmentObject> aligned, free;
    for (const auto& object : candidates) {
        if (!objects.count(object)) continue;
        (isObjectAligned(object, chunk) ? aligned : free).push_back(object);
    }
    // Units: a camera with the cameras of its rig.
    std::map<AlignmentObject, std::vector<uint64_t>> units;
    for (uint64_t i = 0; i < free.size(); ++i) {
        const auto camera = chunk.camera(free[i].second);
        units[{6, camera ? camera->masterKey() : free[i].second}].push_back(i);
    }
    // Turns the counts into weights between positions in the given list. Pairs with a member
    // outside the list are skipped, and each weight is entered in both directions because the
    // counts hold a pair only once.
    const auto graphOf = [&](const std::vector<AlignmentObject>& list) {
        std::map<AlignmentObject, uint64_t> index;
        for (uint64_t i = 0; i < list.size(); ++i) index[list[i]] = i;
        CameraGrouping::PairWeights weights;
        for (const auto& [pair, count] : counts) {
            if (count == 0) continue;
            const auto a = index.find(pair.first), b = index.find(pair.second);
            if (a == index.end() || b == index.end()) continue;
            weights[{a->second, b->second}] = count;
            weights[{b->second, a->second}] = count;
        }
        return weights;
    };
    std::vector<VertexGroup> clusters;
    std::vector<std::string> labels;
    if (!free.empty()) {
        CameraGrouping objectsGrouping(free.size(), graphOf(free), false);
        std::vector<VertexGroup> unitLists;
        for (const auto& [unit, members] : units) unitLists.push_back(members);
        // Merging the rigs first makes each one a single vertex of unitGrouping, so the clustering
        // cannot tear a rig apart.
        objectsGrouping.mergeGroups(unitLists);
        CameraGrouping unitGrouping(unitLists.size(), objectsGrouping.symmetricGroupLinkWeights(), false);
        // Clustering is repeated on its own result until one group is left or a pass no longer
        // changes the number of groups. The second condition is what ends the loop when the units
        // have no links between them.
        while (!unitGrouping.groups().empty()) {
            const std::size_t k = unitGrouping.groups().size();
            unitGrouping.mergeGroups(unitGrouping.clusterGroups(50, 50));
            const std::size_t now = unitGrouping.groups().size();
            if (now == 1 || now == k) break;
        }
        // The unit clusters hold positions of units, and applying them to objectsGrouping turns
        // them back into lists of positions in free.
        objectsGrouping.mergeGroups(unitGrouping.groups());
        clusters = objectsGrouping.groups();
        labels.assign(clusters.size(), "");
    }
    // Aligned objects are appended behind the free ones, so the positions already stored in the
    // clusters stay correct. With 10 free objects the first aligned one has position 10.
    std::vector<AlignmentObject> list = free;
    if (!aligned.empty()) {
        VertexGroup a;
        for (uint64_t i = 0; i < aligned.size(); ++i) a.push_back(free.size() + i);
        list.insert(list.end(), aligned.begin(), aligned.end());
        clusters.insert(clusters.begin(), a);
        labels.insert(labels.begin(), "[a]");
        // The aligned group takes in the cluster most strongly connected to it.
        CameraGrouping all(list.size(), graphOf(list), false);
        std::vector<VertexGroup> current;
        for (const auto& c : clusters) current.push_back(c);
        all.mergeGroups(current);
        // Group 0 is the aligned group here, so 0 in join can mean that nothing was found. The
        // comparison is strict: a link of weight 0 never joins a cluster, and among equal weights
        // the first one wins.
        int64_t best = 0;
        uint64_t join = 0;
        for (const auto& [pair, weight] : all.groupLinkWeights())
            if ((pair.first == 0 || pair.second == 0) && weight > best) {
                best = weight;
                join = pair.first == 0 ? pair.second : pair.first;
            }
        if (join != 0) {
            // The members move to the aligned group before their cluster is erased, and the label
            // goes with it so that both lists keep the same positions.
            clusters[0].insert(clusters[0].end(), clusters[join].begin(), clusters[join].end());
            clusters.erase(clusters.begin() + std::ptrdiff_t(join));
            labels.erase(labels.begin() + std::ptrdiff_t(join));
        }
    }
    uint64_t total = 0, smallest = 0, largest = 0;
    if (!clusters.empty()) {
        std::cout << "groups: ";
        for (std::size_t g = 0; g < clusters.size(); ++g) std::cout << (g ? ", " : "") << clusters[g].size() << labels[g];
        std::cout << std::endl;
        smallest = clusters[0].size();
    }
    for (const auto& c : clusters) {
        total += c.size();
        smallest = std::min<uint64_t>(smallest, c.size());
        largest = std::max<uint64_t>(largest, c.size());
    }
    std::cout << "n groups: " << clusters.size() << ", total: " << total << ", minmax: [" << smallest << ", "
              << largest << "]" << std::endl;
    for (const auto& c : clusters) {
        AlignmentObjects group;
        for (const uint64_t v : c) group.insert(list[v]);
        groups.push_back(group);
    }
    std::cout << "done in " << timer.elapsed() << " sec" << std::endl;
}

// Rescales the placements of a group so that their mean scale, weighted by aligned cameras,
// becomes 1. With 30 cameras at scale 1 and 10 at scale 3 the factor is 40 / 60, which gives the
// scales 2/3 and 2 and again a mean of 1.
void normalizeGroupScale(const std::vector<CameraBlock>& blocks, MergingGroup& group) {
    double N = 0, weighted = 0;
    for (const auto& placement : group) {
        double s = 0;
        for (std::size_t r = 0; r < 3; ++r)
            for (std::size_t c = 0; c < 3; ++c) s += placement.transform(r, c) * placement.transform(r, c);
        // For a rotation times a scale the squares of the nine entries sum to three times the
        // squared scale, so this recovers the scale without separating the rotation.
        s = std::sqrt(s / 3);
        const double n = double(componentCameraCount(*blocks.at(placement.block), 0));
        N += n;
        weighted += n * s;
    }
    // Without aligned cameras there is no mean to normalize by, and the division below would fail.
    if (group.empty() || N == 0 || weighted == 0) return;
    const double f = N / weighted;
    for (auto& placement : group)
        for (std::size_t r = 0; r < 3; ++r)
            for (std::size_t c = 0; c < 4; ++c) placement.transform(r, c) *= f;
}

// Fills in counts for the block pairs that have none yet; existing entries are left as they are.
// Keys have the smaller block index first.
void countBlockMatches(const std::vector<CameraBlock>& blocks, std::map<std::pair<uint32_t, uint32_t>, uint64_t>& counts) {
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    for (uint32_t i = 0; i < blocks.size(); ++i)
        for (uint32_t j = i + 1; j < blocks.size(); ++j)
            if (!counts.count({i, j})) pairs.emplace_back(i, j);
    // Each parallel iteration writes its own element here. The map is filled only after the loop,
    // because inserting into a std::map from several threads is a data race.
    std::vector<uint64_t> result(pairs.size(), 0);
#pragma omp parallel for schedule(dynamic, 1)
    for (int64_t p = 0; p < int64_t(pairs.size()); ++p)
        result[uint64_t(p)] = SFM::countCommon(*blocks[pairs[uint64_t(p)].first], *blocks[pairs[uint64_t(p)].second]);
    for (std::size_t p = 0; p < pairs.size(); ++p) counts[pairs[p]] = result[p];
}

// Decides which blocks to join next and where each one goes. Blocks are tested pairwise, strongest
// overlap first, accepted pairs become edges of a graph, and the spanning tree grouping of that
// graph gives the merging groups. Each group's transforms are relative to its first member.
void StructureBuilder::selectMergingGroups(const std::vector<CameraBlock>& blocks, std::vector<MergingGroup>& groups,
                                           const SFM::Params& params) const {
    groups.clear();
    std::cout << blocks.size() << " blocks:";
    for (const auto& b : blocks) std::cout << " " << b->cameras.size();
    std::cout << std::endl;
    std::cout << "calculating match counts... " << std::flush;
    Timer timer;
    timer.start();
    std::map<std::pair<uint32_t, uint32_t>, uint64_t> counts;
    countBlockMatches(blocks, counts);
    std::cout << "done in " << timer.elapsed() << " sec" << std::endl;
    Timer selectTimer;
    selectTimer.start();
    struct Record {
        uint32_t first;
        uint64_t robust;
        matrix4x4<double> transform;
    };
    std::map<std::pair<uint32_t, uint32_t>, Record> records;
    std::set<std::pair<uint32_t, uint32_t>> joined;
    GroupingGraph graph(blocks.size(), false);
    for (uint32_t i = 0; i < blocks.size(); ++i) {
        std::vector<std::tuple<uint64_t, uint32_t, uint32_t>> candidates;
        for (uint32_t j = 0; j < blocks.size(); ++j) {
            if (j == i) continue;
            const auto c = counts.find({std::min(i, j), std::max(i, j)});
            if (c == counts.end() || c->second == 0) continue;
            if (!SFM::calibrationsAgree(*blocks[i], *blocks[j])) continue;
            candidates.emplace_back(c->second, i, j);
        }
        std::sort(candidates.begin(), candidates.end(), std::greater<>());
        // Lower limit on the common matches a further partner of block i must offer. It starts at
        // 0 for every block and rises with the robust matches found so far, which saves aligning
        // weak partners once a strong one is known.
        uint64_t f = 0;
        for (const auto& [count, a, b] : candidates) {
            // Candidates are in descending order of their counts, so all the remaining ones are
            // below the limit too.
            if (count < f) break;
            const std::pair<uint32_t, uint32_t> key{std::min(a, b), std::max(a, b)};
            if (joined.count(key)) continue;
            auto record = records.find(key);
            // The alignment is cached under the unordered pair even when it is rejected, so
            // alignGroup runs at most once per pair. The record also stores which block came
            // first, because that decides the direction of the transform.
            if (record == records.end()) {
                Record r{a, 0, matrix4x4<double>::identity()};
                r.robust = SFM::alignGroup(*blocks[a], *blocks[b], r.transform, params, true);
                record = records.emplace(key, r).first;
            }
            const uint64_t t = record->second.robust;
            std::cout << "groups " << a << " and " << b << ": " << t << " robust from " << count << std::endl;
            // A strong result of 400 raises the limit to 200, so a partner with 150 common matches
            // is no longer tried from this block. A weaker one of 40 raises it to 30 and still
            // gives an edge, while 2 gives none.
            if (t >= 100) {
                f = std::max(f, t / 2);
                graph.addEdge(a, b, int32_t(std::min<uint64_t>(t, INT32_MAX)));
                joined.insert(key);
            } else {
                f = std::max(f, 3 * t / 4);
                if (t >= 3) {
                    graph.addEdge(a, b, int32_t(t));
                    joined.insert(key);
                }
            }
        }
    }
    std::cout << "overlapping groups selected in " << selectTimer.elapsed() << " sec" << std::endl;
    for (const VertexGroup& members : groupBySpanningTree(graph, 0, 0)) {
        MergingGroup group;
        if (members.empty()) {
            std::cout << "error: empty cluster" << std::endl;
            // The empty group still takes a place in the list, and alignGroups skips it.
            groups.push_back(group);
            continue;
        }
        const uint32_t root = uint32_t(members[0]);
        // The first member defines the frame of the group, so its own transform is the identity.
        group.push_back(BlockPlacement{root, matrix4x4<double>::identity()});
        for (std::size_t k = 1; k < members.size(); ++k) {
            const uint32_t w = uint32_t(members[k]);
            const auto record = records.find({std::min(root, w), std::max(root, w)});
            // A member may be tied to the group through a third block and have no alignment with
            // the root. It is then not placed, and alignGroups carries it on as it is.
            if (record == records.end()) {
                std::cout << "error: missing alignment" << std::endl;
                continue;
            }
            // The record places its second block in its first block's frame.
            const matrix4x4<double> T =
                record->second.first == root ? record->second.transform : inverse(record->second.transform);
            group.push_back(BlockPlacement{w, T});
        }
        normalizeGroupScale(blocks, group);
        groups.push_back(group);
    }
}

// Joins the remaining blocks into one result, largest first, then refines and saves it. When
// merging fails it retries with fewer blocks, so at worst the result is a single block. An empty
// input returns false before anything is saved.
bool StructureBuilder::mergeBlocks(Chunk& chunk, std::vector<CameraBlock>& input, const SFM::Params& params,
                                   bool createComponents, const ProgressCallback& progress) const {
    if (input.empty()) return false;
    std::vector<CameraBlock> blocks = input;
    std::stable_sort(blocks.begin(), blocks.end(),
                     [](const CameraBlock& a, const CameraBlock& b) { return a->cameras.size() > b->cameras.size(); });
    std::cout << blocks.size() << " blocks:";
    for (const auto& b : blocks) std::cout << " " << b->cameras.size();
    std::cout << std::endl;
    // Blocks are taken in order of size and must agree with every block kept before. When two
    // calibrations conflict, the larger block therefore stays and the smaller one is left out.
    std::vector<CameraBlock> kept{blocks[0]};
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        bool agree = true;
        for (const auto& k : kept) agree = agree && SFM::calibrationsAgree(*k, *blocks[i]);
        if (agree) kept.push_back(blocks[i]);
    }
    // A block counts as referenced when it has exactly one component with known translation,
    // rotation and scale. Two such blocks can be placed relative to each other without common
    // matches.
    const auto referenced = [](const SFM::Block& b) {
        return b.components.size() == 1 && b.components[0].hasTranslation && b.components[0].hasRotation &&
               b.components[0].hasScale;
    };
    // Without extra components only blocks that can be placed against the largest one may stay. If
    // the largest is not referenced itself, it stays alone.
    if (!createComponents) {
        std::vector<CameraBlock> only{kept[0]};
        if (referenced(*kept[0]))
            for (std::size_t i = 1; i < kept.size(); ++i)
                if (referenced(*kept[i])) only.push_back(kept[i]);
        kept.swap(only);
    }
    double L = 0;
    CameraBlock result;
    if (kept.size() == 1) {
        result = kept[0];
    } else {
        std::size_t n = kept.size();
        while (!result) {
            // At least two blocks go into every attempt, and never more than are left. A list of
            // one does not get here, because the result is then already set.
            n = std::min(kept.size(), std::max<std::size_t>(n, 2));
            auto merged = std::make_shared<SFM::Block>();
            CameraBlock root;
            for (std::size_t i = 0; i < n; ++i) {
                if (!referenced(*kept[i])) continue;
                if (!root) {
                    root = kept[i];
                    SFM::mergeBlock(*merged, *kept[i], matrix4x4<double>::identity());
                } else {
                    // Each similarity maps its block to the common reference frame. Going there
                    // from block i and back with the inverse of the root's similarity expresses
                    // block i in the root's frame.
                    const matrix4x4<double> T =
                        product(inverse(root->components[0].similarity()), kept[i]->components[0].similarity());
                    SFM::mergeBlock(*merged, *kept[i], T);
                }
            }
            // This runs while merged holds just the referenced blocks, which already share a
            // frame. The others are added afterwards, so this call does not touch their
            // components.
            SFM::mergeComponents(*merged);
            for (std::size_t i = 0; i < n; ++i)
                if (!referenced(*kept[i])) SFM::mergeBlock(*merged, *kept[i], matrix4x4<double>::identity());
            SFM::loadControlPoints(*merged, chunk);
            SFM::loadTiePoints(*merged, chunk, params);
            merged->printStatistics();
            // The number of attempts is unknown in advance, so each one gets half of the progress
            // that remains: up to 50, then 75, then 87.5. The final refinement takes what is left.
            const double end = L + (100 - L) / 2;
            bool ok;
            {
                RangeProgress part(progress, L, end);
                ok = merged->alignMerged(params, &part.sfm);
            }
            L = end;
            if (ok) {
                if (n == kept.size()) {
                    result = merged;
                } else {
                    // The merged block takes the place of the n blocks it contains. With 7 kept
                    // and 4 merged, the list becomes this block and 3 others, and the next attempt
                    // with n still 4 covers all of them.
                    std::vector<CameraBlock> next{merged};
                    next.insert(next.end(), kept.begin() + std::ptrdiff_t(n), kept.end());
                    kept.swap(next);
                    if (kept.size() == 1) result = kept[0];
                }
            } else {
                std::cout << "merging failed" << std::endl;
                // If 8 blocks fail together, 7 stay and the first 4 of them are tried next. The
                // list gets shorter after every attempt, here or through a successful merge, and
                // that is what ends the loop.
                kept.resize(n - 1);
                n = (n + 1) / 2;
                if (kept.size() == 1) result = kept[0];
            }
        }
    }
    // The result can be an input block that never went through the loop above, so control points
    // and tie points are loaded again before refining.
    SFM::loadControlPoints(*result, chunk);
    SFM::loadTiePoints(*result, chunk, params);
    result->printStatistics();
    std::cout << "final block size: " << result->cameras.size() << std::endl;
    {
        RangeProgress part(progress, L, 100);
        result->refine(params, &part.sfm);
    }
    // The keys are settled before the save calls, so that the chunk receives the components under
    // their final keys.
    SFM::uniqueComponentKeys(*result);
    SFM::saveChunk(*result, chunk);
    SFM::saveTiePoints(*result, chunk);
    return true;
}

// The match counts serve twice: selectGroups clusters by them, and alignGroups needs the same
// counts to expand the blocks.
bool StructureBuilder::buildHierarchical(Chunk& chunk, const AlignmentObjects& objects,
                                         const ProgressCallback& progress) {
    MatchCounts counts;
    countMatches(chunk, objects, counts);
    std::vector<AlignmentObjects> groups;
    selectGroups(chunk, objects, counts, groups);
    return alignGroups(chunk, groups, counts, progress);
}

// Aligns every group as a block and merges blocks in rounds. Progress follows the number of
// blocks: it stands at 95 / n while n are left, so it advances as they are joined. For an empty
// list of groups no block is made, and mergeBlocks returns false.
bool StructureBuilder::alignGroups(Chunk& chunk, const std::vector<AlignmentObjects>& groups, const MatchCounts& counts,
                                   const ProgressCallback& progress) {
    const SFM::Params params = blockParams();
    std::vector<CameraBlock> blocks;
    const double n = double(groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i) {
        auto block = std::make_shared<SFM::Block>();
        // All first alignments together get the range up to 95 / n. With 4 groups each one takes
        // 95 / 16, about 5.9, and the last ends at 23.75.
        ProgressAdaptor part(progress, double(i) * 95 / (n * n), double(i + 1) * 95 / (n * n));
        prepareAndAlignBlock(*block, chunk, groups[i], params, part);
        SFM::expand(*block, chunk, counts, params);
        blocks.push_back(block);
    }
    progress.progress(groups.empty() ? 95 : 95 / n);
    for (;;) {
        std::vector<MergingGroup> merging;
        selectMergingGroups(blocks, merging, params);
        // As many groups as blocks means that there is nothing to join, so the rounds end.
        if (merging.size() == blocks.size()) break;
        const double K = double(merging.size()), B = double(blocks.size());
        std::cout << "scheduled " << merging.size() << " merging groups" << std::endl;
        std::vector<CameraBlock> next;
        for (std::size_t g = 0; g < merging.size(); ++g) {
            const MergingGroup& group = merging[g];
            if (group.empty()) continue;
            if (group.size() == 1) {
                next.push_back(blocks[group[0].block]);
                continue;
            }
            // A round moves the progress from 95 / B to 95 / K in equal steps, one per group. From
            // 4 blocks to 2 groups it goes from 23.75 over 35.6 to 47.5.
            const double from = 95 / B + (95 / K - 95 / B) * double(g) / K;
            const double to = 95 / B + (95 / K - 95 / B) * double(g + 1) / K;
            auto merged = std::make_shared<SFM::Block>();
            for (const auto& placement : group) SFM::mergeBlock(*merged, *blocks[placement.block], placement.transform);
            SFM::mergeComponents(*merged);
            // Control points and tie points are loaded only after all blocks of the group are in,
            // so that they are matched against the complete set of cameras.
            SFM::loadControlPoints(*merged, chunk);
            SFM::loadTiePoints(*merged, chunk, params);
            merged->printStatistics();
            bool ok;
            {
                RangeProgress part(progress, from, to);
                ok = merged->alignMerged(params, &part.sfm);
            }
            if (ok) {
                SFM::expand(*merged, chunk, counts, params);
                next.push_back(merged);
            } else {
                std::cout << "merging failed" << std::endl;
                // The original blocks were only read during the merge, so they go back into the
                // list for the next round.
                for (const auto& placement : group) next.push_back(blocks[placement.block]);
            }
        }
        // Blocks that no merging group placed (left out after a missing alignment) go on unmerged.
        std::set<uint32_t> placed;
        for (const auto& group : merging)
            for (const auto& p : group) placed.insert(p.block);
        for (uint32_t b = 0; b < blocks.size(); ++b)
            if (!placed.count(b)) next.push_back(blocks[b]);
        // If every merge of the round failed, the number of blocks is the same as before. Another
        // round would face the same blocks again, so the loop stops here.
        const bool changed = next.size() != blocks.size();
        blocks.swap(next);
        progress.progress(blocks.empty() ? 95 : 95 / double(blocks.size()));
        if (!changed) break;
    }
    ProgressAdaptor last(progress, 95, 100);
    return mergeBlocks(chunk, blocks, params, create_components, last);
}

// Runs the method chosen in the builder, 1 for a single block and 2 for the hierarchical way, and
// any other value throws. The number of unaligned cameras is left in the builder for the caller.
bool estimateCameraLocations(StructureBuilder& builder, Chunk& chunk, const AlignmentObjects& objects,
                             const ProgressCallback& progress) {
    progress.status("Estimating camera locations...");
    bool ok;
    if (builder.method == 1)
        ok = builder.buildIncremental(chunk, objects, progress);
    else if (builder.method == 2)
        ok = builder.buildHierarchical(chunk, objects, progress);
    else
        throw std::runtime_error("Invalid alignment method");
    // The count is taken afresh from the chunk after the run, whether or not it succeeded. The
    // warning is printed only on success, since after a failure the return value already tells the
    // caller.
    builder.unalignedCameras = 0;
    for (const auto& object : objects)
        if (object.first == 6)
            if (const auto camera = chunk.camera(object.second); camera && !camera->isAligned(false))
                ++builder.unalignedCameras;
    if (ok && builder.unalignedCameras > 0)
        std::cout << "Warning: " << builder.unalignedCameras << " cameras were left unaligned" << std::endl;
    return ok;
}
