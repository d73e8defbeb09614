#pragma once

#include <cmath>
#include <random>
#include <vector>

#include "geom/matrix.h"
#include "geom/vector.h"

namespace geom_test {

// A synthetic calibrated pair: camera 1 at the origin looking down +z, camera 2 with rotation R and centre c,
// so that x2 ~ R * X + t with t = -R * c. Points lie in front of both cameras within a field of view of about
// 60 degrees. Inlier bearings carry angular noise; outliers pair a point with a random direction of view 2.
struct TwoViewScene {
    matrix3x3<double> R;
    vector3<double> t;
    std::vector<vector3<double>> points;    // in camera 1's frame
    std::vector<vector3<double>> bearings1, bearings2;
    std::vector<vector2<double>> image1, image2;  // normalised image points (x/z, y/z)
    std::vector<unsigned char> inlier;
};

inline matrix3x3<double> axisAngle(vector3<double> axis, double angle) {
    axis = axis / axis.norm();
    const double c = std::cos(angle), s = std::sin(angle), k = 1 - c;
    matrix3x3<double> R;
    const double x = axis.x, y = axis.y, z = axis.z;
    const double m[9] = {k * x * x + c,     k * x * y - s * z, k * x * z + s * y, k * x * y + s * z, k * y * y + c,
                         k * y * z - s * x, k * x * z - s * y, k * y * z + s * x, k * z * z + c};
    for (int i = 0; i < 9; ++i) R.m[i] = m[i];
    return R;
}

// Turns v by a random small angle of standard deviation sigma (radians), keeping its length.
inline vector3<double> perturb(const vector3<double>& v, double sigma, std::mt19937_64& rng) {
    if (sigma <= 0) return v;
    std::normal_distribution<double> normal(0, sigma);
    vector3<double> helper = std::fabs(v.x) < 0.9 * v.norm() ? vector3<double>{1, 0, 0} : vector3<double>{0, 1, 0};
    vector3<double> a = v.cross(helper);
    a = a / a.norm();
    vector3<double> b = v.cross(a);
    b = b / b.norm();
    const vector3<double> moved = v / v.norm() + a * normal(rng) + b * normal(rng);
    return moved * (v.norm() / moved.norm());
}

inline TwoViewScene makeTwoViewScene(int count, double outlierFraction, double noise, uint64_t seed,
                                     double rotationDegrees = 12, vector3<double> centre = {1.0, 0.2, 0.15}) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> uniform(-1, 1);
    std::uniform_real_distribution<double> depth(4, 12);
    std::uniform_real_distribution<double> length(0.5, 3);
    TwoViewScene scene;
    scene.R = axisAngle({0.2, 1, -0.1}, rotationDegrees * M_PI / 180);
    const vector3<double> rc = scene.R * centre;
    scene.t = {-rc.x, -rc.y, -rc.z};
    const int outliers = static_cast<int>(std::lround(count * outlierFraction));
    for (int i = 0; i < count; ++i) {
        vector3<double> X, x2;
        do {
            const double z = depth(rng);
            X = {uniform(rng) * 0.55 * z, uniform(rng) * 0.55 * z, z};
            x2 = scene.R * X + scene.t;
        } while (x2.z < 1);
        const bool isInlier = i >= outliers;  // outliers first, so that their count is exact
        scene.points.push_back(X);
        scene.inlier.push_back(isInlier ? 1 : 0);
        vector3<double> f1 = perturb(X, noise, rng) * length(rng);
        vector3<double> f2 = isInlier ? perturb(x2, noise, rng) * length(rng)
                                      : vector3<double>{uniform(rng) * 0.6, uniform(rng) * 0.6, 1} * length(rng);
        scene.bearings1.push_back(f1);
        scene.bearings2.push_back(f2);
        scene.image1.push_back({f1.x / f1.z, f1.y / f1.z});
        scene.image2.push_back({f2.x / f2.z, f2.y / f2.z});
    }
    // Mix the outliers in, keeping the scene reproducible.
    std::vector<size_t> order(static_cast<size_t>(count));
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    TwoViewScene mixed = scene;
    for (size_t i = 0; i < order.size(); ++i) {
        mixed.points[i] = scene.points[order[i]];
        mixed.bearings1[i] = scene.bearings1[order[i]];
        mixed.bearings2[i] = scene.bearings2[order[i]];
        mixed.image1[i] = scene.image1[order[i]];
        mixed.image2[i] = scene.image2[order[i]];
        mixed.inlier[i] = scene.inlier[order[i]];
    }
    return mixed;
}

// Angle in degrees between two matrices read as 9-vectors, up to sign: 0 for matrices equal up to scale.
inline double matrixAngle(const matrix3x3<double>& a, const matrix3x3<double>& b) {
    double dot = 0, na = 0, nb = 0;
    for (int i = 0; i < 9; ++i) {
        dot += a.m[i] * b.m[i];
        na += a.m[i] * a.m[i];
        nb += b.m[i] * b.m[i];
    }
    const double c = std::min(1.0, std::fabs(dot) / std::sqrt(na * nb));
    return std::acos(c) * 180 / M_PI;
}

}  // namespace geom_test
