// Filling a camera animation without keyframing by hand: the orbit and pass presets around a region, and
// camera path files with their time stamps.

#include <cmath>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "core/utf8_fstream.h"
#include "crs/camera_animation.h"
#include "crs/crs_transformer.h"

namespace {

constexpr double kDegree = 3.14159265358979323846 / 180.0;

matrix3x3<double> rotationZ(double phi) {
    matrix3x3<double> m = matrix3x3<double>::identity();
    m(0, 0) = std::cos(phi);
    m(0, 1) = -std::sin(phi);
    m(1, 0) = std::sin(phi);
    m(1, 1) = std::cos(phi);
    return m;
}

matrix3x3<double> rotationX(double alpha) {
    matrix3x3<double> m = matrix3x3<double>::identity();
    m(1, 1) = std::cos(alpha);
    m(1, 2) = -std::sin(alpha);
    m(2, 1) = std::sin(alpha);
    m(2, 2) = std::cos(alpha);
    return m;
}

double length(const vector3<double>& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

}  // namespace

// The frame is taken at the chunk location, so it has to be fetched before location is overwritten
// with target coordinates.
void CameraAnimation::Viewpoint::toCrs(const CrsTransformer& transformer) {
    const matrix3x3<double> L = transformer.localFrame(location);
    rotation = matrixToQuaternion(L * quaternionToMatrix(rotation));
    location = transformer.toCrs(location);
}

void CameraAnimation::Viewpoint::fromCrs(const CrsTransformer& transformer) {
    // The reverse order of toCrs(): the location must be back in chunk coordinates before
    // localFrame() can use it. The transpose undoes the frame's rotation.
    location = transformer.fromCrs(location);
    const matrix3x3<double> L = transformer.localFrame(location);
    rotation = matrixToQuaternion(L.transposed() * quaternionToMatrix(rotation));
}

void CameraAnimation::fromCrs(const CrsTransformer& transformer) {
    for (Viewpoint& v : viewpoints) v.fromCrs(transformer);
}

void CameraAnimation::applyKeyTimes(const std::vector<double>& times) {
    const std::size_t n = viewpoints.size();
    if (times.size() != n || n < 2) return;
    std::vector<double> speed(n, 0.0);
    for (std::size_t i = 1; i < n; ++i) {
        const double l = length(viewpoints[i].location - viewpoints[i - 1].location);
        const double dt = times[i] - times[i - 1];
        // A leg takes l divided by the mean of its end speeds, so the end speed is 2 l / dt minus
        // the start speed. Equal time stamps would divide by 0 and repeat the previous speed.
        speed[i] = dt != 0.0 ? 2.0 * l / dt - speed[i - 1] : speed[i - 1];
    }
    double a = 0.0;
    for (std::size_t i = 1; i < n; ++i) a += (i % 2 == 1 ? 1.0 : -1.0) * (speed[i] - speed[i - 1]);
    a /= double(n - 1);
    // Starting from 0 makes the speeds zigzag: unit legs at times 0, 1, 2 give 0, 2, 0. Here a is
    // 2, so even entries gain 1 and odd ones lose 1, giving 1, 1, 1. The sum of two neighbours is
    // unchanged, and with it the time of the leg.
    for (std::size_t i = 0; i < n; ++i) speed[i] += i % 2 == 0 ? a / 2 : -a / 2;
    double sum = 0.0;
    for (double s : speed) sum += s;
    for (std::size_t i = 0; i < n; ++i) {
        // Viewpoints that never move leave no speed to normalise: travel evenly.
        const double s = sum > 0.0 && std::isfinite(sum) ? speed[i] * double(n) / sum : 1.0;
        // Scaling to a mean of 1 keeps the ratios of the leg times; the floor keeps the mean speed
        // that divides a length above 0.
        viewpoints[i].speed = std::max(0.1, s);
    }
    const double span = times[n - 1] - times[0];
    // Needs the new speeds in place. In a loop of three equal legs lasting 30, the last viewpoint
    // is reached at 20; a span of 10 then sets duration to 15, leaving 5 for the closing leg.
    const double reached = keyframeTime(n - 1);
    // A zero or negative span would leave an animation that cannot be played.
    if (span > 0.0 && reached > 0.0 && std::isfinite(span / reached)) duration = duration * span / reached;
}

CameraAnimation::Viewpoint presetViewpoint(int preset, const oriented_bbox3<double>& region, double t) {
    const vector3<double>& s = region.size;
    const double d = std::max(s.x, s.y);
    matrix3x3<double> Q;
    vector3<double> l;
    if (preset == CameraAnimation::Horizontal) {
        Q = rotationZ(360.0 * t * kDegree) * rotationX(-108.0 * kDegree);
        // Backs off from the centre by d against the view axis, the third column of Q, so the
        // camera looks at the centre. The height is d cos(72 degrees), about 0.31 d, and t = 0 and
        // t = 1 give the same pose.
        l = vector3<double>(-d * Q(0, 2), -d * Q(1, 2), -d * Q(2, 2));
    } else if (preset == CameraAnimation::Vertical) {
        Q = rotationZ(-90.0 * kDegree) * rotationX((180.0 + 54.0 * (1.0 - t)) * kDegree);
        // Travels from -1.5 to 0.5 of the x size at height d, while the tilt from straight down
        // shrinks from 54 degrees to 0.
        l = vector3<double>((2.0 * t - 1.5) * s.x, 0.0, d);
    } else {
        throw std::invalid_argument("Unknown camera track preset: " + std::to_string(preset));
    }
    // matrixToQuaternion() needs unit columns, so any scale in the region's rotation is divided
    // out here; the location below keeps it.
    matrix3x3<double> N = region.rotation;
    for (int c = 0; c < 3; ++c) {
        const double norm = std::sqrt(N(0, c) * N(0, c) + N(1, c) * N(1, c) + N(2, c) * N(2, c));
        if (norm != 0.0)
            for (int r = 0; r < 3; ++r) N(r, c) /= norm;
    }
    CameraAnimation::Viewpoint v;
    v.location = region.rotation * l + region.center;
    v.rotation = matrixToQuaternion(N * Q);
    return v;
}

void CameraAnimation::createPreset(int preset, const oriented_bbox3<double>& region, int count) {
    if (count < 2) throw std::invalid_argument("A camera track preset needs at least 2 keyframes");
    // Filled apart from the member, so an unknown preset throws with the old viewpoints and label
    // still in place.
    std::vector<Viewpoint> generated(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) generated[std::size_t(i)] = presetViewpoint(preset, region, double(i) / (count - 1));
    viewpoints = std::move(generated);
    label = preset == Horizontal ? "Horizontal" : "Vertical";
}

bool readCameraPath(const std::string& path, CameraAnimation& animation, const CrsTransformer& transformer) {
    utf8::ifstream in;
    try {
        in.open(path, std::ios_base::in | std::ios_base::binary);
    } catch (const std::exception&) {
    }
    if (!in.is_open() || !in) {
        std::cerr << "Can't open track file: " << path << "\n";
        return false;
    }
    std::vector<double> times;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::string options;
        const std::size_t open = line.find('[');
        if (open != std::string::npos) {
            const std::size_t close = line.find(']', open + 1);
            // A missing closing bracket takes the rest of the line. The line is then cut at the
            // opening one, so only the numbers are parsed.
            options = line.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
            line.resize(open);
        }
        std::istringstream fields(line);
        fields.imbue(std::locale::classic());
        double v[8];
        for (double& x : v) fields >> x;
        if (fields.fail()) {
            std::cerr << "Wrong track format: " << path << "\n";
            return false;
        }
        matrix3x3<double> M = quaternionToMatrix({v[4], v[5], v[6], v[7]});
        // The file's camera looks along -z with +y up; ours looks along +z with y down.
        for (int r = 0; r < 3; ++r) {
            // Negating two columns is a half turn about the camera's x axis, so M stays a proper
            // rotation.
            M(r, 1) = -M(r, 1);
            M(r, 2) = -M(r, 2);
        }
        CameraAnimation::Viewpoint viewpoint;
        viewpoint.location = vector3<double>(v[1], v[2], v[3]);
        viewpoint.rotation = matrixToQuaternion(M);
        viewpoint.fromCrs(transformer);
        if (!options.empty()) viewpoint.meta.setValue("options", options);
        animation.viewpoints.push_back(std::move(viewpoint));
        times.push_back(v[0]);
    }
    // Takes effect only if animation had no viewpoints on entry, since the number of times must
    // match the number of viewpoints.
    animation.applyKeyTimes(times);
    return true;
}
