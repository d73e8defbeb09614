#pragma once

// Small helpers shared by the chunk loader, the write-back and the component operations: id pairs, pose
// matrices and finiteness checks that name the object they refuse.

#include "algorithm/sfm/block.h"
#include "geom/matrix.h"
#include "geom/vector.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class AssetBase;
class CoordinateSystem;

namespace SFM::chunk_detail {

// Object kinds of the block's id vectors.
constexpr int32_t kCameraKind = 6;
constexpr int32_t kSensorKind = 20;
constexpr int32_t kPointCloudKind = 22;
constexpr int32_t kPointCloudGroupKind = 35;
constexpr int32_t kTrajectoryKind = 36;

// A control point's key: the position of its frame in the chunk (high 12 bits) and its marker's key (low 20
// bits), so that keys ascend in block order and name their marker whatever was removed meanwhile.
constexpr uint32_t kControlMarkerBits = 20;
constexpr uint32_t kControlMarkerMask = (1u << kControlMarkerBits) - 1;
constexpr size_t kMaxControlFrames = size_t(1) << (32 - kControlMarkerBits);
inline uint32_t controlPointKey(uint32_t frame, int32_t markerKey) {
    return (frame << kControlMarkerBits) | uint32_t(markerKey);
}
inline uint32_t controlPointFrame(uint32_t key) { return key >> kControlMarkerBits; }
inline int32_t controlPointMarker(uint32_t key) { return int32_t(key & kControlMarkerMask); }

using IdPair = std::pair<int32_t, int32_t>;
inline IdPair pairOf(const ObjectId& id) { return {id.kind, id.key}; }
inline ObjectId idOf(int32_t kind, int32_t key) { return ObjectId{kind, key}; }

// Position of every id in the vector; a later duplicate wins.
inline std::map<IdPair, uint32_t> idTable(const std::vector<ObjectId>& ids) {
    std::map<IdPair, uint32_t> table;
    for (size_t i = 0; i < ids.size(); ++i) table[pairOf(ids[i])] = uint32_t(i);
    return table;
}

inline matrix3x3<double> upperLeft(const matrix4x4<double>& m) {
    matrix3x3<double> r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r(i, j) = m(i, j);
    return r;
}

// The upper-left block with each column divided by its length (a zero column stays).
inline matrix3x3<double> rotationPart(const matrix4x4<double>& m) {
    matrix3x3<double> r = upperLeft(m);
    for (int j = 0; j < 3; ++j) {
        const double n = std::sqrt(r(0, j) * r(0, j) + r(1, j) * r(1, j) + r(2, j) * r(2, j));
        if (n > 0)
            for (int i = 0; i < 3; ++i) r(i, j) /= n;
    }
    return r;
}

inline vector3<double> translationPart(const matrix4x4<double>& m) {
    const double w = m(3, 3) != 0 ? m(3, 3) : 1.0;
    return {m(0, 3) / w, m(1, 3) / w, m(2, 3) / w};
}

// [R | t; 0 0 0 1].
inline matrix4x4<double> rigidMatrix(const matrix3x3<double>& R, const vector3<double>& t) {
    matrix4x4<double> p = matrix4x4<double>::identity();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) p(i, j) = R(i, j);
    p(0, 3) = t.x;
    p(1, 3) = t.y;
    p(2, 3) = t.z;
    return p;
}

// Camera to block: the transposed rotation and the station position.
inline matrix4x4<double> poseMatrix(const matrix3x3<double>& rotation, const vector3<double>& position) {
    return rigidMatrix(rotation.transposed(), position);
}

inline matrix4x4<double> multiply(const matrix4x4<double>& a, const matrix4x4<double>& b) {
    matrix4x4<double> r;
    multiplyMatrix4x4(a.data(), b.data(), r.data());
    return r;
}

inline bool finite(double v) { return std::isfinite(v); }
template <class T>
bool allFinite(const T* values, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(double(values[i]))) return false;
    return true;
}
inline bool allFinite(const vector3<double>& v) { return finite(v.x) && finite(v.y) && finite(v.z); }
inline bool allFinite(const matrix3x3<double>& m) { return allFinite(m.data(), 9); }
inline bool allFinite(const matrix4x4<double>& m) { return allFinite(m.data(), 16); }

// std::runtime_error "<what> of <object> is not finite".
[[noreturn]] inline void refuseValue(const std::string& what, const std::string& object) {
    throw std::runtime_error(what + " of " + object + " is not finite");
}
template <class Value>
void requireFinite(const Value& value, const std::string& what, const std::string& object) {
    if (!allFinite(value)) refuseValue(what, object);
}
inline void requireFinite(double value, const std::string& what, const std::string& object) {
    if (!finite(value)) refuseValue(what, object);
}

// The rotation from a trajectory's local frame into block axes for its GNSS bias: the world system's local frame
// at the trajectory's position. The identity when the trajectory or the chunk has no usable system.
matrix3x3<double> trajectoryBiasFrame(const AssetBase& trajectory, const CoordinateSystem& world);

}  // namespace SFM::chunk_detail
