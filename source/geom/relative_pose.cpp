/*
 * Estimates the essential matrix between two calibrated views by drawing random five-point samples
 * and scoring the solver's candidates on all correspondences, then turns such a matrix into a
 * camera pose. The image-point version runs its own loop; the single-threshold and adaptive
 * bearing versions both go through the multi-level loop and then mark their inliers with the
 * shared mask routine. The least-median version ranks candidates by their middle error instead of
 * an inlier count, so its number of iterations is fixed beforehand. Generator state lives in each
 * call and starts from 1, so nothing is shared between calls. Pose recovery comes last, and takes
 * the mask to let only the chosen correspondences vote.
 */
#include "geom/relative_pose.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "geom/dense_solvers.h"
#include "geom/five_point.h"
#include "geom/triangulation.h"

// Each output gathers the products of one quadratic and one linear term that give the same
// monomial: bcd, for example, arises as bc * d, bd * c and cd * b. The linear coefficients are
// copied before the first write, but q is read until the end, so out must not overlap q.
void multiplyQuadraticLinear(double* out, const double* q, const double* l) {
    const double a = l[0], b = l[1], c = l[2], d = l[3];
    out[0] = q[4] * b;                          // b^3
    out[1] = q[5] * c;                          // c^3
    out[2] = q[4] * c + q[7] * b;               // b^2 c
    out[3] = q[5] * b + q[7] * c;               // b c^2
    out[4] = q[4] * d + q[8] * b;               // b^2 d
    out[5] = q[4] * a + q[1] * b;               // a b^2
    out[6] = q[5] * d + q[9] * c;               // c^2 d
    out[7] = q[5] * a + q[2] * c;               // a c^2
    out[8] = q[7] * d + q[8] * c + q[9] * b;    // b c d
    out[9] = q[1] * c + q[2] * b + q[7] * a;    // a b c
    out[10] = q[0] * b + q[1] * a;              // a^2 b
    out[11] = q[1] * d + q[3] * b + q[8] * a;   // a b d
    out[12] = q[6] * b + q[8] * d;              // b d^2
    out[13] = q[0] * c + q[2] * a;              // a^2 c
    out[14] = q[2] * d + q[3] * c + q[9] * a;   // a c d
    out[15] = q[6] * c + q[9] * d;              // c d^2
    out[16] = q[0] * a;                         // a^3
    out[17] = q[0] * d + q[3] * a;              // a^2 d
    out[18] = q[3] * d + q[6] * a;              // a d^2
    out[19] = q[6] * d;                         // d^3
}

namespace {

// Starting limit of the sampling loops, which improvements can only lower. At confidence 0.99 the
// limit begins to fall once the inlier ratio passes about 0.39; below that all 500 iterations run.
constexpr int kInitialLimit = 500;
constexpr uint32_t kModulus = 2147483647u;  // 2^31 - 1

// The product needs 64 bits, since a 31-bit state times 16807 overflows 32. State 0 would
// reproduce itself forever; from 1 it is never reached because the modulus is prime. The sequence
// from 1 begins 16807, 282475249, 1622650073.
uint32_t nextState(uint32_t state) { return static_cast<uint32_t>((uint64_t(state) * 16807u) % kModulus); }

// The three quantities of the bearing test of one correspondence: e^2 = (f2^T E f1)^2 and the squared norms
// that bound it in the second and in the first image.
struct BearingTerms {
    // Kept squared, so the test needs neither a square root nor an absolute value.
    double e2;
    double second;  // |E f1|^2 |f2|^2
    double first;   // |E^T f2|^2 |f1|^2
};

// E * f1 is the normal of the epipolar plane in the second camera, so e2 / second is the squared
// sine of the angle between f2 and that plane; E^T * f2 does the same for f1. Lengths of the
// bearings and the scale of E cancel in these ratios, so neither has to be normalised.
BearingTerms bearingTerms(const matrix3x3<double>& E, const vector3<double>& f1, const vector3<double>& f2) {
    const vector3<double> l2 = E * f1;
    const vector3<double> l1 = E.transposed() * f2;
    const double e = f2.dot(l2);
    return {e * e, l2.squaredNorm() * f2.squaredNorm(), l1.squaredNorm() * f1.squaredNorm()};
}

// The bounds are multiplied out instead of dividing. With a zero normal both sides are 0 and the
// strict comparison rejects the correspondence, as it does for NaN.
bool bearingInlier(const BearingTerms& t, double threshold1, double threshold2) {
    return t.e2 < threshold2 * threshold2 * t.second && t.e2 < threshold1 * threshold1 * t.first;
}

// Differs from the bearing test in the norm: only the x and y parts of the line enter, because the
// distance of (x, y, 1) to the line l is |x . l| / sqrt(l.x^2 + l.y^2). Both distances must lie
// strictly below their thresholds.
bool pointInlier(const matrix3x3<double>& E, const vector2<double>& p1, const vector2<double>& p2, double threshold1,
                 double threshold2) {
    const vector3<double> x1{p1.x, p1.y, 1};
    const vector3<double> x2{p2.x, p2.y, 1};
    const vector3<double> l2 = E * x1;
    const vector3<double> l1 = E.transposed() * x2;
    const double e = x2.dot(l2);
    const double e2 = e * e;
    return e2 < threshold2 * threshold2 * (l2.x * l2.x + l2.y * l2.y) &&
           e2 < threshold1 * threshold1 * (l1.x * l1.x + l1.y * l1.y);
}


// Expansion along the first row; pose recovery needs only the sign, to tell a rotation from a
// reflection.
double determinant(const double* M) {
    return M[0] * (M[4] * M[8] - M[5] * M[7]) - M[1] * (M[3] * M[8] - M[5] * M[6]) + M[2] * (M[3] * M[7] - M[4] * M[6]);
}

}  // namespace

// w^5 is the chance that all five drawn correspondences are inliers. With limit 500, ratio 0.5 and
// confidence 0.99, w^5 is 0.03125 and log(0.01) / log(0.96875) is about 145.05, so the result is
// 145.
int ransacIterationLimit(int limit, double inlierRatio, double confidence) {
    if (!(confidence > 0 && confidence < 1)) return limit;
    // log1p keeps log(1 - w^5) away from zero for small ratios, where 1 - w^5 would round to 1 and make the
    // limit collapse to 10 on large correspondence sets. A ratio of zero needs no fewer iterations than before.
    const double sampleInlierChance = std::pow(inlierRatio, 5);
    // Written as a negation so that a NaN ratio also leaves the limit alone.
    if (!(sampleInlierChance > 0)) return limit;
    // The cap at 1 keeps log1p within its domain. At ratio 1 the divisor is minus infinity, needed
    // becomes 0 and the floor of 10 applies.
    const double needed = std::log(1 - confidence) / std::log1p(-std::min(sampleInlierChance, 1.0));
    // Comparing as doubles first ensures that needed fits an int when it is cast.
    if (double(limit) > needed) return std::max(10, static_cast<int>(std::floor(needed)));
    return limit;
}

// Rejection sampling: a repeated index is drawn again for the same position. From state 1 with n =
// 10 the sample is 7, 9, 3, 8, 0. With n below 5 the indices run out, and the next position uses
// up its 1000 draws and fails; state has advanced all the same.
bool sampleFiveDistinct(int* out, int n, uint32_t& state) {
    if (n <= 0) return false;
    for (int position = 0; position < 5; ++position) {
        bool placed = false;
        for (int draw = 0; draw < 1000 && !placed; ++draw) {
            state = nextState(state);
            const int index = static_cast<int>(state % static_cast<uint32_t>(n));
            // Only the positions already filled are searched; getting their end back means the
            // index is new.
            placed = std::find(out, out + position, index) == out + position;
            if (placed) out[position] = index;
        }
        if (!placed) return false;
    }
    return true;
}

int estimateEssentialRansac(matrix3x3<double>& E, const vector2<double>* points1, const vector2<double>* points2,
                            int count, unsigned char* mask, double threshold1, double threshold2, double confidence) {
    if (count < 6) return 0;
    int limit = kInitialLimit;
    uint32_t state = 1;
    int best = 0;
    matrix3x3<double> bestE = E;
    matrix3x3<double> candidates[10];
    int sample[5];
    vector2<double> s1[5], s2[5];
    for (int iteration = 0; iteration < limit; ++iteration) {
        // A failed draw still uses up an iteration, so the loop ends even if no sample can be
        // found.
        if (!sampleFiveDistinct(sample, count, state)) continue;
        for (int i = 0; i < 5; ++i) {
            s1[i] = points1[sample[i]];
            s2[i] = points2[sample[i]];
        }
        const int found = geom::essentialFivePoint(candidates, s1, s2);
        // Set once a candidate fits every correspondence. No later one could beat it, so both
        // loops stop.
        bool complete = false;
        for (int c = 0; c < found && !complete; ++c) {
            int inliers = 0;
            for (int i = 0; i < count; ++i)
                if (pointInlier(candidates[c], points1[i], points2[i], threshold1, threshold2)) ++inliers;
            // Strict, so the earlier candidate wins a tie and one without inliers is never taken.
            if (inliers <= best) continue;
            best = inliers;
            bestE = candidates[c];
            if (best == count)
                complete = true;
            else
                limit = ransacIterationLimit(limit, double(best) / count, confidence);
        }
        if (complete) break;
    }
    if (best > 0) {
        E = bestE;
        // The loop keeps counts only, so the flags are computed again for the winner with the same
        // test.
        if (mask)
            for (int i = 0; i < count; ++i)
                mask[i] = pointInlier(E, points1[i], points2[i], threshold1, threshold2) ? 1 : 0;
    }
    return best;
}

void estimateEssentialMultiThreshold(std::vector<int>& counts, std::vector<matrix3x3<double>>& models,
                                     const vector3<double>* bearings1, const vector3<double>* bearings2, int count,
                                     const std::vector<double>& thresholds1, double confidence,
                                     const std::vector<double>& thresholds2,
                                     std::vector<matrix3x3<double>>* candidates) {
    const size_t levels = std::min(thresholds1.size(), thresholds2.size());
    // Sized before the early return, so callers can read an entry per level even when there are
    // too few correspondences.
    models.assign(levels, matrix3x3<double>{});
    counts.assign(levels, 0);
    if (count <= 5 || levels == 0) return;
    if (candidates) candidates->clear();

    std::vector<double> squared1(levels), squared2(levels);
    for (size_t l = 0; l < levels; ++l) {
        squared1[l] = thresholds1[l] * thresholds1[l];
        squared2[l] = thresholds2[l] * thresholds2[l];
    }
    std::vector<int> levelCounts(levels);
    // All levels share one limit because they are scored on the same samples.
    int limit = kInitialLimit;
    uint32_t state = 1;
    matrix3x3<double> solutions[10];
    int sample[5];
    vector3<double> s1[5], s2[5];
    for (int iteration = 0; iteration < limit; ++iteration) {
        if (!sampleFiveDistinct(sample, count, state)) continue;
        for (int i = 0; i < 5; ++i) {
            s1[i] = bearings1[sample[i]];
            s2[i] = bearings2[sample[i]];
        }
        const int found = geom::essentialFivePointRays(solutions, s1, s2);
        for (int c = 0; c < found; ++c) {
            const matrix3x3<double>& candidate = solutions[c];
            std::fill(levelCounts.begin(), levelCounts.end(), 0);
            for (int i = 0; i < count; ++i) {
                // The costly terms are computed once per correspondence; each further level adds
                // just two comparisons.
                const BearingTerms t = bearingTerms(candidate, bearings1[i], bearings2[i]);
                for (size_t l = 0; l < levels; ++l)
                    if (t.e2 < squared2[l] * t.second && t.e2 < squared1[l] * t.first) ++levelCounts[l];
            }
            bool improved = false;
            int newLimit = 0;
            for (size_t l = 0; l < levels; ++l) {
                if (levelCounts[l] <= counts[l]) continue;
                models[l] = candidate;
                counts[l] = levelCounts[l];
                const double ratio = double(levelCounts[l]) / count;
                // A level that already holds every correspondence asks for no more samples.
                const int K = ratio < 1 ? ransacIterationLimit(limit, ratio, confidence) : 0;
                // Among the levels this candidate improved, the one needing most samples decides.
                // At confidence 0.99 and limit 500, ratios 0.5 and 0.4 ask for 145 and 447, so the
                // new limit is 447.
                newLimit = improved ? std::max(newLimit, K) : K;
                improved = true;
            }
            if (improved) limit = newLimit;
            if (candidates) candidates->push_back(candidate);
        }
    }
}

int estimateEssentialBearings(matrix3x3<double>& E, const vector3<double>* bearings1,
                              const vector3<double>* bearings2, int count, unsigned char* mask,
                              std::vector<matrix3x3<double>>* candidates, double threshold1, double threshold2,
                              double confidence) {
    std::vector<int> counts;
    std::vector<matrix3x3<double>> models;
    estimateEssentialMultiThreshold(counts, models, bearings1, bearings2, count, {threshold1}, confidence,
                                    {threshold2}, candidates);
    // One threshold pair gives exactly one level, so index 0 exists even when nothing was fitted.
    E = models[0];
    if (mask && counts[0] > 0) bearingInlierMask(E, bearings1, bearings2, count, mask, threshold1, threshold2);
    return counts[0];
}

int estimateEssentialAdaptive(matrix3x3<double>& E, const vector3<double>* bearings1,
                              const vector3<double>* bearings2, int count, unsigned char* mask, double threshold1,
                              double threshold2, double confidence) {
    constexpr int kLevels = 10;
    std::vector<double> thresholds1(kLevels), thresholds2(kLevels);
    double factor = 1;
    for (int l = 0; l < kLevels; ++l) {
        thresholds1[l] = threshold1 * factor;
        thresholds2[l] = threshold2 * factor;
        // The factors run 1, 0.75, 0.5625 and so on, down to about 0.075 at the last level.
        factor *= 0.75;
    }
    std::vector<int> counts;
    std::vector<matrix3x3<double>> models;
    estimateEssentialMultiThreshold(counts, models, bearings1, bearings2, count, thresholds1, confidence, thresholds2);
    int level = 0;
    const int first = counts[0];
    // Counts cannot rise from one level to the next, since the same candidates are scored against
    // ever tighter bounds. Counts of 100, 80, 60, 45 select level 2, because 45 * 2 is below 100;
    // with 64 at the loosest level, level 0 stays.
    if (first >= 65)
        for (int l = 1; l < kLevels && counts[l] * 2 >= first; ++l) level = l;
    E = models[level];
    const int result = counts[level];
    if (mask && result > 0)
        bearingInlierMask(E, bearings1, bearings2, count, mask, thresholds1[level], thresholds2[level]);
    return result;
}

int estimateEssentialLmeds(matrix3x3<double>& E, const vector3<double>* bearings1, const vector3<double>* bearings2,
                           int count, unsigned char* mask, double threshold1, double threshold2, double confidence) {
    if (count <= 5) return 0;
    // A median gives no inlier count to adapt to, so half of the correspondences are assumed to be
    // inliers. Confidence 0.99 then means 145 iterations.
    const int iterations = ransacIterationLimit(kInitialLimit, 0.5, confidence);
    const double scale1 = 1 / (threshold1 * threshold1);
    const double scale2 = 1 / (threshold2 * threshold2);
    // Normalised error of one correspondence in single precision; a NaN counts as infinitely far so that the
    // selection sees a proper ordering.
    auto error = [&](const matrix3x3<double>& M, int i) {
        const BearingTerms t = bearingTerms(M, bearings1[i], bearings2[i]);
        // A vanishing epipolar normal makes this 0 / 0, which is the NaN caught below.
        const double second = t.e2 / t.second * scale2;
        const double first = t.e2 / t.first * scale1;
        if (std::isnan(second) || std::isnan(first)) return std::numeric_limits<float>::infinity();
        return static_cast<float>(std::max(second, first));
    };
    std::vector<float> errors(static_cast<size_t>(count));
    // The true median for an odd count, the upper of the two middle values for an even one: index
    // 3 of 7, index 4 of 8.
    const size_t middle = static_cast<size_t>(count / 2);
    double bestMedian = std::numeric_limits<double>::max();
    bool found = false;
    matrix3x3<double> bestE = E;
    uint32_t state = 1;
    matrix3x3<double> solutions[10];
    int sample[5];
    vector3<double> s1[5], s2[5];
    for (int iteration = 0; iteration < iterations; ++iteration) {
        if (!sampleFiveDistinct(sample, count, state)) continue;
        for (int i = 0; i < 5; ++i) {
            s1[i] = bearings1[sample[i]];
            s2[i] = bearings2[sample[i]];
        }
        const int solved = geom::essentialFivePointRays(solutions, s1, s2);
        for (int c = 0; c < solved; ++c) {
            found = true;
            for (int i = 0; i < count; ++i) errors[static_cast<size_t>(i)] = error(solutions[c], i);
            // This reorders errors, so afterwards its positions no longer match the
            // correspondences and the mask has to evaluate the errors anew.
            std::nth_element(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(middle), errors.end());
            const double median = errors[middle];
            if (median < bestMedian) {
                bestMedian = median;
                bestE = solutions[c];
            }
        }
    }
    // Without any candidate there is no estimate: report none rather than a median of nothing.
    if (!found) {
        if (mask) std::fill(mask, mask + count, 0);
        return 0;
    }
    E = bestE;
    if (!mask) return count / 2;
    int inliers = 0;
    for (int i = 0; i < count; ++i) {
        // Strict, so the median correspondence itself is left out: nine distinct errors give four
        // inliers.
        mask[i] = error(E, i) < bestMedian ? 1 : 0;
        inliers += mask[i];
    }
    return inliers;
}

// Applies the same squared bounds as the multi-level loop, so the mask agrees with the counts
// found there.
void bearingInlierMask(const matrix3x3<double>& E, const vector3<double>* bearings1, const vector3<double>* bearings2,
                       int count, unsigned char* mask, double threshold1, double threshold2) {
    for (int i = 0; i < count; ++i)
        mask[i] = bearingInlier(bearingTerms(E, bearings1[i], bearings2[i]), threshold1, threshold2) ? 1 : 0;
}

// Splits E = U * diag(s, s, 0) * V^T into two possible rotations and a translation direction of
// either sign, then triangulates the selected correspondences under each combination and lets them
// vote. E fixes the translation only up to scale, so P2 gets one of unit length.
bool poseFromEssential(const matrix3x3<double>& E, double* P1, double* P2, const vector3<double>* bearings1,
                       const vector3<double>* bearings2, int count, const unsigned char* mask) {
    const double identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    std::copy(identity, identity + 12, P1);
    double a[9], w[3], uT[9], vT[9], work[6];
    std::copy(E.m, E.m + 9, a);
    if (!decomposeDense(a, 3, 3, 3, w, uT, 3, vT, 3, work)) {
        std::copy(identity, identity + 12, P2);
        return false;
    }
    // U and V as proper rotations; a sign of E does not change the candidates' set.
    if (determinant(uT) < 0)
        for (double& v : uT) v = -v;
    if (determinant(vT) < 0)
        for (double& v : vT) v = -v;
    // The decomposition returns the left singular vectors as rows; transposing puts them in
    // columns.
    const matrix3x3<double> U = [&] {
        matrix3x3<double> m;
        std::copy(uT, uT + 9, m.m);
        return m.transposed();
    }();
    matrix3x3<double> Vt;
    std::copy(vT, vT + 9, Vt.m);
    matrix3x3<double> W;
    // A quarter turn about the z axis. Using it and its transpose between U and V^T yields the two
    // rotations, proper ones because all factors have determinant +1.
    const double w0[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
    std::copy(w0, w0 + 9, W.m);
    const matrix3x3<double> Ra = U * W * Vt;
    const matrix3x3<double> Rb = U * W.transposed() * Vt;
    // The left singular vector of the smallest singular value satisfies E^T * u3 = 0, which makes
    // it the translation direction.
    const vector3<double> u3{U(0, 2), U(1, 2), U(2, 2)};

    double candidates[4][12];
    // Together with the alternating sign the candidates are Ra with +t, Ra with -t, Rb with +t and
    // Rb with -t.
    const matrix3x3<double>* rotations[4] = {&Ra, &Ra, &Rb, &Rb};
    for (int k = 0; k < 4; ++k) {
        const double sign = k % 2 == 0 ? 1 : -1;
        const vector3<double> t = u3 * sign;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) candidates[k][4 * r + c] = (*rotations[k])(r, c);
            candidates[k][4 * r + 3] = r == 0 ? t.x : (r == 1 ? t.y : t.z);
        }
    }
    int votes[4] = {0, 0, 0, 0};
    for (int i = 0; i < count; ++i) {
        if (mask && !mask[i]) continue;
        for (int k = 0; k < 4; ++k) {
            double X[4];
            geom::triangulateLinear2Homogeneous(X, P1, candidates[k], bearings1[i], bearings2[i]);
            // The homogeneous solution is free in scale and sign; the division removes both, so
            // the tests below see the actual point.
            const vector3<double> point{X[0] / X[3], X[1] / X[3], X[2] / X[3]};
            const double* P = candidates[k];
            const vector3<double> seen2{P[0] * point.x + P[1] * point.y + P[2] * point.z + P[3],
                                        P[4] * point.x + P[5] * point.y + P[6] * point.z + P[7],
                                        P[8] * point.x + P[9] * point.y + P[10] * point.z + P[11]};
            // In front means along the bearing rather than at positive z, so rays more than 90
            // degrees off the optical axis can vote too. A NaN point fails the comparison and
            // gives no vote.
            if (point.dot(bearings1[i]) > 0 && seen2.dot(bearings2[i]) > 0) ++votes[k];
        }
    }
    // If no correspondence votes, candidate 0 is still returned, with true.
    int best = 0;
    for (int k = 1; k < 4; ++k)
        if (votes[k] > votes[best]) best = k;
    std::copy(candidates[best], candidates[best] + 12, P2);
    return true;
}
