/*
 * Builds test photos whose true geometry is known, so that matches can be checked against exact
 * positions. The ground colour depends only on the position on the plane z = 0, so overlapping
 * photos show the same pattern. The MatchingScene constructor sets up the sensor, derives a pose
 * for each photo, renders and saves it, then opens it as a camera; cameras[i] and poses[i] belong
 * together. The project and groundPoint methods use the same pinhole model and pixel convention as
 * render, and a change to one of the three has to be made in all.
 */
#pragma once

// A small photo set rendered from a procedural ground texture: cameras about 30 m above a plane, looking down
// with small tilts, with heavy overlap. Photos are written as PNG files into a temporary folder and opened
// as the cameras of a detached chunk; the true poses are kept for checks.

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "document/camera.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/sensor.h"
#include "geom/matrix.h"
#include "geom/vector.h"
#include "image/any_image.h"
#include "image/image_io.h"
#include "support/test_support.h"

namespace matching_test {

// Turns a lattice point and a seed into a repeatable value in [0, 1). The unsigned arithmetic
// wraps by definition, so negative coordinates work too. The shift by 11 leaves 53 bits, which a
// double holds exactly, and the factor is 2^-53.
inline double hash01(int64_t x, int64_t y, uint64_t seed) {
    uint64_t h = uint64_t(x) * 0x9E3779B97F4A7C15ull ^ (uint64_t(y) + 0x7F4A7C159E3779B9ull) * 0xC2B2AE3D27D4EB4Full;
    h ^= seed * 0x165667B19E3779F9ull;
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 27;
    return double(h >> 11) * (1.0 / 9007199254740992.0);
}

inline double valueNoise(double x, double y, uint64_t seed) {
    // Floor, unlike a cast, also rounds down below zero: x = -0.3 falls in cell -1 with tx = 0.7.
    const double fx = std::floor(x), fy = std::floor(y);
    const double tx = x - fx, ty = y - fy;
    // This weight has zero slope at both ends of a cell, so no creases show along the lattice
    // lines; tx = 0.25 gives 0.15625.
    const double sx = tx * tx * (3 - 2 * tx), sy = ty * ty * (3 - 2 * ty);
    const int64_t ix = int64_t(fx), iy = int64_t(fy);
    const double a = hash01(ix, iy, seed), b = hash01(ix + 1, iy, seed);
    const double c = hash01(ix, iy + 1, seed), d = hash01(ix + 1, iy + 1, seed);
    return (a * (1 - sx) + b * sx) * (1 - sy) + (c * (1 - sx) + d * sx) * sy;
}

// Ground colour at (x, y) metres, each channel in [0, 255].
inline void groundColour(double x, double y, double rgb[3]) {
    // Five noise layers with cells from 0.35 m to about 6.8 m give detail at several sizes. Their
    // weights 1, 1/2 to 1/5 add up to w, and dividing by w brings v back into [0, 1).
    double v = 0, w = 0, scale = 0.35;
    for (int o = 0; o < 5; ++o, scale *= 2.1) {
        const double weight = 1.0 / (1 + o);
        v += weight * valueNoise(x / scale, y / scale, uint64_t(o));
        w += weight;
    }
    v /= w;
    const double hue = valueNoise(x / 6.0, y / 6.0, 99);
    // Red and blue vary in opposite directions by a factor between 0.7 and 1.3. The product can
    // exceed 1, so it is capped before scaling to 255.
    rgb[0] = 255 * std::min(1.0, v * (0.7 + 0.6 * hue));
    rgb[1] = 255 * std::min(1.0, v);
    rgb[2] = 255 * std::min(1.0, v * (1.3 - 0.6 * hue));
}

inline matrix3x3<double> mat3(double a, double b, double c, double d, double e, double f, double g, double h,
                               double i) {
    matrix3x3<double> r;
    const double v[9] = {a, b, c, d, e, f, g, h, i};
    for (int k = 0; k < 9; ++k) r.m[k] = v[k];
    return r;
}

// A world point X has the camera coordinates R * (X - centre); the transpose of R turns a viewing
// ray back into world axes.
struct ScenePose {
    vector3<double> centre;
    matrix3x3<double> R;  // world to camera: x right, y down, z along the view
};

// The member order matters: chunk must exist before frame and sensor are created from it, and dir,
// declared first, is destroyed last, after the cameras whose photos lie in it.
struct MatchingScene {
    testing_support::TempDir dir;
    std::shared_ptr<Chunk> chunk = Chunk::createDetached();
    std::shared_ptr<Frame> frame = chunk->addFrame();
    std::shared_ptr<Sensor> sensor = chunk->addSensor();
    std::vector<std::shared_ptr<Camera>> cameras;
    std::vector<ScenePose> poses;
    uint64_t width = 640, height = 480;
    double focal = 520;

    explicit MatchingScene(int count = 6) {
        sensor->setSize(width, height);
        Calibration calibration(int(Calibration().type), width, height);
        calibration.f = focal;
        sensor->setUserCalibration(calibration);
        for (int i = 0; i < count; ++i) {
            ScenePose pose;
            const int col = i % 3, row = i / 3;
            // Three photos to a row, 6 m apart, with rows 7 m apart. One photo covers about 37 by
            // 28 m from 30 m up, so neighbours share most of their view.
            pose.centre = vector3<double>(6.0 * col + 0.4 * row, 7.0 * row, 30.0 + 0.7 * (i % 2));
            // Tilts are in radians. For six photos a runs from -0.09 to 0.06 and b stays within
            // 0.04 either way; a grows with count.
            const double a = 0.03 * (i - count / 2.0), b = 0.02 * ((i * 7) % 5 - 2);
            // Flipping both y and z points the view at the ground and keeps this a rotation;
            // flipping z alone would mirror the photos.
            const matrix3x3<double> down = mat3(1, 0, 0, 0, -1, 0, 0, 0, -1);
            const matrix3x3<double> rx = mat3(1, 0, 0, 0, std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a));
            const matrix3x3<double> ry = mat3(std::cos(b), 0, std::sin(b), 0, 1, 0, -std::sin(b), 0, std::cos(b));
            pose.R = rx * ry * down;
            poses.push_back(pose);
            const std::string path = dir.file("IMG_" + std::to_string(1001 + i) + ".png");
            saveImage(path, render(pose));
            auto base = chunk->addCamera();
            base->setSensor(sensor);
            auto camera = frame->camera(base->key());
            // Stops at once, since a skipped photo would shift cameras against poses.
            if (!camera->openPhoto(path)) throw std::runtime_error("photo not opened: " + path);
            cameras.push_back(camera);
        }
    }

    any_image render(const ScenePose& pose) const {
        any_image image(width, height, 3, DT_UINT8);
        ChannelLayout layout = ChannelLayout::fromFormat(ChannelLayout::RGB);
        image.setLayout(layout);
        const matrix3x3<double> Rt = pose.R.transposed();
        for (uint64_t v = 0; v < height; ++v) {
            uint8_t* row = static_cast<uint8_t*>(image.rowAddress(v));
            for (uint64_t u = 0; u < width; ++u) {
                double sum[3] = {0, 0, 0};
                // 2 x 2 samples per pixel against aliasing of the fine texture.
                for (int s = 0; s < 4; ++s) {
                    // Samples lie at 0.25 and 0.75, so pixel u spans u to u + 1 with its centre at
                    // u + 0.5.
                    const double px = double(u) + 0.25 + 0.5 * (s % 2), py = double(v) + 0.25 + 0.5 * (s / 2);
                    const vector3<double> d = Rt * vector3<double>((px - width / 2.0) / focal,
                                                                   (py - height / 2.0) / focal, 1.0);
                    // Solves centre.z + t * d.z = 0. The ray must point downwards (d.z < 0), which
                    // the small tilts ensure; straight down from 30 m gives t = 30.
                    const double t = -pose.centre[2] / d[2];
                    double rgb[3];
                    groundColour(pose.centre[0] + t * d[0], pose.centre[1] + t * d[1], rgb);
                    for (int c = 0; c < 3; ++c) sum[c] += rgb[c];
                }
                for (int c = 0; c < 3; ++c) row[3 * u + c] = uint8_t(std::lround(sum[c] / 4));
            }
        }
        return image;
    }

    // Pixel of a ground point in photo i.
    vector2<double> project(int i, const vector3<double>& X) const {
        // Expects a point in front of the camera. The result is not limited to the image, so it
        // may lie outside the photo.
        const vector3<double> p = poses[size_t(i)].R * (X - poses[size_t(i)].centre);
        return vector2<double>(focal * p[0] / p[2] + width / 2.0, focal * p[1] / p[2] + height / 2.0);
    }

    // Ground point seen at a pixel of photo i.
    vector3<double> groundPoint(int i, double px, double py) const {
        const ScenePose& pose = poses[size_t(i)];
        const vector3<double> d = pose.R.transposed() * vector3<double>((px - width / 2.0) / focal,
                                                                      (py - height / 2.0) / focal, 1.0);
        // Meets the ray with z = 0, which undoes project for ground points. For an untilted camera
        // at 30 m, px = 424 gives (424 - 320) / 520 * 30 = 6 m to the side of the centre.
        const double t = -pose.centre[2] / d[2];
        return pose.centre + d * t;
    }
};

}  // namespace matching_test
