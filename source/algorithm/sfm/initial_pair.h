#pragma once

// The records of the initial pair search: candidate pairs, the score of an evaluated placement with its order,
// stability and tier lowering, and the two threshold sets of an evaluation. Also the accumulating stopwatch and
// the pair printer the search uses.

#include <chrono>
#include <cstdint>
#include <iosfwd>

namespace SFM {

class Block;

struct InitialPair {
    int32_t count = 0;  // common observations of the two images, or depth measurements of one image
    uint64_t image1 = 0;
    uint64_t image2 = 0;

    // Candidate lists are sorted by this key in descending order.
    bool operator<(const InitialPair& o) const {
        if (count != o.count) return count < o.count;
        if (image1 != o.image1) return image1 < o.image1;
        return image2 < o.image2;
    }
};

struct InitialPairParams {
    int32_t minCameras = 3;
    int32_t minObservations = 3;
    int32_t maxCandidates = 40;
    int32_t maxAdditionalPairs = 100;
    int32_t minPoints = 100;
    double minAccuracy = 0.0025;
    double maxError = 0.5;
    double maxResectionError = 4.0;
    int32_t resectionIterations = 20;
    int32_t resectionPasses = 5;
    int32_t finalIterations = 20;
    int32_t finalPasses = 5;

    static InitialPairParams evaluation();
    static InitialPairParams bruteForce();
};

struct InitialPairScore {
    int32_t n_aligned = 0;
    int32_t n_points_tier = 0;
    int32_t accuracy_tier = 0;
    double reprojection_error = 0.0;
    double accuracy = 0.0;
    int32_t n_points = 0;
    int32_t ids[2] = {0, 0};

    // Lexicographic on the keys above; a NaN in a double key decides nothing and passes on to the next key.
    bool worseThan(const InitialPairScore& other) const;
    // Every threshold met; a NaN error or accuracy is not stable.
    bool stable(const InitialPairParams& params, uint64_t cameraCount) const;
    // A tier of 0 becomes -1 when the reference has more points or better accuracy.
    void lowerTiers(const InitialPairScore& reference);
    // "n_aligned: ..., ids: [a, b]" with the cameras' id indices; no line end.
    void print(std::ostream& out, const Block& block) const;
};

class Stopwatch {
public:
    void begin();
    // Adds the time since begin (which stays where it is, so two stops add it twice) and returns the total.
    double stop();

    double total = 0.0;
    std::chrono::system_clock::time_point start;
    int32_t running = 0;
};

void printPair(std::ostream& out, uint64_t first, uint64_t second);

}  // namespace SFM
