/*
 * Finds for each query point the index of its partner in a trained set, or -1. Points are stored
 * class by class and train() prepares one matcher per class, so a query class is searched only in
 * the train class at the same position. Training must come first, as it fixes the descriptor type,
 * dimension and radius that matchQuery relies on. A non-zero radius selects guided search, which
 * needs a predicted position for each query point. Euclidean queries share a buffer in d_, so
 * calls on one object must not overlap.
 */
#include "algorithm/features/keypoint_matcher.h"

#include <omp.h>

#include <cstring>
#include <stdexcept>

#include "algorithm/features/brute_force_matcher.h"
#include "algorithm/features/hc_tree.h"
#include "algorithm/features/kd_tree.h"
#include "algorithm/features/rkd_tree.h"

// Rounds the descriptor length up to a multiple of 8 bytes: 61 becomes 64, with three zero bytes
// at the end. Train and query rows are padded alike, so the extra bytes add nothing to a Hamming
// distance. Source and destination must be different objects, because the destination is cleared
// first.
void padBinaryDescriptors(const Keypoints& source, Keypoints& destination) {
    destination.clear();
    destination.width = source.width;
    destination.height = source.height;
    destination.distanceType = source.distanceType;
    destination.hasZ = source.hasZ;
    destination.hasValue = source.hasValue;
    destination.classSizes = source.classSizes;
    destination.points = source.points;
    const uint64_t from = source.dimension, to = (from + 7) / 8 * 8;
    destination.dimension = to;
    const int64_t n = static_cast<int64_t>(source.points.size());
    destination.descriptors.assign(static_cast<size_t>(n) * to, 0);
#pragma omp parallel for schedule(static)
    // Each pass writes only its own row, so the loop can run in parallel.
    for (int64_t i = 0; i < n; ++i)
        std::memcpy(destination.descriptors.data() + uint64_t(i) * to, source.descriptors.data() + uint64_t(i) * from, from);
}

KeypointMatcher::KeypointMatcher(const KeypointMatcherParams& params)
    : d_(std::make_unique<KeypointMatcherPrivate>(params)) {}

KeypointMatcher::~KeypointMatcher() = default;

KeypointMatcher::KeypointMatcher(const KeypointMatcher& other) : d_(std::make_unique<KeypointMatcherPrivate>(*other.d_)) {}

KeypointMatcher& KeypointMatcher::operator=(const KeypointMatcher& other) {
    if (this != &other) *d_ = *other.d_;
    return *this;
}

// No device is ever accepted, so callers get false and matching stays with the matchers from
// createMatcher.
bool KeypointMatcher::useDevice(const gpu::Device&) { return false; }

// Brute force takes precedence over the trees for both distance types, and minCandidates reaches
// only the brute-force matchers. A Euclidean search without brute force uses RKDTree when trees is
// non-zero and KDTree otherwise.
std::shared_ptr<feat::abstract_matcher> KeypointMatcher::createMatcher(int32_t distanceType, bool hasZ) const {
    const KeypointMatcherParams& p = d_->params_;
    if (distanceType == Keypoints::kHamming) {
        if (p.bruteForce) {
            auto m = std::make_shared<feat::BruteForceMatcherHamming>();
            m->setRatio(p.hammingRatio);
            m->setMinCandidates(p.minCandidates);
            return m;
        }
        auto m = std::make_shared<feat::HCTree>();
        m->ratio = p.hammingRatio;
        m->maxChecks = 1000;
        m->treeCount = 8;
        return m;
    }
    if (distanceType == Keypoints::kEuclidean) {
        // Euclidean ratios are handed over squared, 0.8 as 0.64, because d1 < r * d2 is the same
        // test as d1² < r² * d2² on squared distances. The Hamming ratio is passed unchanged.
        const float r = hasZ ? p.ratio3d : p.ratio;
        if (p.bruteForce) {
            auto m = std::make_shared<feat::BruteForceMatcher>();
            m->setRatio(r * r);
            m->setMinCandidates(p.minCandidates);
            return m;
        }
        if (p.trees != 0) {
            auto m = std::make_shared<feat::RKDTree>();
            m->treeCount = p.trees;
            m->maxChecks = p.checks;
            m->ratio = r * r;
            return m;
        }
        auto m = std::make_shared<feat::KDTree>();
        m->maxChecks = p.checks;
        m->ratio = r * r;
        return m;
    }
    throw std::runtime_error("Unsupported keypoints distance type");
}

// Radius 0 selects the plain index, so the 1 x 1 grid and the empty offsets have no effect.
void KeypointMatcher::setTrain(const Keypoints& set) { train(set, 1, 1, {}, 0); }

void KeypointMatcher::setTrainGuided(const Keypoints& set, int gridWidth, int gridHeight,
                                     const std::vector<int>& cellOffsets, float radius) {
    train(set, gridWidth, gridHeight, cellOffsets, radius);
}

void KeypointMatcher::train(const Keypoints& set, int gridWidth, int gridHeight, const std::vector<int>& cellOffsets,
                            float radius) {
    KeypointMatcherPrivate& d = *d_;
    // Matchers of another descriptor kind cannot serve this set.
    if (d.trainDistanceType_ != set.distanceType || (!d.matchers_.empty() && d.trainDimension_ != set.dimension))
        d.matchers_.clear();
    // The dimension is stored before padding because checkQuery compares it with queries that are
    // not padded yet.
    d.trainDimension_ = set.dimension;
    d.trainDistanceType_ = set.distanceType;
    const Keypoints* T = &set;
    if (set.distanceType == Keypoints::kHamming && set.dimension % 8 != 0) {
        padBinaryDescriptors(set, d.paddedTrain_);
        T = &d.paddedTrain_;
    }
    d.radius_ = radius;
    // Matchers that survive from an earlier training are reused, and only new empty slots are
    // filled below.
    d.matchers_.resize(T->classSizes.size());
    d.classStarts_.assign(T->classSizes.size(), 0);
    for (auto& m : d.matchers_)
        if (!m) m = createMatcher(T->distanceType, T->hasZ);
    if (T->distanceType == Keypoints::kEuclidean) Keypoints::toFeaturePoints(*T, d.trainFeatures_);
    d.trainPositions_.clear();
    if (radius != 0) {
        d.trainPositions_.resize(T->points.size());
        for (size_t i = 0; i < T->points.size(); ++i) d.trainPositions_[i] = {T->points[i].x, T->points[i].y};
    }
    d.trainClassSizes_ = T->classSizes;
    d.trainPointCount_ = T->points.size();
    uint64_t s = 0;
    const size_t cellsPerClass = size_t(gridWidth) * size_t(gridHeight);
    for (size_t c = 0; c < T->classSizes.size(); ++c) {
        // s is where the class begins. Its size is cut to the points that remain, so sizes 5 and 5
        // with 8 points give 5 and 3. The inner minimum keeps the unsigned subtraction from
        // wrapping.
        const uint64_t k = std::min<uint64_t>(T->classSizes[c], T->points.size() - std::min<uint64_t>(s, T->points.size()));
        const int count = static_cast<int>(k);
        feat::abstract_matcher& m = *d.matchers_[c];
        if (T->distanceType == Keypoints::kHamming) {
            const uint8_t* rows = T->descriptors.data() + s * T->dimension;
            // cellOffsets holds the cells of all classes one after another, so with a 10 x 10 grid
            // class 2 starts at entry 200. Only this Hamming branch uses the grid.
            if (radius != 0)
                m.buildIndexGuided(d.trainPositions_.data() + s, rows, static_cast<int>(T->dimension), count, gridWidth,
                                   gridHeight, radius, cellOffsets, c * cellsPerClass, true);
            else
                m.buildIndex(rows, static_cast<int>(T->dimension), count, true);
        } else {
            const float* rows = d.trainFeatures_.descriptor(s);
            if (radius != 0)
                m.buildIndexGuided(d.trainPositions_.data() + s, rows, static_cast<int>(T->dimension), count, true);
            else
                m.buildIndex(rows, static_cast<int>(T->dimension), count, true);
        }
        d.classStarts_[c] = s;
        s += k;
    }
}

void KeypointMatcher::checkQuery(const Keypoints& query) const {
    query.checkDimension(d_->trainDimension_);
    query.checkDistanceType(d_->trainDistanceType_);
}

// Fills matches with one entry per query point, holding an index into the whole train set. Points
// of a class that has no matcher keep -1.
void KeypointMatcher::matchQuery(const Keypoints& query, std::vector<int>& matches,
                                 const std::vector<vector2<float>>* positions) {
    checkQuery(query);
    KeypointMatcherPrivate& d = *d_;
    // Checked before matches is changed, since positions are read by the same offsets as the query
    // points.
    if (d.radius_ != 0 && (positions == nullptr || positions->size() != query.points.size()))
        throw std::runtime_error("Missing predicted positions");
    const Keypoints* Q = &query;
    Keypoints padded;
    const bool binary = query.distanceType == Keypoints::kHamming;
    if (binary && query.dimension % 8 != 0) {
        padBinaryDescriptors(query, padded);
        Q = &padded;
    }
    if (!binary) Keypoints::toFeaturePoints(*Q, d.queryFeatures_);
    matches.assign(Q->points.size(), -1);
    uint64_t s = 0;
    for (size_t c = 0; c < Q->classSizes.size() && s < Q->points.size(); ++c) {
        const uint64_t k = std::min<uint64_t>(Q->classSizes[c], Q->points.size() - s);
        if (c < d.matchers_.size() && k != 0) {
            feat::abstract_matcher& m = *d.matchers_[c];
            int* out = matches.data() + s;
            const vector2<float>* at = d.radius_ != 0 ? positions->data() + s : nullptr;
            if (binary) {
                const uint8_t* rows = Q->descriptors.data() + s * Q->dimension;
                if (d.radius_ != 0)
                    m.matchGuided(at, rows, static_cast<int>(Q->dimension), static_cast<int>(k), out, true);
                else
                    m.match(rows, static_cast<int>(Q->dimension), static_cast<int>(k), out, true);
            } else {
                const float* rows = d.queryFeatures_.descriptor(s);
                // Here the radius is passed with the query, whereas the guided Hamming index
                // received it when it was built.
                if (d.radius_ != 0)
                    m.matchGuided(at, rows, static_cast<int>(Q->dimension), static_cast<int>(k), out, d.radius_, true);
                else
                    m.match(rows, static_cast<int>(Q->dimension), static_cast<int>(k), out, true);
            }
            // Matchers count from the start of their own class, so the class start is added: local
            // index 2 in a class starting at 5 becomes 7. The -1 entries must be left alone or
            // they would look like matches.
            const int start = static_cast<int>(d.classStarts_[c]);
            for (uint64_t i = 0; i < k; ++i)
                if (out[i] != -1) out[i] += start;
        }
        s += k;
    }
}

// All queries are checked first, so a mismatch throws before matches is resized or progress is
// reported. Four queries report 0, 25, 50, 75 and then 100; an empty list reports only 100.
void KeypointMatcher::matchAll(const std::vector<const Keypoints*>& queries,
                              const std::vector<std::vector<vector2<float>>>* centers,
                              std::vector<std::vector<int>>& matches, const std::function<void(double)>& progress) {
    for (const Keypoints* q : queries) checkQuery(*q);
    matches.resize(queries.size());
    const size_t n = queries.size();
    for (size_t i = 0; i < n; ++i) {
        progress(100.0 * double(i) / double(n));
        // A query without an entry in centers gets a null pointer, which matchQuery accepts only
        // when the radius is 0.
        matchQuery(*queries[i], matches[i], centers != nullptr && i < centers->size() ? &(*centers)[i] : nullptr);
    }
    progress(100.0);
}

void KeypointMatcher::matchQueries(const std::vector<const Keypoints*>& queries, std::vector<std::vector<int>>& matches,
                                   const std::function<void(double)>& progress) {
    matchAll(queries, nullptr, matches, progress);
}

// The predicted positions take effect only after training with a non-zero radius; with radius 0
// this gives the same result as matchQueries.
void KeypointMatcher::matchQueriesGuided(const std::vector<const Keypoints*>& queries,
                                         const std::vector<std::vector<vector2<float>>>& centers,
                                         const std::vector<std::vector<int>>&, std::vector<std::vector<int>>& matches,
                                         const std::function<void(double)>& progress) {
    matchAll(queries, &centers, matches, progress);
}
