/*
 * Stores the results of a finished block in its chunk. saveChunk checks the values first and then
 * writes antennas, sensors, poses, images, marker covariances, components, transforms and
 * metadata, in an order where later steps lean on earlier ones. Block records are matched to chunk
 * objects by kind and key, and an object the chunk no longer has is passed over. The list of chunk
 * components that savePoses fills is what saveImages assigns from, and the keys savePoses gives to
 * new components are what the later steps look them up by. Tie point coordinates are written by a
 * separate call, and the last two functions run the block's optimisation and refinement with a
 * progress callback.
 */
#include "algorithm/sfm/chunk_writeback.h"

#include "algorithm/sfm/chunk_common.h"
#include "algorithm/sfm/progress.h"
#include "camera/euler_angles.h"
#include "camera/rolling_shutter.h"
#include "core/progress_callback.h"
#include "document/antenna.h"
#include "document/asset_base.h"
#include "document/asset_group.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/component.h"
#include "document/frame.h"
#include "document/marker.h"
#include "document/marker_base.h"
#include "document/sensor.h"
#include "document/tie_points.h"
#include "document/transform.h"
#include "crs/coordinate_system.h"
#include "image/metadata/meta_data.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace SFM {

using namespace chunk_detail;

namespace {

std::string objectName(const char* kind, int32_t key) { return std::string(kind) + " " + std::to_string(key); }

// Tests the parameters in index order and refuses the calibration at the first one that is
// infinite or NaN; the object name goes into the error.
void requireFiniteCalibration(const Calibration& calibration, const std::string& object) {
    for (int i = 0; i < Calibration::ParamCount; ++i)
        if (!std::isfinite(calibration.param(i))) refuseValue("calibration", object);
}

// Every value the write-back stores, checked before the chunk is touched.
void checkBlock(const Block& block) {
    // An antenna with sensor key -1 belongs to no chunk sensor. saveAntennas skips it by the same
    // test, so its values need no check here.
    for (const Antenna& a : block.antennas) {
        if (a.sensorKey == -1) continue;
        const std::string name = objectName("antenna of sensor", a.sensorKey);
        requireFinite(a.location, "location", name);
        requireFinite(a.rotation, "rotation", name);
        requireFinite(a.bias, "bias", name);
        requireFinite(a.locationCovariance, "location covariance", name);
        requireFinite(a.rotationCovariance, "rotation covariance", name);
        requireFinite(a.biasCovariance, "bias covariance", name);
    }
    for (const Sensor& s : block.sensors) {
        // saveSensors and saveTrajectory use idIndex on sensorIds without a test of their own, so
        // a bad index has to stop the write-back here.
        if (s.idIndex < 0 || size_t(s.idIndex) >= block.sensorIds.size())
            throw std::runtime_error("Block sensor without chunk id");
        const ObjectId id = block.sensorIds[s.idIndex];
        // Trajectories are checked whether or not the record is enabled, because saveSensors
        // stores them before it looks at that flag.
        if (id.kind == kTrajectoryKind) {
            const std::string name = objectName("trajectory", id.key);
            requireFinite(s.offsetLocation, "location offset", name);
            requireFinite(s.offsetRotation, "rotation offset", name);
            requireFinite(s.offsetLocationCovariance, "location offset covariance", name);
            requireFinite(s.offsetRotationCovariance, "rotation offset covariance", name);
            requireFinite(s.bias, "bias", name);
            requireFinite(s.biasCovariance, "bias covariance", name);
            continue;
        }
        // A disabled sensor is reset on writing and none of its block values are read, so only
        // enabled ones must be finite.
        if (!s.enabled || id.kind != kSensorKind) continue;
        const std::string name = objectName("sensor", id.key);
        requireFiniteCalibration(s.calibration, name);
        requireFinite(s.offsetLocation, "location offset", name);
        requireFinite(s.offsetRotation, "rotation offset", name);
        requireFinite(s.offsetLocationCovariance, "location offset covariance", name);
        requireFinite(s.offsetRotationCovariance, "rotation offset covariance", name);
        if (!allFinite(s.calibrationCovariance.data(), s.calibrationCovariance.size()))
            refuseValue("calibration covariance", name);
    }
    for (const Camera& c : block.cameras) {
        // The indices are checked for unaligned cameras too: savePoses looks up the id and the
        // station before it asks whether the camera is aligned. kNone is a legal component index
        // and means that the camera is in no component.
        if (c.idIndex >= block.cameraIds.size()) throw std::runtime_error("Block camera without chunk id");
        if (c.stationIndex >= block.stations.size()) indexOutOfRange(int32_t(1), c.stationIndex, block.stations.size(), __LINE__);
        if (c.componentIndex != kNone && c.componentIndex >= block.components.size())
            indexOutOfRange(int32_t(2), c.componentIndex, block.components.size(), __LINE__);
        // The pose of an unaligned camera is cleared in the chunk rather than stored, so it may
        // hold any value.
        if (!c.aligned) continue;
        const ObjectId id = block.cameraIds[c.idIndex];
        const std::string name = objectName("camera", id.key);
        const Station& station = block.stations[c.stationIndex];
        requireFinite(c.rotation, "rotation", name);
        requireFinite(c.rotationCovariance, "rotation covariance", name);
        requireFinite(station.position, "position", name);
        requireFinite(station.positionCovariance, "location covariance", name);
    }
    for (const Image& im : block.images) {
        if (im.idIndex >= block.imageIds.size()) throw std::runtime_error("Block image without chunk id");
        // saveSensors, saveMembers and saveImages follow these indices directly and rely on this
        // check.
        if (im.cameraIndex >= block.cameras.size()) indexOutOfRange(int32_t(3), im.cameraIndex, block.cameras.size(), __LINE__);
        if (im.sensorIndex >= block.sensors.size()) indexOutOfRange(int32_t(4), im.sensorIndex, block.sensors.size(), __LINE__);
        const std::string name = objectName("camera", block.imageIds[im.idIndex].key);
        // Unlike the pose, the image calibration is stored for unaligned cameras as well, so no
        // image is exempt.
        requireFiniteCalibration(im.calibration, name);
        requireFinite(im.shutterVelocity, "rolling shutter", name);
        requireFinite(im.shutterAngularVelocity, "rolling shutter", name);
        requireFinite(im.shutterRotationBase, "rolling shutter", name);
    }
    // For a control point without a position saveMarkerCovariances writes zeros, so its covariance
    // is not looked at.
    for (const ControlPoint& cp : block.controlPoints)
        if (cp.hasPosition)
            requireFinite(cp.positionCovariance, "position covariance",
                          objectName("marker", controlPointMarker(cp.key)));
    for (const SFM::Component& c : block.components) {
        const std::string name = objectName("component", c.key);
        if (c.hasTranslation) requireFinite(c.translation, "translation", name);
        if (c.hasRotation) requireFinite(c.rotation, "rotation", name);
        if (c.hasScale) requireFinite(c.scale, "scale", name);
    }
    requireFinite(block.sigma0, "sigma0", "the block");
}

void saveAntennas(const Block& block, Chunk& chunk) {
    for (const Antenna& a : block.antennas) {
        if (a.sensorKey == -1) continue;
        // The sensor's present antenna is copied, changed and set back as a whole, so fields that
        // are not assigned below keep their values.
        auto sensor = chunk.sensor(a.sensorKey);
        if (!sensor) continue;
        ::Antenna record = sensor->antenna();
        // The transposed axes matrix undoes the sensor's axes rotation, which takes location and
        // rotation from the block's axes to those the antenna record uses.
        const matrix3x3<double> At = sensor->axesMatrix().transposed();
        record.location.estimate = At * a.location;
        record.location.hasEstimate = true;
        // Scale is ignored: the columns are normalised before the angles are taken.
        record.rotation.estimate = mat2ypr(rotationPart(rigidMatrix(At * a.rotation, vector3<double>())));
        record.rotation.hasEstimate = true;
        record.location.covariance = a.locationCovariance;
        record.rotation.covariance = a.rotationCovariance;
        record.bias.covariance = a.biasCovariance;
        record.bias.estimate = a.bias;
        record.bias.hasEstimate = true;
        sensor->setAntenna(record);
    }
}

// The generator of rotations about axis k: [e_k]x.
matrix3x3<double> axisGenerator(int k) {
    // For k = 0, a is 1 and b is 2, so g(2,1) = 1 and g(1,2) = -1. Applied to v this gives (0,
    // -v.z, v.y), the cross product of the x axis with v.
    matrix3x3<double> g;
    const int a = (k + 1) % 3, b = (k + 2) % 3;
    g(b, a) = 1.0;
    g(a, b) = -1.0;
    return g;
}

// The block holds the covariance of small rotations applied after the trajectory's rotation R; the trajectory
// keeps it in the axes its offset is read in. The derivatives R [e_k]x enter transposed, so the least-squares
// change of increments between R^T [e_j]x and (R [e_k]x)^T comes to R C R^T.
matrix3x3<double> trajectoryAngleCovariance(const matrix3x3<double>& R, const matrix3x3<double>& C) {
    // The result follows from (R [e_k]x)^T = -R^T [R e_k]x: column k of the change of increments
    // is -R e_k, and the minus sign cancels because the change enters twice. With R a quarter turn
    // about z, a covariance of diag(1, 4, 9) becomes diag(4, 1, 9).
    const matrix3x3<double> Rt = R.transposed();
    const matrix3x3<double> derivatives[3] = {(R * axisGenerator(0)).transposed(), (R * axisGenerator(1)).transposed(),
                                              (R * axisGenerator(2)).transposed()};
    const matrix3x3<double> increments[3] = {Rt * axisGenerator(0), Rt * axisGenerator(1), Rt * axisGenerator(2)};
    return propagateCovariance(C, derivatives, increments);
}

// The offsets and the bias of a laser-scan trajectory, in the trajectory's own conventions.
void saveTrajectory(const Block& block, Chunk& chunk, const Sensor& q, uint32_t component) {
    // Location, rotation and bias are handled one by one. A part marked fixed in the trajectory
    // keeps its estimate and covariance, and the record is set back whole at the end.
    const ObjectId id = block.sensorIds[q.idIndex];
    auto trajectory = chunk.assetBase(kTrajectoryKind, id.key);
    if (!trajectory) return;
    ::Antenna r = trajectory->antenna();
    const matrix3x3<double>& R = q.offsetRotation;
    if (!r.location.fixed) {
        // The trajectory holds the offset turned by R and with its sign reversed: with R the
        // identity, (1, 2, 3) is stored as (-1, -2, -3). The covariance needs only the turn, since
        // a change of sign cancels in it.
        r.location.estimate = (R * q.offsetLocation) * -1.0;
        r.location.hasEstimate = true;
        r.location.covariance = R * q.offsetLocationCovariance * R.transposed();
    }
    if (!r.rotation.fixed) {
        r.rotation.estimate = mat2ypr(R);
        r.rotation.hasEstimate = true;
        r.rotation.covariance = trajectoryAngleCovariance(R, q.offsetRotationCovariance);
    }
    // The bias is stored in the frame that trajectoryBiasFrame derives from the trajectory and the
    // world system, so a trajectory without a valid coordinate system gets none.
    if (!r.bias.fixed && trajectory->crs().isValid()) {
        matrix3x3<double> Rb = trajectoryBiasFrame(*trajectory, chunk.worldCrs());
        // The component's rotation and scale lead from block coordinates to the world. They are
        // left out when the sensor has no component, which is the case for a sensor without
        // images.
        if (component < block.components.size()) {
            const SFM::Component& c = block.components[component];
            Rb = Rb * (c.hasRotation ? c.rotation : matrix3x3<double>::identity());
            const double k = c.hasScale ? c.scale : 1.0;
            // The scale goes into the matrix itself, so it acts once on the bias and twice on the
            // covariance. With k = 2 and no rotation, a bias of 1 is stored as -2 and a variance
            // of 0.01 as 0.04.
            for (int i = 0; i < 9; ++i) Rb[i] *= k;
        }
        r.bias.estimate = (Rb * q.bias) * -1.0;
        r.bias.hasEstimate = true;
        r.bias.covariance = Rb * q.biasCovariance * Rb.transposed();
    }
    trajectory->setAntenna(r);
}

void saveSensors(const Block& block, Chunk& chunk) {
    // The component of each sensor: that of the camera of its last image.
    std::vector<uint32_t> sensorComponent(block.sensors.size(), kNone);
    // Only saveTrajectory uses this. When images of one sensor lie in different components, the
    // later image in the list decides; a sensor without images keeps kNone.
    for (const Image& image : block.images) sensorComponent[image.sensorIndex] = block.cameras[image.cameraIndex].componentIndex;
    for (size_t i = 0; i < block.sensors.size(); ++i) {
        const Sensor& q = block.sensors[i];
        const ObjectId id = block.sensorIds[q.idIndex];
        // This comes before the test of the enabled flag, so a trajectory is saved either way; the
        // next line then ends the pass for it.
        if (id.kind == kTrajectoryKind) saveTrajectory(block, chunk, q, sensorComponent[i]);
        if (id.kind != kSensorKind) continue;
        auto sensor = chunk.sensor(id.key);
        if (!sensor) continue;
        if (q.enabled) {
            // A sensor with its whole calibration fixed is left alone, and so is one whose
            // calibration did not change. The covariance is replaced only together with the
            // calibration it describes.
            if (sensor->fixedParams() != ::Sensor::kFixedCalibrationMask && q.calibration != sensor->calibration()) {
                sensor->setCalibration(q.calibration);
                // With no new covariance the old one is cleared, because it described the
                // calibration that has just been replaced.
                if (q.calibrationCovariance.empty())
                    sensor->resetCovariance();
                else
                    sensor->setCovariance(Calibration::Covariance{q.calibrationCovarianceParams, q.calibrationCovariance});
            }
            // A master carries no offset of its own; its records only hold the neutral values.
            if (!q.isMaster) {
                // The sensor keeps its plane rotation the other way round from the block, hence
                // the transpose; the location is passed on unchanged.
                sensor->setPlaneRotation(q.offsetRotation.transposed(), q.offsetRotationCovariance);
                sensor->setPlaneLocation(q.offsetLocation, q.offsetLocationCovariance);
            }
        } else {
            // A disabled sensor loses its calibration and covariance. Its plane rotation and
            // location are cleared only where the sensor does not hold them fixed.
            sensor->resetCalibration();
            sensor->resetCovariance();
            if (!sensor->fixedRotation()) sensor->resetPlaneRotation();
            if (!sensor->fixedLocation()) sensor->resetPlaneLocation();
        }
    }
}

// Copies one level of the membership tree and calls itself for the groups below. Members are
// positions in cameraIds, not chunk keys. checkBlock does not test them, so a position past the
// end is skipped here.
void saveMembers(const Block& block, ::Component::Partition& out, const ComponentGroup& tree) {
    out.items.clear();
    for (uint32_t v : tree.members) {
        if (v >= block.cameraIds.size()) continue;
        const ObjectId id = block.cameraIds[v];
        if (id.kind == kCameraKind || id.kind == kPointCloudKind) out.items.insert(ObjectKey{id.kind, id.key});
    }
    // A point cloud group is one camera record in the block, and its own kind is not entered
    // above. Its scans appear as images of that camera, so they are found here through the
    // camera's idIndex.
    for (const Image& image : block.images) {
        const ObjectId id = block.imageIds[image.idIndex];
        if (id.kind == kPointCloudKind && tree.members.count(block.cameras[image.cameraIndex].idIndex))
            out.items.insert(ObjectKey{id.kind, id.key});
    }
    // The children mirror the groups by position, and a tree without groups ends the recursion.
    out.children.resize(tree.groups.size());
    for (size_t i = 0; i < tree.groups.size(); ++i) saveMembers(block, out.children[i], tree.groups[i]);
}

// Writes or clears the pose of each camera, scan or group and, on the way, finds or creates the
// chunk component of each block component. The block is not const because a created component's
// key is recorded in it.
void savePoses(Block& block, Chunk& chunk, std::vector<std::shared_ptr<::Component>>& shared) {
    for (const Camera& c : block.cameras) {
        const ObjectId id = block.cameraIds[c.idIndex];
        const Station& station = block.stations[c.stationIndex];
        if (id.kind == kPointCloudGroupKind || id.kind == kPointCloudKind) {
            // A georeferenced scan or group keeps its own placement.
            if (id.kind == kPointCloudGroupKind) {
                auto group = chunk.assetGroup(kPointCloudKind, id.key);
                if (!group) continue;
                if (!group->crs().isValid()) {
                    if (c.aligned)
                        group->setTransform(poseMatrix(c.rotation, station.position));
                    else
                        group->resetTransform();
                }
            } else {
                auto scan = chunk.assetBase(kPointCloudKind, id.key);
                if (!scan) continue;
                if (!scan->crs().isValid()) {
                    if (c.aligned)
                        scan->setTransform(poseMatrix(c.rotation, station.position));
                    else
                        scan->resetTransform();
                }
            }
        } else if (id.kind == kCameraKind) {
            auto camera = chunk.camera(id.key);
            if (!camera) continue;
            if (c.aligned) {
                camera->setTransform(poseMatrix(c.rotation, station.position));
                camera->setRotationCovariance(c.rotationCovariance);
                camera->setLocationCovariance(station.positionCovariance);
            } else {
                // The covariances are zeroed along with the transform, so none from an earlier
                // alignment stays with an unplaced camera.
                camera->resetTransform();
                camera->setLocationCovariance(matrix3x3<double>());
                camera->setRotationCovariance(matrix3x3<double>());
            }
        } else {
            continue;
        }
        // The first aligned camera that still exists in the chunk sets up its component; the
        // filled slot makes the others skip this part. A component without such a camera keeps a
        // null slot and creates nothing.
        if (!c.aligned || c.componentIndex == kNone || shared[c.componentIndex]) continue;
        SFM::Component& record = block.components[c.componentIndex];
        // A key of -1 marks a component the chunk does not have yet. One whose key no longer leads
        // to a component is created anew as well, and the record takes the new key so that the
        // marker, transform and tie point steps can find it.
        auto component = record.key != -1 ? chunk.componentByKey(record.key) : nullptr;
        if (!component) {
            component = chunk.addComponent();
            record.key = component->key();
        }
        ::Component::Partition partition;
        saveMembers(block, partition, ComponentGroup{record.members, record.groups});
        component->setPartition(partition);
        shared[c.componentIndex] = component;
    }
}

void saveImages(const Block& block, Chunk& chunk, const std::vector<std::shared_ptr<::Component>>& shared) {
    for (const Image& image : block.images) {
        const ObjectId id = block.imageIds[image.idIndex];
        const Camera& pose = block.cameras[image.cameraIndex];
        std::shared_ptr<::Component> assigned;
        // An image whose camera is not aligned or has no component is assigned null, which takes
        // away its former component. saveComponents counts on this to see which components are no
        // longer used.
        if (pose.aligned && pose.componentIndex != kNone) assigned = shared[pose.componentIndex];
        // Scans are assigned one by one here, since savePoses may have seen only the group they
        // belong to.
        if (id.kind == kPointCloudKind) {
            if (auto scan = chunk.assetBase(kPointCloudKind, id.key)) scan->setComponent(assigned);
            continue;
        }
        if (id.kind != kCameraKind) continue;
        auto camera = chunk.camera(id.key);
        if (!camera) continue;
        // Only exact zeros in all six velocity components count as no rolling shutter; the
        // camera's model is then removed instead of being stored with zeros.
        const bool noShutter = image.shutterVelocity.x == 0 && image.shutterVelocity.y == 0 &&
                               image.shutterVelocity.z == 0 && image.shutterAngularVelocity.x == 0 &&
                               image.shutterAngularVelocity.y == 0 && image.shutterAngularVelocity.z == 0;
        if (noShutter)
            camera->resetRollingShutter();
        else
            camera->setRollingShutter(RollingShutter(image.shutterAngularVelocity, image.shutterVelocity));
        camera->setCalibration(image.calibration);
        camera->setComponent(assigned);
        // A point cloud attached to the camera has no image record of its own in this branch, so
        // it follows the camera's component.
        if (auto scan = camera->pointCloud()) scan->setComponent(assigned);
    }
}

// Control points name their frame and marker in their keys; only those of components with the chunk's
// active key carry the covariance of the marker the chunk shows.
void saveMarkerCovariances(const Block& block, Chunk& chunk) {
    const int32_t active = chunk.activeComponentKey();
    const auto frames = chunk.frames();
    for (const ControlPoint& cp : block.controlPoints) {
        if (cp.componentIndex >= block.components.size() || block.components[cp.componentIndex].key != active)
            continue;
        // The key gives the frame's position in the list, not a frame key, so the frames must
        // stand in the same order as when the control points were loaded. For example, key 2097159
        // is 2 * 2^20 + 7: marker 7 of the frame at position 2.
        const uint32_t f = controlPointFrame(cp.key);
        if (f >= frames.size() || !frames[f]) continue;
        auto marker = frames[f]->marker(controlPointMarker(cp.key));
        if (!marker) continue;
        // Starts as zeros, so a control point without a position overwrites an older covariance of
        // the marker.
        std::array<double, 9> covariance{};
        if (cp.hasPosition) std::copy(cp.positionCovariance.data(), cp.positionCovariance.data() + 9, covariance.begin());
        marker->setPositionCovariance(covariance);
    }
}

// Components that no camera or point cloud refers to any more are orphans and go; when the active component
// was one of them, the one with the smallest remaining key takes its place.
void saveComponents(Chunk& chunk) {
    const KeySet orphans = chunk.unusedComponentKeys();
    if (!orphans.empty()) chunk.removeComponents(orphans, ProgressCallback());
    // If the active component survived, the choice stays as it is. If no component is left at all,
    // none is made active, and saveComponentTransforms can then use the chunk's own transform.
    if (chunk.component()) return;
    const KeySet remaining = chunk.componentKeys(0);
    if (!remaining.empty()) chunk.setActiveComponent(*remaining.begin());
}

void saveMeta(const Block& block, Chunk& chunk) {
    MetaData meta = chunk.migratedMeta();
    // The whole group goes first, so entries of an earlier optimisation do not remain beside the
    // new sigma0.
    meta.removeGroup("OptimizeCameras");
    meta.setValue("OptimizeCameras/sigma0", toStringDouble(block.sigma0));
    chunk.setMeta(meta);
}

}  // namespace

void saveChunk(Block& block, Chunk& chunk) {
    // Nothing below is rolled back on an error, so bad values must be found before the first
    // write.
    checkBlock(block);
    saveAntennas(block, chunk);
    saveSensors(block, chunk);
    // One slot per block component, in block order, null until savePoses fills it.
    std::vector<std::shared_ptr<::Component>> shared(block.components.size());
    savePoses(block, chunk, shared);
    saveImages(block, chunk, shared);
    saveMarkerCovariances(block, chunk);
    // Must follow saveImages, because the components assigned there decide which ones are orphans.
    saveComponents(chunk);
    // Must follow the removal of orphans: a removed component is then skipped, and whether the
    // chunk still has an active component is settled.
    saveComponentTransforms(block, chunk);
    saveMeta(block, chunk);
}

void saveComponentTransforms(const Block& block, Chunk& chunk) {
    for (const SFM::Component& c : block.components) {
        std::shared_ptr<::Component> component;
        Transform transform;
        if (c.key == -1) {
            // A block component without a key stands for the chunk's own transform. That is
            // written only while the chunk has no active component.
            if (chunk.component()) continue;
            transform = chunk.transform();
        } else {
            component = chunk.componentByKey(c.key);
            if (!component) continue;
            transform = component->transform();
        }
        // Translation, rotation and scale are treated separately. A part the block has is set and
        // locked; for one it lacks, the old value stays and only the lock is released.
        if (c.hasTranslation) {
            transform.setTranslation(c.translation);
            transform.translationLocked = true;
        } else {
            transform.translationLocked = false;
        }
        if (c.hasRotation) {
            transform.setRotation(c.rotation);
            transform.rotationLocked = true;
        } else {
            transform.rotationLocked = false;
        }
        if (c.hasScale) {
            transform.setScale(c.scale);
            transform.scaleLocked = true;
        } else {
            transform.scaleLocked = false;
        }
        if (component)
            component->setTransform(transform);
        else
            chunk.setTransform(transform);
    }
}

// Matches points to frames in a single pass over both lists, which works only if the points ascend
// by track. All checks come before the first write, so a refused block leaves the stored points as
// they were.
void saveTiePoints(const Block& block, Chunk& chunk) {
    const auto start = std::chrono::steady_clock::now();
    const auto frames = chunk.frames();
    // Equal neighbours are allowed, because a track may have one point in each of several
    // components; only a step backwards is refused.
    for (size_t i = 1; i < block.points.size(); ++i) {
        const Point& a = block.points[i - 1];
        const Point& b = block.points[i];
        if (a.trackIndex >= block.tracks.size()) indexOutOfRange(int32_t(5), a.trackIndex, block.tracks.size(), __LINE__);
        if (b.trackIndex >= block.tracks.size()) indexOutOfRange(int32_t(5), b.trackIndex, block.tracks.size(), __LINE__);
        if (block.tracks[b.trackIndex] < block.tracks[a.trackIndex])
            throw std::runtime_error("Tie points of the block are not in the chunk's track order (point " +
                                     std::to_string(i) + ")");
    }
    for (const Point& p : block.points)
        if (p.valid() && !(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)))
            throw std::runtime_error("Coordinates of tie point of track " + std::to_string(block.tracks[p.trackIndex]) +
                                     " are not finite");
    for (const auto& c : block.pointCovariances)
        if (!allFinite(c.data(), 9)) throw std::runtime_error("Tie point covariance is not finite");

    // p runs on through all frames and never goes back. base is the number of tracks in the frames
    // already passed, so the block's track numbers count across frames.
    size_t p = 0;
    uint64_t base = 0;
    for (const auto& frame : frames) {
        auto tiePoints = frame ? frame->tiePoints() : nullptr;
        if (!tiePoints) continue;
        const uint64_t n = tiePoints->trackCount();
        std::vector<std::shared_ptr<TiePoints::Points>> sets(block.components.size());
        for (auto& set : sets) set = std::make_shared<TiePoints::Points>();
        while (p < block.points.size()) {
            const Point& point = block.points[p];
            const uint64_t track = block.tracks[point.trackIndex];
            // With frames of 100 and 50 tracks, track 120 ends the loop for the first frame. In
            // the second, base is 100, the test passes with 20 < 50, and the point is stored with
            // track_id 20.
            if (track < base || track - base >= n) break;
            // Two projections are enough to keep a point, so counting stops there and long tracks
            // are not read to the end.
            uint32_t counted = 0;
            const auto range = block.trackProjections(point.trackIndex, 1630);
            for (uint64_t i = range.first; i < range.second && counted < 2; ++i)
                if (block.countedProjection(point, block.projections[i], 1636)) ++counted;
            // A point that fails this test is left out, but p still moves past it, so the
            // remaining points keep their place in the pass.
            if (point.valid() && counted >= 2 && point.componentIndex < sets.size()) {
                TiePoints::Point record;
                record.coord[0] = float(point.x);
                record.coord[1] = float(point.y);
                record.coord[2] = float(point.z);
                // Homogeneous coordinates: a fourth value of 0 makes the first three a direction,
                // for a point at infinity, and 1 makes them a position.
                record.coord[3] = point.atInfinity ? 0.0f : 1.0f;
                record.flags = tie_point_flags::Valid;
                record.track_id = uint32_t(track - base);
                auto& set = *sets[point.componentIndex];
                if (p < block.pointCovariances.size()) {
                    // Covariance k must belong to record k, so the list is brought to the number
                    // of records before this point's entry is added. Points beyond the end of
                    // pointCovariances add a record only.
                    set.covariances.resize(set.records.size());
                    matrix3x3<float> c;
                    for (int k = 0; k < 9; ++k) c.m[k] = float(block.pointCovariances[p][k]);
                    set.covariances.push_back(c);
                }
                set.records.push_back(record);
            }
            ++p;
        }
        for (size_t c = 0; c < sets.size(); ++c)
            if (!sets[c]->records.empty()) {
                sets[c]->validCount = int64_t(sets[c]->records.size());
                // The points are filed under the component's chunk key. A component new to the
                // chunk gets that key in savePoses, so saveChunk has to run first.
                tiePoints->setComponentPoints(block.components[c].key, sets[c]);
            }
        base += n;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "coordinates applied in " << seconds << " sec" << std::endl;
}

// The progress adapter is a local object handed over by address and is gone on return, so the
// block must not keep the pointer after optimize ends.
void optimizeWithCallback(Block& block, int iterations, int costFunction, bool adaptiveFitting, bool checkJacobians,
                          bool verbose, double tolerance, double costSigma, const ProgressCallback& callback) {
    ProgressSFM progress(&callback);
    block.optimize(iterations, costFunction, adaptiveFitting, true, checkJacobians, tolerance, costSigma, verbose ? 2 : 1,
                   &progress);
}

void refineWithCallback(Block& block, const Params& params, const ProgressCallback& callback) {
    ProgressSFM progress(&callback);
    block.refine(params, &progress);
}

}  // namespace SFM
