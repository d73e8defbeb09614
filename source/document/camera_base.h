#pragma once

// A chunk-level camera: what every frame's camera of one key shares. It links the camera to its sensor,
// group, component, the master camera of its rig and the laser scan it may belong to, and keeps its own
// stored pose with the covariances of the estimate, its own (per-photo) calibration, the reference data,
// the image orientation code and the estimated rolling-shutter motion. The per-frame Camera of each frame
// refers to it; engines reach the camera's geometry through transform, calibration and cameraModel.
//
// The link pointers and the rig's slave sets are guarded by the mutex all cameras share. The value fields
// (pose, covariances, own calibration, reference, orientation, rolling shutter) are read and written under
// a lock of each camera's own, so a reader on a loader thread never sees half a record; the own calibration
// is held as an immutable shared record that a setter replaces, so a copy in progress is never freed.

#include <array>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "camera/calibration.h"
#include "camera/camera_transform.h"
#include "camera/rolling_shutter.h"
#include "document/chunk_object.h"
#include "geom/bbox.h"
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
constexpr int Pose = 0x200;
constexpr int Orientation = 0x400;
constexpr int Reference = 0x800;
constexpr int Group = 0x4000;
constexpr int Master = 0x8000;
constexpr int Sensor = 0x10000;
constexpr int Component = 0x40000;
}  // namespace camera_flags

class CameraBase : public ChunkObject {
public:
    enum Type { Regular = 0, Keyframe = 1 };

    // Measured reference data: a location in the chunk's camera reference system and three angles in
    // degrees, each with accuracies. A value counts only with its presence flag; the enabled flags say
    // whether a present value takes part in referencing.
    struct Reference {
        vector3<double> location{};
        vector3<double> locationAccuracy{};
        bool locationEnabled = true;
        bool hasLocation = false;
        bool hasLocationAccuracy = false;
        vector3<double> rotation{};
        vector3<double> rotationAccuracy{};
        bool rotationEnabled = false;
        bool hasRotation = false;
        bool hasRotationAccuracy = false;

        bool operator==(const Reference& other) const;
        bool operator!=(const Reference& other) const { return !(*this == other); }
    };

    CameraBase(const std::weak_ptr<Chunk>& chunk, key_t key);
    ~CameraBase() override;

    // Attributes, type, pose with covariances, own calibration (a copy), reference, orientation and rolling
    // shutter; never the links or the slave set. No announcement.
    void copyFrom(const CameraBase& other);

    // ---- Simple fields.
    int type() const;
    // Announces 0x100 when the type changes.
    void setType(int type);
    // 0 unset, otherwise an EXIF orientation code (1, 6, 3, 8; the mirrored codes act like 1).
    int orientation() const;
    void setOrientation(int orientation);
    void rotateLeft();
    void rotateRight();
    // The code of the rig's master.
    int effectiveOrientation() const;

    Reference reference() const;
    // Announces 0x800.
    void setReference(const Reference& reference);
    matrix3x3<double> locationCovariance() const;
    matrix3x3<double> rotationCovariance() const;
    void setLocationCovariance(const matrix3x3<double>& covariance);
    void setRotationCovariance(const matrix3x3<double>& covariance);

    // The raw flag of the own pose, and the own pose (the identity while unset).
    bool hasOwnTransform() const;
    matrix4x4<double> ownTransform() const;
    // Stores the rigid part of the matrix (scale and projective row dropped) and announces 0x200. A block
    // with a negative determinant is a mirror, not a pose: it is refused with std::invalid_argument.
    void setOwnTransform(const matrix4x4<double>& matrix);

    bool hasCalibration() const;
    // A copy of the own calibration, or the default calibration without one.
    Calibration ownCalibration() const;
    // No announcement.
    void setCalibration(const Calibration& calibration);
    void resetCalibration();

    // The stored rolling-shutter record is kept whatever the sensor says; rollingShutter() gives it only
    // while the sensor compensates, else the zero record. No announcements.
    void setRollingShutter(const RollingShutter& shutter);
    bool hasRollingShutter() const;
    void resetRollingShutter();
    RollingShutter rollingShutter() const;

    // ---- Links.
    std::shared_ptr<Sensor> sensor() const;
    bool hasSensor() const;
    // Announces 0x10000, also for the current sensor.
    void setSensor(const std::shared_ptr<Sensor>& sensor);
    std::shared_ptr<CameraGroup> group() const;
    // Announces 0x4000, also for the current group.
    void setGroup(const std::shared_ptr<CameraGroup>& group);
    std::shared_ptr<Component> component() const;
    // Announces 0x40000 when the component changes.
    void setComponent(const std::shared_ptr<Component>& component);
    // The laser scan (a point cloud entry) the camera is the station of; its placement moves the camera.
    std::shared_ptr<AssetBase> pointCloud() const;
    bool hasPointCloud() const;
    // No announcement.
    void setPointCloud(const std::shared_ptr<AssetBase>& scan);

    // ---- Values of the sensor.
    // 1 without a sensor.
    int sensorType() const;
    std::uint64_t sensorWidth() const;
    std::uint64_t sensorHeight() const;
    bool hasDepth() const;
    bool hasIntensity() const;
    // The layer of the rig plane that holds the chunk's primary channel; 0 without a sensor.
    int primaryLayerIndex() const;
    // "Null sensor" without a sensor.
    int layerIndex() const;
    // The sensor's position among its rig's planes; "Null sensor" without a sensor.
    int planeIndex() const;
    std::set<int> rigLayerIndices() const;
    // The sensor's image extent; an empty box without a sensor.
    bbox2<double> imageBounds() const;
    // Frames of the owning chunk, 0 without one.
    std::size_t chunkFrameCount() const;

    // ---- Rig.
    // The master, or this camera itself when it is a master.
    std::shared_ptr<CameraBase> master() const;
    key_t masterKey() const;
    bool isMaster() const;
    bool isSlave() const;
    // Makes this camera a slave of the camera (null or itself: a master again) and announces 0x8000.
    // Fails "Can't set slave camera as master" and "Can't set master camera as slave", changing nothing.
    void setMaster(const std::shared_ptr<CameraBase>& master);
    KeySet slaveKeys() const;
    // "Null chunk" without a chunk.
    std::vector<std::shared_ptr<CameraBase>> slaves() const;
    // The master's key and its slaves' keys.
    KeySet rigKeys() const;
    KeySet rigKeysWithLayer(int layer) const;
    // The rig's cameras in the order of the sensor's planes (a later camera of a sensor replaces an earlier).
    std::vector<std::shared_ptr<CameraBase>> planes() const;
    std::vector<std::shared_ptr<CameraBase>> planesWithLayer(int layer) const;
    std::vector<std::shared_ptr<CameraBase>> primaryLayerPlanes() const;

    // Change the camera and every slave; "Null chunk", before anything changes, without a chunk.
    void setEnabled(bool enabled) override;
    void setSelected(bool selected) override;

    // Every set bit restricts; see camera_filter. Bit 0x20 fails "Null sensor" without a sensor.
    bool matchesFilter(int mask) const;

    // ---- Pose, calibration and visibility.
    // The pose of the rig that carries the camera: the scan placement times the own pose for a station,
    // else the master's own pose.
    matrix4x4<double> poseMatrix() const;
    // Camera to chunk coordinates: poseMatrix() times the sensor's plane transform.
    matrix4x4<double> transform() const;
    // Stores what makes transform() of a master return the rigid part of the matrix.
    void setTransform(const matrix4x4<double>& matrix);
    vector3<double> center() const;
    // [Rn | -Rn c] (3x4, row-major): world to camera with the pose's axis scales removed.
    std::array<double, 12> worldToCamera() const;
    bool hasTransform() const;
    // Posed, the sensor's plane offset known, and in the active component unless any will do.
    bool isAligned(bool acceptAnyComponent) const;
    // Clears the component, then the pose with its covariances and rolling shutter (0x200 when posed).
    void resetTransform();
    // Moves an aligned camera by a similarity and scales its rolling-shutter translation.
    void transformBy(const matrix4x4<double>& matrix);
    // Resets an aligned camera whose pose is not finite, with a line on the standard output.
    void validateTransform();
    // The sensor's calibration with the camera's own image-variant parameters; for RPC sensors the own one.
    Calibration calibration() const;
    CameraTransform cameraModel() const;
    bool isInImage(const vector3<double>& point) const;
    bool isInImage(const vector4<double>& point) const;
    bool isVisible(const std::vector<vector3<double>>& points) const;
    bool isVisible(const std::vector<vector4<double>>& points) const;
    bool isVisible(const oriented_bbox3<double>& box) const;
    // Whether the two fields of view can overlap; conservative (true for types without a frustum).
    bool overlaps(const CameraBase& other) const;

private:
    struct Values {
        int type = Regular;
        matrix4x4<double> transform{};
        matrix3x3<double> locationCovariance{};
        matrix3x3<double> rotationCovariance{};
        bool hasTransform = false;
        std::shared_ptr<const Calibration> calibration;
        Reference reference;
        int orientation = 0;
        RollingShutter rollingShutter;
    };

    Values values() const;
    void changeOrientation(int (*next)(int));

    // Guarded by the mutex all cameras share.
    KeySet slaveKeys_;
    std::shared_ptr<Component> component_;
    std::shared_ptr<Sensor> sensor_;
    std::shared_ptr<CameraGroup> group_;
    std::shared_ptr<CameraBase> master_;
    std::shared_ptr<AssetBase> pointCloud_;

    mutable std::mutex valueMutex_;
    Values values_;
};

// Over the chunk's cameras with these keys (keys without a camera skipped; "Null chunk" for a null chunk):
// their masters' keys, the keys of their whole rigs, and the chunk's cameras of those rigs in chunk order.
KeySet masterKeysOf(const KeySet& keys, const std::shared_ptr<Chunk>& chunk);
KeySet rigKeysOf(const KeySet& keys, const std::shared_ptr<Chunk>& chunk);
std::vector<std::shared_ptr<CameraBase>> rigCamerasOf(const KeySet& keys, const std::shared_ptr<Chunk>& chunk);

// The five homogeneous world points that bound what a camera of this calibration, image box and pose can
// see: the corner rays of the undistorted image at depth f (directions for f = 0) and the centre.
std::vector<vector4<double>> frustumPoints(const Calibration& calibration, const bbox2<double>& image,
                                           const matrix4x4<double>& pose, double farDistance);
