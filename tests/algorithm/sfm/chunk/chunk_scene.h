#pragma once

// A chunk for the loader and write-back tests: one frame, a frame sensor with a calibration, cameras on a
// line looking along +z (aligned in the active component), points in front of them and the tie points that
// see them.

#include <cmath>
#include <memory>
#include <vector>

#include "algorithm/sfm/block.h"
#include "algorithm/sfm/chunk_loader.h"
#include "camera/calibration.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/component.h"
#include "document/frame.h"
#include "document/sensor.h"
#include "document/tie_points.h"
#include "document/workspace.h"

namespace chunk_scene {

inline Calibration frameCalibration() {
    Calibration c(1, 1000, 800);
    c.f = 1000;
    c.cx = 3;
    c.cy = -2;
    c.k1 = 0.01;
    return c;
}

inline matrix4x4<double> cameraPose(double x) {
    matrix4x4<double> pose = matrix4x4<double>::identity();
    pose(0, 3) = x;
    return pose;
}

struct Scene {
    std::shared_ptr<Workspace> document;
    std::shared_ptr<Chunk> chunk;
    std::shared_ptr<Frame> frame;
    std::shared_ptr<Sensor> sensor;
    std::shared_ptr<::Component> component;
    std::vector<std::shared_ptr<CameraBase>> cameras;
    std::vector<vector3<double>> points;

    // Give a chunk of a saved project to use it instead of a fresh document.
    explicit Scene(int cameraCount = 3, int pointCount = 12, std::shared_ptr<Chunk> existing = nullptr) {
        if (existing) {
            chunk = existing;
        } else {
            document = Workspace::create();
            chunk = document->addChunk();
        }
        frame = chunk->frameAt(0);
        sensor = chunk->addSensor();
        sensor->setLabel("frame");
        sensor->setSize(1000, 800);
        sensor->setCalibration(frameCalibration());
        component = chunk->addComponent();
        chunk->setActiveComponent(component->key());
        for (int i = 0; i < cameraCount; ++i) {
            auto camera = chunk->addCamera();
            camera->setSensor(sensor);
            camera->setTransform(cameraPose(i));
            camera->setComponent(component);
            cameras.push_back(camera);
        }
        for (int i = 0; i < pointCount; ++i)
            points.push_back({-1.0 + 0.37 * (i % 6), -0.8 + 0.45 * (i / 6), 8.0 + 0.3 * (i % 5)});
    }

    // The pixel of a point in a camera on the line (identity rotation).
    vector2<double> pixel(int camera, const vector3<double>& X) const {
        vector2<double> p;
        frameCalibration().project({X.x - camera, X.y, X.z}, p);
        return p;
    }

    // Tie points: every point seen by every camera, pixel coordinates shifted by `noise` times a fixed
    // pattern, stored coordinates for the active component.
    std::shared_ptr<TiePoints> installTiePoints(double noise = 0.0) {
        auto tiePoints = std::make_shared<TiePoints>();
        frame->setTiePoints(tiePoints);
        auto tracks = std::make_shared<TiePoints::Tracks>();
        for (size_t t = 0; t < points.size(); ++t) {
            const std::uint8_t rgb[3] = {1, 2, 3};
            tracks->colors.append(rgb, 1);
        }
        tiePoints->setTracks(tracks);
        for (size_t c = 0; c < cameras.size(); ++c) {
            auto set = std::make_shared<TiePoints::Projections>();
            for (size_t t = 0; t < points.size(); ++t) {
                const vector2<double> p = pixel(int(c), points[t]);
                TiePoints::Projection r;
                r.coord[0] = float(p.x + noise * std::sin(double(7 * t + 3 * c)));
                r.coord[1] = float(p.y + noise * std::cos(double(5 * t + c)));
                r.size = 1.0f;
                r.track_id = std::uint32_t(t);
                set->records.push_back(r);
            }
            tiePoints->setCameraProjections(cameras[c]->key(), set);
        }
        auto stored = std::make_shared<TiePoints::Points>();
        for (size_t t = 0; t < points.size(); ++t) {
            TiePoints::Point p;
            p.coord[0] = float(points[t].x);
            p.coord[1] = float(points[t].y);
            p.coord[2] = float(points[t].z);
            p.flags = tie_point_flags::Valid;
            p.track_id = std::uint32_t(t);
            stored->records.push_back(p);
        }
        tiePoints->setComponentPoints(component->key(), stored);
        return tiePoints;
    }

    SFM::ObjectSelection selection() { return SFM::chunkSelection(*chunk); }
};

// The scene's cameras (and with tiePoints its tie points) in a fresh block.
inline SFM::Block load(Scene& scene, bool tiePoints = false) {
    SFM::Block block;
    SFM::Params params;
    SFM::loadObjects(block, *scene.chunk, scene.selection(), params);
    if (tiePoints) SFM::loadTiePoints(block, *scene.chunk, params);
    return block;
}

}  // namespace chunk_scene
