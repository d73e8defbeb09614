/*
 * Matches each image of a set against its listed partners: workers take image numbers from one
 * locked queue until it is empty or a worker has failed. For every image taken, the worker runs
 * either the plain pass, with the image as train set and its partners as queries, or the guided
 * pass, which also sorts the points into tiles and gives the matcher predicted positions. The
 * sets, partner lists and prior matches are stored before the threads start and only read while
 * they run, and a worker writes only the result slot of its own image. All threads are joined
 * before results are handed out or an error is rethrown.
 */
#include "algorithm/features/keypoint_matcher_pool.h"

#include <omp.h>

#include <cmath>
#include <exception>
#include <iostream>
#include <stdexcept>

#include "algorithm/features/keypoints.h"
#include "algorithm/features/tiled_keypoint_index.h"
#include "document/processing_settings.h"
#include "gpu/device_lists.h"

namespace {

constexpr double kPi = 3.141592653589793;

// rep(k): the first index of the run of equal positions that point k belongs to.
std::vector<int32_t> runRepresentatives(const Keypoints& set) {
    std::vector<int32_t> rep(set.points.size());
    for (size_t k = 0; k < rep.size(); ++k) {
        // Only neighbours in the list are compared, so equal positions that are not adjacent stay
        // separate: positions A A B A give 0 0 2 3.
        const bool same = k > 0 && set.points[k].x == set.points[k - 1].x && set.points[k].y == set.points[k - 1].y;
        rep[k] = same ? rep[k - 1] : static_cast<int32_t>(k);
    }
    return rep;
}

// Both a null entry and a set without points are left out; for the query image this also keeps
// guidedSearchRadius from dividing by a point count of 0.
bool usable(const std::shared_ptr<Keypoints>& set) { return set && !set->points.empty(); }

}  // namespace

// Solves pi * r^2 = maxCandidates * (area per point) for r. With 4000 x 3000 pixels, 40000 points
// and 100 candidates, each point has 300 square pixels, the circle needs 30000, and r is about
// 97.7. The factors become double before they are multiplied, so large sizes cannot overflow an
// integer; pointCount must not be 0.
double guidedSearchRadius(uint64_t width, uint64_t height, uint64_t pointCount, uint64_t maxCandidates) {
    return std::sqrt(double(width) * double(height) * double(maxCandidates) / double(pointCount) / kPi);
}

void matchPoints(KeypointMatcher& matcher, const std::vector<std::shared_ptr<Keypoints>>& sets, uint64_t q,
                 const std::vector<int32_t>& partnerList, KeypointMatches& out, const ProgressCallback& progress) {
    if (q >= sets.size() || !usable(sets[q])) return;
    const Keypoints& Q = *sets[q];
    const std::vector<int32_t> repQ = runRepresentatives(Q);
    matcher.setTrain(Q);
    // The two lists run in parallel: results[k] belongs to queries[k] and to image collected[k].
    // Skipped partners appear in neither and get no entry.
    std::vector<const Keypoints*> queries;
    std::vector<int32_t> collected;
    for (int32_t p : partnerList) {
        if (p < 0 || uint64_t(p) >= sets.size() || !usable(sets[uint64_t(p)])) continue;
        queries.push_back(sets[uint64_t(p)].get());
        collected.push_back(p);
    }
    std::vector<std::vector<int>> results;
    matcher.matchQueries(queries, results, [&progress](double percent) { progress.progress(percent); });
    progress.progress(100);
    const int64_t nQ = static_cast<int64_t>(Q.points.size());
    std::vector<int32_t> counts(Q.points.size());
    for (size_t k = 0; k < collected.size(); ++k) {
        const Keypoints& P = *queries[k];
        const std::vector<int>& result = results[k];
        // There must be one answer per partner point, because the position in the result is used
        // below as the partner's point index.
        if (result.size() != P.points.size()) throw std::runtime_error("Buffer size mismatch");
        // The counts hold for one partner only, so they start from 0 again; they tell how many of
        // its points chose each train point.
        std::fill(counts.begin(), counts.end(), 0);
        for (int m : result)
            if (m >= 0 && m < nQ) ++counts[static_cast<size_t>(m)];
        // The offset is fixed before any match of this pair is added, so the pair's matches form
        // one contiguous block that starts there.
        PairEntry entry{static_cast<int64_t>(q), collected[k], Q.points.size(), P.points.size(), out.matches.size(), 0};
        const std::vector<int32_t> repP = runRepresentatives(P);
        for (size_t j = 0; j < result.size(); ++j) {
            const int m = result[j];
            // A train point chosen more than once is dropped altogether instead of going to one of
            // its suitors. The result {4, 7, 4} counts point 4 twice and point 7 once, so only j =
            // 1 survives.
            if (m < 0 || m >= nQ || counts[static_cast<size_t>(m)] != 1) continue;
            // Uniqueness was judged on the raw indices; only now are both ends replaced by the
            // first point of their run.
            out.matches.push_back({repQ[static_cast<size_t>(m)], repP[j]});
            ++entry.count;
        }
        // A pair without matches has added nothing to the match list, so leaving out its entry
        // disturbs no other offset.
        if (entry.count > 0) out.pairs.push_back(entry);
    }
}

void matchPointsGuided(const KeypointMatcherParams& params, KeypointMatcher& matcher,
                       const std::vector<std::shared_ptr<Keypoints>>& sets,
                       const std::vector<std::shared_ptr<Keypoints>>& guides, uint64_t q,
                       const std::vector<int32_t>& partnerList, const KeypointMatches& firstPass, KeypointMatches& out,
                       const ProgressCallback& progress) {
    // This comes before the parameter check, so an image without partners passes even when
    // maxCandidates is 0.
    if (partnerList.empty()) return;
    if (params.maxCandidates == 0) throw std::runtime_error("matchPointsGuided: max_candidates == 0");
    // A query image without points has no radius; nothing of it can match.
    if (q >= sets.size() || !usable(sets[q])) {
        progress.progress(100);
        return;
    }
    const Keypoints& Q = *sets[q];
    // This one radius builds the tile grid of the train set, maps the partner points onto it and
    // is handed to the matcher; the three uses must agree.
    const double r = guidedSearchRadius(Q.width, Q.height, Q.points.size(), params.maxCandidates);
    ClassIndex tiles, points;
    int32_t ntw = 0, nth = 0;
    buildTileIndex(Q, tiles, points, ntw, nth, r);
    std::shared_ptr<Keypoints> sortedQuery;
    std::vector<int32_t> trainPoint, trainTile;
    // The matcher will answer with indices into the tile-sorted copy; trainPoint leads from there
    // back to the indices of Q.
    sortByTile(Q, tiles, points, sortedQuery, trainPoint, trainTile);
    std::vector<int> starts;
    buildTileStarts(*sortedQuery, trainTile, ntw, nth, starts);

    const size_t n = partnerList.size();
    // Every partner has its own slot in these lists, sized beforehand, so the parallel loop can
    // fill them without a lock.
    std::vector<std::shared_ptr<Keypoints>> mapped(n);
    std::vector<std::vector<int32_t>> queryPoint(n), queryTile(n);
    std::vector<std::vector<vector2<float>>> sortedCenters(n);
    // Stands in for a partner that is out of range or null, so that slot k still belongs to
    // partnerList[k].
    const Keypoints empty;
    // An exception may not leave an OpenMP region, so it is captured inside the loop and rethrown
    // after the region ends.
    ParallelExceptionHolder holder;
#pragma omp parallel num_threads(omp_get_max_threads())
    {
        ClassIndex partnerTiles, partnerPoints;
        std::vector<vector2<float>> centers;
#pragma omp for schedule(dynamic, 1)
        for (int64_t kk = 0; kk < static_cast<int64_t>(n); ++kk) {
            // An OpenMP loop cannot be left with break; after a failure the remaining rounds are
            // merely skipped.
            if (holder.failed()) continue;
            const size_t k = static_cast<size_t>(kk);
            try {
                const int32_t p = partnerList[k];
                const bool valid = p >= 0 && uint64_t(p) < sets.size() && sets[uint64_t(p)];
                const Keypoints& P = valid ? *sets[uint64_t(p)] : empty;
                std::vector<std::pair<int32_t, int32_t>> pairs;
                // Looks for the first-pass entry of the two images in either order and turns its
                // matches into (partner point, query point). The first entry found is used and
                // later ones are ignored.
                for (const PairEntry& e : firstPass.pairs) {
                    const bool forward = e.image1 == p && e.image2 == int64_t(q);
                    const bool backward = e.image1 == int64_t(q) && e.image2 == p;
                    if (!forward && !backward) continue;
                    // The range is clamped to the list: with 10 matches, offset 8 and count 5 read
                    // only matches 8 and 9, and an offset beyond the end reads none.
                    const uint64_t end = std::min<uint64_t>(firstPass.matches.size(), e.offset + e.count);
                    for (uint64_t i = std::min(e.offset, end); i < end; ++i) {
                        const PointMatch& m = firstPass.matches[i];
                        pairs.emplace_back(forward ? m.point1 : m.point2, forward ? m.point2 : m.point1);
                    }
                    break;
                }
                const bool guidesValid = valid && uint64_t(p) < guides.size() && guides[uint64_t(p)] && q < guides.size() &&
                                         guides[q];
                // A prediction needs the guide sets of both images; without them every partner
                // point gets the position (-1, -1).
                if (guidesValid)
                    predictCenters(*guides[uint64_t(p)], *guides[q], P, pairs, centers);
                else
                    centers.assign(P.points.size(), vector2<float>(-1.0f, -1.0f));
                mapToTiles(P, Q, centers, partnerTiles, partnerPoints, r);
                sortByTile(P, partnerTiles, partnerPoints, mapped[k], queryPoint[k], queryTile[k]);
                if (centers.size() != P.points.size()) throw std::runtime_error("query_mapped[k]->size() != centers[k].size()");
                if (mapped[k]->points.size() != queryPoint[k].size())
                    throw std::runtime_error("query_point[k].size() != query_mapped[k]->size()");
                // The centres were computed in the order of P but the matcher sees the tile order,
                // so they are rearranged alike: queryPoint {2, 0, 1} takes centres 2, 0 and 1.
                sortedCenters[k].resize(queryPoint[k].size());
                for (size_t j = 0; j < queryPoint[k].size(); ++j)
                    sortedCenters[k][j] = centers[static_cast<size_t>(queryPoint[k][j])];
            } catch (...) {
                holder.capture(std::current_exception());
            }
        }
    }
    // Must come before the slots are used, since a failed or skipped round can leave mapped[k]
    // null.
    holder.rethrowIfFailed();

    // The matcher needs the train set alive and unchanged during the queries; sortedQuery holds it
    // until this function returns.
    matcher.setTrainGuided(*sortedQuery, ntw, nth, starts, static_cast<float>(r));
    std::vector<const Keypoints*> queries(n);
    for (size_t k = 0; k < n; ++k) queries[k] = mapped[k].get();
    std::vector<std::vector<int>> results;
    matcher.matchQueriesGuided(queries, sortedCenters, queryTile, results,
                               [&progress](double percent) { progress.progress(percent); });
    for (size_t k = 0; k < n; ++k) {
        const std::vector<int>& result = results[k];
        if (result.size() != queryPoint[k].size()) throw std::runtime_error("image_matches.size() != query_point[k].size()");
        if (result.size() != mapped[k]->points.size())
            throw std::runtime_error("image_matches.size() != query_mapped[k]->size()");
        if (trainPoint.size() != sortedQuery->points.size())
            throw std::runtime_error("train_point.size() != train_mapped->size()");
        if (trainPoint.size() != Q.points.size()) throw std::runtime_error("train_point.size() != keypoint_sets[index]->size()");
        const int32_t p = partnerList[k];
        const uint64_t partnerCount = p >= 0 && uint64_t(p) < sets.size() && sets[uint64_t(p)] ? sets[uint64_t(p)]->points.size() : 0;
        // Here the partner is the first image and q the second, the reverse of the entries made by
        // matchPoints.
        PairEntry entry{p, static_cast<int64_t>(q), partnerCount, Q.points.size(), out.matches.size(), 0};
        for (size_t j = 0; j < result.size(); ++j) {
            const int m = result[j];
            if (m < 0) continue;
            // An index beyond the train set is an error here, whereas matchPoints skips it.
            if (m >= static_cast<int32_t>(trainPoint.size())) throw std::runtime_error("image_matches[i] >= train_point.size()");
            // Both ends go from tile order back to the original point indices. No one-to-one test
            // is made at this point, so a train point may occur in several matches.
            out.matches.push_back({queryPoint[k][j], trainPoint[static_cast<size_t>(m)]});
            ++entry.count;
        }
        if (entry.count > 0) out.pairs.push_back(entry);
    }
    progress.progress(100);
}

KeypointMatcherThread::~KeypointMatcherThread() {
    // The thread works with the matcher until run() ends, so it is joined before the matcher is
    // released.
    join();
    matcher.reset();
}

void KeypointMatcherThread::run() {
    if (pool != nullptr) pool->workerLoop(*this);
}

void KeypointMatcherProgress::progress(double percent) const {
    // The partial value is in percent times pairs: 50 percent of 8 pairs is passed as 400, which
    // reportProgress scales back to 4 pairs.
    pool->reportProgress(*thread, pairsBefore, percent * static_cast<double>(pairCount));
}

KeypointMatcherPool::~KeypointMatcherPool() {
    for (auto& t : threads)
        if (t) t->join();
}

bool KeypointMatcherPool::nextImage(uint64_t& index) {
    std::lock_guard<std::mutex> lock(queueLock);
    // After a failure the queue counts as exhausted, so the other workers finish their current
    // image and stop while entries remain queued.
    if (failure.failed() || queue.empty()) return false;
    index = queue.front();
    queue.pop_front();
    return true;
}

void KeypointMatcherPool::reportProgress(KeypointMatcherThread& thread, uint64_t pairsDone, double partial) {
    // The lock is held through the callback too, so reports from different workers do not overlap.
    std::lock_guard<std::mutex> lock(progressLock);
    thread.pairsDone = pairsDone;
    thread.partial = partial;
    double sum = 0;
    bool counted = false;
    for (const auto& t : threads) {
        sum += double(t->pairsDone) + t->partial * double(0.01f);
        counted = counted || t.get() == &thread;
    }
    // The extra worker that match() runs on the calling thread is not in the list, so its share is
    // added here. With 20 pairs in total, 5 done and a partial of 400 give 9 pairs, or 45 percent.
    if (!counted) sum += double(thread.pairsDone) + thread.partial * double(0.01f);
    if (progress != nullptr) progress->progress(totalPairs == 0 ? 100.0 : sum * 100.0 / double(totalPairs));
}

void KeypointMatcherPool::workerLoop(KeypointMatcherThread& thread) {
    KeypointMatcherProgress callback;
    callback.pool = this;
    callback.thread = &thread;
    const bool setThreads = thread.matcher->isCPU() && cpuThreads != 0;
    if (setThreads) omp_set_num_threads(cpuThreads);
    uint64_t done = 0;
    uint64_t q = 0;
    static const std::vector<int32_t> noPartners;
    while (nextImage(q)) {
        try {
            const std::vector<int32_t>& list = q < partners.size() ? partners[q] : noPartners;
            const uint64_t n = list.size();
            callback.pairsBefore = done;
            callback.pairCount = n;
            reportProgress(thread, done, 0);
            // A fresh list is published only after matching succeeded, so a failed image keeps its
            // null result.
            auto result = std::make_shared<KeypointMatches>();
            if (guideSets.empty())
                matchPoints(*thread.matcher, keypointSets, q, list, *result, callback);
            else
                matchPointsGuided(params, *thread.matcher, keypointSets, guideSets, q, list,
                                  prior != nullptr ? *prior : KeypointMatches(), *result, callback);
            results[q] = result;
            reportProgress(thread, done, double(n) * 100.0);
            done += n;
        } catch (...) {
            // The loop needs no break: once the failure is recorded, nextImage returns false.
            failure.capture(std::current_exception());
        }
    }
    if (setThreads) omp_set_num_threads(omp_get_num_procs());
}

void KeypointMatcherPool::match(const std::vector<std::shared_ptr<Keypoints>>& sets,
                                const std::vector<std::shared_ptr<Keypoints>>& guides,
                                const std::vector<std::vector<int32_t>>& partnerLists, const KeypointMatches* first,
                                std::vector<std::shared_ptr<KeypointMatches>>& out, const ProgressCallback& callback) {
    const ProcessingSettings preferences = processingSettings();
    bool binary = false;
    for (const auto& s : sets) binary = binary || (s && s->distanceType == Keypoints::kHamming);
    // GPUs serve binary descriptors only; the devices are not even enumerated while no device matcher exists.
    devices.clear();
    if (binary && KeypointMatcher::deviceMatching())
        devices = gpu::listComputeDevices(static_cast<int32_t>(preferences.gpuMask), true);
    if (!guides.empty()) {
        std::vector<gpu::Device> kept;
        for (const gpu::Device& d : devices)
            if (!d.isIntel()) kept.push_back(d);
        if (kept.size() != devices.size())
            std::cout << "Ignoring Intel GPU processing for guided matching, only NVIDIA and AMD devices are currently "
                         "supported\n"
                      << std::flush;
        devices.swap(kept);
    }
    const int32_t G = static_cast<int32_t>(devices.size());
    const WorkerLayout layout = workerLayout(preferences.cpuEnable, static_cast<int32_t>(preferences.cpuReservedCores), G,
                                             omp_get_num_procs());
    const int32_t workers = layout.workers;
    const bool cpuWorker = layout.cpuWorker;
    cpuThreads = layout.cpuThreads;
    for (auto& t : threads) t->join();
    threads.clear();
    failure.clear();
    for (int32_t i = 0; i < workers; ++i) {
        auto thread = std::make_unique<KeypointMatcherThread>();
        thread->pool = this;
        thread->matcher = std::make_shared<KeypointMatcher>(params);
        // With a processor worker, worker 0 gets device -1, meaning none, and the GPUs shift by
        // one: two GPUs give -1, 0, 1.
        const int32_t device = cpuWorker ? i - 1 : i;
        if (device >= 0 && device < G) thread->matcher->useDevice(devices[static_cast<size_t>(device)]);
        threads.push_back(std::move(thread));
    }
    queue.clear();
    // Images without partners are queued as well, so they end with an empty list instead of null.
    for (uint64_t i = 0; i < sets.size(); ++i) queue.push_back(i);
    totalPairs = 0;
    for (uint64_t i = 0; i < sets.size() && i < partnerLists.size(); ++i) totalPairs += partnerLists[i].size();
    keypointSets = sets;
    partners = partnerLists;
    guideSets = guides;
    // Sized before the threads start and not resized while they run, so workers can store into
    // different slots without a lock.
    results.assign(sets.size(), nullptr);
    prior = first;
    progress = &callback;
    for (auto& t : threads) t->start();
    for (auto& t : threads) t->join();
    // Workers that could not be started left their images in the queue: the calling thread matches what is
    // left, so that a machine that refuses threads still gets every image matched.
    bool left;
    {
        std::lock_guard<std::mutex> lock(queueLock);
        left = !queue.empty();
    }
    // A failure also leaves images in the queue; they must not be matched then.
    if (left && !failure.failed()) {
        KeypointMatcherThread local;
        local.pool = this;
        local.matcher = std::make_shared<KeypointMatcher>(params);
        workerLoop(local);
    }
    // Both pointers refer to the caller's objects and are cleared before a possible rethrow, so
    // they do not outlive this call.
    progress = nullptr;
    prior = nullptr;
    failure.rethrowIfFailed();
    out = results;
}

void KeypointMatcherPool::match(const std::vector<std::shared_ptr<Keypoints>>& sets,
                                const std::vector<std::vector<int32_t>>& partnerLists,
                                std::vector<std::shared_ptr<KeypointMatches>>& out, const ProgressCallback& callback) {
    // An empty guide list is what makes the workers choose the plain pass.
    match(sets, {}, partnerLists, nullptr, out, callback);
}
