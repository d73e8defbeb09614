/*
 * Ranks and filters placements grown from candidate starting pairs: worseThan orders two scores,
 * stable tests one score against a threshold set, and lowerTiers marks a score down against a
 * reference. The tiers are compared before error and accuracy, so they have to be lowered before
 * scores are ranked.
 */
#include "algorithm/sfm/initial_pair.h"

#include "algorithm/sfm/block.h"

#include <algorithm>
#include <cmath>
#include <ostream>

namespace SFM {

InitialPairParams InitialPairParams::evaluation() { return InitialPairParams{}; }

// Fields not assigned here keep the struct defaults, so minPoints stays 100 and minObservations 3.
InitialPairParams InitialPairParams::bruteForce() {
    InitialPairParams p;
    p.minCameras = 5;
    p.maxCandidates = 20;
    p.minAccuracy = 0.00001;
    p.maxError = 0.75;
    p.maxResectionError = 2.0;
    return p;
}

bool InitialPairScore::worseThan(const InitialPairScore& o) const {
    if (n_aligned != o.n_aligned) return n_aligned < o.n_aligned;
    if (n_points_tier != o.n_points_tier) return n_points_tier < o.n_points_tier;
    if (accuracy_tier != o.accuracy_tier) return accuracy_tier < o.accuracy_tier;
    if (reprojection_error > o.reprojection_error) return true;
    if (reprojection_error < o.reprojection_error) return false;
    if (accuracy < o.accuracy) return true;
    if (accuracy > o.accuracy) return false;
    if (n_points != o.n_points) return n_points < o.n_points;
    // Ids break the remaining ties, with the lower id counting as worse: (2, 7) loses to (3, 1).
    if (ids[0] != o.ids[0]) return ids[0] < o.ids[0];
    return ids[1] < o.ids[1];
}

bool InitialPairScore::stable(const InitialPairParams& p, uint64_t cameraCount) const {
    // A negative minimum counts as 0, and the cap keeps small scenes reachable: with minCameras 3
    // and two cameras, two aligned ones suffice.
    const uint64_t minCameras = std::min<uint64_t>(p.minCameras < 0 ? 0 : uint64_t(p.minCameras), cameraCount);
    return n_aligned >= 0 && uint64_t(n_aligned) >= minCameras && reprojection_error <= p.maxError &&
           accuracy >= p.minAccuracy && n_points >= p.minPoints;
}

void InitialPairScore::lowerTiers(const InitialPairScore& r) {
    // A tier that is already nonzero stays as it is, so repeated calls lower it once.
    if (accuracy_tier == 0 && r.accuracy > accuracy) accuracy_tier = -1;
    if (n_points_tier == 0 && n_points < r.n_points) n_points_tier = -1;
}

void InitialPairScore::print(std::ostream& out, const Block& block) const {
    auto key = [&](int32_t image) -> int64_t {
        if (image < 0 || uint64_t(image) >= block.images.size()) return -1;
        const uint32_t camera = block.images[uint64_t(image)].cameraIndex;
        return camera < block.cameras.size() ? int64_t(int32_t(block.cameras[camera].idIndex)) : -1;
    };
    out << "n_aligned: " << n_aligned << ", n_points_tier: " << n_points_tier << ", accuracy_tier: " << accuracy_tier
        << ", reprojection_error: " << reprojection_error << ", accuracy: " << accuracy << ", n_points: " << n_points
        << ", ids: [" << key(ids[0]) << ", " << key(ids[1]) << "]";
}

void Stopwatch::begin() {
    start = std::chrono::system_clock::now();
    running = 1;
}

double Stopwatch::stop() {
    const auto now = std::chrono::system_clock::now();
    total += std::chrono::duration<double>(now - start).count();
    running = 0;
    return total;
}

void printPair(std::ostream& out, uint64_t first, uint64_t second) { out << first << ' ' << second; }

}  // namespace SFM
