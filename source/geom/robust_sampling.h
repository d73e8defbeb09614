#pragma once

// The random-sampling scheme shared by the robust estimators: draw a minimal sample of distinct indices, fit
// candidate models with a minimal solver, score every candidate on all correspondences, keep the best and
// shrink the iteration limit as the inlier ratio becomes known. Each estimator instantiates the loop with its
// own model, solver, residual and constants.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>

namespace geom::robust {

// A generator private to one estimation, started from the caller's seed: parallel estimations neither
// disturb each other nor depend on thread timing, and the same seed gives the same model.
struct SeededRandom {
    std::minstd_rand engine;
    explicit SeededRandom(uint32_t seed) : engine(seed == 0 ? 1u : seed) {}
    uint64_t operator()() { return static_cast<uint64_t>(engine()); }
};

// Minimal-standard generator x <- 16807 x mod (2^31 - 1), started at 1: reproducible and private to one call.
struct MinimalStandardRandom {
    uint64_t state = 1;
    uint64_t operator()() {
        state = state * 16807u % 2147483647u;
        return state;
    }
};

// s distinct indices below n in draw order; false when one position collided 1000 times.
template <class Random>
bool drawSample(int s, uint64_t n, Random& random, uint64_t* indices) {
    for (int j = 0; j < s; ++j) {
        bool drawn = false;
        for (int attempt = 0; attempt < 1000 && !drawn; ++attempt) {
            const uint64_t index = random() % n;
            drawn = true;
            for (int k = 0; k < j; ++k)
                if (indices[k] == index) drawn = false;
            if (drawn) indices[j] = index;
        }
        if (!drawn) return false;
    }
    return true;
}

// The number of samples that finds an outlier-free one with probability p at inlier ratio w: log(1 - p) /
// log(1 - w^s), the power taken of the ratio formed back from the outlier ratio. Only a finite value may
// lower a limit: a ratio so small that 1 - w^s rounds to 1 gives minus infinity, which says nothing.
inline void lowerLimit(int& limit, uint64_t count, uint64_t n, double p, int s) {
    if (!(p > 0.0 && p < 1.0)) return;
    const double w = static_cast<double>(count) / static_cast<double>(n);
    const double inlier = 1.0 - (1.0 - w);
    const double ws = s == 2 ? inlier * inlier : std::pow(inlier, s);
    const double N = std::log(1.0 - p) / std::log(1.0 - ws);
    if (!std::isfinite(N)) return;
    if (static_cast<double>(limit) > N) limit = static_cast<int>(N);
}

// The consensus loop. solve(indices, models) returns the number of candidate models it wrote (outside
// [1, maxModels] the iteration fails); score(model) counts the inliers of a model over all correspondences.
// The best model is copied to out. Returns the inlier count of the best model, 0 when none had an inlier.
template <class Model, int S, int MaxModels, class Random, class Solve, class Score>
uint64_t consensus(uint64_t n, int limit, double p, Random& random, Solve&& solve, Score&& score, Model& out) {
    uint64_t best = 0;
    uint64_t indices[S];
    Model models[MaxModels];
    for (int iteration = 0; iteration < limit; ++iteration) {
        if (!drawSample(S, n, random, indices)) continue;
        const int count = solve(indices, models);
        if (count < 1 || count > MaxModels) continue;
        for (int k = 0; k < count; ++k) {
            const uint64_t inliers = score(models[k]);
            if (inliers <= best) continue;
            out = models[k];
            if (inliers == n) return n;
            lowerLimit(limit, inliers, n, p, S);
            best = inliers;
        }
    }
    return best;
}

}  // namespace geom::robust
