/*
 * Detects keypoints for a run's cameras and turns a list of item pairs into merged point matches.
 * Detection stores up to two sets per photo, part 0 and part 1, and matchPhotoPairs later reads
 * one of the two parts back. The pairs become symmetric neighbour lists for the matcher pool,
 * whose pieces combineMatches folds into a single list. In guided mode a first pass over coarse
 * sets picks the pairs for a second pass over the full ones. Outside preselection the match
 * indices refer to reduced sets until the last step, so filtering has to come before remapMatches.
 */
#include "algorithm/matching/photo_matching.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>

#include "algorithm/features/keypoint_detector_pool.h"
#include "algorithm/features/keypoint_matcher_pool.h"
#include "algorithm/features/keypoint_selection.h"
#include "algorithm/features/keypoints.h"
#include "algorithm/matching/document_detection_camera.h"
#include "algorithm/matching/match_filter.h"
#include "core/exceptions.h"
#include "core/progress_callback.h"
#include "core/timer.h"
#include "document/camera.h"
#include "document/frame.h"
#include "document/keypoint_block.h"

namespace {

KeypointDetectorSettings detectorSettings(const MatchingSettings& s) {
    KeypointDetectorSettings d;
    d.downscale = s.downscale;
    d.blob_threshold = s.blobThreshold;
    d.detector_type = s.detectorOption;
    d.binary_features = s.binaryFeatures;
    d.filter_weak_points = s.filterWeakPoints;
    d.color_layout = s.colorLayout;
    d.keypoint_limit = s.keypointLimit;
    d.keypoint_limit_per_mpx = s.keypointLimitPerMpx;
    d.preselection_limit = s.genericPreselectionLimit;
    d.guided_matching = s.guidedMatching;
    d.filter_mask = s.maskKeypoints;
    d.color_type = DataType(s.colorDataType);
    // Zero means that no area was set; target_pixel_count then keeps the value the settings object
    // was constructed with.
    if (s.maxImageArea != 0) d.target_pixel_count = s.maxImageArea;
    return d;
}

KeypointMatcherParams matcherParams(const MatchingSettings& s, bool guided) {
    KeypointMatcherParams p;
    p.trees = s.ntrees;
    p.checks = s.neighbourChecks;
    p.ratio = 0.7f;
    p.ratio3d = 0.95f;
    p.hammingRatio = 0.8f;
    if (guided) {
        // Both candidate bounds derive from one setting: 20 neighbours give minCandidates 10 and
        // maxCandidates 20. The upper bound is clamped before the unsigned cast, because a
        // negative setting would otherwise become an enormous number.
        p.minCandidates = s.guidedMatchingNeighbors / 2;
        p.bruteForce = true;
        p.maxCandidates = uint64_t(std::max(0, s.guidedMatchingNeighbors));
    }
    return p;
}

MatchPieces nonNull(const MatchPieces& results) {
    MatchPieces pieces;
    // Results can hold null slots, which are dropped here. Only the pointers are copied, so the
    // match lists behind them stay shared with the results.
    for (const auto& r : results)
        if (r) pieces.push_back(r);
    return pieces;
}

// Totals the raw matches before combineMatches removes repeats, so the number matchPlain prints
// can be higher than what ends up in the final list.
uint64_t matchTotal(const MatchPieces& pieces) {
    uint64_t n = 0;
    for (const auto& p : pieces)
        if (p) n += p->matches.size();
    return n;
}

// A reduced copy of a set and the full index of each kept keypoint.
std::shared_ptr<Keypoints> reduceSet(const Keypoints& source, uint64_t byResponse, uint64_t bySize,
                                     std::vector<uint64_t>& table) {
    auto reduced = std::make_shared<Keypoints>();
    // Entry k of the table is the index in source of point k in the reduced set, which is what
    // remapMatches needs to translate matches back. Callers pass 0 for the criterion they do not
    // select by.
    table = selectKeypoints(source, *reduced, byResponse, bySize, !source.isPhotoSet());
    return reduced;
}

}  // namespace

// The caller sizes neighbours to the number of items, and that size is the range the indices are
// checked against. Each pair is entered on both sides, so the lists are symmetric, and a pair of
// an item with itself adds nothing.
void buildPairNeighbours(const std::vector<ItemPair>& pairs, std::vector<std::vector<int32_t>>& neighbours) {
    const uint64_t n = neighbours.size();
    for (const ItemPair& p : pairs) {
        if (p.first == p.second) continue;
        // Going through uint32_t turns a negative index into a huge one, for example -1 into
        // 4294967295, so the single upper bound test below rejects it too.
        const uint64_t i = uint32_t(p.first), j = uint32_t(p.second);
        if (i >= n || j >= n) throwAssertionError("Out of range pair index", 341, i, j, n);
        neighbours[i].push_back(int32_t(j));
        neighbours[j].push_back(int32_t(i));
    }
}

// The line argument does not influence the checks. It is passed into the assertion so that a
// failure tells which caller fetched the set, 438 for guided matching and 496 for the other modes.
void checkKeypointsImageSize(const Frame& frame, const MatchItem& item, const std::shared_ptr<Keypoints>& keypoints,
                             int line) {
    if (!keypoints) throwAssertionError(1453447205, line);
    if (item.type == MatchItem::kCamera) {
        const auto camera = frame.camera(item.key);
        if (!camera) throwAssertionError(1984598357, line);
        if (keypoints->width != camera->width() || keypoints->height != camera->height())
            throwAssertionError(2014473572, line, keypoints->width, keypoints->height, camera->width(),
                                camera->height());
    } else if (keypoints->width != 0 || keypoints->height != 0) {
        throwAssertionError(1746742874, line, keypoints->width, keypoints->height);
    }
}

void excludeCornerKeypoints(Keypoints& keypoints) {
    // Leaving early also keeps an empty set with zero width or height away from the divisions
    // below.
    if (keypoints.empty()) return;
    const double w = double(keypoints.width), h = double(keypoints.height);
    std::vector<uint8_t> mask(keypoints.size(), 1);
    for (uint64_t i = 0; i < keypoints.size(); ++i) {
        // Maps the image to the range -1 to 1 on both axes, where the inscribed ellipse is the
        // unit circle. In a 4000 x 3000 image the point (200, 150) becomes (-0.9, -0.9) with
        // radius 1.27 and is dropped, while (2000, 0) has radius exactly 1 and stays.
        const double dx = 2 * keypoints.points[i].x / w - 1, dy = 2 * keypoints.points[i].y / h - 1;
        if (std::sqrt(dx * dx + dy * dy) > 1) mask[i] = 0;
    }
    Keypoints kept;
    keypoints.select(mask.data(), kept);
    // The swap changes the caller's object in place, so everyone holding a shared pointer to the
    // set sees the cropped points.
    keypoints.swap(kept);
}

void detectKeypoints(const MatchingSettings& settings, const Frame& frame, const std::vector<MatchItem>& items,
                     KeypointBlock& blockA, KeypointBlock& blockB, const ProgressCallback& progress) {
    progress.status("Detecting points...");
    if (settings.matchLaserScans) throw std::runtime_error("Matching of laser scans is not supported yet");
    // cameras and keys grow together, and keys[i] names the item behind cameras[i]. Skipped items
    // are in neither, so the position in these lists differs from the position in items.
    std::vector<std::shared_ptr<DetectionCamera>> cameras;
    std::vector<int32_t> keys;
    for (const MatchItem& item : items) {
        if (item.type != MatchItem::kCamera) continue;
        const auto camera = frame.camera(item.key);
        if (!camera) continue;
        if (!camera->photo()) {
            std::cout << "Warning: camera " << camera->cameraBase()->label() << " (" << item.key
                      << ") has no photo and gets no keypoints" << std::endl;
            continue;
        }
        cameras.push_back(std::make_shared<DocumentDetectionCamera>(camera));
        keys.push_back(item.key);
    }
    Timer timer;
    timer.start();
    progress.progress(0);
    if (!cameras.empty()) {
        KeypointDetectorPool pool;
        pool.settings = detectorSettings(settings);
        KeypointSets part0, part1;
        pool.detect(cameras, part0, part1, progress);
        for (std::size_t i = 0; i < cameras.size(); ++i) {
            // The pool's outputs are read by camera position. A part list shorter than the camera
            // list counts as null for the rest, and a null set is neither cropped nor stored.
            const auto& a = i < part0.size() ? part0[i] : nullptr;
            const auto& b = i < part1.size() ? part1[i] : nullptr;
            // Cropping comes before the empty test because it can remove the last point of a set,
            // and an empty set gets no record in the block.
            if (settings.excludeCorners) {
                if (a) excludeCornerKeypoints(*a);
                if (b) excludeCornerKeypoints(*b);
            }
            if (a && !a->empty())
                storeKeypoints(blockA, keypointKey(MatchItem::kCamera, keys[i], settings.kind, 0), a);
            if (b && !b->empty())
                storeKeypoints(blockB, keypointKey(MatchItem::kCamera, keys[i], settings.kind, 1), b);
        }
    }
    std::cout << "points detected in " << timer.elapsed() << " sec" << std::endl;
    progress.progress(100);
}

std::map<uint64_t, uint64_t> collectKeypointCounts(const MatchPieces& pieces) {
    std::map<uint64_t, uint64_t> counts;
    for (const auto& piece : pieces) {
        if (!piece) continue;
        for (const PairEntry& e : piece->pairs) {
            // emplace leaves an existing entry alone, so the first count seen for an item is the
            // reference for all its later records. The two assertions differ in their line code,
            // 316 for the first image of a pair and 320 for the second.
            const auto [a, newA] = counts.emplace(uint64_t(e.image1), e.pointCount1);
            if (!newA && a->second != e.pointCount1) throwAssertionError("32848574", 316, a->second, e.pointCount1);
            const auto [b, newB] = counts.emplace(uint64_t(e.image2), e.pointCount2);
            if (!newB && b->second != e.pointCount2) throwAssertionError("32848574", 320, b->second, e.pointCount2);
        }
    }
    return counts;
}

// Works in two steps: it indexes the records of all pieces by directed pair, then builds each
// unordered pair from its one or two directions. The index only points into the pieces, so they
// must outlive the call's loops.
void combineMatches(const MatchPieces& pieces, KeypointMatches& out, uint64_t minMatches) {
    Timer timer;
    timer.start();
    const auto counts = collectKeypointCounts(pieces);
    struct Range {
        const KeypointMatches* piece;
        uint64_t offset, count;
    };
    std::map<std::pair<int32_t, int32_t>, Range> directed;
    std::set<std::pair<int32_t, int32_t>> unordered;
    for (const auto& piece : pieces) {
        if (!piece) continue;
        for (const PairEntry& e : piece->pairs) {
            // The bounds test subtracts instead of adding offset and count, since their sum could
            // overflow. With 12 matches, offset 10 and count 3, the remaining 2 are too few and
            // the record is refused.
            if (e.offset > piece->matches.size() || e.count > piece->matches.size() - e.offset)
                throwAssertionError("25249348", 111, e.offset, e.count, piece->matches.size());
            const std::pair<int32_t, int32_t> key{int32_t(e.image1), int32_t(e.image2)};
            directed[key] = Range{piece.get(), e.offset, e.count};
            unordered.emplace(std::min(key.first, key.second), std::max(key.first, key.second));
        }
    }
    std::vector<std::pair<int32_t, int32_t>> set;
    for (const auto& [i, j] : unordered) {
        set.clear();
        if (const auto it = directed.find({i, j}); it != directed.end())
            for (uint64_t k = 0; k < it->second.count; ++k) {
                const PointMatch& m = it->second.piece->matches[it->second.offset + k];
                set.emplace_back(m.point1, m.point2);
            }
        // A pair of an item with itself has one direction only; without this test its matches
        // would be read a second time with the points swapped.
        if (i != j)
            if (const auto it = directed.find({j, i}); it != directed.end())
                for (uint64_t k = 0; k < it->second.count; ++k) {
                    const PointMatch& m = it->second.piece->matches[it->second.offset + k];
                    // Swapping the points brings the reverse direction into the order of (i, j). A
                    // match 10 to 40 in pair (2, 5) and a match 40 to 10 in pair (5, 2) both
                    // become (10, 40), and the unique step keeps one.
                    set.emplace_back(m.point2, m.point1);
                }
        std::sort(set.begin(), set.end());
        set.erase(std::unique(set.begin(), set.end()), set.end());
        // The minimum applies to the matches left after repeats are gone. The separate empty test
        // is needed because a minimum of 0 would otherwise let a pair without matches through.
        if (set.empty() || set.size() < minMatches) continue;
        // The offset is the list's size before this pair's matches are appended, so the pair
        // record has to be made first. It also makes the function work on a list that already has
        // content.
        PairEntry e{i, j, counts.at(uint64_t(i)), counts.at(uint64_t(j)), out.matches.size(), set.size()};
        out.pairs.push_back(e);
        for (const auto& [a, b] : set) out.matches.push_back(PointMatch{a, b});
    }
    std::cout << "matches combined in " << timer.elapsed() << " sec" << std::endl;
}

void remapMatches(KeypointMatches& matches, const std::vector<std::vector<uint64_t>>& tables,
                  const std::map<uint64_t, uint64_t>& counts) {
    // Pairs are handled one after another, so when a pair is refused the ones before it have
    // already been rewritten and the list must not be used further.
    for (PairEntry& e : matches.pairs) {
        const uint64_t a = uint64_t(e.image1), b = uint64_t(e.image2);
        const auto fail = [&] {
            throw std::runtime_error("Can't remap matches: img0: " + std::to_string(a) + ", img1: " + std::to_string(b));
        };
        if (a >= tables.size() || b >= tables.size() || tables[a].empty() || tables[b].empty()) fail();
        if (e.offset > matches.matches.size() || e.count > matches.matches.size() - e.offset) fail();
        const auto ca = counts.find(a), cb = counts.find(b);
        if (ca == counts.end() || cb == counts.end()) fail();
        // All indices of the pair are checked before the second loop writes the first one. With a
        // table of 3, 8, 15 index 1 becomes 8, and index 3 is refused.
        for (uint64_t k = 0; k < e.count; ++k) {
            const PointMatch& m = matches.matches[e.offset + k];
            if (m.point1 < 0 || m.point2 < 0 || uint64_t(m.point1) >= tables[a].size() ||
                uint64_t(m.point2) >= tables[b].size())
                fail();
        }
        for (uint64_t k = 0; k < e.count; ++k) {
            PointMatch& m = matches.matches[e.offset + k];
            m.point1 = int32_t(tables[a][uint64_t(m.point1)]);
            m.point2 = int32_t(tables[b][uint64_t(m.point2)]);
        }
        // Until now the record held the size of the reduced set; from here on it has to match the
        // full set that the indices point into.
        e.pointCount1 = ca->second;
        e.pointCount2 = cb->second;
    }
}

void matchPlain(const MatchingSettings& settings, const KeypointSets& sets,
                const std::vector<std::vector<int32_t>>& neighbours, MatchPieces& pieces,
                const ProgressCallback& progress) {
    Timer timer;
    timer.start();
    KeypointMatcherPool pool;
    pool.params = matcherParams(settings, false);
    MatchPieces results;
    pool.match(sets, neighbours, results, progress);
    pieces = nonNull(results);
    std::cout << matchTotal(pieces) << " matches found in " << timer.elapsed() << " sec" << std::endl;
    progress.progress(100);
}

void matchGuided(const MatchingSettings& settings, const KeypointSets& full, const KeypointSets& coarse,
                 KeypointMatches& matches, uint64_t minMatches, const ProgressCallback& progress) {
    Timer timer;
    timer.start();
    // Only pairs that survived the coarse pass get neighbours, so the guided pass cannot bring in
    // new ones. The image indices in matches must be below full.size().
    std::vector<std::vector<int32_t>> neighbours(full.size());
    for (const PairEntry& e : matches.pairs) {
        neighbours[uint64_t(e.image1)].push_back(int32_t(e.image2));
        neighbours[uint64_t(e.image2)].push_back(int32_t(e.image1));
    }
    KeypointMatcherPool pool;
    pool.params = matcherParams(settings, true);
    MatchPieces results;
    pool.match(full, coarse, neighbours, &matches, results, progress);
    // The matcher reads the coarse matches as its guide, so they can be cleared only after it
    // returns. combineMatches appends, and without the clearing the list would mix coarse and full
    // indices.
    matches.pairs.clear();
    matches.matches.clear();
    combineMatches(nonNull(results), matches, minMatches);
    std::cout << matches.matches.size() << " guided matches found in " << timer.elapsed() << " sec" << std::endl;
    progress.progress(100);
}

void matchPhotoPairs(const MatchingSettings& settings, const Frame& frame, const KeypointStore& store,
                     const std::vector<MatchItem>& items, const std::vector<ItemPair>& pairs, KeypointMatches& out,
                     uint64_t minMatches, bool preselect, const ProgressCallback& progress) {
    progress.status(preselect ? "Selecting pairs..." : "Matching points...");
    const uint64_t n = items.size();
    std::vector<std::vector<int32_t>> neighbours(n);
    buildPairNeighbours(pairs, neighbours);
    // Collecting the items in a set fetches each one once, however many pairs name it. Items
    // without a pair are never fetched, and their slots in the set lists stay null.
    std::set<uint64_t> involved;
    for (const ItemPair& p : pairs) {
        involved.insert(uint32_t(p.first));
        involved.insert(uint32_t(p.second));
    }
    progress.progress(0);
    std::vector<std::vector<uint64_t>> remap(n);
    std::map<uint64_t, uint64_t> counts;
    const auto fetch = [&](uint64_t j, int part, int line) {
        const MatchItem& item = items[j];
        auto set = store.find(keypointKey(item.type, item.key, settings.kind, part));
        checkKeypointsImageSize(frame, item, set, line);
        // Notes the size of the stored set before any reduction, because remapMatches puts these
        // counts into the final pair records.
        counts[j] = set->size();
        return set;
    };
    const uint64_t minimum = uint64_t(std::max(0, settings.genericPreselectionLevel));
    const auto filter = [&](const KeypointSets& sets, double from, double to) {
        ProgressAdaptor part(progress, from, to);
        applyMatchFilter(settings, frame, items, sets, out, part);
        out.filter(minimum);
    };

    if (!settings.guidedMatching || preselect) {
        KeypointSets sets(n);
        for (const uint64_t j : involved) {
            auto set = fetch(j, preselect ? 1 : 0, 496);
            if (!preselect) {
                int32_t limit = settings.keypointLimit;
                if (settings.matchLaserScans)
                    limit = items[j].type == MatchItem::kCamera ? settings.keypointLimitDepthMaps
                                                                : settings.keypointLimit3d;
                // The reduced set replaces the fetched one only in this local variable; the size
                // noted by fetch remains that of the full set.
                set = reduceSet(*set, uint64_t(std::max(0, limit)), 0, remap[j]);
            }
            sets[j] = set;
        }
        const double split = settings.filterMatches ? 80 : 100;
        MatchPieces pieces;
        {
            ProgressAdaptor part(progress, 0, split);
            matchPlain(settings, sets, neighbours, pieces, part);
        }
        combineMatches(pieces, out, minMatches);
        // The filter receives the same sets that the matches index into, so it has to run before
        // the remapping.
        if (settings.filterMatches) filter(sets, 80, 100);
        // Preselection matches unreduced sets and leaves the tables empty, which remapMatches
        // would refuse.
        if (!preselect) remapMatches(out, remap, counts);
    } else {
        KeypointSets full(n), coarse(n);
        std::vector<std::vector<uint64_t>> coarseRemap(n);
        for (const uint64_t j : involved) {
            const auto set = fetch(j, 0, 438);
            int32_t m = keypointLimitForImage(set->width, set->height, settings.keypointLimitPerMpx);
            // A limit of 0 means that no limit applies, so the set's own size is used, capped to
            // fit the signed 32-bit variable. A set of 52000 points gives 52000.
            if (m == 0) m = int32_t(std::min<uint64_t>(set->size(), 1000000000u));
            const int32_t c = strongPointCount(m);
            // The coarse set is selected by size and the full one by response, so a point can be
            // in either without being in the other. The coarse table is not used afterwards,
            // because the guided pass replaces the coarse matches.
            coarse[j] = reduceSet(*set, 0, uint64_t(c), coarseRemap[j]);
            full[j] = reduceSet(*set, uint64_t(m), 0, remap[j]);
        }
        const bool f = settings.filterMatches;
        MatchPieces pieces;
        {
            ProgressAdaptor part(progress, 0, f ? 40 : 50);
            matchPlain(settings, coarse, neighbours, pieces, part);
        }
        combineMatches(pieces, out, minMatches);
        // Filtering the coarse result first means that the guided pass spends no time on pairs the
        // filter removed.
        if (f) filter(coarse, 40, 50);
        {
            ProgressAdaptor part(progress, 50, f ? 90 : 100);
            matchGuided(settings, full, coarse, out, minMatches, part);
        }
        if (f) filter(full, 90, 100);
        remapMatches(out, remap, counts);
    }
    progress.progress(100);
}
