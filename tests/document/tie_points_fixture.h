#pragma once

// Helpers of the tie point tests: a keypoint set that keeps its stored bytes as they are, payload builders
// and a small chunk with aligned cameras.

#include <istream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "document/camera.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/component.h"
#include "document/frame.h"
#include "document/keypoint_block.h"
#include "document/tie_points.h"
#include "document/tie_points_cmd.h"
#include "document/workspace.h"

namespace tie_fixture {

// Stored form: "KPTS" and the payload; anything else is refused like a set of an unknown version.
class BytesKeypoints : public KeypointSet {
public:
    BytesKeypoints() = default;
    explicit BytesKeypoints(std::string payload) : payload(std::move(payload)) {}

    void clear() override { payload.clear(); }
    bool read(std::istream& in) override {
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (all.compare(0, 4, "KPTS") != 0) return false;
        payload = all.substr(4);
        return true;
    }
    void write(std::ostream& out) const override { out << "KPTS" << payload; }
    std::uint64_t dataSize() const override { return payload.size(); }

    std::string payload;
};

// Installs the bytes keypoint maker for the lifetime of the object.
struct KeypointFactoryScope {
    KeypointFactoryScope() {
        setKeypointSetFactory([] { return std::make_shared<BytesKeypoints>(); });
    }
    ~KeypointFactoryScope() { setKeypointSetFactory(nullptr); }
};

inline std::string payloadOf(const std::shared_ptr<KeypointSet>& set) {
    const auto bytes = std::dynamic_pointer_cast<BytesKeypoints>(set);
    return bytes ? bytes->payload : std::string("<none>");
}

inline TiePoints::Point point(float x, float y, float z, std::uint32_t track, bool valid = true, float w = 1.0f) {
    TiePoints::Point p;
    p.coord[0] = x;
    p.coord[1] = y;
    p.coord[2] = z;
    p.coord[3] = w;
    p.track_id = track;
    p.flags = valid ? tie_point_flags::Valid : 0;
    return p;
}

inline TiePoints::Projection projection(float x, float y, std::uint32_t track, std::int32_t keypoint = -1) {
    TiePoints::Projection p;
    p.coord[0] = x;
    p.coord[1] = y;
    p.track_id = track;
    p.keypoint = keypoint;
    return p;
}

inline TiePoints::PointsPtr points(const std::vector<TiePoints::Point>& records) {
    auto set = std::make_shared<TiePoints::Points>();
    set->records = records;
    return set;
}

inline TiePoints::ProjectionsPtr projections(const std::vector<TiePoints::Projection>& records) {
    auto set = std::make_shared<TiePoints::Projections>();
    set->records = records;
    return set;
}

// n tracks of RGB colours (3 t, 3 t + 1, 3 t + 2).
inline TiePoints::TracksPtr tracks(std::size_t n) {
    auto set = std::make_shared<TiePoints::Tracks>();
    for (std::size_t t = 0; t < n; ++t) {
        const std::uint8_t rgb[3] = {std::uint8_t(3 * t), std::uint8_t(3 * t + 1), std::uint8_t(3 * t + 2)};
        set->colors.append(rgb, 1);
    }
    return set;
}

inline std::vector<std::uint32_t> trackIds(const std::vector<TiePoints::Point>& records) {
    std::vector<std::uint32_t> ids;
    for (const auto& p : records) ids.push_back(p.track_id);
    return ids;
}

inline std::vector<std::uint32_t> trackIds(const std::vector<TiePoints::Projection>& records) {
    std::vector<std::uint32_t> ids;
    for (const auto& p : records) ids.push_back(p.track_id);
    return ids;
}

// A document with one chunk, its frame, an active component and `cameras` cameras aligned in it.
struct AlignedChunk {
    explicit AlignedChunk(int cameras) {
        document = Workspace::create();
        chunk = document->addChunk();
        frame = chunk->frameAt(0);
        component = chunk->addComponent();
        chunk->setActiveComponent(component->key());
        for (int i = 0; i < cameras; ++i) {
            auto camera = chunk->addCamera();
            matrix4x4<double> pose = matrix4x4<double>::identity();
            pose(0, 3) = i;
            camera->setTransform(pose);
            camera->setComponent(component);
        }
    }

    std::shared_ptr<TiePoints> install(const std::shared_ptr<TiePoints>& asset) {
        frame->setTiePoints(asset);
        return asset;
    }

    std::shared_ptr<Workspace> document;
    std::shared_ptr<Chunk> chunk;
    std::shared_ptr<Frame> frame;
    std::shared_ptr<Component> component;
};

}  // namespace tie_fixture
