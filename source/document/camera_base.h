#pragma once

// A chunk-level camera: what every frame's camera of one key shares (sensor, group, component, rig, pose,
// reference data). The per-frame Camera of each frame refers to it.

#include <memory>
#include <mutex>

#include "document/chunk_object.h"
#include "geom/matrix.h"
#include "geom/oriented_bbox.h"
#include "geom/vector.h"

class AssetBase;
class CameraGroup;
class Component;
class Sensor;

namespace camera_filter {
constexpr int Enabled = 0x1;
constexpr int Aligned = 0x2;
constexpr int Selected = 0x4;
constexpr int Master = 0x8;
constexpr int Slave = 0x10;
constexpr int PrimaryLayer = 0x20;
constexpr int Regular = 0x40;
constexpr int Keyframe = 0x80;
constexpr int NoLaserScan = 0x100;
constexpr int LaserScan = 0x200;
}  // namespace camera_filter

namespace camera_flags {
constexpr int Type = 0x100;
constexpr int Orientation = 0x400;
constexpr int Group = 0x4000;
constexpr int Master = 0x8000;
constexpr int Sensor = 0x10000;
constexpr int Component = 0x40000;
}  // namespace camera_flags

class CameraBase : public ChunkObject {
public:
    enum Type { Regular = 0, Keyframe = 1 };

    // A camera's reference location (three doubles) with its present and enabled flags.
    struct Reference {
        vector3<double> location{};
        bool locationPresent = false;
        bool locationEnabled = false;
    };

    CameraBase(const std::weak_ptr<Chunk>& chunk, key_t key);
    ~CameraBase() override;

    bool matchesFilter(int mask) const;
    bool isAligned(bool anyComponent) const;

    int type() const;
    void setType(int type);

    // Camera to chunk coordinates.
    matrix4x4<double> transform() const;
    bool hasTransform() const;
    void setTransform(const matrix4x4<double>& matrix);
    vector3<double> center() const;
    void transformBy(const matrix4x4<double>& matrix);
    void resetAlignment();

    std::shared_ptr<Sensor> sensor() const;
    void setSensor(const std::shared_ptr<Sensor>& sensor);
    bool hasSensor() const;
    std::shared_ptr<CameraGroup> group() const;
    void setGroup(const std::shared_ptr<CameraGroup>& group);
    std::shared_ptr<Component> component() const;
    void setComponent(const std::shared_ptr<Component>& component);
    // The laser scan entry a station camera belongs to.
    std::shared_ptr<AssetBase> laserScan() const;
    void setLaserScan(const std::shared_ptr<AssetBase>& scan);
    bool hasLaserScan() const;
    bool hasDepthSensor() const;

    // The master of a rig (null for a master), its key (the own key for a master) and a master's slaves.
    std::shared_ptr<CameraBase> master() const;
    key_t masterKey() const;
    KeySet slaveKeys() const;
    bool isMaster() const;
    void setMaster(const std::shared_ptr<CameraBase>& master);
    // The layer index of the sensor ("Null sensor" without one), and the cameras of the same multi-plane
    // camera ordered by plane.
    int planeIndex() const;
    std::vector<std::shared_ptr<CameraBase>> planes() const;
    bool seesBox(const oriented_bbox3<double>& box) const;

    Reference reference() const;
    void setReference(const Reference& reference);

    void setEnabled(bool enabled) override;
    void setSelected(bool selected) override;

    // Attributes and camera fields; no announcement.
    void copyFrom(const CameraBase& other);

private:
    int type_ = Regular;
    matrix4x4<double> transform_ = matrix4x4<double>::identity();
    bool hasTransform_ = false;
    std::shared_ptr<Sensor> sensor_;
    std::shared_ptr<CameraGroup> group_;
    std::shared_ptr<Component> component_;
    std::shared_ptr<AssetBase> laserScan_;
    std::weak_ptr<CameraBase> master_;
    KeySet slaveKeys_;
    Reference reference_;
};

// Completes a key set to whole rigs: each camera's master and all of the master's slaves.
KeySet completeCameraRigs(const KeySet& keys, const Chunk& chunk);
