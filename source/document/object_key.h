#pragma once

// Type ids of the document objects, key sets ordered the way collections order keys, and the (type, key)
// pair that names an object across kinds.

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "image/metadata/object.h"

namespace object_type {
constexpr int Workspace = 2;
constexpr int Chunk = 3;
constexpr int Frame = 4;
constexpr int Camera = 6;
constexpr int CameraBase = 7;
constexpr int CameraGroup = 8;
constexpr int CameraTrack = 9;
constexpr int Component = 10;
constexpr int Marker = 11;
constexpr int MarkerBase = 12;
constexpr int MarkerGroup = 13;
constexpr int Scalebar = 14;
constexpr int ScalebarBase = 15;
constexpr int ScalebarGroup = 16;
constexpr int Shape = 17;
constexpr int ShapeGroup = 18;
constexpr int Shapes = 19;
constexpr int Sensor = 20;
constexpr int TiePoints = 21;
constexpr int PointCloud = 22;
constexpr int MeshModel = 23;
constexpr int Texture = 24;
constexpr int TiledModel = 25;
constexpr int Elevation = 26;
constexpr int Orthomosaic = 27;
constexpr int Images = 28;
constexpr int Masks = 29;
constexpr int DepthMaps = 30;
constexpr int Thumbnails = 31;
constexpr int Contours = 32;
constexpr int AssetBase = 34;
constexpr int AssetGroup = 35;
constexpr int Trajectory = 36;
constexpr int Chessboard = 37;
}  // namespace object_type

// The key that names no object.
constexpr Object::key_t kNoKey = -1;

// Keys compare as unsigned 32-bit numbers everywhere, so "no key" (-1) sorts after every real key.
struct KeyLess {
    bool operator()(Object::key_t a, Object::key_t b) const {
        return static_cast<std::uint32_t>(a) < static_cast<std::uint32_t>(b);
    }
};

using KeySet = std::set<Object::key_t, KeyLess>;
using KeyList = std::vector<Object::key_t>;
// Old key to new key, for renumbering cameras in assets.
using KeyMap = std::map<Object::key_t, Object::key_t, KeyLess>;

// An object named across kinds: its type id and its key (camera projections of markers, component
// partitions, tie point sources). Ordered by type id, then by unsigned key.
struct ObjectKey {
    int type = -1;
    Object::key_t key = kNoKey;

    friend bool operator==(const ObjectKey& a, const ObjectKey& b) { return a.type == b.type && a.key == b.key; }
    friend bool operator!=(const ObjectKey& a, const ObjectKey& b) { return !(a == b); }
    friend bool operator<(const ObjectKey& a, const ObjectKey& b) {
        if (a.type != b.type) return a.type < b.type;
        return KeyLess()(a.key, b.key);
    }
};

using ObjectKeySet = std::set<ObjectKey>;
