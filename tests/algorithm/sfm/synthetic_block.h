/*
 * Generates a block whose true geometry is known, so that an optimizer's result can be measured
 * against it. makeBlock places the cameras, projects random points through the true calibration,
 * disturbs the pixels and turns the tracks formed by the block into points, recording the truth in
 * a TrueScene. perturbBlock then shifts the estimates away from that truth to give the optimizer a
 * start. Random draws come from generators seeded by the caller, and inserting a draw changes
 * every later one.
 */
#pragma once

// Synthetic alignment blocks for the optimizer tests: a grid of nadir cameras plus obliques over a field of
// points with relief, one frame sensor with radial and tangential distortion, pixel noise and optional
// outliers. Projections enter through addProjections, so the track bookkeeping is the real one.

#include "algorithm/sfm/block.h"
#include "geom/rotation.h"

#include <cmath>
#include <random>
#include <vector>

namespace synthetic {

struct BlockSettings {
    int gridX = 4, gridY = 3;
    int obliques = 2;
    int points = 150;
    double noise = 0.5;
    double outliers = 0.0;  // share of projections moved by 15-30 px
    uint32_t seed = 1;
    double spanX = 12.0, spanY = 9.0;    // half extents of the camera grid
    double fieldX = 16.0, fieldY = 12.0;  // half extents of the point field
};

// The true calibration of the sensor.
inline Calibration trueCalibration() {
    Calibration c(static_cast<int>(SensorType::Frame), 3000, 2000);
    c.f = 2400.0;
    c.cx = 6.0;
    c.cy = -4.0;
    c.k1 = -0.06;
    c.k2 = 0.015;
    c.p1 = 2e-4;
    c.p2 = -1e-4;
    return c;
}

// Returns the rotation from world to camera axes with z pointing at the target. The two points
// must differ, or the normalisation divides by zero.
inline matrix3x3<double> lookAt(const vector3<double>& from, const vector3<double>& to, double roll) {
    vector3<double> z = (to - from) / (to - from).norm();
    vector3<double> up{0.0, 1.0, 0.0};
    // Within about 26 degrees of the y axis the cross product below would get short and finally
    // vanish, so another helper direction is used.
    if (std::fabs(z.dot(up)) > 0.9) up = {1.0, 0.0, 0.0};
    vector3<double> x = up.cross(z);
    x = x / x.norm();
    const vector3<double> y = z.cross(x);
    matrix3x3<double> R;
    for (int k = 0; k < 3; ++k) {
        // The axes become rows, so R times a world offset gives camera coordinates. Looking
        // straight down, x is (-1, 0, 0) and y is (0, 1, 0).
        R(0, k) = x[k];
        R(1, k) = y[k];
        R(2, k) = z[k];
    }
    matrix3x3<double> Q;
    const double omega[3] = {0.0, 0.0, roll};
    rotationVectorToMatrix(omega, Q.m);
    // The roll is applied last, about the camera's own z, so the viewing direction stays on the
    // target.
    return Q * R;
}

// centres and rotations follow the camera index; points holds just those seen often enough to be
// kept. makeBlock appends to these vectors and indexes them from 0, so it needs an empty scene.
struct TrueScene {
    std::vector<vector3<double>> points;
    std::vector<vector3<double>> centres;
    std::vector<matrix3x3<double>> rotations;
    Calibration calibration;
};

// Builds the block with the true structure (callers perturb it); every point valid in component 0.
inline SFM::Block makeBlock(const BlockSettings& s, TrueScene& truth) {
    std::mt19937 random(s.seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::normal_distribution<double> n(0.0, 1.0);
    SFM::Block b;
    truth.calibration = trueCalibration();

    SFM::Sensor sensor;
    sensor.calibration = truth.calibration;
    sensor.extent = {0.0, 0.0, 3000.0, 2000.0};
    sensor.enabled = 1;
    sensor.offsetRotationFixed = 1;
    sensor.offsetLocationFixed = 1;
    sensor.adjustMask = 0x1u | 0x2u | 0x4u | 0x40u | 0x80u | 0x400u | 0x800u;
    b.sensors.push_back(sensor);

    SFM::Component component;
    component.key = 0;
    b.components.push_back(component);

    // Adds a station, a camera and an image that share one index. The projections below rely on
    // this when they use the camera number as imageIndex.
    auto addCamera = [&](const vector3<double>& centre, const matrix3x3<double>& R) {
        SFM::Station st;
        st.position = centre;
        st.positioned = 1;
        b.stations.push_back(st);
        SFM::Camera cam;
        cam.rotation = R;
        cam.stationIndex = static_cast<uint32_t>(b.stations.size() - 1);
        cam.componentIndex = 0;
        cam.aligned = 1;
        cam.idIndex = static_cast<uint32_t>(b.cameras.size());
        b.cameras.push_back(cam);
        SFM::Image im;
        im.calibration = truth.calibration;
        im.cameraIndex = static_cast<uint32_t>(b.cameras.size() - 1);
        im.sensorIndex = 0;
        b.images.push_back(im);
        truth.centres.push_back(centre);
        truth.rotations.push_back(R);
    };
    for (int j = 0; j < s.gridY; ++j)
        for (int i = 0; i < s.gridX; ++i) {
            // Four columns with a spanX of 12 give x = -12, -4, 4 and 12 before the jitter. The
            // max avoids a division by zero for a single column or row, which then lies at the
            // negative end.
            const vector3<double> c{-s.spanX + 2.0 * s.spanX * i / std::max(1, s.gridX - 1) + 0.5 * u(random),
                                    -s.spanY + 2.0 * s.spanY * j / std::max(1, s.gridY - 1) + 0.5 * u(random),
                                    30.0 + u(random)};
            addCamera(c, lookAt(c, {c.x + 0.5 * u(random), c.y + 0.5 * u(random), 0.0}, 0.1 * u(random)));
        }
    for (int k = 0; k < s.obliques; ++k) {
        const double a = 2.0 * M_PI * k / std::max(1, s.obliques);
        const vector3<double> c{25.0 * std::cos(a), 25.0 * std::sin(a), 20.0};
        addCamera(c, lookAt(c, {0.0, 0.0, 0.0}, 0.0));
    }

    std::vector<SFM::Projection> batch;
    std::uniform_real_distribution<double> outlier(15.0, 30.0);
    std::bernoulli_distribution isOutlier(s.outliers);
    std::bernoulli_distribution sign(0.5);
    for (int p = 0; p < s.points; ++p) {
        const vector3<double> X{s.fieldX * u(random), s.fieldY * u(random), 2.0 * u(random)};
        std::vector<SFM::Projection> seen;
        for (size_t c = 0; c < b.cameras.size(); ++c) {
            vector2<double> px;
            if (!truth.calibration.project(truth.rotations[c] * (X - truth.centres[c]), px)) continue;
            // The frame test uses the exact position, so noise or an outlier shift can still move
            // the stored pixel slightly outside.
            if (px.x < 0 || px.y < 0 || px.x >= 3000 || px.y >= 2000) continue;
            SFM::Projection pr;
            pr.imageIndex = static_cast<uint32_t>(c);
            pr.trackIndex = static_cast<uint32_t>(p);
            double dx = s.noise * n(random), dy = s.noise * n(random);
            if (isOutlier(random)) {
                // Replaces the noise on both axes, so the total shift is between about 21 and 42
                // px.
                dx = (sign(random) ? 1 : -1) * outlier(random);
                dy = (sign(random) ? 1 : -1) * outlier(random);
            }
            pr.x = static_cast<float>(px.x + dx);
            pr.y = static_cast<float>(px.y + dy);
            seen.push_back(pr);
        }
        // A single view cannot fix a point in depth, so such points are dropped and the block may
        // hold fewer than s.points.
        if (seen.size() < 2) continue;
        truth.points.push_back(X);
        // Renumbers without gaps: if point 0 was dropped, point 1 becomes track 0.
        for (SFM::Projection& pr : seen) pr.trackIndex = static_cast<uint32_t>(truth.points.size() - 1);
        batch.insert(batch.end(), seen.begin(), seen.end());
    }
    b.addProjections(batch, {});
    for (uint32_t t = 0; t < b.tracks.size(); ++t) {
        SFM::Point pt;
        // b.tracks[t] holds the track number given above, which is the index into truth.points; t
        // itself need not equal it.
        const vector3<double>& X = truth.points[b.tracks[t]];
        pt.x = X.x;
        pt.y = X.y;
        pt.z = X.z;
        pt.trackIndex = t;
        pt.componentIndex = 0;
        pt.flags = SFM::Point::kValid;
        b.points.push_back(pt);
    }
    return b;
}

// Moves the cameras, stations, points and the calibration away from the truth.
inline void perturbBlock(SFM::Block& b, double rotation, double position, double point, uint32_t seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> n(0.0, 1.0);
    for (SFM::Camera& c : b.cameras) {
        const double omega[3] = {rotation * n(random), rotation * n(random), rotation * n(random)};
        matrix3x3<double> Q;
        rotationVectorToMatrix(omega, Q.m);
        // Multiplying from the left turns the camera about its own axes and leaves its station
        // where it is.
        c.rotation = Q * c.rotation;
    }
    for (SFM::Station& s : b.stations) s.position += vector3<double>{n(random), n(random), n(random)} * position;
    for (SFM::Point& p : b.points) {
        p.x += point * n(random);
        p.y += point * n(random);
        p.z += point * n(random);
    }
    // Small systematic errors: f goes from 2400 to 2404.8 and k1 from -0.06 to -0.054.
    b.sensors[0].calibration.f *= 1.002;
    b.sensors[0].calibration.k1 *= 0.9;
    // Images carry their own copy of the calibration, which would otherwise keep the true values.
    for (SFM::Image& im : b.images) im.calibration = b.sensors[im.sensorIndex].calibration;
}

}  // namespace synthetic
