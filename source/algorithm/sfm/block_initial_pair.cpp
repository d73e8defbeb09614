// The search for the first cameras of an alignment: overlap counting and candidate lists, the parallel first
// pass over the relative orientations, trial reconstructions that score a candidate, the stabilisation that
// evaluates further candidates until one is stable, the brute force over essential-matrix hypotheses for long
// focal lengths, and the walkers over pairs with reference poses and pairs of one station.

#include "algorithm/sfm/block.h"
#include "algorithm/sfm/block_align.h"
#include "algorithm/sfm/progress.h"

#include "core/exceptions.h"
#include "core/osyncstream.h"
#include "core/parallel_exception_holder.h"
#include "core/text_utils.h"
#include "core/timer.h"
#include "geom/relative_pose.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>

namespace SFM {

namespace {

uint64_t alignedCount(const Block& b) {
    uint64_t n = 0;
    for (const Camera& c : b.cameras) n += c.aligned ? 1 : 0;
    return n;
}

uint64_t validCount(const Block& b) {
    uint64_t n = 0;
    for (const Point& p : b.points) n += p.valid() ? 1 : 0;
    return n;
}

// NaN entries are skipped, and an empty list or one with nothing but NaN gives 0.0. The resection
// check in evaluateInitialPair therefore passes when no image has a usable error.
double maximumError(const std::vector<double>& errors) {
    double m = 0.0;
    for (double e : errors)
        if (!std::isnan(e) && e > m) m = e;
    return m;
}

std::string scoreText(const InitialPairScore& s, const Block& b) {
    std::ostringstream text;
    s.print(text, b);
    return text.str();
}

bool isAborted(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const aborted&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

// ---- Evaluation ----

bool evaluateInitialPair(const Block& block, InitialPairScore& score, const Params& params,
                         const InitialPairParams& pp, const InitialPairAlignment& alignment, Progress* progress,
                         bool verbose) {
    if (progress) progress->progress(0.0);
    Timer total;
    total.start();
    // The trial runs on its own copy of the block, so the input stays unchanged and
    // optimizeInitialPair can evaluate several alignments of one block in parallel. The price is a
    // full copy of points and projections per running evaluation.
    Block b;
    {
        b.antennas = block.antennas;
        b.sensors = block.sensors;
        b.stations = block.stations;
        b.cameras = block.cameras;
        b.images = block.images;
        b.controlPoints = block.controlPoints;
        b.scalebars = block.scalebars;
        b.components = block.components;
        b.tracks = block.tracks;
        b.trackOffsets = block.trackOffsets;
        b.projections = block.projections;
        b.freeProjections = block.freeProjections;
        b.projectionFrames = block.projectionFrames;
        b.points = block.points;
        b.pointCovariances = block.pointCovariances;
        b.tiePointWeight = block.tiePointWeight;
        b.sigma0 = block.sigma0;
    }
    Params P = params;
    P.verbose = verbose;
    if (verbose) std::cout << "evaluateInitialPair init in " << total.elapsed() << " sec" << std::endl;

    Timer stage;
    stage.start();
    b.updateComponentTransforms();
    const uint64_t cameraCount = b.cameras.size();
    if (cameraCount == 0) return false;
    // Sets extra adjustment bits on the copied sensors only, so the masks of the real block keep
    // their values. Type 8 is left out; fixedPairSupport counts the same type as rpc.
    for (Sensor& s : b.sensors)
        if (s.calibration.type != 8) s.adjustMask |= 0xC1;
    b.resetUnalignedImages();
    // The trial starts from zero placements for each camera, so its placements and resections
    // never count against the attempts of the real alignment.
    std::vector<int32_t> attempts(cameraCount, 0);
    // A negative count marks an alignment that holds no estimate, and such a one must not reach
    // apply.
    if (alignment.count < 0) return false;
    alignment.apply(b, P, attempts);
    b.addPoints(P, {0.0, 0.0});
    if (verbose) std::cout << "evaluateInitialPair: two cameras in " << stage.elapsed() << std::endl;

    auto printErrors = [&](const std::vector<double>& errors) {
        if (!verbose) return;
        std::ostringstream line;
        line << "errors: ";
        for (double e : errors)
            if (e != 0.0) line << e << ", ";
        std::cout << line.str() << std::endl;
    };
    stage = Timer();
    stage.start();
    Timer optimizeTime, resectTime;
    // The goal is clamped to what the block can give: with minCameras 20 and 5 cameras the target
    // is 5, and a negative minCameras gives 0, which ends the loop below at its first test.
    const uint64_t target = std::min<uint64_t>(uint64_t(std::max(pp.minCameras, 0)), cameraCount);
    std::vector<double> errors;
    // Each round adjusts first and resects afterwards, so new cameras are placed against refined
    // points, and points are added last, so the next round can use the new cameras. The cameras of
    // the final round are not adjusted in here; the optimisation after the loop does that.
    for (;;) {
        const int64_t missing = int64_t(target) - int64_t(alignedCount(b));
        if (missing <= 0) break;
        optimizeTime.start();
        b.optimizeWithFiltering(pp.resectionIterations, pp.resectionPasses, 100, false, false, false, P, progress);
        optimizeTime.stop();
        errors.clear();
        b.imageErrors(errors);
        const double m = maximumError(errors);
        printErrors(errors);
        // One image above the limit rejects the whole trial, because cameras resected onto a bad
        // start would only spread its error.
        if (m > pp.maxResectionError) return false;
        resectTime.start();
        uint64_t minimum = 0;
        const bool added = b.resect(P, attempts, minimum, int32_t(missing));
        resectTime.stop();
        // No further camera could be placed. This is not a failure: the trial is scored with the
        // cameras it has, and n_aligned shows the shortfall.
        if (!added) break;
        b.addPoints(P, {0.0, 0.0});
    }
    if (verbose)
        std::cout << "evaluateInitialPair: resection in " << stage.elapsed() << " = " << optimizeTime.elapsed() << " + "
                  << resectTime.elapsed() << std::endl;
    stage = Timer();
    stage.start();
    b.updateComponentTransforms();
    b.optimizeWithFiltering(pp.finalIterations, pp.finalPasses, 100, false, false, false, P, progress);
    if (verbose) std::cout << "evaluateInitialPair: optimize in " << stage.elapsed() << std::endl;
    const uint64_t before = validCount(b);
    // The required observations are clamped to the camera count, since a point cannot be seen by
    // more cameras than there are: minObservations 3 with 2 cameras becomes 2. The removal has to
    // come before the score is filled, because n_points, accuracy and errors are meant to describe
    // the surviving points.
    const uint64_t removed =
        b.removeUnstablePoints(std::min<uint64_t>(uint64_t(std::max(pp.minObservations, 0)), cameraCount));
    if (verbose)
        std::cout << "removed " << removed << "/" << before << " points, ncam = " << cameraCount << std::endl;
    score.n_points = int32_t(validCount(b));
    score.n_aligned = int32_t(alignedCount(b));
    // The tiers reduce a value to reached (1) or not reached (0), with the threshold itself
    // counting as reached. A NaN accuracy fails the comparison and so lands in tier 0.
    score.n_points_tier = score.n_points >= pp.minPoints ? 1 : 0;
    score.accuracy = b.meanPointAccuracy();
    score.accuracy_tier = score.accuracy >= pp.minAccuracy ? 1 : 0;
    errors.clear();
    b.imageErrors(errors);
    score.reprojection_error = maximumError(errors);
    score.ids[0] = int32_t(alignment.pair.image1);
    score.ids[1] = int32_t(alignment.pair.image2);
    if (verbose) {
        printErrors(errors);
        std::cout << scoreText(score, block) << std::endl;
        std::cout << "evaluateInitialPair: finalize in: " << stage.elapsed() << std::endl;
        std::cout << "evaluateInitialPair: total: " << total.elapsed() << std::endl;
        std::cout << "evaluateInitialPair in " << total.elapsed() << " sec" << std::endl;
    }
    return true;
}

// ---- Search ----

bool Block::alignInitialPair(const Params& params, std::vector<int32_t>& attempts, Progress* progress) {
    const uint64_t n = images.size();
    // The overlaps are kept per image pair that actually shares something, so that large blocks stay small in
    // memory; the counts are those of the full matrix.
    std::vector<std::map<uint64_t, int32_t>> overlap(n);
    std::vector<int32_t> depthCount(n, 0);
    std::vector<uint32_t> trackImages;
    for (const Point& p : points) {
        const auto [first, last] = trackProjections(p.trackIndex, 3120);
        trackImages.clear();
        for (uint64_t k = first; k < last; ++k) {
            const uint32_t i = projections[k].imageIndex;
            // The check has to precede the counting, because the index is used below as an
            // unchecked subscript into overlap.
            if (i >= n) indexOutOfRange(int32_t(1917), i, n, 3125);
            trackImages.push_back(i);
        }
        // Both directions are counted, so the table is symmetric. A track on images 3, 5 and 7
        // raises six entries by one. If image 3 occurs twice and image 5 once, the pair 3/5 gains
        // two, while an image is never counted against itself.
        for (uint32_t a : trackImages)
            for (uint32_t b : trackImages)
                if (a != b) ++overlap[a][b];
    }
    // Only a nonzero depth on an image whose sensor has depth counts. The sum serves as the
    // overlap of that image with itself in the candidate list.
    auto countDepth = [&](const Projection& pr) {
        const Image& im = image(pr.imageIndex, 3135);
        if (im.sensorIndex < sensors.size() && sensors[im.sensorIndex].hasDepth && pr.depth != 0.0f)
            ++depthCount[pr.imageIndex];
    };
    for (const Projection& pr : projections) countDepth(pr);
    for (const Projection& pr : freeProjections) countDepth(pr);
    for (const ControlPoint& cp : controlPoints) {
        for (const ControlObservation& o1 : cp.observations) {
            if (o1.imageIndex >= n) indexOutOfRange(int32_t(1918), o1.imageIndex, n, 3145);
            for (const ControlObservation& o2 : cp.observations) {
                if (o2.imageIndex >= n) indexOutOfRange(int32_t(1919), o2.imageIndex, n, 3146);
                if (o1.imageIndex != o2.imageIndex) ++overlap[o1.imageIndex][o2.imageIndex];
            }
            // Placed outside the inner loop so that an observation adds its depth once, however
            // many other images see the same control point.
            const Image& im = images[o1.imageIndex];
            if (im.sensorIndex < sensors.size() && sensors[im.sensorIndex].hasDepth && o1.depth != 0.0)
                ++depthCount[o1.imageIndex];
        }
    }
    std::vector<InitialPair> fixedList, generalList, stationList;
    // A camera beyond the end of attempts counts as not placed yet, so a short vector is accepted
    // here.
    auto placements = [&](uint32_t camera) { return camera < attempts.size() ? attempts[camera] : 0; };
    for (uint64_t a = 0; a < n; ++a) {
        const Image& ia = images[a];
        const Sensor& sa = sensors.at(ia.sensorIndex);
        // An image with depth needs no partner: it becomes a candidate paired with itself,
        // weighted by its depth count. The continue keeps it from opening pairs with later images,
        // and stabilizeInitialPair recognises the equal indices and leaves such a result alone.
        if (sa.hasDepth) {
            if (depthCount[a] != 0) generalList.push_back({depthCount[a], a, a});
            continue;
        }
        for (const auto& [b, c] : overlap[a]) {
            // The table is symmetric, so only the half with b above a is read; otherwise each pair
            // would be listed twice.
            if (b <= a || c == 0) continue;
            const Image& ib = images[b];
            if (placements(ia.cameraIndex) >= params.maxPlacements || placements(ib.cameraIndex) >= params.maxPlacements)
                continue;
            const Camera& ca = cameras.at(ia.cameraIndex);
            const Camera& cb = cameras.at(ib.cameraIndex);
            const InitialPair pair{c, a, b};
            // The order of the tests decides overlaps between the cases. Two cameras with fixed
            // references go to the fixed list even when they share a station, and a shared station
            // counts only if both sensors also have a fixed offset location; otherwise the pair
            // stays in the general list.
            if (ca.fixedReference && cb.fixedReference) fixedList.push_back(pair);
            else if (ca.stationIndex == cb.stationIndex && sa.offsetLocationFixed &&
                     sensors.at(ib.sensorIndex).offsetLocationFixed)
                stationList.push_back(pair);
            else generalList.push_back(pair);
        }
    }
    // Each walker applies its result to the block itself, so the first success has to end the
    // chain; a second one would place another pair on top of it.
    if (alignFixedPairs(*this, params, attempts, fixedList)) return true;
    if (searchInitialPair(*this, params, attempts, generalList, progress)) return true;
    return alignSameStationPairs(*this, params, attempts, stationList);
}

// Estimates the candidates in parallel, keeps the alignment with the highest count, lets
// stabilizeInitialPair replace it by a more stable one, and applies the winner. The block is only
// read until that last step, which is what allows the threads to share it.
bool searchInitialPair(Block& block, const Params& params, std::vector<int32_t>& attempts,
                       std::vector<InitialPair>& candidates, Progress* progress) {
    if (candidates.empty()) return false;
    // Descending order puts the large overlaps first, so a strong best count is found early and
    // cuts off most later work. stabilizeInitialPair also reads the front entry as the largest
    // overlap.
    std::sort(candidates.begin(), candidates.end(), [](const InitialPair& a, const InitialPair& b) { return b < a; });
    // One slot per candidate, written only by the thread that owns the index, so the slots need no
    // lock. A slot that is skipped or fails keeps a negative count, by which the second pass finds
    // the pairs still open.
    std::vector<InitialPairAlignment> slots(candidates.size());
    InitialPairAlignment best;
    ParallelExceptionHolder holder;
    const int64_t n = int64_t(candidates.size());
#pragma omp parallel for schedule(dynamic, 1)
    for (int64_t i = 0; i < n; ++i) {
        // An OpenMP loop cannot be left early and an exception must not cross its border. Errors
        // are therefore stored in the holder, the remaining iterations run empty, and the first
        // step after the loop rethrows.
        if (holder.failed()) continue;
        try {
            int32_t bestCount;
#pragma omp critical
            // Other threads write best, so even this read takes the lock. The value may be
            // outdated a moment later, which costs at most a needless estimate, since the count is
            // compared again under the lock before best is replaced.
            bestCount = best.count;
            // The overlap is taken as the upper bound of what a pair can reach. With a best count
            // of 240, a candidate sharing 240 points is skipped and one sharing 241 is still
            // tried.
            if (!(bestCount < candidates[i].count)) continue;
            const PositionEstimator estimator = makeDefaultPositionEstimator(params);
            if (!estimateInitialPairAlignment(block, slots[i], candidates[i], params, estimator)) continue;
            if (params.verbose) {
                osyncstream line(std::cout);
                line << describePairAlignment(block, slots[i]) << std::endl;
            }
#pragma omp critical
            {
                if (slots[i].count > best.count) best = slots[i];
            }
        } catch (...) {
            holder.capture(std::current_exception());
        }
    }
    holder.rethrowIfFailed();
    stabilizeInitialPair(block, params, candidates, slots, best, progress);
    if (best.count < 0) return false;
    best.apply(block, params, attempts);
    return true;
}

// ---- Stabilisation ----

void stabilizeInitialPair(const Block& block, const Params& params, const std::vector<InitialPair>& candidates,
                          std::vector<InitialPairAlignment>& slots, InitialPairAlignment& best, Progress* progress) {
    if (best.pair.image1 == best.pair.image2) return;
    const InitialPairParams pp = InitialPairParams::evaluation();
    std::cout << "evaluating initial pair..." << std::endl;
    Timer timer;
    timer.start();
    InitialPairScore defaultScore;
    evaluateInitialPair(block, defaultScore, params, pp, best, nullptr, false);
    std::cout << "initial pair evaluated in " << timer.elapsed() << " sec." << std::endl;
    if (defaultScore.stable(pp, block.cameras.size())) {
        std::cout << "initial pair score: " << scoreText(defaultScore, block) << std::endl;
        std::cout << "initial pair stable" << std::endl;
        return;
    }
    std::cout << "initial pair unstable, considering additional pairs..." << std::endl;
    timer = Timer();
    timer.start();
    std::atomic<int32_t> addedPairs{0};
    ParallelExceptionHolder holder;
    const int64_t n = int64_t(candidates.size());
    // The lower bound for extra candidates is a fifth of the largest overlap, but no more than
    // minPoints. With a largest overlap of 3000 and minPoints at 500 the bound is min(600, 500) =
    // 500; with an overlap of 1000 it is 200.
    const int32_t limit = std::min(int32_t(0.2 * candidates.front().count), pp.minPoints);
#pragma omp parallel for schedule(dynamic, 1)
    for (int64_t i = 0; i < n; ++i) {
        if (holder.failed()) continue;
        try {
            if (progress) progress->checkAbort();
            // Already estimated in the first pass, so the slot can be used as it is.
            if (slots[i].count >= 0) continue;
            if (candidates[i].count < limit && !(candidates[i].count > best.count)) continue;
            // Only successful estimates count towards the limit. Threads already past this test
            // still finish their pair, so the final number can lie slightly above it.
            if (addedPairs.load() >= pp.maxAdditionalPairs) continue;
            const PositionEstimator estimator = makeDefaultPositionEstimator(params);
            if (!estimateInitialPairAlignment(block, slots[i], candidates[i], params, estimator)) continue;
            if (params.verbose) {
                osyncstream line(std::cout);
                line << describePairAlignment(block, slots[i]) << std::endl;
            }
            addedPairs.fetch_add(1);
        } catch (...) {
            holder.capture(std::current_exception());
        }
    }
    holder.rethrowIfFailed();
    std::cout << "additional pairs considered in " << timer.elapsed() << " sec." << std::endl;
    optimizeInitialPair(block, params, pp, slots, defaultScore, best, progress);
}

// Evaluates the strongest alignments in parallel and raises best whenever a trial scores higher
// than all before it. A stable result stops the others early. If none is stable and the block has
// only long focal lengths, the brute force follows.
void optimizeInitialPair(const Block& block, const Params& params, const InitialPairParams& pp,
                         const std::vector<InitialPairAlignment>& slots, const InitialPairScore& defaultScore,
                         InitialPairAlignment& best, Progress* progress) {
    std::cout << "optimizing initial pair..." << std::endl;
    Timer timer;
    timer.start();
    std::vector<uint64_t> order(slots.size());
    for (uint64_t i = 0; i < order.size(); ++i) order[i] = i;
    // Image indices break ties in count and overlap, so the order of evaluation depends on the
    // slots alone and not on which thread filled them first.
    auto key = [&](uint64_t i) {
        const InitialPairAlignment& a = slots[i];
        return std::make_tuple(a.count, a.pair.count, a.pair.image1, a.pair.image2);
    };
    std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) { return key(b) < key(a); });
    // Alignments with less than half the highest count are not worth a trial, and the bar is
    // capped at 1000: a top count of 700 gives 350, one of 3000 gives 1000. The lower bound of 0
    // matters too, because it excludes the empty slots with their negative count.
    int32_t minimumCount = 0;
    if (!order.empty()) {
        const double g = 0.5 * slots[order.front()].count;
        minimumCount = g > 1000 ? 1000 : (g >= 0 ? int32_t(g) : 0);
    }
    const int64_t n = std::min<int64_t>(pp.maxCandidates, int64_t(slots.size()));
    const uint64_t cameraCount = block.cameras.size();
    // Starting from the default score means that best is replaced only by something that beats the
    // present choice.
    InitialPairScore bestScore = defaultScore;
    AbortHandler handler(progress);
    std::vector<std::pair<InitialPairScore, InitialPairAlignment>> results;
    int64_t evaluated = 0, printed = 0;
    ParallelExceptionHolder holder;
    std::exception_ptr callerAbort;
#pragma omp parallel for schedule(dynamic, 1)
    for (int64_t position = 0; position < n; ++position) {
        if (holder.failed()) continue;
        const InitialPairAlignment& a = slots[order[position]];
        if (a.count < minimumCount) continue;
        InitialPairScore s;
        try {
            evaluateInitialPair(block, s, params, pp, a, &handler, false);
        } catch (const aborted&) {
            // The own stop of a stable result is expected; a cancel of the caller is passed on after the pass.
            if (!handler.stop.load()) {
#pragma omp critical
                if (!callerAbort) callerAbort = std::current_exception();
            }
            holder.capture(std::current_exception());
            continue;
        } catch (...) {
            holder.capture(std::current_exception());
            continue;
        }
        s.lowerTiers(defaultScore);
#pragma omp critical
        {
            // After a failure or a stop that interrupted another thread, late results are dropped.
            // The lock covers results, bestScore, best and the progress bar together, so score and
            // alignment always belong to each other.
            if (!holder.failed()) {
                results.emplace_back(s, a);
                if (bestScore.worseThan(s)) {
                    bestScore = s;
                    best = a;
                }
                // Makes the handler abort the evaluations still running; their aborted exceptions
                // end in the catch above and are swallowed after the loop.
                if (s.stable(pp, cameraCount)) handler.stop.store(true);
                ++evaluated;
                // With n = 8 and three trials done this is 37, so stars are printed up to the
                // 37th. Candidates below minimumCount are not counted, which is why the bar is
                // filled up after the loop.
                const int64_t percent = n > 0 ? 100 * evaluated / n : 100;
                while (printed < percent) {
                    std::cout << "*" << std::flush;
                    ++printed;
                }
            }
        }
    }
    if (holder.failed()) {
        // Three outcomes meet here: an abort by a stable result is dropped, an abort by the caller
        // is rethrown, and any other exception passes through the catch untouched.
        try {
            holder.rethrowIfFailed();
        } catch (const aborted&) {
            if (callerAbort) std::rethrow_exception(callerAbort);
        }
    }
    const bool stable = bestScore.stable(pp, cameraCount);
    if (stable && printed <= 99) {
        std::cout << "x" << std::flush;
        ++printed;
    }
    while (printed < 100) {
        std::cout << "*" << std::flush;
        ++printed;
    }
    std::cout << std::endl;
    std::cout << "default pair score: " << scoreText(defaultScore, block) << std::endl;
    if (defaultScore.worseThan(bestScore))
        std::cout << "optimal pair score: " << scoreText(bestScore, block) << (stable ? " [stable]" : "") << std::endl;
    else
        std::cerr << "optimal pair not found" << std::endl;
    // Every image must qualify, and a block without images does not. The negated comparison also
    // turns a NaN focal length into a refusal.
    bool longFocal = !block.images.empty();
    for (const Image& im : block.images) {
        const Sensor& s = block.sensors.at(im.sensorIndex);
        if (s.calibration.type != 1 || !(s.calibration.focalLength35mm() >= 125.0)) longFocal = false;
    }
    if (!stable && bestScore.n_points > 500 && longFocal) {
        std::cout << "initial pair still not stable, performing bruteforce optimization" << std::endl;
        // Best score first, since bruteforceInitialPair works through the front of this list only
        // and stops at the first stable improvement.
        std::stable_sort(results.begin(), results.end(),
                         [](const auto& x, const auto& y) { return y.first.worseThan(x.first); });
        const InitialPairParams bp = InitialPairParams::bruteForce();
        InitialPairScore baseline;
        // The present best is scored again with the brute-force parameters, because a score
        // obtained under the evaluation parameters would not be comparable with those that follow.
        evaluateInitialPair(block, baseline, params, bp, best, nullptr, false);
        bruteforceInitialPair(block, params, bp, results, baseline, best, progress);
    }
    std::cout << "initial pair optimized in " << timer.elapsed() << " sec." << std::endl;
}

// ---- Brute force ----

PositionEstimator makeBruteforcePositionEstimator(const Params& params, const InitialPairParams& pairParams,
                                                  const InitialPair& pair, const Block* block) {
    const Params P = params;
    const InitialPairParams pp = pairParams;
    const InitialPair capturedPair = pair;
    return [P, pp, capturedPair, block](matrix3x3<double>& R, vector3<double>& t, std::vector<uint8_t>& mask,
                                        const std::vector<vector3<double>>& b1, const std::vector<vector3<double>>& b2,
                                        const Sensor& sensor1, const Sensor& sensor2) -> uint64_t {
        // The pixel thresholds are scaled by the focal length because the matches arrive as
        // bearings, and one pixel covers a different angle in each sensor.
        const double s1 = sensor1.calibration.focalScale() * sensor1.pixelThreshold;
        const double s2 = sensor2.calibration.focalScale() * sensor2.pixelThreshold;
        if (b1.size() != b2.size()) throwAssertionError(42010, 479);
        const int n = int(b1.size());
        Timer total, tm0, tm1, tm2;
        total.start();
        tm0.start();
        matrix3x3<double> E;
        std::vector<matrix3x3<double>> hypotheses;
        mask.assign(b1.size(), 0);
        const double confidence = P.ransacConfidence > 0.0 ? P.ransacConfidence : 0.999;
        const int k = estimateEssentialBearings(E, b1.data(), b2.data(), n, mask.data(), &hypotheses, s1, s2, confidence);
        tm0.stop();
        // P2 is a 3x4 matrix stored by rows: the rotation sits at 4r + c and the translation
        // column at 3, 7 and 11. The result th is the camera centre -R^T t, not t itself: with R
        // the identity and the column (-1, 0, 0) it becomes (1, 0, 0).
        auto decompose = [&](const matrix3x3<double>& H, const std::vector<uint8_t>& m, matrix3x3<double>& Rh,
                             vector3<double>& th) {
            double P1[12], P2[12];
            if (!poseFromEssential(H, P1, P2, b1.data(), b2.data(), n, m.data())) return false;
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) Rh(r, c) = P2[4 * r + c];
            th = -(Rh.transposed() * vector3<double>{P2[3], P2[7], P2[11]});
            return true;
        };
        std::vector<uint8_t> scratch(b1.size());
        std::vector<matrix3x3<double>> accepted;
        int32_t skipped = 0;
        InitialPairScore bestScore;
        // The consensus matrix and its mask are the fallback: if no hypothesis gives a usable
        // trial, the final decomposition uses E.
        matrix3x3<double> bestHypothesis = E;
        for (const matrix3x3<double>& H : hypotheses) {
            // Each hypothesis gets its own inlier mask, since the one from the estimation belongs
            // to E alone.
            bearingInlierMask(H, b1.data(), b2.data(), n, scratch.data(), s1, s2);
            matrix3x3<double> Rh;
            vector3<double> th;
            if (!decompose(H, scratch, Rh, th)) continue;
            bool duplicate = false;
            // A trial is expensive, so hypotheses with nearly the same rotation are tried once.
            // The mean squared difference over nine entries must stay below 1e-4, which
            // corresponds to about 1.2 degrees between the rotations. The translation is not
            // compared.
            for (const matrix3x3<double>& A : accepted) {
                double d = 0.0;
                for (int e = 0; e < 9; ++e) d += (Rh.m[e] - A.m[e]) * (Rh.m[e] - A.m[e]);
                if (d / 9.0 < 1e-4) duplicate = true;
            }
            if (duplicate) {
                ++skipped;
                continue;
            }
            // Recorded before the trial, so a rotation that fails to build or to evaluate is not
            // tried again through a near duplicate.
            accepted.push_back(Rh);
            tm1.start();
            InitialPairAlignment alignment;
            const bool built = makeInitialPairAlignmentStereo(alignment, k, capturedPair, Rh, th);
            tm1.stop();
            if (!built) continue;
            tm2.start();
            InitialPairScore score;
            const bool ok = evaluateInitialPair(*block, score, P, pp, alignment, nullptr, false);
            tm2.stop();
            if (!ok) continue;
            if (bestScore.worseThan(score)) {
                std::cout << "bruteforce estimator: new best score: " << scoreText(score, *block) << std::endl;
                bestScore = score;
                bestHypothesis = H;
                // Mask and hypothesis must change together, because the closing decomposition
                // picks the pose with the points this mask marks.
                mask = scratch;
            }
        }
        // Returning 0 reports that there is no pose. At least 8 matches are required even if
        // minInliers is lower: 5 gives 8, while 50 stays 50.
        if (k < int(std::max<uint64_t>(8, P.minInliers))) return 0;
        if (!decompose(bestHypothesis, mask, R, t)) return 0;
        std::cout << "bruteforce estimator: n skipped: " << skipped << " / " << hypotheses.size()
                  << ", tm_total = " << total.elapsed() << ", tm0 = " << tm0.elapsed() << ", tm1 = " << tm1.elapsed()
                  << ", tm2 = " << tm2.elapsed() << std::endl;
        return uint64_t(k);
    };
}

// Goes through the best-scored pairs one after another, lets the brute-force estimator pick a pose
// for each, and evaluates the result once more against the best so far. best changes only on an
// improvement over the baseline, and the first improvement that is also stable ends the search.
void bruteforceInitialPair(const Block& block, const Params& params, const InitialPairParams& pp,
                           const std::vector<std::pair<InitialPairScore, InitialPairAlignment>>& results,
                           const InitialPairScore& baseline, InitialPairAlignment& best, Progress* progress) {
    Timer timer;
    timer.start();
    AbortHandler handler(progress);
    InitialPairScore bestScore = baseline;
    const uint64_t target = std::min<uint64_t>(uint64_t(std::max(pp.minCameras, 0)), block.cameras.size());
    const int64_t Q = std::min<int64_t>(pp.maxCandidates, int64_t(results.size()));
    for (int64_t r = 1; r <= Q; ++r) {
        const InitialPair& p = results[r - 1].second.pair;
        Timer calculate;
        calculate.start();
        const PositionEstimator estimator = makeBruteforcePositionEstimator(params, pp, p, &block);
        InitialPairAlignment alignment;
        if (!estimateInitialPairAlignment(block, alignment, p, params, estimator)) continue;
        const double tCalculate = std::max(0.0, calculate.elapsed());
        Timer evaluate;
        evaluate.start();
        InitialPairScore s;
        // Only this evaluation receives the progress handler; those inside the estimator run
        // without one. An abort raised here leaves the function uncaught and reaches the caller.
        evaluateInitialPair(block, s, params, pp, alignment, &handler, false);
        s.lowerTiers(baseline);
        const double tEvaluate = std::max(0.0, evaluate.elapsed());
        std::string text = formatArgs("initial pair %1/%2 : t_calculate: %3, t_evaluate: %4", std::to_string(r));
        text = formatArgs(text, std::to_string(Q));
        text = formatArgs(text, numberText(tCalculate));
        text = formatArgs(text, numberText(tEvaluate));
        std::cout << text << "\n" << std::flush;
        if (bestScore.worseThan(s)) {
            bestScore = s;
            best = alignment;
            const bool stable = s.stable(pp, target);
            std::cout << "new best bruteforce evaluated score: " << scoreText(s, block) << (stable ? " [stable]" : "")
                      << std::endl;
            if (stable) break;
        }
    }
    std::cout << "final bruteforce evaluated score: " << scoreText(bestScore, block) << std::endl;
    std::cout << "bruteforce pair optimized in " << timer.elapsed() << " sec" << std::endl;
}

// ---- Fixed and same-station pairs ----

namespace {

// Counts the matches that agree with the reference poses of two images once a constant shift per
// image is removed. The shift goes into the returned calibrations ca and cb as a moved principal
// point. The result is -1 if there are no matches, in which case ca and cb are not written, or if
// the shift is implausibly large.
int32_t fixedPairSupport(const Block& b, uint64_t a, uint64_t bb, Calibration& ca, Calibration& cb,
                         const Params& params) {
    std::vector<vector2<double>> A, B;
    getPairCorrespondences(b, a, bb, A, B);
    if (A.empty()) return -1;
    // Camera, sensor and station are copies, because the placement from the reference modifies
    // them and the block is const here.
    struct Placed {
        Camera camera;
        Sensor sensor;
        Station station;
        const Image* image;
    };
    Placed placed[2];
    int rpc = 0;
    const uint64_t index[2] = {a, bb};
    // One frame for both placements: the first reference pose defines it, the second is placed in it.
    Component component;
    for (int k = 0; k < 2; ++k) {
        const Image& im = b.image(index[k], 3460);
        placed[k] = {b.cameras.at(im.cameraIndex), b.sensors.at(im.sensorIndex),
                     b.stations.at(b.cameras.at(im.cameraIndex).stationIndex), &im};
        const Camera& c = placed[k].camera;
        const Antenna* antenna = c.antennaIndex < b.antennas.size() ? &b.antennas[c.antennaIndex] : nullptr;
        b.placeCameraFromReference(placed[k].camera, placed[k].sensor, placed[k].station, antenna,
                                                       component);
        if (placed[k].sensor.calibration.type == 8) ++rpc;
    }
    ca = placed[0].image->calibration;
    cb = placed[1].image->calibration;
    std::vector<vector2<double>> ra, rb;
    std::vector<double> cosines;
    for (uint64_t i = 0; i < A.size(); ++i) {
        const vector2<double> px[2] = {A[i], B[i]};
        std::vector<geom::Ray> rays;
        bool ok = true;
        for (int k = 0; k < 2 && ok; ++k) {
            vector3<double> p, d;
            if (!placed[k].image->calibration.unprojectRay(px[k], p, d)) {
                ok = false;
                break;
            }
            // The ray leaves the calibration in camera coordinates; the transposed rotation and
            // the station position bring origin and direction into the common frame, where the two
            // rays can be intersected.
            const matrix3x3<double> Rt = placed[k].camera.rotation.transposed();
            rays.push_back({placed[k].station.position + Rt * p, Rt * d});
        }
        if (!ok) continue;
        vector3<double> X;
        if (rpc == 2) X = intersectRays(rays);
        else if (!closestPointToRays(rays, X)) continue;
        vector2<double> e[2];
        // The triangulated point is projected back into both images. A match enters the three
        // lists only when both errors exist, which keeps ra, rb and cosines aligned by index.
        for (int k = 0; k < 2 && ok; ++k)
            ok = placed[k].image->calibration.error(placed[k].camera.rotation * (X - placed[k].station.position), px[k],
                                                    e[k]);
        if (!ok) continue;
        ra.push_back(e[0]);
        rb.push_back(e[1]);
        const double n0 = rays[0].direction.norm(), n1 = rays[1].direction.norm();
        // A direction of zero length gets the cosine 1.0, which the angle test below rejects.
        cosines.push_back(n0 > 0.0 && n1 > 0.0 ? rays[0].direction.dot(rays[1].direction) / (n0 * n1) : 1.0);
    }
    const auto [mxa, mya] = medianResidual(ra);
    const auto [mxb, myb] = medianResidual(rb);
    // A median shift beyond half the image size cannot be explained by a displaced principal
    // point: for a width of 6000 pixels the limit is 3000.
    if (std::abs(mxa) > ca.width / 2.0 || std::abs(mya) > ca.height / 2.0 || std::abs(mxb) > cb.width / 2.0 ||
        std::abs(myb) > cb.height / 2.0)
        return -1;
    const double ta = placed[0].sensor.pixelThreshold, tb = placed[1].sensor.pixelThreshold;
    // Compares cosines instead of angles. For a minimum of 2 degrees the limit is about 0.9994:
    // rays 1 degree apart (0.9998) do not count, rays 5 degrees apart (0.9962) do. The absolute
    // value also rejects nearly opposite rays.
    const double limit = std::cos(params.minTriangulationAngle);
    int32_t support = 0;
    for (uint64_t i = 0; i < ra.size(); ++i) {
        // Distances are measured from the median, so an offset common to all matches of an image
        // does not reduce the support; only the scatter around it does.
        const double da = (ra[i].x - mxa) * (ra[i].x - mxa) + (ra[i].y - mya) * (ra[i].y - mya);
        const double db = (rb[i].x - mxb) * (rb[i].x - mxb) + (rb[i].y - myb) * (rb[i].y - myb);
        if (da <= ta * ta && db <= tb * tb && std::abs(cosines[i]) < limit) ++support;
    }
    // Applies the removed shift to the principal points: a median of (12, -3) lowers cx by 12 and
    // raises cy by 3. It has to follow the counting, which works with residuals of the unshifted
    // calibration.
    ca.cx -= mxa;
    ca.cy -= mya;
    cb.cx -= mxb;
    cb.cy -= myb;
    return support;
}

// Serial search shared by the fixed and the same-station pairs: sort by descending overlap,
// estimate one pair after another, apply the best. The estimate callback fills the alignment and
// returns false if the pair yields none.
template <class Estimate>
bool walkPairs(Block& block, const Params& params, std::vector<int32_t>& attempts, std::vector<InitialPair>& list,
               Estimate estimate) {
    if (list.empty()) return false;
    std::sort(list.begin(), list.end(), [](const InitialPair& a, const InitialPair& b) { return b < a; });
    InitialPairAlignment best;
    if (list.front().count < 0) return false;
    for (uint64_t i = 0; i < list.size(); ++i) {
        InitialPairAlignment alignment;
        if (estimate(alignment, list[i])) {
            if (params.verbose) std::cout << describePairAlignment(block, alignment) << std::endl;
            if (alignment.count > best.count) best = alignment;
        }
        // No later pair can win once the next overlap does not exceed the best count. With
        // overlaps 500, 320 and 200 and a first result of 330, the walk ends after one estimate.
        // While nothing has been found, best.count is negative and the walk continues.
        if (i + 1 < list.size() && !(list[i + 1].count > best.count)) break;
    }
    if (best.count < 0) return false;
    best.apply(block, params, attempts);
    return true;
}

}  // namespace

// Takes the poses from the references instead of estimating them, so only the support and the
// shifted calibrations are computed per pair.
bool alignFixedPairs(Block& block, const Params& params, std::vector<int32_t>& attempts,
                     std::vector<InitialPair>& candidates) {
    return walkPairs(block, params, attempts, candidates, [&](InitialPairAlignment& out, const InitialPair& pair) {
        Calibration ca, cb;
        const int32_t support = fixedPairSupport(block, pair.image1, pair.image2, ca, cb, params);
        return makeInitialPairAlignmentFixed(out, support, pair, ca, cb);
    });
}

// Uses the single-station estimate for each pair, with the same early end and the same application
// of the winner as for the fixed pairs.
bool alignSameStationPairs(Block& block, const Params& params, std::vector<int32_t>& attempts,
                           std::vector<InitialPair>& candidates) {
    return walkPairs(block, params, attempts, candidates, [&](InitialPairAlignment& out, const InitialPair& pair) {
        return estimateInitialPairAlignmentMono(block, out, pair, params);
    });
}

}  // namespace SFM
