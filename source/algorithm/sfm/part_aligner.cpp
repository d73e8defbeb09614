/*
 * Computes one transform per part from the points the parts share. Two estimates alternate:
 * updatePoints turns the transforms of the placed parts into mean point positions, and refit turns
 * those positions back into transforms. Both work on the shared `parts`, `points` and `known`, so
 * fit sees only what the last updatePoints left there. align starts from the reference part, grows
 * the placed set until addParts finds nothing more, and then moves all transforms into the
 * reference frame.
 */
#include "algorithm/sfm/part_aligner.h"

#include "geom/dense_solvers.h"
#include "geom/spatial_transform.h"

#include <cmath>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace {

vector3<double> apply(const matrix4x4<double>& T, double x, double y, double z) {
    const double w = T.m[12] * x + T.m[13] * y + T.m[14] * z + T.m[15];
    return {(T.m[0] * x + T.m[1] * y + T.m[2] * z + T.m[3]) / w, (T.m[4] * x + T.m[5] * y + T.m[6] * z + T.m[7]) / w,
            (T.m[8] * x + T.m[9] * y + T.m[10] * z + T.m[11]) / w};
}

// Points on one line (or one point) leave the rotation about that line open.
bool collinear(const std::vector<vector3<double>>& p) {
    // The singular values of the scatter matrix measure the squared spread along its main
    // directions, read here as largest first. The limit 1e-12 on squares is a ratio of 1e-6 in
    // length: points spread over 1000 units must deviate from a line by more than about 0.001. The
    // negated comparison also reports coincident points (0 > 0 is false) and NaN as collinear.
    vector3<double> c;
    for (const auto& q : p) c += q;
    c = c / static_cast<double>(p.size());
    double M[9] = {};
    for (const auto& q : p) {
        const vector3<double> d = q - c;
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k) M[3 * r + k] += d[r] * d[k];
    }
    double w[3], work[6];
    decomposeDense(M, 3, 3, 3, w, nullptr, 3, nullptr, 3, work);
    return !(w[1] > 1e-12 * w[0]);
}

// The adjugate of a 4x4 matrix divided by its determinant; false for a determinant of exactly 0.
bool invert4x4(const matrix4x4<double>& T, matrix4x4<double>& out) { return invertMatrix4x4(T.m, out.m); }

void multiply4x4(const matrix4x4<double>& a, const matrix4x4<double>& b, matrix4x4<double>& out) {
    multiplyMatrix4x4(a.m, b.m, out.m);
}

void printLine(const char* head, uint64_t count, const char* middle, double error) {
    std::ostringstream line;
    line << head << count << middle << error << " error\n";
    std::cout << line.str() << std::flush;
}

}  // namespace

PartAligner::PartAligner(uint64_t partCount, uint64_t pointCount)
    : parts(partCount), points(pointCount), known(pointCount, 0) {}

// Unplaced parts contribute nothing. A point seen twice by one part counts twice in the mean.
void PartAligner::updatePoints() {
    std::vector<vector3<double>> sum(points.size());
    std::vector<uint64_t> count(points.size(), 0);
    for (const Part& part : parts) {
        if (!part.placed) continue;
        for (const Observation& o : part.observations) {
            if (o.point >= points.size()) throw std::out_of_range("Part observation of a point out of range");
            sum[o.point] += apply(part.transform, o.x, o.y, o.z);
            ++count[o.point];
        }
    }
    // A point without a placed observation keeps its old coordinates but is marked unknown, so fit
    // ignores it.
    for (size_t i = 0; i < points.size(); ++i) {
        known[i] = count[i] > 0;
        if (count[i] > 0) points[i] = sum[i] * (1.0 / static_cast<double>(count[i]));
    }
}

// `count` is set even when the fit fails, whereas `squaredError` is written only on success and is
// a sum, not a mean.
bool PartAligner::fit(const Part& part, matrix4x4<double>& T, uint64_t& count, double& squaredError) const {
    std::vector<vector3<double>> local, target;
    for (const Observation& o : part.observations) {
        if (o.point >= points.size() || !known[o.point]) continue;
        local.push_back({o.x, o.y, o.z});
        target.push_back(points[o.point]);
    }
    count = local.size();
    if (count == 0) return false;
    // Both sides are tested, because distinct local points can still have means that fall on one
    // line.
    if (count < 3 || collinear(local) || collinear(target)) return false;
    if (!geom::findSimilarity3D(T, local.data(), target.data(), count, nullptr, part.estimateScale, nullptr))
        return false;
    squaredError = 0.0;
    for (size_t i = 0; i < local.size(); ++i)
        squaredError += (apply(T, local[i].x, local[i].y, local[i].z) - target[i]).squaredNorm();
    return true;
}

// `points` stays unchanged during the loop, so the order of the parts does not affect the result.
// A part whose fit fails keeps its transform and its flag, and is left out of N and E.
uint64_t PartAligner::refit(bool placed, uint64_t& N, double& E) {
    uint64_t fitted = 0;
    N = 0;
    E = 0.0;
    for (Part& part : parts) {
        if (part.placed != placed) continue;
        matrix4x4<double> T;
        uint64_t count = 0;
        double error = 0.0;
        if (!fit(part, T, count, error)) continue;
        E += error;
        N += count;
        part.transform = T;
        part.placed = true;
        ++fitted;
    }
    if (N > 0) E /= static_cast<double>(N);
    return fitted;
}

// The reference part is refitted like the others, so its transform drifts away from the identity;
// align takes that drift out at the end.
void PartAligner::optimize() {
    for (int iteration = 0; iteration < 5; ++iteration) {
        updatePoints();
        uint64_t N = 0;
        double E = 0.0;
        refit(true, N, E);
        if (verbose) printLine("optimize: ", N, " points, ", std::sqrt(E));
    }
}

uint64_t PartAligner::addParts() {
    uint64_t N = 0;
    double E = 0.0;
    const uint64_t added = refit(false, N, E);
    if (added > 0 && verbose) printLine("adding ", added, " parts, ", std::sqrt(E));
    return added;
}

void PartAligner::align(uint64_t reference) {
    if (reference >= parts.size()) throw std::out_of_range("Reference part out of range");
    for (Part& part : parts) part.placed = false;
    for (auto& k : known) k = 0;
    // One part of fixed scale fixes the reference too. Otherwise the reference could be refitted
    // to scale 2, and its inverse would then give the rigid parts a scale of 1/2.
    for (const Part& part : parts)
        if (!part.estimateScale) parts[reference].estimateScale = false;
    parts[reference].transform.setIdentity();
    parts[reference].placed = true;
    // Each pass except the last places at least one more part and none is unplaced in between, so
    // the loop ends after at most as many passes as there are parts.
    do {
        updatePoints();
        optimize();
    } while (addParts() != 0);
    // The inverse is taken before the loop because the loop overwrites the reference's own
    // transform too. Multiplying from the left applies it after the part's transform: part frame,
    // common frame, reference frame.
    matrix4x4<double> inverse;
    if (!invert4x4(parts[reference].transform, inverse)) {
        for (Part& part : parts) part.placed = false;
        return;
    }
    for (Part& part : parts) {
        matrix4x4<double> T;
        multiply4x4(inverse, part.transform, T);
        part.transform = T;
    }
}
