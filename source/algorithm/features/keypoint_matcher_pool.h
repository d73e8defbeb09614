#pragma once

// Keypoint matching of the selected photo pairs of an alignment: one worker per GPU and one processor worker
// take the query images one at a time from a shared queue and match each against its partners, plainly or
// guided by positions predicted from a first, coarser pass. Every image gets one match list.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "algorithm/features/keypoint_matcher.h"
#include "algorithm/features/keypoint_matcher_params.h"
#include "algorithm/features/keypoint_matches.h"
#include "algorithm/features/worker_layout.h"
#include "gpu/device.h"
#include "core/parallel_exception_holder.h"
#include "core/progress_callback.h"
#include "core/thread.h"

class Keypoints;
class KeypointMatcherPool;

class KeypointMatcherThread : public Thread {
public:
    ~KeypointMatcherThread() override;
    void run() override;

    uint64_t pairsDone = 0;
    double partial = 0;
    KeypointMatcherPool* pool = nullptr;
    std::shared_ptr<KeypointMatcher> matcher;
};

class KeypointMatcherProgress : public ProgressCallback {
public:
    void progress(double percent) const override;

    KeypointMatcherPool* pool = nullptr;
    KeypointMatcherThread* thread = nullptr;
    uint64_t pairsBefore = 0;
    uint64_t pairCount = 1;
};

class KeypointMatcherPool {
public:
    KeypointMatcherPool() = default;
    KeypointMatcherPool(const KeypointMatcherPool&) = delete;
    KeypointMatcherPool& operator=(const KeypointMatcherPool&) = delete;
    ~KeypointMatcherPool();

    // Guided when guide sets are given (with the first-pass list `prior`). One list per image in `results`
    // (null for an image not processed); the first error of any worker is rethrown once every worker has
    // stopped, and `results` is then left as it was.
    void match(const std::vector<std::shared_ptr<Keypoints>>& sets, const std::vector<std::shared_ptr<Keypoints>>& guides,
               const std::vector<std::vector<int32_t>>& partnerLists, const KeypointMatches* prior,
               std::vector<std::shared_ptr<KeypointMatches>>& results, const ProgressCallback& progress);
    void match(const std::vector<std::shared_ptr<Keypoints>>& sets, const std::vector<std::vector<int32_t>>& partnerLists,
               std::vector<std::shared_ptr<KeypointMatches>>& results, const ProgressCallback& progress);

    bool nextImage(uint64_t& index);
    void reportProgress(KeypointMatcherThread& thread, uint64_t pairsDone, double partial);
    void workerLoop(KeypointMatcherThread& thread);

    KeypointMatcherParams params;
    int32_t cpuThreads = 0;
    const ProgressCallback* progress = nullptr;
    ParallelExceptionHolder failure;
    std::vector<std::unique_ptr<KeypointMatcherThread>> threads;
    std::vector<gpu::Device> devices;
    std::deque<uint64_t> queue;
    std::mutex queueLock;
    uint64_t totalPairs = 0;
    std::vector<std::shared_ptr<Keypoints>> keypointSets;
    std::vector<std::shared_ptr<Keypoints>> guideSets;
    std::vector<std::vector<int32_t>> partners;
    const KeypointMatches* prior = nullptr;
    std::vector<std::shared_ptr<KeypointMatches>> results;
    std::mutex progressLock;
};

// Plain matching of query image q against its partners: entries (q, partner) of matches that are one to one
// on the query image's side, reported by the first point of each run of points sharing a position.
void matchPoints(KeypointMatcher& matcher, const std::vector<std::shared_ptr<Keypoints>>& sets, uint64_t q,
                 const std::vector<int32_t>& partnerList, KeypointMatches& out, const ProgressCallback& progress);
// Guided matching: entries (partner, q) of matches searched near the positions the first pass predicts.
void matchPointsGuided(const KeypointMatcherParams& params, KeypointMatcher& matcher,
                       const std::vector<std::shared_ptr<Keypoints>>& sets,
                       const std::vector<std::shared_ptr<Keypoints>>& guides, uint64_t q,
                       const std::vector<int32_t>& partnerList, const KeypointMatches& firstPass, KeypointMatches& out,
                       const ProgressCallback& progress);

// The guided search radius of a query image: the circle that holds maxCandidates keypoints on average.
double guidedSearchRadius(uint64_t width, uint64_t height, uint64_t pointCount, uint64_t maxCandidates);
