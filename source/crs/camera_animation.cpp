/*
 * Turns a list of camera viewpoints with relative speeds into a pose at a given time. segments()
 * gives neighbouring viewpoints a share of the travel time, and keyframeTime() and both
 * interpolations scale these shares so that their sum fills duration. The linear mode accelerates
 * evenly inside one segment; the smooth mode finds its span in the knots of pathKnots(), gathers
 * four control viewpoints and blends locations and rotations separately. Quaternions are ordered
 * x, y, z, w, and since q and -q are the same rotation, signs are aligned before blending.
 */
#include "crs/camera_animation.h"

#include <cmath>
#include <algorithm>

namespace {

double distance(const vector3<double>& a, const vector3<double>& b) {
    const double dx = b.x - a.x, dy = b.y - a.y, dz = b.z - a.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// One leg between two viewpoint indices. Only the ratios of the measures matter, as they are
// scaled to duration later: a length of 4 between speeds 1 and 3 has the mean speed 2 and so the
// measure 2.
struct Segment {
    std::size_t from;
    std::size_t to;
    double length;
    double measure;
};

// The time each segment takes at the mean of its end speeds; the closing segment last when looping.
std::vector<Segment> segments(const CameraAnimation& animation) {
    std::vector<Segment> result;
    const std::size_t n = animation.viewpoints.size();
    const auto add = [&](std::size_t a, std::size_t b) {
        const auto& va = animation.viewpoints[a];
        const auto& vb = animation.viewpoints[b];
        const double length = distance(va.location, vb.location);
        result.push_back({a, b, length, length / ((va.speed + vb.speed) * 0.5)});
    };
    for (std::size_t i = 0; i + 1 < n; ++i) add(i, i + 1);
    if (animation.loop && n > 0) add(n - 1, 0);
    return result;
}

}  // namespace

double CameraAnimation::keyframeTime(std::size_t k) const {
    if (k == 0 || k >= viewpoints.size()) return 0.0;
    const std::vector<Segment> parts = segments(*this);
    double before = 0.0, total = 0.0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        total += parts[i].measure;
        // Leg i ends at viewpoint i + 1, so the legs below k are those already travelled. In a
        // loop the closing leg counts in total too, so the last viewpoint falls before duration.
        if (i < k) before += parts[i].measure;
    }
    // A path without length still has its viewpoints in order: spread them evenly instead of dividing by 0.
    if (total == 0.0) return duration * double(k) / double(parts.size());
    return duration * before / total;
}

CameraAnimation::Viewpoint CameraAnimation::interpolate(int mode, double time) const {
    if (mode == Smooth) return interpolateSmooth(time);
    if (mode != Linear || viewpoints.empty()) return Viewpoint();
    const std::vector<Segment> parts = segments(*this);
    double total = 0.0;
    for (const Segment& s : parts) total += s.measure;
    double tau = duration != 0.0 ? time * total / duration : 0.0;
    const Viewpoint* a = &viewpoints.back();
    const Viewpoint* b = a;
    double f = 0.0;
    for (const Segment& s : parts) {
        if (tau <= s.measure) {
            a = &viewpoints[s.from];
            b = &viewpoints[s.to];
            // Distance under constant acceleration as a fraction of the length. For speeds 1 and 3
            // over a length of 4 the measure is 2, so tau = 1 gives (0.5 + 1) / 4 = 0.375, and tau
            // = 2 gives 1, where the next leg takes over without a jump.
            f = s.length != 0.0 ? ((b->speed - a->speed) * tau * tau * 0.5 / s.measure + tau * a->speed) / s.length
                                : 0.0;
            break;
        }
        tau -= s.measure;
    }
    Viewpoint result;
    result.location = vector3<double>((1 - f) * a->location.x + f * b->location.x,
                                      (1 - f) * a->location.y + f * b->location.y,
                                      (1 - f) * a->location.z + f * b->location.z);
    result.rotation = quaternionSlerp(a->rotation, b->rotation, f, true);
    result.speed = (1 - f) * a->speed + f * b->speed;
    return result;
}

matrix3x3<double> quaternionToMatrix(const std::array<double, 4>& q) {
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    const double norm = x * x + y * y + z * z + w * w;
    if (!(norm > 0)) return matrix3x3<double>::identity();
    // Dividing by the squared length replaces normalising q: (0, 0, 2, 2) has norm 8 and s = 0.25,
    // so R(0, 0) = 0 and R(1, 0) = 1, a quarter turn about z.
    const double s = 2.0 / norm;
    matrix3x3<double> R;
    R(0, 0) = 1 - s * (y * y + z * z);
    R(0, 1) = s * (x * y - z * w);
    R(0, 2) = s * (x * z + y * w);
    R(1, 0) = s * (x * y + z * w);
    R(1, 1) = 1 - s * (x * x + z * z);
    R(1, 2) = s * (y * z - x * w);
    R(2, 0) = s * (x * z - y * w);
    R(2, 1) = s * (y * z + x * w);
    R(2, 2) = 1 - s * (x * x + y * y);
    return R;
}

// Expects a pure rotation. Each branch takes one component from a square root, r being four times
// it, and the others from mirrored entries divided by r; picking the branch by the trace and the
// largest diagonal entry keeps r away from 0. A half turn about x, diag(1, -1, -1), has trace -1
// and r = 4, giving (1, 0, 0, 0).
std::array<double, 4> matrixToQuaternion(const matrix3x3<double>& m) {
    const double trace = m(0, 0) + m(1, 1) + m(2, 2);
    if (trace > 0) {
        const double r = 2 * std::sqrt(trace + 1);
        return {(m(2, 1) - m(1, 2)) / r, (m(0, 2) - m(2, 0)) / r, (m(1, 0) - m(0, 1)) / r, r / 4};
    }
    if (m(0, 0) > m(1, 1) && m(0, 0) > m(2, 2)) {
        const double r = 2 * std::sqrt(1 + m(0, 0) - m(1, 1) - m(2, 2));
        return {r / 4, (m(0, 1) + m(1, 0)) / r, (m(0, 2) + m(2, 0)) / r, (m(2, 1) - m(1, 2)) / r};
    }
    if (m(1, 1) > m(2, 2)) {
        const double r = 2 * std::sqrt(1 + m(1, 1) - m(0, 0) - m(2, 2));
        return {(m(0, 1) + m(1, 0)) / r, r / 4, (m(1, 2) + m(2, 1)) / r, (m(0, 2) - m(2, 0)) / r};
    }
    const double r = 2 * std::sqrt(1 + m(2, 2) - m(0, 0) - m(1, 1));
    return {(m(0, 2) + m(2, 0)) / r, (m(1, 2) + m(2, 1)) / r, r / 4, (m(1, 0) - m(0, 1)) / r};
}

std::array<double, 4> quaternionSlerp(const std::array<double, 4>& a, std::array<double, 4> b, double t,
                                      bool shortest) {
    double dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
    if (shortest && dot < 0) {
        for (double& c : b) c = -c;
        dot = -dot;
    }
    std::array<double, 4> result;
    // sin(theta) goes to 0 as the inputs meet, so below an angle of about 0.0045 a linear blend
    // replaces the quotients.
    if (1 - dot > 1e-5) {
        const double theta = std::acos(dot);
        const double wa = std::sin((1 - t) * theta) / std::sin(theta);
        const double wb = std::sin(t * theta) / std::sin(theta);
        for (int i = 0; i < 4; ++i) result[i] = wa * a[i] + wb * b[i];
    } else {
        for (int i = 0; i < 4; ++i) result[i] = (1 - t) * a[i] + t * b[i];
    }
    return result;
}

namespace {

using Quaternion = std::array<double, 4>;

double dot4(const Quaternion& a, const Quaternion& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
}

Quaternion normalised(const Quaternion& q) {
    const double n = std::sqrt(dot4(q, q));
    if (n < 1e-20) return {0, 0, 0, 0};
    return {q[0] / n, q[1] / n, q[2] / n, q[3] / n};
}


// The rational map through three point pairs (a_i -> b_i).
double threePointMap(double a0, double a1, double a2, double b0, double b1, double b2, double x) {
    // x = a0 makes w = 1 and yields b0, x = a2 makes w = 0 and yields b2, and x = a1 makes w = g,
    // which reduces the quotient to e and yields b1. With b spaced in proportion to a, e + g is 1
    // and the map is linear.
    const double w = (a2 - x) / (a2 - a0);
    const double e = (b1 - b0) / (b2 - b0);
    const double g = (a2 - a1) / (a2 - a0);
    return b0 + (b2 - b0) * (1 - w) * e * g / (e * g - (e + g - 1) * w);
}

vector3<double> blend(const vector3<double>& a, const vector3<double>& b, double wa, double wb, double denominator) {
    // Coinciding control points have nothing to blend between.
    if (denominator == 0) return a;
    return vector3<double>((wa * a.x + wb * b.x) / denominator, (wa * a.y + wb * b.y) / denominator,
                           (wa * a.z + wb * b.z) / denominator);
}

}  // namespace

std::array<double, 4> quaternionDouble(const std::array<double, 4>& a, const std::array<double, 4>& b) {
    const double d = 2 * dot4(a, b);
    return {d * b[0] - a[0], d * b[1] - a[1], d * b[2] - a[2], d * b[3] - a[3]};
}

std::array<double, 4> quaternionAlign(const std::array<double, 4>& reference, std::array<double, 4> q) {
    if (dot4(reference, q) < 0)
        for (double& c : q) c = -c;
    return q;
}

// Open measures 2 and 3 give -2, 0, 2, 5, 8, the outer knots mirroring the end legs. A closing leg
// of 4 gives -4, 0, 2, 5, 9, 11, the outer knots being inner ones shifted by the period 9.
std::vector<double> CameraAnimation::pathKnots() const {
    const std::size_t n = viewpoints.size();
    if (n < 2) return {};
    const std::vector<Segment> parts = segments(*this);
    std::vector<double> real{0.0};
    for (std::size_t i = 0; i + 1 < n; ++i) real.push_back(real.back() + std::max(parts[i].measure, 1e-8 * real.back()));
    if (loop) {
        const double total = real.back() + std::max(parts.back().measure, 1e-8 * real.back());
        // When the last viewpoint of a loop already lies on the first, the closing leg is
        // negligible. The last knot then moves to the end of the period, m becomes n - 1, and
        // wrapping by m in interpolateSmooth() leaves the duplicate out.
        if (total - real.back() >= 1e-6 * total)
            real.push_back(total);
        else
            real.back() = total;
    }
    const std::size_t m = real.size() - 1;
    std::vector<double> knots;
    knots.reserve(m + 3);
    knots.push_back(loop ? real[m - 1] - real[m] : -real[1]);
    knots.insert(knots.end(), real.begin(), real.end());
    knots.push_back(loop ? real[1] + real[m] : 2 * real[m] - real[m - 1]);
    return knots;
}

CameraAnimation::Viewpoint CameraAnimation::interpolateSmooth(double time) const {
    const std::size_t n = viewpoints.size();
    if (n == 0) return Viewpoint();
    if (n == 1) return viewpoints.front();
    const std::vector<double> table = pathKnots();
    // Knot j (from -1 to m + 1) is table[j + 1].
    const auto K = [&](long j) { return table[static_cast<std::size_t>(j + 1)]; };
    const long m = static_cast<long>(table.size()) - 3;
    const double L = K(m);
    if (L == 0 || duration == 0) return Viewpoint();
    const double tau = std::clamp(time * L / duration, 0.0, L);
    long s = m - 1;
    if (tau < L) {
        // The first knot above tau is knot s + 1, at table index s + 2. In -2, 0, 2, 5, 8 a tau of
        // 2 finds the 5 at index 3, so s = 1.
        const auto first = std::upper_bound(table.begin() + 1, table.begin() + 2 + m, tau);
        s = static_cast<long>(first - table.begin()) - 2;
    }
    if (s < 0 || s > m - 1) return Viewpoint();

    const auto control = [&](long index) {
        if (loop) {
            // The remainder of a negative index is negative in C++, hence the added m: with m = 4,
            // index -1 becomes 3.
            const long wrapped = ((index % m) + m) % m;
            return viewpoints[static_cast<std::size_t>(wrapped)];
        }
        if (index >= 0 && index < static_cast<long>(n)) return viewpoints[static_cast<std::size_t>(index)];
        // Mirrored beyond the ends.
        const bool before = index < 0;
        const Viewpoint& end = viewpoints[before ? 0 : n - 1];
        const Viewpoint& next = viewpoints[before ? 1 : n - 2];
        Viewpoint v;
        v.location = vector3<double>(2 * end.location.x - next.location.x, 2 * end.location.y - next.location.y,
                                     2 * end.location.z - next.location.z);
        v.rotation = quaternionSlerp(next.rotation, end.rotation, 2.0, true);
        return v;
    };
    Viewpoint C[4] = {control(s - 1), control(s), control(s + 1), control(s + 2)};
    // Works in order, each rotation taking the sign of the one before, because the sums and the
    // slerps without shortest arc below need neighbours on the same side.
    for (int k = 1; k < 4; ++k)
        if (dot4(C[k].rotation, C[k - 1].rotation) < 0)
            for (double& q : C[k].rotation) q = -q;

    double c[4] = {0, 0, 0, 0};
    for (int k = 0; k < 3; ++k) c[k + 1] = c[k] + std::sqrt(distance(C[k].location, C[k + 1].location));
    const double lambda = (tau - K(s)) / (K(s + 1) - K(s));
    // Equals b1 at knot s and b2 at knot s + 1. At each end the whole weight is on the map centred
    // on that knot, which the adjoining span uses there as well, so the motion passes a viewpoint
    // without a jump in rate.
    const auto B = [&](double b0, double b1, double b2, double b3) {
        return (1 - lambda) * threePointMap(K(s - 1), K(s), K(s + 1), b0, b1, b2, tau) +
               lambda * threePointMap(K(s), K(s + 1), K(s + 2), b1, b2, b3, tau);
    };
    const double tc = B(c[0], c[1], c[2], c[3]);
    const double tu = B(0, 1, 2, 3) - 1;

    const Quaternion& q0 = C[0].rotation;
    const Quaternion& q1 = C[1].rotation;
    const Quaternion& q2 = C[2].rotation;
    const Quaternion& q3 = C[3].rotation;
    const auto plus = [](const Quaternion& a, const Quaternion& b) {
        return Quaternion{a[0] + b[0], a[1] + b[1], a[2] + b[2], a[3] + b[3]};
    };
    // Inner Bezier controls: q0 extended through q1 is averaged with q2 for the direction of
    // travel, and 0.67 places the control about a third of the way from q1 towards it. b2 mirrors
    // this from q3.
    const Quaternion b1 = quaternionSlerp(normalised(plus(quaternionDouble(q0, q1), q2)), q1, 0.67, true);
    const Quaternion b2 = quaternionSlerp(normalised(plus(quaternionDouble(q3, q2), q1)), q2, 0.67, true);
    Quaternion R[4] = {q1, b1, b2, q2};
    vector3<double> P[4] = {C[0].location, C[1].location, C[2].location, C[3].location};
    // The levels are reduced in place: k must ascend so that P[k + 1] and R[k + 1] still hold the
    // previous level when entry k is written.
    for (int k = 0; k < 3; ++k) {
        P[k] = blend(P[k], P[k + 1], c[k + 1] - tc, tc - c[k], c[k + 1] - c[k]);
        R[k] = quaternionSlerp(R[k], R[k + 1], tu, false);
    }
    for (int k = 0; k < 2; ++k) {
        P[k] = blend(P[k], P[k + 1], c[k + 2] - tc, tc - c[k], c[k + 2] - c[k]);
        R[k] = quaternionSlerp(R[k], R[k + 1], tu, false);
    }
    P[0] = blend(P[0], P[1], c[2] - tc, tc - c[1], c[2] - c[1]);
    R[0] = quaternionSlerp(R[0], R[1], tu, false);
    Viewpoint result;
    result.location = P[0];
    result.rotation = R[0];
    return result;
}
