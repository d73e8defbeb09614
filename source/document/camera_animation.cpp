/*
 * Turns a list of viewpoints into poses over time and supplies the quaternion arithmetic this
 * needs. segments() gives each leg a length and a travel measure, keyframeTime() and interpolate()
 * scale the sum of the measures to the animation's duration, and interpolate() then blends
 * location, rotation and speed inside the leg it lands on. Speeds are therefore only relative:
 * doubling all of them leaves the timing unchanged.
 */
#include "document/camera_animation.h"

#include <cmath>
#include <stdexcept>

namespace {

double distance(const vector3<double>& a, const vector3<double>& b) {
    const double dx = b.x - a.x, dy = b.y - a.y, dz = b.z - a.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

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
        // Speeds 1 and 3 over a length of 10 average 2, so the measure is 5.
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
        // The total includes the closing leg of a loop. With measures 2, 3 and a closing 5 over 30
        // seconds, viewpoint 2 is reached at 30 * 5 / 10 = 15.
        total += parts[i].measure;
        if (i < k) before += parts[i].measure;
    }
    return total != 0.0 ? duration * before / total : 0.0;
}

CameraAnimation::Viewpoint CameraAnimation::interpolate(int mode, double time) const {
    if (mode == 1) throw std::invalid_argument("Smooth camera animation is not supported");
    if (mode != 0 || viewpoints.empty()) return Viewpoint();
    const std::vector<Segment> parts = segments(*this);
    double total = 0.0;
    for (const Segment& s : parts) total += s.measure;
    double tau = duration != 0.0 ? time * total / duration : 0.0;
    // Stays in force when no leg contains the time, so a time past the end, or a single viewpoint,
    // gives the last viewpoint itself.
    const Viewpoint* a = &viewpoints.back();
    const Viewpoint* b = a;
    double f = 0.0;
    for (const Segment& s : parts) {
        if (tau <= s.measure) {
            a = &viewpoints[s.from];
            b = &viewpoints[s.to];
            // Distance covered under constant acceleration, as a fraction of the leg. Speeds 1 to
            // 3 over length 10 have measure 5; at tau 2.5 the distance is 1.25 + 2.5, so f is
            // 0.375, and at tau 5 it is exactly 1.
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
    // Dividing by the squared length here normalises the quaternion without a square root.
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

std::array<double, 4> matrixToQuaternion(const matrix3x3<double>& m) {
    const double trace = m(0, 0) + m(1, 1) + m(2, 2);
    // Each branch divides by four times one component, chosen so that it is not near zero. A half
    // turn about x has trace -1 and takes the next branch, with r = 4 and x = 1.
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
    // A quaternion and its negative are the same rotation, so flipping b only changes which way
    // round the blend goes.
    if (shortest && dot < 0) {
        for (double& c : b) c = -c;
        dot = -dot;
    }
    std::array<double, 4> result;
    // Near-equal inputs would divide by a sine close to zero. The test also keeps a dot product
    // rounded above 1 away from acos.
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
