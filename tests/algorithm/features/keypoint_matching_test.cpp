// Keypoint matching of photo sets: the class-wise matcher, the tiled index and position prediction, and the
// matcher pool plain and guided on fixture photos related by known homographies.

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "algorithm/features/keypoint_detector_pool.h"
#include "algorithm/features/keypoint_matcher.h"
#include "algorithm/features/keypoint_matcher_pool.h"
#include "algorithm/features/keypoint_selection.h"
#include "algorithm/features/keypoints.h"
#include "algorithm/features/tiled_keypoint_index.h"
#include "feature_fixtures.h"

using namespace feature_fixtures;

namespace {

// Checks keypoint matching from the inside out: the matcher on made-up binary descriptors, the
// tile and prediction helpers on hand-placed points, then the matcher pool on real photos. For the
// pool, scene() detects keypoints in five views of one picture whose homographies are known, and
// consistency() counts the matches those homographies confirm. The guided test chains two runs:
// the small preselection sets are matched first, and their result steers the matching of the full
// sets. The last test covers empty partner lists and null sets.
Keypoints binarySet(const std::vector<uint32_t>& classes, uint64_t dim, uint32_t seed) {
    Keypoints k;
    // Points are laid out row by row, 100 to a row, so they stay inside the 100 x 100 frame up to
    // 10,000 points.
    k.width = k.height = 100;
    k.dimension = dim;
    k.distanceType = Keypoints::kHamming;
    // Classes are consecutive runs of points: with {500, 40} points 0 to 499 are class 0 and 500
    // to 539 are class 1. The sizes must add up to the number of points.
    k.classSizes = classes;
    uint64_t n = 0;
    for (uint32_t c : classes) n += c;
    k.points.resize(n);
    uint32_t state = seed;
    for (uint64_t i = 0; i < n; ++i) {
        k.points[i].x = float(i % 100);
        k.points[i].y = float(i / 100);
        for (uint64_t j = 0; j < dim; ++j) {
            // A linear congruential generator; unsigned overflow wraps by definition, so a seed
            // gives the same bytes on every platform. The top byte is taken because the low bits
            // of such a generator repeat after short periods.
            state = state * 1664525u + 1013904223u;
            k.descriptors.push_back(uint8_t(state >> 24));
        }
    }
    return k;
}

TEST(KeypointMatcher, MatchesClassByClassWithOffsets) {
    Keypoints train = binarySet({500, 40}, 61, 1);
    Keypoints query = binarySet({3, 2, 4}, 61, 2);
    // Query points 3 and 4 (class 1) copy train points 507 and 530; the class-2 points have no partner class.
    std::memcpy(&query.descriptors[3 * 61], &train.descriptors[507 * 61], 61);
    std::memcpy(&query.descriptors[4 * 61], &train.descriptors[530 * 61], 61);
    // A perfect partner in the wrong class: a matcher that ignored classes would pair query point
    // 5 with train point 0.
    std::memcpy(&query.descriptors[5 * 61], &train.descriptors[0], 61);
    for (const bool bruteForce : {true, false}) {
        KeypointMatcherParams params;
        params.bruteForce = bruteForce;
        KeypointMatcher matcher(params);
        // The train set has to be in place before any query.
        matcher.setTrain(train);
        std::vector<int> m;
        matcher.matchQuery(query, m);
        ASSERT_EQ(m.size(), 9u);
        // Within class 1 the partner is number 7; the matcher has to add the 500 points of class 0
        // to return an index into the whole set.
        EXPECT_EQ(m[3], 507);
        EXPECT_EQ(m[4], 530);
        EXPECT_EQ(m[5], -1);  // class 2 has no train class
        Keypoints other = binarySet({1}, 32, 3);
        // Descriptors of 32 bytes cannot be compared with the 61-byte train set, so the call
        // throws instead of reading past the shorter ones.
        EXPECT_THROW(matcher.matchQuery(other, m), std::runtime_error);
        std::vector<std::vector<int>> all;
        int reports = 0;
        // Counts only reports of exactly 100, so an empty list of queries must still announce its
        // end, and do so once.
        matcher.matchQueries({}, all, [&reports](double p) { reports += p == 100.0; });
        EXPECT_TRUE(all.empty());
        EXPECT_EQ(reports, 1);
    }
    Keypoints wider = binarySet({2}, 61, 4);
    Keypoints padded;
    padBinaryDescriptors(wider, padded);
    EXPECT_EQ(padded.dimension, 64u);
    EXPECT_EQ(padded.descriptors[63], 0);
    // Padding moves the start of every later descriptor: the last real byte of the second one goes
    // from 61 + 60 to 64 + 60.
    EXPECT_EQ(padded.descriptors[64 + 60], wider.descriptors[61 + 60]);
}

TEST(GuidedGeometry, RadiusTilesAndCoarseTiles) {
    const double r = guidedSearchRadius(4000, 3000, 20000, 100);
    // The radius of a circle that holds 100 of 20,000 evenly spread points: sqrt(12,000,000 x 100
    // / (20,000 π)) = 138.2.
    EXPECT_NEAR(r, 138.2, 0.05);
    Keypoints image;
    image.width = 4000;
    image.height = 3000;
    image.classSizes = {1};
    image.points.resize(1);
    ClassIndex tiles, points;
    int32_t ntw = 0, nth = 0;
    buildTileIndex(image, tiles, points, ntw, nth, r);
    // 4000 / 138.2 = 28.9 and 3000 / 138.2 = 21.7, both rounded up so that the tiles cover the
    // right and bottom edges.
    EXPECT_EQ(ntw, 29);
    EXPECT_EQ(nth, 22);
    Keypoints guide;
    guide.width = 4000;
    guide.height = 3000;
    guide.points.resize(1000);
    // Equal to the radius of a circle holding 16 of the 1000 guide points: sqrt(12,000,000 x 16 /
    // (1000 π)) = 247.2.
    EXPECT_NEAR(coarseTileSize(guide), 247.2, 0.05);

    Keypoints small;
    small.width = 100;
    small.height = 50;
    small.classSizes = {2};
    small.points.resize(2);
    small.points[0].x = 99.5f;
    small.points[0].y = 49.9f;
    buildTileIndex(small, tiles, points, ntw, nth, 10.9);
    EXPECT_EQ(ntw, 10);
    EXPECT_EQ(nth, 5);
    // Tiles are numbered row by row: column 9 of row 4 in a grid 10 wide is 4 x 10 + 9 = 49, the
    // last one.
    EXPECT_EQ(tiles[0][0], 49);
    // The frame is half open: x = 99.5 is inside, x equal to the width is not.
    small.points[1].x = 100;
    EXPECT_THROW(buildTileIndex(small, tiles, points, ntw, nth, 10.9), std::runtime_error);
}

TEST(GuidedGeometry, TileStartsAndMapping) {
    Keypoints sorted;
    sorted.classSizes = {1, 3, 0};
    const std::vector<int32_t> tileOf = {7, 2, 2, 5};
    std::vector<int> table;
    buildTileStarts(sorted, tileOf, 5, 4, table);
    // One row of 5 x 4 = 20 entries for each of the three classes, the empty one included.
    ASSERT_EQ(table.size(), 60u);
    for (int t = 0; t < 20; ++t) EXPECT_EQ(table[size_t(t)], t <= 7 ? 0 : 1) << t;
    // An entry is the number of points of its class in earlier tiles, counted from the start of
    // the class. Class 1 has tiles 2, 2 and 5: entry 2 is 0 and entry 3 is 2, so tile 2 holds its
    // points 0 and 1.
    for (int t = 0; t < 20; ++t) EXPECT_EQ(table[size_t(20 + t)], t <= 2 ? 0 : (t <= 5 ? 2 : 3)) << t;
    for (int t = 0; t < 20; ++t) EXPECT_EQ(table[size_t(40 + t)], 0);
    // Order matters only within a class. The step from 7 down to the next class was fine above,
    // but 5, 2, 5 inside class 1 is not.
    const std::vector<int32_t> unsorted = {7, 5, 2, 5};
    EXPECT_THROW(buildTileStarts(sorted, unsorted, 5, 4, table), std::runtime_error);

    Keypoints partner;
    partner.classSizes = {3};
    partner.points.resize(3);
    Keypoints query;
    query.width = 100;
    query.height = 50;
    ClassIndex tiles, points;
    // (-1, -1) marks a point without a prediction; it is left out of both lists, so points keeps
    // the original numbers 1 and 2.
    std::vector<vector2<float>> centers = {{-1, -1}, {15, 25}, {99, 1}};
    mapToTiles(partner, query, centers, tiles, points, 10.0);
    EXPECT_EQ(points[0], (std::vector<int32_t>{1, 2}));
    // With ten tiles to a row, (15, 25) falls into column 1 of row 2, tile 21, and (99, 1) into
    // column 9 of row 0, tile 9.
    EXPECT_EQ(tiles[0], (std::vector<int32_t>{21, 9}));
    // A negative y alone is not the mark for a missing prediction, so this centre counts as a
    // position outside the photo and throws.
    centers[1] = {10, -0.5f};
    try {
        mapToTiles(partner, query, centers, tiles, points, 10.0);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "point out of bounds 2: pt: [10, -0.5], w: 100, h: 50\n");
    }
    centers.pop_back();
    EXPECT_THROW(mapToTiles(partner, query, centers, tiles, points, 10.0), std::runtime_error);
}

TEST(GuidedGeometry, PredictionsFromNeighboursOrTheHomography) {
    // Guide sets of 1000 points on 4000 x 3000 photos: coarse tiles of 247 pixels, 17 x 13 of them.
    Keypoints partnerGuide, queryGuide;
    for (Keypoints* g : {&partnerGuide, &queryGuide}) {
        g->width = 4000;
        g->height = 3000;
        // The number of guide points sets the coarse tile size, so all 1000 are needed although
        // only two of them are matched.
        g->points.resize(1000);
    }
    // Two matches in tile (0, 0) that move by (+100, +50).
    partnerGuide.points[0].x = 10;
    partnerGuide.points[0].y = 10;
    queryGuide.points[0].x = 110;
    queryGuide.points[0].y = 60;
    partnerGuide.points[1].x = 20;
    partnerGuide.points[1].y = 30;
    queryGuide.points[1].x = 120;
    queryGuide.points[1].y = 80;
    Keypoints partner;
    partner.points.resize(4);
    const float T = 247;
    partner.points[0].x = 5;
    partner.points[0].y = 5;  // the matched tile: the mean of its partners
    // 4 x 247 + 1 lies just inside column 4, four tiles away from the matched one.
    partner.points[1].x = 4 * T + 1;
    partner.points[1].y = 1;  // offset (4, 0): borrows the occupied tile's mean
    partner.points[2].x = 4 * T + 1;
    partner.points[2].y = T + 1;  // offset (4, 1): too far, and two matches fit no homography
    partner.points[3].x = 3999;
    partner.points[3].y = 2999;
    std::vector<vector2<float>> centers;
    // Each pair names a partner guide point first and a query guide point second.
    predictCenters(partnerGuide, queryGuide, partner, {{0, 0}, {1, 1}}, centers);
    ASSERT_EQ(centers.size(), 4u);
    // The prediction is the mean of the matched query points, (110 + 120) / 2 = 115 and (60 + 80)
    // / 2 = 70, not the point moved by the offset, which would give (105, 55).
    EXPECT_EQ(centers[0].x, 115.0f);
    EXPECT_EQ(centers[0].y, 70.0f);
    EXPECT_EQ(centers[1].x, 115.0f);
    EXPECT_EQ(centers[2].x, -1.0f);
    EXPECT_EQ(centers[3].x, -1.0f);
}

// Five photos of one scene: the first and its copies warped by known homographies.
struct Scene {
    // sets, guides and toPhoto share one index, the number of the photo.
    std::vector<std::shared_ptr<Keypoints>> sets, guides;
    std::vector<matrix3x3<double>> toPhoto;  // from photo 0 to photo i
};

// The photos and homographies, made once per test program.
const std::pair<std::vector<any_image>, std::vector<matrix3x3<double>>>& scenePhotos() {
    static const auto photos = [] {
        // The folder may go when the lambda ends, since the photos are in memory by then.
        testing_support::TempDir dir;
        std::pair<std::vector<any_image>, std::vector<matrix3x3<double>>> out;
        const double angles[4] = {0.15, -0.2, 0.3, 0.05};
        for (int i = 0; i < 4; ++i) {
            const WarpedPair pair =
                makeWarpedPair(dir, "astronaut", 480, 480, angles[i], 0.9 + 0.05 * i, 0.1, std::to_string(i));
            if (i == 0) {
                out.first.push_back(loadPhoto(pair.first));
                // Photo 0 is the reference frame, so its homography is the identity. Photos and
                // homographies are appended together and stay aligned.
                out.second.push_back(matrix3x3<double>::identity());
            }
            out.first.push_back(loadPhoto(pair.second));
            out.second.push_back(parseHomography(pair.homography));
        }
        return out;
    }();
    return photos;
}

Scene scene(bool binary) {
    Scene s;
    std::vector<std::shared_ptr<DetectionCamera>> cameras;
    for (size_t i = 0; i < scenePhotos().first.size(); ++i) {
        auto c = std::make_shared<FakeCamera>();
        // Keys equal positions here, so image numbers in the match lists index the scene directly.
        c->key_ = int(i);
        c->photo_ = scenePhotos().first[i];
        cameras.push_back(c);
    }
    s.toPhoto = scenePhotos().second;
    KeypointDetectorPool pool;
    pool.settings.binary_features = binary;
    pool.settings.keypoint_limit = 1500;
    pool.settings.preselection_limit = 300;
    std::vector<std::shared_ptr<Keypoints>> preselection;
    // Only keeps the log lines of the detector out of the test output.
    testing::internal::CaptureStdout();
    pool.detect(cameras, s.sets, preselection, ProgressCallback());
    testing::internal::GetCapturedStdout();
    s.guides = preselection;
    return s;
}

// Share of the matches of a list that the known homographies confirm within 3 pixels, and their number.
std::pair<double, uint64_t> consistency(const Scene& s, const KeypointMatches& list) {
    uint64_t good = 0, total = 0;
    for (const PairEntry& e : list.pairs) {
        const matrix3x3<double>& A = s.toPhoto[size_t(e.image1)];
        const matrix3x3<double>& B = s.toPhoto[size_t(e.image2)];
        // All pairs share one array of matches; an entry owns the range from offset to offset +
        // count.
        for (uint64_t i = e.offset; i < e.offset + e.count; ++i) {
            const KeypointRecord& p = s.sets[size_t(e.image1)]->points[size_t(list.matches[i].point1)];
            const KeypointRecord& q = s.sets[size_t(e.image2)]->points[size_t(list.matches[i].point2)];
            // Through photo 0 into the second photo; the warps place pixel centres on whole numbers.
            matrix3x3<double> Ai;
            // A leads from photo 0 to the first image, so its inverse goes back, and B then leads
            // on to the second image.
            invertMatrix3x3(A, Ai);
            const vector2<double> p0 = mapPoint(Ai, p.x - 0.5, p.y - 0.5);
            const vector2<double> pq = mapPoint(B, p0.x, p0.y);
            good += std::hypot(pq.x - (q.x - 0.5), pq.y - (q.y - 0.5)) < 3;
            ++total;
        }
    }
    // Without any match the share is 0 rather than 0 / 0, which would be NaN.
    return {total ? double(good) / double(total) : 0.0, total};
}

// Lists each pair once, under its lower index. Five photos give 4 + 3 + 2 + 1 = 10 pairs, and the
// last list is empty.
std::vector<std::vector<int32_t>> allPairs(size_t n) {
    std::vector<std::vector<int32_t>> partners(n);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j) partners[i].push_back(int32_t(j));
    return partners;
}

TEST(MatcherPool, PlainMatchingWithEveryMatcher) {
    const Scene floats = scene(false);
    const Scene bits = scene(true);
    // The cases point into the two scenes, so detection runs once per descriptor type and not once
    // per matcher.
    const struct {
        const Scene* scene;
        int32_t trees;
        bool bruteForce;
        const char* name;
    } cases[] = {{&floats, 0, false, "KD-tree"}, {&floats, 8, false, "KD forest"}, {&floats, 0, true, "brute force L2"},
                 {&bits, 0, false, "clustering tree"}, {&bits, 0, true, "brute force Hamming"}};
    for (const auto& c : cases) {
        KeypointMatcherPool pool;
        pool.params.trees = c.trees;
        pool.params.bruteForce = c.bruteForce;
        std::vector<std::shared_ptr<KeypointMatches>> results;
        pool.match(c.scene->sets, allPairs(5), results, ProgressCallback());
        ASSERT_EQ(results.size(), 5u);
        KeypointMatches all;
        for (const auto& r : results) {
            ASSERT_TRUE(r);
            r->validate();
            // consistency() reads the merged list through the entries, so their offsets must be
            // valid in the joined array.
            all.append(*r);
        }
        EXPECT_TRUE(results[4]->pairs.empty());  // the last photo has no partners of its own
        EXPECT_EQ(results[0]->pairs.size(), 4u);
        const auto [share, count] = consistency(*c.scene, all);
        std::printf("%-20s %6lu matches, %.1f%% confirmed by the homographies\n", c.name, count, 100 * share);
        // Summed over ten pairs, so this asks for about 80 matches a pair on average.
        EXPECT_GT(count, 800u) << c.name;
        EXPECT_GT(share, 0.9) << c.name;
    }
}

TEST(MatcherPool, GuidedMatchingAroundPredictedPositions) {
    const Scene s = scene(true);
    KeypointMatcherPool first;
    std::vector<std::shared_ptr<KeypointMatches>> coarse;
    // The first pass sees only the small sets, so the point numbers in prior refer to the guides
    // and not to the full sets.
    first.match(s.guides, allPairs(5), coarse, ProgressCallback());
    KeypointMatches prior;
    for (const auto& r : coarse) prior.append(*r);
    // Partner lists of the second pass from the first-pass entries, both ways.
    std::vector<std::vector<int32_t>> partners(5);
    // A pair (0, 1) puts 1 into the list of photo 0 and 0 into that of photo 1, unlike allPairs(),
    // which names it once.
    for (const PairEntry& e : prior.pairs) {
        partners[size_t(e.image1)].push_back(int32_t(e.image2));
        partners[size_t(e.image2)].push_back(int32_t(e.image1));
    }
    KeypointMatcherPool guided;
    guided.params.bruteForce = true;
    guided.params.maxCandidates = 100;
    guided.params.minCandidates = 50;
    std::vector<std::shared_ptr<KeypointMatches>> results;
    // The guide sets index the full sets' photos: match them in the full sets' frame.
    guided.match(s.sets, s.guides, partners, &prior, results, ProgressCallback());
    KeypointMatches all;
    for (const auto& r : results) {
        ASSERT_TRUE(r);
        r->validate();
        all.append(*r);
    }
    ASSERT_FALSE(all.pairs.empty());
    // The entries must describe the full sets, not the guide sets that steered the search.
    for (const PairEntry& e : all.pairs) EXPECT_EQ(e.pointCount2, s.sets[size_t(e.image2)]->points.size());
    const auto [share, count] = consistency(s, all);
    std::printf("guided: %lu matches, %.1f%% confirmed by the homographies\n", count, 100 * share);
    EXPECT_GT(count, 1000u);
    EXPECT_GT(share, 0.9);
    guided.params.maxCandidates = 0;
    // Guided matching cannot work with a candidate limit of zero and refuses it with an exception.
    EXPECT_THROW(guided.match(s.sets, s.guides, partners, &prior, results, ProgressCallback()), std::runtime_error);
}

}  // namespace

namespace {

class LastProgress : public ProgressCallback {
public:
    void progress(double percent) const override { last = percent; ++calls; }
    // Starts at -1, a value no percentage takes, so a run that never reports cannot pass for one
    // that did.
    mutable double last = -1;
    mutable int calls = 0;
};

TEST(MatcherPool, ImagesWithoutPartnersAndNullSets) {
    Keypoints a = binarySet({50}, 64, 7);
    std::vector<std::shared_ptr<Keypoints>> sets = {std::make_shared<Keypoints>(a), nullptr,
                                                    std::make_shared<Keypoints>(a)};
    KeypointMatcherPool pool;
    std::vector<std::shared_ptr<KeypointMatches>> results;
    LastProgress progress;
    pool.match(sets, {{}, {}, {}}, results, progress);
    ASSERT_EQ(results.size(), 3u);
    for (const auto& r : results) {
        // A null set also gets a list of its own, so callers can index results by image without
        // checking for gaps.
        ASSERT_TRUE(r);  // every image gets its (empty) list
        EXPECT_TRUE(r->pairs.empty());
    }
    EXPECT_EQ(progress.last, 100.0);  // no pairs at all: done, not a division by zero
    // A null partner is skipped; identical sets match point for point.
    pool.match(sets, {{1, 2}, {}, {}}, results, progress);
    ASSERT_EQ(results[0]->pairs.size(), 1u);
    EXPECT_EQ(results[0]->pairs[0].image2, 2);
    // Each descriptor meets its own copy at distance 0, while two random ones of 512 bits differ
    // in about 256, so all 50 matches are beyond doubt.
    EXPECT_EQ(results[0]->pairs[0].count, 50u);
}

}  // namespace
