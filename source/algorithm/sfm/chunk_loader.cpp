/*
 * Builds an adjustment block from a chunk and brings tie points into it. Loading runs in a fixed
 * order: lookup tables over the records already present, then scans, then cameras, then control
 * points and scale bars, then component membership, because each step refers to records of the one
 * before by index. Tie points follow separately: projections are read frame by frame under
 * chunk-wide track numbers, points are created for each track and component, and stored
 * coordinates are merged in. Expansion reuses the same path to add neighbouring images for a
 * while, triangulates with them, and cuts the block back to its old size, keeping the points
 * gained. Values that are not finite are refused with an exception naming the object.
 */
#include "algorithm/sfm/chunk_loader.h"

#include "algorithm/sfm/chunk_common.h"
#include "camera/euler_angles.h"
#include "core/exceptions.h"
#include "crs/coordinate_system.h"
#include "document/antenna.h"
#include "document/asset_base.h"
#include "document/asset_group.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/camera_group.h"
#include "document/chunk.h"
#include "document/component.h"
#include "document/frame.h"
#include "document/marker.h"
#include "document/marker_base.h"
#include "document/scalebar.h"
#include "document/scalebar_base.h"
#include "document/sensor.h"
#include "document/point_cloud.h"
#include "document/processing_settings.h"
#include "document/tie_points.h"
#include "geom/rotation.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>

namespace SFM {

using namespace chunk_detail;

namespace {

// Guards samplerFactory. The factory is also invoked while this mutex is held, so a factory must
// not call setTrajectorySamplerFactory itself: std::mutex is not recursive and the thread would
// block on its own lock.
std::mutex samplerMutex;
std::function<std::unique_ptr<TrajectorySampler>()> samplerFactory;

// Called from the worker threads of readFrameProjections as well as from loadControlPoints, hence
// the lock. Each caller gets a sampler of its own, so attaching a cloud to one does not disturb
// another thread.
std::unique_ptr<TrajectorySampler> makeSampler() {
    std::lock_guard<std::mutex> lock(samplerMutex);
    if (samplerFactory) return samplerFactory();
    return std::make_unique<TrajectorySampler>();
}

}  // namespace

// Passing an empty function brings back the plain TrajectorySampler, since makeSampler tests the
// factory before calling it.
void setTrajectorySamplerFactory(std::function<std::unique_ptr<TrajectorySampler>()> factory) {
    std::lock_guard<std::mutex> lock(samplerMutex);
    samplerFactory = std::move(factory);
}

// Reads six floats: g[0..2] is a rotation vector, g[3..5] one scale for each row, and the result
// is diag(scales) * R. With R the identity and scales 2, 3, 4 the matrix is diag(2, 3, 4). Six
// zeros mean that no weights were stored and give the identity instead of a zero matrix, which
// would remove the weight altogether.
matrix3x3<float> weightMatrixFromValues(const float* g) {
    if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0) return matrix3x3<float>::identity();
    matrix3x3<double> R;
    rotationVectorToMatrix(vector3<double>{g[0], g[1], g[2]}, R);
    matrix3x3<float> W;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) W(r, c) = float(R(r, c) * g[3 + r]);
    return W;
}

// The way back from weightMatrixFromValues: each row's length becomes its scale and the rows
// divided by their lengths form the rotation. The lengths are computed in double, because squaring
// floats first would lose digits. A zero row stays zero rather than dividing by zero.
void weightValuesFromMatrix(const matrix3x3<float>& W, float* g) {
    matrix3x3<double> R;
    for (int r = 0; r < 3; ++r) {
        const double n = std::sqrt(double(W(r, 0)) * W(r, 0) + double(W(r, 1)) * W(r, 1) + double(W(r, 2)) * W(r, 2));
        g[3 + r] = float(n);
        for (int c = 0; c < 3; ++c) R(r, c) = n > 0 ? W(r, c) / n : 0.0;
    }
    const double det = R(0, 0) * (R(1, 1) * R(2, 2) - R(1, 2) * R(2, 1)) -
                       R(0, 1) * (R(1, 0) * R(2, 2) - R(1, 2) * R(2, 0)) +
                       R(0, 2) * (R(1, 0) * R(2, 1) - R(1, 1) * R(2, 0));
    // A rotation vector cannot express a reflection, so a negative determinant flips the sign of
    // the whole matrix. For W = diag(2, 3, -4) the scales are 2, 3, 4 and R = diag(1, 1, -1)
    // becomes diag(-1, -1, 1), a half turn about z. Reading the values back gives -W, which weighs
    // a residual the same, as the product of W transposed with W does not change.
    if (det < 0)
        for (int i = 0; i < 9; ++i) R[i] = -R[i];
    const vector3<double> v = rotationMatrixToVector(R);
    g[0] = float(v.x);
    g[1] = float(v.y);
    g[2] = float(v.z);
}

namespace {

// The name used in exception texts, for example camera 12 "front", or just camera 12 when the
// label is empty.
std::string describe(const char* kind, const ChunkObject& object) {
    std::string text = std::string(kind) + " " + std::to_string(object.key());
    const std::string label = object.label();
    if (!label.empty()) text += " \"" + label + "\"";
    return text;
}

// Inverts the accuracy axis by axis; a zero accuracy gives weight 1 and not infinity. An accuracy
// of (0.5, 0, 2) becomes (2, 1, 0.5). The scalar accuracies for tie points, marker projections and
// scale bars follow another rule elsewhere in this code: there, zero gives weight 0.
vector3<double> weightsOf(const vector3<double>& accuracy) {
    auto w = [](double a) { return a != 0 ? 1.0 / a : 1.0; };
    return {w(accuracy.x), w(accuracy.y), w(accuracy.z)};
}

// Goes through the parameters one by one because the finiteness helpers cover vectors and matrices
// but not a Calibration. The first bad parameter ends the load.
void requireFiniteCalibration(const Calibration& calibration, const std::string& object) {
    for (int i = 0; i < Calibration::ParamCount; ++i)
        if (!std::isfinite(calibration.param(i))) refuseValue("calibration", object);
}

matrix3x3<double> transposed(const matrix3x3<double>& m) { return m.transposed(); }

// The lookup tables of one loading call, built from the block's current records.
struct Tables {
    // Component key to position in block.components. The maps hold positions and not pointers, so
    // they stay right while the vectors grow; whoever appends a record must also enter it here.
    std::map<int32_t, uint32_t> components;
    // Object id to the position of the record, not to the position of the id: the two differ when
    // records and ids are not appended in step.
    std::map<IdPair, uint32_t> sensors, cameras, images;
    // Antennas are found by the key of their sensor and stations by the key of their camera group.
    // Records whose key is -1 belong to a single pose and are left out, so that no other camera
    // picks them up.
    std::map<int32_t, uint32_t> antennas, stations;

    // Starting from the block's present records is what makes repeated loading incremental: an
    // object that is found here is reused, not appended again.
    explicit Tables(const Block& block) {
        for (size_t i = 0; i < block.components.size(); ++i) components.emplace(block.components[i].key, uint32_t(i));
        for (size_t i = 0; i < block.sensors.size(); ++i) {
            const Sensor& s = block.sensors[i];
            // The index is signed for sensors, so both ends of the range are tested; a record
            // without a valid id cannot be looked up and is passed over.
            if (s.idIndex >= 0 && size_t(s.idIndex) < block.sensorIds.size())
                sensors[pairOf(block.sensorIds[s.idIndex])] = uint32_t(i);
        }
        for (size_t i = 0; i < block.cameras.size(); ++i) {
            const Camera& c = block.cameras[i];
            if (c.idIndex < block.cameraIds.size()) cameras[pairOf(block.cameraIds[c.idIndex])] = uint32_t(i);
        }
        for (size_t i = 0; i < block.images.size(); ++i) {
            const Image& im = block.images[i];
            if (im.idIndex < block.imageIds.size()) images[pairOf(block.imageIds[im.idIndex])] = uint32_t(i);
        }
        for (size_t i = 0; i < block.antennas.size(); ++i)
            if (block.antennas[i].sensorKey != -1) antennas.emplace(block.antennas[i].sensorKey, uint32_t(i));
        for (size_t i = 0; i < block.stations.size(); ++i)
            if (block.stations[i].key != -1) stations.emplace(block.stations[i].key, uint32_t(i));
    }
};

// The component record of a camera: its own component, else the chunk's active one, else the active key.
uint32_t componentRecord(Block& block, Tables& tables, Chunk& chunk, const std::shared_ptr<::Component>& own) {
    // Finds or creates the record for the chosen key, so the result is a usable index in each
    // case. Creating one grows block.components, so a reference into that vector must not be held
    // across this call.
    int32_t key;
    if (own)
        key = own->key();
    else if (auto active = chunk.component())
        key = active->key();
    else
        key = chunk.activeComponentKey();
    // A new record carries only its key here. Its transform comes later, from loadChunk or from a
    // georeferenced scan, and its members from loadObjects.
    auto found = tables.components.find(key);
    if (found != tables.components.end()) return found->second;
    SFM::Component record;
    record.key = key;
    block.components.push_back(record);
    const uint32_t index = uint32_t(block.components.size() - 1);
    tables.components.emplace(key, index);
    return index;
}

// Fills the record in two parts: calibration and masks for each sensor, then the offset to the
// master sensor with its references, which a master does not have.
void loadSensorRecord(Sensor& record, const ::Sensor& sensor) {
    const std::string name = describe("sensor", sensor);
    record.calibration = sensor.calibration();
    requireFiniteCalibration(record.calibration, name);
    const bbox2<double> extent = sensor.imageExtent();
    record.extent = {extent.x0, extent.y0, extent.x1, extent.y1};
    const int type = sensor.type();
    const bool frameType = type == 1 || type == 2 || type == 3 || type == 10;
    // For the four frame types the focal length counts as known only when focal length, pixel
    // width and pixel height are all nonzero; other types count as known regardless.
    const bool focalFromMeta =
        !frameType || (sensor.focalLength() != 0 && sensor.pixelWidth() != 0 && sensor.pixelHeight() != 0);
    // Bit 0 is set only when the focal length is unknown and the user gave no calibration. A
    // sensor of type 1 with focal length 0 and no user calibration gets 1; the same sensor with a
    // user calibration gets 0.
    record.adjustMask = (!focalFromMeta && !sensor.hasUserCalibration()) ? 1u : 0u;
    record.fixedMask = uint32_t(sensor.fixedParams());
    record.photoMask = uint32_t(sensor.photoParams());
    record.shutterMask = sensor.rollingShutterEnabled() ? uint32_t(sensor.rollingShutterModel()) : 0u;
    record.hasDepth = sensor.hasDepth();
    record.isMaster = sensor.isMaster();
    // Starts disabled. The image loaders raise the flag once an aligned camera or scan uses the
    // sensor, and a secondary sensor may get it below from its stored offset.
    record.enabled = 0;
    // A master defines the rig's frame, so its offset is the identity and held fixed. Returning
    // here also means that offset references stored on a master are not read.
    if (sensor.isMaster()) {
        record.offsetLocation = vector3<double>();
        record.offsetRotation = matrix3x3<double>::identity();
        record.offsetRotationFixed = 1;
        record.offsetLocationFixed = 1;
        return;
    }
    const matrix3x3<double> planeRotation = sensor.planeRotation();
    const vector3<double> planeLocation = sensor.planeLocation();
    requireFinite(planeRotation, "rotation offset", name);
    requireFinite(planeLocation, "location offset", name);
    // The record holds the rotation in the opposite direction to the plane rotation, as poses do
    // in placePose, while the location is taken over unchanged.
    record.offsetRotation = transposed(planeRotation);
    record.offsetLocation = planeLocation;
    record.offsetRotationFixed = sensor.fixedRotation();
    record.offsetLocationFixed = sensor.fixedLocation();
    record.enabled = sensor.hasPlaneOffset();
    const ::Sensor::Reference reference = sensor.reference();
    const auto master = sensor.master();
    const matrix3x3<double> masterAxes = master ? master->axesMatrix() : matrix3x3<double>::identity();
    // An offset reference needs its own accuracy to count; unlike camera references, there is no
    // chunk-wide accuracy to fall back on.
    if (reference.hasLocation && reference.locationEnabled && reference.hasLocationAccuracy) {
        requireFinite(reference.location, "reference location", name);
        record.hasLocationReference = 1;
        // The reference is given along the master's axes, so the transposed axes matrix turns it
        // into the frame of the record. Without a master the axes are the identity and the value
        // passes unchanged.
        record.locationReference = masterAxes.transposed() * reference.location;
        // Uses the offset rotation already transposed above, so this block has to stay after that
        // assignment.
        record.locationFrame = record.offsetRotation;
        record.locationWeights = weightsOf(reference.locationAccuracy);
    }
    if (reference.hasRotation && reference.rotationEnabled && reference.hasRotationAccuracy) {
        requireFinite(reference.rotation, "reference rotation", name);
        record.hasRotationReference = 1;
        record.rotationAngles = reference.rotation;
        record.rotationWeights = weightsOf(reference.rotationAccuracy);
        record.rotationFrame = masterAxes;
        record.rotationAxes = sensor.axesMatrix().transposed();
        record.angleConvention = 2;
    }
}

// The value of an offset part in force: the estimate when there is one and the part is not fixed.
vector3<double> inForce(const ::Antenna::Part& part) {
    // With an estimate of 3 and a reference of 2, the result is 3 while the part is free and 2
    // once it is fixed.
    return (part.hasEstimate && !part.fixed) ? part.estimate : part.reference;
}

// The antenna transform from one set of values of the record: rotation A R(ypr), translation A location.
matrix4x4<double> antennaMatrix(const matrix3x3<double>& axes, const vector3<double>& location,
                                const vector3<double>& angles) {
    // Both parts are multiplied by the sensor's axes matrix, so location and rotation end up in
    // the same axes.
    return rigidMatrix(axes * ypr2mat(angles.x, angles.y, angles.z), axes * location);
}

// Builds the antenna transform twice: from the values in force for the starting state, and from
// the reference values alone for the observations. Keeping them apart stops an earlier estimate
// from becoming its own reference.
void loadAntennaRecord(Antenna& record, const ::Sensor& sensor) {
    const std::string name = describe("sensor", sensor);
    const ::Antenna antenna = sensor.antenna();
    const matrix3x3<double> axes = sensor.axesMatrix();
    record.sensorKey = sensor.key();
    const matrix4x4<double> m = antennaMatrix(axes, inForce(antenna.location), inForce(antenna.rotation));
    requireFinite(m, "antenna offset", name);
    record.location = translationPart(m);
    record.rotation = rotationPart(m);
    // The bias does not go through the axes matrix; it is copied as stored.
    record.bias = inForce(antenna.bias);
    requireFinite(record.bias, "antenna bias", name);
    record.locationFixed = antenna.location.fixed;
    record.rotationFixed = antenna.rotation.fixed;
    record.biasFixed = antenna.bias.fixed;
    // Computed from both reference parts at once, but each half is used only when its own
    // reference flag is set below.
    const matrix4x4<double> reference = antennaMatrix(axes, antenna.location.reference, antenna.rotation.reference);
    // The record has no separate switch: a part with a reference value is in use.
    if (antenna.location.hasReference) {
        record.hasLocationReference = 1;
        record.locationReference = translationPart(reference);
        record.locationWeights = weightsOf(antenna.location.accuracy);
    }
    if (antenna.rotation.hasReference) {
        record.hasRotationReference = 1;
        record.rotationReference = rotationPart(reference);
        record.rotationWeights = weightsOf(antenna.rotation.accuracy);
    }
    if (antenna.bias.hasReference) {
        record.hasBiasReference = 1;
        record.biasReference = antenna.bias.reference;
        record.biasWeights = weightsOf(antenna.bias.accuracy);
    }
}

// The chunk's coordinate systems, fetched once for each loading call and handed to the loaders, so
// that each object is converted with the same set.
struct Systems {
    CoordinateSystem crs, world, camera, marker;
    explicit Systems(const Chunk& chunk)
        : crs(chunk.crs()), world(chunk.worldCrs()), camera(chunk.cameraCrs()), marker(chunk.markerCrs()) {}
};

bool hasGeocentricBase(const CoordinateSystem& system) {
    // A geographic or projected system sits on an ellipsoid whose geocentric system is valid.
    return system.isValid() && system.geoccs().isValid();
}

// Turns the reference of a master camera into observations in the world system. Location and
// rotation are handled separately, since either may be present without the other.
void loadCameraReference(Camera& record, const CameraBase& master, Chunk& chunk, const Systems& systems,
                         const ChunkAccuracy& accuracy, const std::string& name) {
    const CameraBase::Reference reference = master.reference();
    vector3<double> worldLocation;
    matrix3x3<double> frame = matrix3x3<double>::identity();
    // Both systems are needed for a conversion. If one is missing, the location is taken as it
    // stands and the frames are the identity.
    const bool referencedSystems = systems.camera.isValid() && systems.world.isValid();
    // Expects the location in the camera system, before conversion. The transform between the
    // frames may carry a translation and scale, of which rotationPart keeps only the direction of
    // the axes.
    auto frameAt = [&](const vector3<double>& location) {
        if (!referencedSystems) return matrix3x3<double>::identity();
        return rotationPart(CoordinateSystem::transformFrame(systems.world, systems.camera, location, true));
    };
    if (reference.hasLocation && reference.locationEnabled) {
        requireFinite(reference.location, "reference location", name);
        worldLocation = referencedSystems
                            ? CoordinateSystem::transform(reference.location, systems.camera, systems.world)
                            : reference.location;
        // Checked a second time because a finite location can still convert to something that is
        // not finite, for instance outside the domain of a projection.
        requireFinite(worldLocation, "reference location", name);
        frame = frameAt(reference.location);
        record.hasLocationReference = 1;
        record.locationReference = worldLocation;
        record.locationFrame = frame;
        // The camera's own accuracy wins over the chunk's general one. Either way a zero component
        // ends up with weight 1 through weightsOf.
        record.locationWeights =
            weightsOf(reference.hasLocationAccuracy ? reference.locationAccuracy : accuracy.cameraLocation);
    }
    // The angles refer to local axes that depend on the place, so a location must exist, although
    // it need not be enabled; otherwise the camera system must at least have a geocentric base.
    if (reference.hasRotation && reference.rotationEnabled &&
        (reference.hasLocation || hasGeocentricBase(systems.camera))) {
        requireFinite(reference.rotation, "reference rotation", name);
        record.hasRotationReference = 1;
        record.rotationAngles = reference.rotation;
        record.rotationWeights =
            weightsOf(reference.hasRotationAccuracy ? reference.rotationAccuracy : accuracy.cameraRotation);
        // A location that is stored but switched off still defines the axes the angles refer to.
        // Without one, the angles are read against the identity.
        record.rotationFrame = reference.hasLocation ? frameAt(reference.location) : matrix3x3<double>::identity();
        record.rotationAxes = matrix3x3<double>::identity();
        record.angleConvention = chunk.eulerAngles();
    }
}

// Places a pose from a 4x4 camera-to-chunk matrix: the station at its translation, the rotation transposed.
void placePose(Camera& record, Station& station, const matrix4x4<double>& pose, const std::string& name) {
    // Checked before anything is written, so a refused pose leaves station and record as they
    // were. When several cameras share one station, each aligned one overwrites the position, and
    // the last to load decides it.
    requireFinite(pose, "pose", name);
    station.position = translationPart(pose);
    station.positioned = 1;
    record.rotation = rotationPart(pose).transposed();
    record.aligned = 1;
}

// Appends a record with its chunk id and enters it in the lookup table.
template <class Record>
uint32_t appendRecord(std::vector<Record>& records, std::vector<ObjectId>& ids, std::map<IdPair, uint32_t>& table,
                      Record record, const IdPair& id) {
    // The id position and the record position can differ: with 5 ids and 3 records present, the
    // record gets idIndex 5 while the function returns 3. The cast follows the field's own type,
    // which is signed for sensors. Callers look the id up first, so emplace does not meet an
    // existing entry.
    record.idIndex = decltype(record.idIndex)(ids.size());
    ids.push_back(idOf(id.first, id.second));
    records.push_back(std::move(record));
    const uint32_t index = uint32_t(records.size() - 1);
    table.emplace(id, index);
    return index;
}

// The pose id of a laser scan: the group's when the group fixes its scans relative to each other.
IdPair scanPoseId(const AssetBase& scan) {
    // Scans 4 and 7 of a fixed group 2 both yield {35, 2} and so share one pose; outside a fixed
    // group they yield {22, 4} and {22, 7}.
    const auto group = scan.group();
    if (group && group->isFixed()) return {kPointCloudGroupKind, group->key()};
    return {kPointCloudKind, scan.key()};
}

matrix3x3<double> rigidRotation(const matrix4x4<double>& m) { return rotationPart(m); }

// The mean point spacing of the scan's clouds over the chunk's frames (0 without any), from the spacing that
// building or importing the cloud stored with it.
double scanResolution(Chunk& chunk, int32_t key) {
    // Clouds with the same key are averaged over the frames: spacings 0.02 and 0.04 give 0.03.
    // Frames without the cloud do not count.
    double sum = 0;
    int count = 0;
    for (const auto& frame : chunk.frames()) {
        auto cloud = frame ? frame->pointCloudByKey(key) : nullptr;
        if (!cloud) continue;
        const MetaData meta = cloud->meta();
        std::string text = meta.value("BuildPointCloud/resolution");
        // The spacing stored when the cloud was built takes precedence; the import value is read
        // only when the first is empty.
        if (text.empty()) text = meta.value("ImportPointCloud/resolution");
        char* end = nullptr;
        const double spacing = text.empty() ? 0.0 : std::strtod(text.c_str(), &end);
        // strtod accepts texts such as "nan" and "inf", so the parsed value needs this check
        // before it enters the mean.
        if (!std::isfinite(spacing)) throw std::runtime_error("Resolution of point cloud " + std::to_string(key) + " is not finite");
        sum += spacing;
        ++count;
    }
    return count ? sum / count : 0.0;
}

// A laser scan as a station: its pose (shared by the scans of a fixed group), its scanner sensor and one image.
void loadScan(Block& block, Tables& tables, Chunk& chunk, const AssetBase& scan, const Params& params,
              const Systems& systems) {
    const std::string name = "point cloud " + std::to_string(scan.key());
    // An image with this id means the scan is complete in the block, from an earlier call or from
    // this one.
    if (tables.images.count({kPointCloudKind, scan.key()})) return;
    const auto trajectory = scan.trajectoryBase();
    const auto group = scan.group();
    const bool fixedGroup = group && group->isFixed();
    const IdPair poseId = scanPoseId(scan);
    uint32_t cameraIndex;
    auto existing = tables.cameras.find(poseId);
    // Another scan of the same fixed group has already created the pose. Only the sensor and the
    // image remain to be added.
    if (existing != tables.cameras.end()) {
        cameraIndex = existing->second;
    } else {
        Camera record;
        // Each scan pose gets its own station and antenna. They are not entered in the lookup
        // tables, so cameras loaded later in this call do not attach to them.
        block.stations.push_back(Station());
        record.stationIndex = uint32_t(block.stations.size() - 1);
        block.antennas.push_back(Antenna());
        record.antennaIndex = uint32_t(block.antennas.size() - 1);
        // In a fixed group the group carries the coordinate system and transform of the shared
        // pose; the scan's own transform is then only its place within the group and is used for
        // the sensor offset further down.
        const CoordinateSystem crs = fixedGroup ? group->crs() : scan.crs();
        const CoordinateSystem second = fixedGroup ? group->globalCrs() : scan.globalCrs();
        const matrix4x4<double> transform = fixedGroup ? group->transform() : scan.transform();
        requireFinite(transform, "transform", name);
        // A georeferenced scan outside any component is not tied to one, since its world pose is
        // enough to place it. The other scans need a component, if necessary the active one.
        if (!(crs.isValid() && !scan.component()))
            record.componentIndex = componentRecord(block, tables, chunk, scan.component());
        Station& station = block.stations[record.stationIndex];
        if (crs.isValid()) {
            // The scan's world pose; a chunk without a world system (or with the scan's own) takes it as it is.
            const CoordinateSystem& source = second.isValid() ? second : crs;
            matrix4x4<double> W = transform;
            // The datum transform is applied only between two different systems; equal systems, or
            // a chunk without a world system, leave the matrix untouched.
            if (systems.world.isValid() && !(source == systems.world))
                W = chunk_detail::multiply(CoordinateSystem::datumTransform(source, systems.world), transform);
            requireFinite(W, "world pose", name);
            // The weights are about 1e5 on each axis and do not depend on an accuracy stored with
            // the scan, which makes the world pose a very stiff observation.
            const double exact = 99999.99999999999;
            record.hasLocationReference = 1;
            record.locationReference = translationPart(W);
            record.locationFrame = matrix3x3<double>::identity();
            record.locationWeights = {exact, exact, exact};
            record.hasRotationReference = 1;
            // The angles are zero because the whole reference rotation sits in rotationFrame, so
            // no angle convention can distort it.
            record.rotationAngles = vector3<double>();
            record.rotationFrame = rigidRotation(W).transposed();
            record.rotationAxes = matrix3x3<double>::identity();
            record.rotationWeights = {exact, exact, exact};
            record.angleConvention = 1;
            record.fixedReference = 1;
            if (record.componentIndex != kNone) {
                SFM::Component& component = block.components[record.componentIndex];
                // A component without a complete transform takes the pose of this scan as its own,
                // with scale 1. The first such scan then lies at the identity within the
                // component, and a second with world pose W2 is placed at inverse(W1) * W2.
                if (!component.hasTranslation || !component.hasRotation || !component.hasScale) {
                    component.translation = translationPart(W);
                    component.rotation = rigidRotation(W);
                    component.scale = 1.0;
                    component.hasTranslation = component.hasRotation = component.hasScale = 1;
                }
                // Locking tells loadChunk to skip this component when it resets transforms;
                // otherwise the frame chosen here would be replaced and the scan poses computed
                // against it would no longer fit.
                component.locked = 1;
                matrix4x4<double> inverse;
                const matrix4x4<double> similarity = component.similarity();
                if (!invertMatrix4x4(similarity.data(), inverse.data()))
                    throw std::runtime_error("Transform of component " + std::to_string(component.key) +
                                             " cannot be inverted");
                // From here on W is the pose within the component, while the reference above keeps
                // the world pose. The references must therefore be filled before this line.
                W = chunk_detail::multiply(inverse, W);
            }
            station.position = translationPart(W);
            station.positioned = 1;
            station.fixed = 1;
            record.rotation = rigidRotation(W).transposed();
            record.aligned = 1;
            record.fixed = 1;
        } else if (scan.isAligned(true)) {
            // Without a coordinate system only an aligned scan has a pose to take over. One that
            // is not aligned is still added, with its station not positioned by this code.
            placePose(record, station, fixedGroup ? group->toChunk() : scan.toChunk(), name);
        }
        cameraIndex = appendRecord(block.cameras, block.cameraIds, tables.cameras, record, poseId);
    }
    // The scans of one trajectory share its sensor.
    const IdPair sensorId = trajectory ? IdPair{kTrajectoryKind, trajectory->key()} : IdPair{kPointCloudKind, scan.key()};
    // Scans sharing a trajectory find the same sensor here, so its offset and bias are built once,
    // from the first scan that loads.
    uint32_t sensorIndex;
    auto foundSensor = tables.sensors.find(sensorId);
    if (foundSensor != tables.sensors.end()) {
        sensorIndex = foundSensor->second;
    } else {
        Sensor record;
        record.hasDepth = 1;
        record.isMaster = 1;
        record.offsetRotationFixed = 1;
        record.offsetLocationFixed = 1;
        if (trajectory) {
            const std::string trajectoryName = "trajectory " + std::to_string(trajectory->key());
            const ::Antenna offset = trajectory->antenna();
            const vector3<double> angles = inForce(offset.rotation), location = inForce(offset.location);
            requireFinite(angles, "rotation offset", trajectoryName);
            requireFinite(location, "location offset", trajectoryName);
            const matrix3x3<double> R = ypr2mat(angles.x, angles.y, angles.z);
            record.offsetRotation = R;
            // The record stores the inverse of the trajectory's offset [R | t]: its rotation is
            // the transpose of R and its translation is -R^T t. With R the identity and t = (0, 0,
            // 2) the stored location is (0, 0, -2).
            record.offsetLocation = (R.transposed() * location) * -1.0;
            record.offsetLocationFixed = offset.location.fixed;
            record.offsetRotationFixed = offset.rotation.fixed;
            if (offset.location.hasReference) {
                requireFinite(offset.location.reference, "reference location offset", trajectoryName);
                record.hasLocationReference = 1;
                // The reference location is inverted with the rotation in force, the same R as
                // above, so that record and reference are expressed in the same frame.
                record.locationReference = (R.transposed() * offset.location.reference) * -1.0;
                record.locationFrame = matrix3x3<double>::identity();
                record.locationWeights = weightsOf(offset.location.accuracy);
            }
            if (offset.rotation.hasReference) {
                requireFinite(offset.rotation.reference, "reference rotation offset", trajectoryName);
                const vector3<double>& a = offset.rotation.reference;
                record.hasRotationReference = 1;
                // Angles cannot be negated one by one to invert a rotation, so the reference is
                // built as a matrix, transposed, and taken apart again.
                record.rotationAngles = mat2ypr(ypr2mat(a.x, a.y, a.z).transposed());
                record.rotationWeights = weightsOf(offset.rotation.accuracy);
                record.rotationFrame = matrix3x3<double>::identity();
                record.rotationAxes = matrix3x3<double>::identity();
                record.angleConvention = 1;
            }
            // The bias depends on local axes at the trajectory's position, which exist only with a
            // coordinate system; otherwise the record's bias keeps its initial value.
            if (trajectory->crs().isValid()) {
                // The bias in the block's axes is the write-back's inverse: -R_b^T times the record's bias.
                const matrix3x3<double> Rb = trajectoryBiasFrame(*trajectory, systems.world).transposed();
                requireFinite(inForce(offset.bias), "bias", trajectoryName);
                record.bias = (Rb * inForce(offset.bias)) * -1.0;
                record.biasFixed = offset.bias.fixed;
                if (offset.bias.hasReference) {
                    record.hasBiasReference = 1;
                    record.biasReference = (Rb * offset.bias.reference) * -1.0;
                    record.biasWeights = weightsOf(offset.bias.accuracy);
                    record.biasFrame = matrix3x3<double>::identity();
                }
            }
        } else if (fixedGroup) {
            // The pose belongs to the whole group, so the scan's place within it becomes a sensor
            // offset, held fixed by the flags set above. This keeps the scans rigid relative to
            // each other.
            const matrix4x4<double> inGroup = scan.transform();
            requireFinite(inGroup, "transform", name);
            record.offsetRotation = rigidRotation(inGroup).transposed();
            record.offsetLocation = translationPart(inGroup);
            record.enabled = 1;
        }
        // Scan coordinates are already metric in the scanner's frame, so the calibration is a
        // neutral one with f = 1 and its standard parameters are held by the fixed mask.
        record.calibration = Calibration(9, 0, 0);
        record.calibration.f = 1.0;
        record.accuracy = params.scanAccuracy;
        record.pixelThreshold = params.scanPixelThreshold;
        // For a sensor shared through a trajectory, this is the resolution of the scan that
        // created the record.
        record.sphericalResolution = scanResolution(chunk, scan.key());
        record.fixedMask = kStandardCalibrationMask;
        sensorIndex = appendRecord(block.sensors, block.sensorIds, tables.sensors, record, sensorId);
    }
    Image image;
    image.calibration = Calibration(9, 0, 0);
    image.calibration.f = 1.0;
    image.velocityFixed = image.angularVelocityFixed = 1;
    image.cameraIndex = cameraIndex;
    image.sensorIndex = sensorIndex;
    // The flag is only raised, not cleared, so one aligned scan is enough to enable a shared
    // sensor.
    if (scan.isAligned(true)) block.sensors[sensorIndex].enabled = 1;
    appendRecord(block.images, block.imageIds, tables.images, image, IdPair{kPointCloudKind, scan.key()});
}

// Adds one image and whatever it still lacks: pose, station, antenna, component and sensor. A
// slave camera uses the pose of its master, and a camera on a scanner the pose of its scan, which
// must have been loaded before.
void loadCamera(Block& block, Tables& tables, Chunk& chunk, const CameraBase& camera, const Params& params,
                const Systems& systems, const ChunkAccuracy& accuracy) {
    const std::string name = describe("camera", camera);
    if (tables.images.count({kCameraKind, camera.key()})) return;
    const auto sensor = camera.sensor();
    // A camera without a sensor cannot be modelled and is left out silently, before anything has
    // been added to the block.
    if (!sensor) return;
    // Compares the objects and not just the keys, so a sensor that merely has the same key as one
    // of the chunk's is refused as well.
    if (chunk.sensor(sensor->key()) != sensor)
        throw std::runtime_error("Sensor " + std::to_string(sensor->key()) + " of " + name + " is not in the chunk");
    const auto scan = camera.pointCloud();
    auto master = camera.master();
    if (!master) master = chunk.camera(camera.key());
    const IdPair poseId = scan ? scanPoseId(*scan) : IdPair{kCameraKind, master->key()};

    uint32_t cameraIndex;
    auto existing = tables.cameras.find(poseId);
    if (existing != tables.cameras.end()) {
        cameraIndex = existing->second;
    } else if (scan) {
        return;  // the scan's pose did not load
    } else {
        const auto masterSensor = master->sensor();
        // Leaves before the station, antenna and pose are created, so that skipping this camera
        // leaves no orphaned records behind.
        if (!masterSensor) return;
        const std::string masterName = describe("camera", *master);
        Camera record;
        // Station: shared by the cameras of a station group, else owned by this pose.
        const auto group = master->group();
        // Cameras of a station group are taken from one spot, so they refer to the same station
        // record and the adjustment can move them only together.
        if (group && group->type() == CameraGroup::Station) {
            auto found = tables.stations.find(group->key());
            if (found != tables.stations.end()) {
                record.stationIndex = found->second;
            } else {
                Station station;
                station.key = group->key();
                block.stations.push_back(station);
                record.stationIndex = uint32_t(block.stations.size() - 1);
                tables.stations.emplace(group->key(), record.stationIndex);
            }
        } else {
            block.stations.push_back(Station());
            record.stationIndex = uint32_t(block.stations.size() - 1);
        }
        // Antenna offsets belong to the sensor of the master camera. The cameras that share that
        // sensor share the record, and with it a single estimated offset.
        auto antenna = tables.antennas.find(masterSensor->key());
        if (antenna != tables.antennas.end()) {
            record.antennaIndex = antenna->second;
        } else {
            Antenna a;
            loadAntennaRecord(a, *masterSensor);
            block.antennas.push_back(a);
            record.antennaIndex = uint32_t(block.antennas.size() - 1);
            tables.antennas.emplace(masterSensor->key(), record.antennaIndex);
        }
        record.componentIndex = componentRecord(block, tables, chunk, master->component());
        loadCameraReference(record, *master, chunk, systems, accuracy, masterName);
        if (master->hasTransform())
            placePose(record, block.stations[record.stationIndex], master->poseMatrix(), masterName);
        cameraIndex = appendRecord(block.cameras, block.cameraIds, tables.cameras, record, poseId);
    }

    // A camera mounted on a scanner has an offset of its own, so its sensor record is keyed by the
    // camera; other cameras share the record of their sensor.
    const IdPair sensorId = scan ? IdPair{kCameraKind, camera.key()} : IdPair{kSensorKind, sensor->key()};
    uint32_t sensorIndex;
    auto foundSensor = tables.sensors.find(sensorId);
    if (foundSensor != tables.sensors.end()) {
        sensorIndex = foundSensor->second;
    } else {
        Sensor record;
        loadSensorRecord(record, *sensor);
        const bbox2<double> extent = sensor->imageExtent();
        // The mean of the extent's width and height: 4000 by 3000 gives 3500, and a pixel accuracy
        // factor of 0.001 then means 3.5 pixels. The negated comparison also catches NaN, in which
        // case the nominal image size takes over.
        double size = 0.5 * ((extent.x1 - extent.x0) + (extent.y1 - extent.y0));
        if (!(size > 0) || !std::isfinite(size)) size = 0.5 * double(sensor->width() + sensor->height());
        record.accuracy = params.pixelAccuracy * size;
        record.pixelThreshold = params.pixelThresholdFactor * size;
        if (scan) {
            // A camera on a scanner: its own transform is its place on the scanner.
            matrix4x4<double> T = camera.ownTransform();
            const auto group = scan->group();
            // The pose is that of the fixed group, so the camera's place on the scanner must first
            // be carried through the scanner's place in the group: group from scan, then scan from
            // camera, in this order.
            if (group && group->isFixed()) T = chunk_detail::multiply(scan->transform(), T);
            requireFinite(T, "transform", name);
            record.offsetRotation = rotationPart(T).transposed();
            record.offsetLocation = translationPart(T);
            record.enabled = 1;
            record.offsetRotationFixed = record.offsetLocationFixed = 1;
        }
        sensorIndex = appendRecord(block.sensors, block.sensorIds, tables.sensors, record, sensorId);
    }

    Image image;
    image.cameraIndex = cameraIndex;
    image.sensorIndex = sensorIndex;
    image.calibration = camera.calibration();
    requireFiniteCalibration(image.calibration, name);
    // The velocities are held unless the sensor has a rolling shutter, in which case the block
    // below loads them and frees both.
    image.velocityFixed = 1;
    image.angularVelocityFixed = 1;
    if (camera.isAligned(true)) block.sensors[sensorIndex].enabled = 1;
    if (sensor->rollingShutterEnabled()) {
        const RollingShutter shutter = camera.rollingShutter();
        requireFinite(shutter.translation, "rolling shutter", name);
        requireFinite(shutter.rotationVector, "rolling shutter", name);
        image.shutterVelocity = shutter.translation;
        image.shutterRotationBase = shutter.rotation;
        image.shutterAngularVelocity = shutter.rotationVector;
        image.velocityFixed = 0;
        image.angularVelocityFixed = 0;
    }
    // For this sensor type the pose, its reference and its station are held, and the six low bits
    // of photoMask are set. The mask is written to the shared sensor record on each such image,
    // always with the same value.
    if (sensor->type() == 8) {
        block.sensors[sensorIndex].photoMask = 0x3f;
        Camera& pose = block.cameras[cameraIndex];
        pose.fixed = 1;
        pose.fixedReference = 1;
        if (pose.stationIndex < block.stations.size()) block.stations[pose.stationIndex].fixed = 1;
        // An unaligned image starts from neutral values: parameter 0 becomes 1 and parameters 1 to
        // 5 become 0. An aligned one keeps what its calibration holds.
        if (!camera.isAligned(true)) {
            image.calibration.setParam(0, 1.0);
            for (int i = 1; i <= 5; ++i) image.calibration.setParam(i, 0.0);
        }
    }
    appendRecord(block.images, block.imageIds, tables.images, image, IdPair{kCameraKind, camera.key()});
}

// Rebuilds the partition tree with id positions in place of object keys. Items that are not in the
// block are dropped, which can leave empty groups; normalizeComponentMembers removes those
// afterwards.
void translateMembers(ComponentGroup& out, const ::Component::Partition& partition,
                      const std::map<IdPair, uint32_t>& map) {
    out.members.clear();
    for (const ObjectKey& key : partition.items) {
        auto found = map.find({key.type, key.key});
        if (found != map.end()) out.members.insert(found->second);
    }
    out.groups.resize(partition.children.size());
    for (size_t i = 0; i < partition.children.size(); ++i) translateMembers(out.groups[i], partition.children[i], map);
}

// Membership is counted in poses, not images, so an image id is mapped to the id position of its
// pose. If slave 12 uses the pose of master 10, both keys lead to the same member and the set
// keeps it once.
void loadComponentMembers(Block& block, SFM::Component& record, const ::Component::Partition& partition) {
    std::map<IdPair, uint32_t> map;
    for (const Image& image : block.images)
        if (image.idIndex < block.imageIds.size() && image.cameraIndex < block.cameras.size())
            map[pairOf(block.imageIds[image.idIndex])] = block.cameras[image.cameraIndex].idIndex;
    // Runs after the images so that a pose's own id wins where both loops enter the same key.
    for (const Camera& camera : block.cameras)
        if (camera.idIndex < block.cameraIds.size()) map[pairOf(block.cameraIds[camera.idIndex])] = camera.idIndex;
    ComponentGroup tree;
    translateMembers(tree, partition, map);
    record.members = std::move(tree.members);
    record.groups = std::move(tree.groups);
}

// Children are pruned before the empty ones are removed, so a chain of groups that loses its last
// member disappears from the bottom up in a single pass.
void pruneGroup(ComponentGroup& group, const std::set<uint32_t>& allowed) {
    for (auto it = group.members.begin(); it != group.members.end();)
        it = allowed.count(*it) ? std::next(it) : group.members.erase(it);
    for (ComponentGroup& child : group.groups) pruneGroup(child, allowed);
    group.groups.erase(std::remove_if(group.groups.begin(), group.groups.end(),
                                      [](const ComponentGroup& g) { return g.members.empty() && g.groups.empty(); }),
                       group.groups.end());
}

// Gathers the members of a group and its subgroups at each depth into one set.
void collectMembers(const ComponentGroup& group, std::set<uint32_t>& out) {
    out.insert(group.members.begin(), group.members.end());
    for (const ComponentGroup& child : group.groups) collectMembers(child, out);
}

// The chunk's track ids of a frame's tie points: the frame-local id plus the counts of the earlier frames.
struct FrameTiePoints {
    // The shared pointers keep the frame and its tie points alive while projections are read from
    // them.
    std::shared_ptr<Frame> frame;
    std::shared_ptr<TiePoints> tiePoints;
    // With 100 tracks in the first frame and 50 in the second, the second has offset 100 and its
    // track 7 is track 107 of the chunk.
    uint64_t trackOffset = 0;
    uint64_t trackCount = 0;
};

// Lists the frames with tie points in chunk order, so the track ranges ascend and do not overlap.
// reloadProjections and applyStoredPoints both rely on that.
std::vector<FrameTiePoints> tiePointFrames(Chunk& chunk) {
    std::vector<FrameTiePoints> result;
    uint64_t offset = 0;
    for (const auto& frame : chunk.frames()) {
        auto tiePoints = frame ? frame->tiePoints() : nullptr;
        if (!tiePoints) continue;
        FrameTiePoints entry{frame, tiePoints, offset, tiePoints->trackCount()};
        offset += entry.trackCount;
        // Track numbers are kept in 32 bits in the block, so the sum of the counts must fit;
        // wrapping would mix the tracks of different frames.
        if (offset > uint64_t(0xFFFFFFFFu)) throw std::runtime_error("Too many tie point tracks in the chunk");
        result.push_back(entry);
    }
    return result;
}

// The inverse of the camera model's pixel transform and its local scale.
void pixelMapping(const ::Camera& camera, matrix3x3<double>& H, double& scale) {
    // If the pixel transform has no inverse, H is set back to the identity, as the failed call may
    // have left it in an unknown state. The scale is the root mean square stretch of the linear
    // part: a transform that doubles both axes gives H = diag(0.5, 0.5, 1) and scale 0.5.
    const CameraTransform model = camera.cameraModel();
    H = matrix3x3<double>::identity();
    if (!invertMatrix3x3(model.pixelTransform(), H)) H = matrix3x3<double>::identity();
    scale = std::sqrt(0.5 * (H(0, 0) * H(0, 0) + H(0, 1) * H(0, 1) + H(1, 0) * H(1, 0) + H(1, 1) * H(1, 1)));
}

double sizeExponent() { return processingSettings().tiepointWeightingFactor; }

// Reads the key points of one image or scan in one frame into lists of its own. Frame indices
// written here count from the start of the frames argument; readFrameProjections shifts them when
// it joins the lists.
void loadImageProjections(TiePoints& tiePoints, const FrameTiePoints& frame, const ObjectKey& owner,
                          uint32_t imageIndex, const Params& params, double exponent, std::vector<Projection>& out,
                          std::vector<ProjectionFrame>& frames) {
    out.clear();
    frames.clear();
    auto records = tiePoints.objectProjections(owner, false, nullptr);
    if (!records || records->records.empty()) return;
    // The two kinds part here: a scan needs its trajectory sampler, a camera its pixel mapping and
    // image size. An owner whose object is gone from the frame is an error, not an empty list.
    const bool scan = owner.type == kPointCloudKind;
    const std::string name = std::string("tie point projections of ") + (scan ? "point cloud " : "camera ") +
                             std::to_string(owner.key);
    matrix3x3<double> H = matrix3x3<double>::identity();
    double scale = 1.0, width = 0, height = 0;
    std::unique_ptr<TrajectorySampler> sampler;
    if (scan) {
        auto cloud = frame.frame->pointCloudByKey(owner.key);
        if (!cloud) throw null_point_cloud();
        sampler = makeSampler();
        sampler->attach(*cloud);
        // The cloud's internal transform is the identity until point clouds carry one.
    } else {
        auto camera = frame.frame->camera(owner.key);
        if (!camera) throw null_camera();
        pixelMapping(*camera, H, scale);
        width = double(camera->width());
        height = double(camera->height());
    }
    for (const TiePoints::Projection& r : records->records) {
        // A track id past the count would fall into the range of the next frame: with 100 tracks
        // and offset 0, id 100 would pass for the second frame's track 0.
        if (r.track_id >= frame.trackCount)
            throw std::runtime_error("Track " + std::to_string(r.track_id) + " of the " + name +
                                     " is beyond the frame's " + std::to_string(frame.trackCount) + " tracks");
        if (!allFinite(r.coord, 2) || !std::isfinite(r.size) || !std::isfinite(r.z) || !std::isfinite(r.time) ||
            !allFinite(r.dir, 6))
            refuseValue("a key point", name);
        // Scales pixel positions to -1 .. 1 on both axes and keeps the ellipse inscribed in the
        // image. The corner (0, 0) gives u = v = -1 and radius 1.41, so it is dropped; the centre
        // gives radius 0.
        if (!scan && params.circularImages && width > 0 && height > 0) {
            const double u = 2.0 * r.coord[0] / width - 1.0, v = 2.0 * r.coord[1] / height - 1.0;
            if (std::sqrt(u * u + v * v) > 1.0) continue;
        }
        // The exponent tempers how strongly the key point size acts: size 4 with exponent 0.5
        // becomes 2. An exponent of 1 skips the call to pow.
        const double size = exponent == 1.0 ? r.size : std::pow(double(r.size), exponent);
        Projection p;
        p.imageIndex = imageIndex;
        p.trackIndex = uint32_t(r.track_id + frame.trackOffset);
        p.size = float(size * scale);
        if (scan) {
            vector3<double> O;
            matrix3x3<double> F = matrix3x3<double>::identity();
            // Time 0 leaves O at the origin and F as the identity, so the point is taken as it is.
            // Otherwise it is moved into the scanner's frame at that moment: O is subtracted
            // first, then the transposed F applied.
            if (r.time != 0) sampler->sample(r.time, O, F);
            const vector3<double> local = F.transposed() * vector3<double>{r.coord[0] - O.x, r.coord[1] - O.y, r.z - O.z};
            p.x = float(local.x);
            p.y = float(local.y);
            p.depth = float(local.z);
            // Must be read before the push at the end of this branch, as the current size is the
            // index the new frame will get.
            p.frameIndex = frames.size();
            ProjectionFrame f;
            // The eighteen floats are laid out as the six dir values, then O at 6 to 8, then the
            // transposed F at 9 to 17. Code that reads a ProjectionFrame depends on these
            // positions.
            for (int k = 0; k < 6; ++k) f.values[k] = r.dir[k];
            f.values[6] = float(O.x);
            f.values[7] = float(O.y);
            f.values[8] = float(O.z);
            const matrix3x3<double> Ft = F.transposed();
            for (int k = 0; k < 9; ++k) f.values[9 + k] = float(Ft[k]);
            frames.push_back(f);
        } else {
            const double x = r.coord[0], y = r.coord[1];
            // H may be projective, so both coordinates are divided by the third component; for an
            // affine H it is 1.
            const double wp = H(2, 0) * x + H(2, 1) * y + H(2, 2);
            p.x = float((H(0, 0) * x + H(0, 1) * y + H(0, 2)) / wp);
            p.y = float((H(1, 0) * x + H(1, 1) * y + H(1, 2)) / wp);
            p.depth = r.z;
        }
        out.push_back(p);
    }
}

// The projections of one frame of the images in the table, read in parallel.
void readFrameProjections(const FrameTiePoints& frame, const std::map<IdPair, uint32_t>& images, const Params& params,
                          std::vector<Projection>& batch, std::vector<ProjectionFrame>& frames) {
    // The work list is collected up front because an OpenMP loop needs a counted range. Objects
    // outside the image table, or of another kind, are not read.
    std::vector<std::pair<ObjectKey, uint32_t>> owners;
    for (const ObjectKey& owner : frame.tiePoints->projectedObjects()) {
        if (owner.type != kCameraKind && owner.type != kPointCloudKind) continue;
        auto found = images.find({owner.type, owner.key});
        if (found != images.end()) owners.emplace_back(owner, found->second);
    }
    // Read once before the threads start, so each image of the frame uses the same exponent.
    const double exponent = sizeExponent();
    std::exception_ptr failure;
    // An exception must not leave an OpenMP region, or the program terminates. The first one is
    // kept under this mutex and thrown again after the loop; iterations that start later see it
    // and skip their work, since a parallel loop cannot be left with break.
    std::mutex mutex;
#pragma omp parallel for schedule(dynamic, 1)
    for (int64_t k = 0; k < int64_t(owners.size()); ++k) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (failure) continue;
        }
        try {
            std::vector<Projection> list;
            std::vector<ProjectionFrame> local;
            loadImageProjections(*frame.tiePoints, frame, owners[k].first, owners[k].second, params, exponent, list,
                                 local);
            std::lock_guard<std::mutex> lock(mutex);
            // Shifts the image's frame indices to where its frames are about to land: with 30
            // frames already joined, index 4 becomes 34. The shift and both insertions must share
            // one lock, or another thread could change the size in between. The order of images in
            // the batch depends on which thread finishes first.
            for (Projection& p : list)
                if (p.frameIndex < local.size()) p.frameIndex += frames.size();
            batch.insert(batch.end(), list.begin(), list.end());
            frames.insert(frames.end(), local.begin(), local.end());
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

// Maps ids to positions in block.images. A null filter takes the whole block, a set restricts the
// table to the images named in it.
std::map<IdPair, uint32_t> imageTable(const Block& block, const std::set<IdPair>* only) {
    std::map<IdPair, uint32_t> images;
    for (size_t i = 0; i < block.images.size(); ++i) {
        if (block.images[i].idIndex >= block.imageIds.size()) continue;
        const IdPair id = pairOf(block.imageIds[block.images[i].idIndex]);
        if (!only || only->count(id)) images[id] = uint32_t(i);
    }
    return images;
}

// Starts from nothing: points and covariances refer to the old tracks, so they are cleared
// together with the projections. Frames are then added one at a time, in ascending track order.
void loadProjections(Block& block, const std::vector<FrameTiePoints>& frames, const Params& params) {
    block.tracks.clear();
    block.trackOffsets.clear();
    block.projections.clear();
    block.freeProjections.clear();
    block.projectionFrames.clear();
    block.points.clear();
    block.pointCovariances.clear();
    const std::map<IdPair, uint32_t> images = imageTable(block, nullptr);
    for (const FrameTiePoints& frame : frames) {
        std::vector<Projection> batch;
        std::vector<ProjectionFrame> local;
        readFrameProjections(frame, images, params, batch, local);
        block.addProjections(batch, local);
    }
}

}  // namespace

// Creates a point without coordinates for each track and component with at least two projections
// there, since one ray does not fix a position. Points come out ordered by track and then by
// component index, and applyStoredPoints depends on the track order.
void createTrackPoints(Block& block) {
    block.points.clear();
    block.pointCovariances.clear();
    std::vector<uint32_t> components;
    for (uint32_t t = 0; t < block.tracks.size(); ++t) {
        const auto range = block.trackProjections(t, 1);
        components.clear();
        for (uint64_t i = range.first; i < range.second; ++i) {
            const Image& image = block.image(block.projections[i].imageIndex, 1);
            if (image.cameraIndex >= block.cameras.size())
                indexOutOfRange(int32_t(1), image.cameraIndex, block.cameras.size(), __LINE__);
            components.push_back(block.cameras[image.cameraIndex].componentIndex);
        }
        // Sorting puts equal components side by side so that the loop can count runs. For 0, 0, 1,
        // kNone, kNone only component 0 gets a point: component 1 has a single projection, and
        // poses without a component are not counted.
        std::sort(components.begin(), components.end());
        for (size_t i = 0; i < components.size();) {
            size_t j = i;
            while (j < components.size() && components[j] == components[i]) ++j;
            if (components[i] != kNone && j - i >= 2) {
                Point p;
                p.trackIndex = t;
                p.componentIndex = components[i];
                block.points.push_back(p);
            }
            i = j;
        }
    }
}

namespace {

// Merges the stored points into those made by createTrackPoints. Both sides are sorted by track,
// so one cursor for each stored list and one position over the block's points are enough, without
// searching.
void applyStoredPoints(Block& block, const std::vector<FrameTiePoints>& frames) {
    // One mark for each track, set when some component holds a valid stored point of it, even if
    // that is not the component of the point at hand.
    std::vector<uint8_t> marks(block.tracks.size(), 0);
    size_t p = 0;
    for (const FrameTiePoints& frame : frames) {
        std::vector<std::pair<int32_t, TiePoints::PointsPtr>> lists;
        for (int32_t key : frame.tiePoints->componentKeys()) {
            auto list = frame.tiePoints->componentPoints(key);
            if (!list || list->records.empty()) continue;
            // An unsorted list is copied before sorting, as it belongs to the document and others
            // may be reading it.
            if (!list->isSortedByTrack()) {
                list = list->copy();
                list->sortByTrack();
            }
            for (const TiePoints::Point& stored : list->records)
                if (stored.track_id >= frame.trackCount)
                    throw std::runtime_error("Tie point of track " + std::to_string(stored.track_id) + " of component " +
                                             std::to_string(key) + " is beyond the frame's " +
                                             std::to_string(frame.trackCount) + " tracks");
            lists.emplace_back(key, list);
        }
        std::vector<size_t> cursors(lists.size(), 0);
        while (p < block.points.size()) {
            Point& point = block.points[p];
            const uint64_t chunkTrack = block.tracks[point.trackIndex];
            // The point belongs to another frame. Position p is kept across frames, so the next
            // one carries on from here.
            if (chunkTrack < frame.trackOffset || chunkTrack - frame.trackOffset >= frame.trackCount) break;
            const uint32_t t = uint32_t(chunkTrack - frame.trackOffset);
            for (size_t l = 0; l < lists.size(); ++l) {
                const auto& records = lists[l].second->records;
                size_t& c = cursors[l];
                while (c < records.size() && records[c].track_id < t) ++c;
                // The cursor stays on a matching record, because the next point may be the same
                // track in another component and must find it again.
                if (c >= records.size() || records[c].track_id != t) continue;
                const TiePoints::Point& stored = records[c];
                if (!stored.valid() || !allFinite(stored.coord, 3)) continue;
                marks[point.trackIndex] = 1;
                // Coordinates are valid only in the frame of their own component, so they are
                // copied only when the component keys agree.
                if (point.componentIndex < block.components.size() &&
                    block.components[point.componentIndex].key == lists[l].first) {
                    point.x = stored.coord[0];
                    point.y = stored.coord[1];
                    point.z = stored.coord[2];
                    point.flags |= Point::kValid;
                    point.atInfinity = stored.coord[3] == 0.0f;
                }
            }
            ++p;
        }
    }
    std::vector<uint8_t> keep(block.points.size(), 0);
    // A point is dropped if its track has no stored point in any component and it has no free
    // projection either. A track stored only for component 1 thus keeps its point in component 2,
    // still without coordinates, for later triangulation.
    for (size_t i = 0; i < block.points.size(); ++i)
        keep[i] = marks[block.points[i].trackIndex] || block.hasFreeProjection(block.points[i]);
    block.prunePoints(keep);
}

}  // namespace

matrix3x3<double> chunk_detail::trajectoryBiasFrame(const AssetBase& trajectory, const CoordinateSystem& world) {
    const CoordinateSystem own = trajectory.crs();
    if (!own.isValid() || !world.isValid()) return matrix3x3<double>::identity();
    const CoordinateSystem source = trajectory.effectiveGlobalCrs();
    // D stays the identity when the trajectory's global system is missing or equals the world
    // system; the trajectory's position is then used directly as the origin of the local frame.
    matrix4x4<double> D = matrix4x4<double>::identity();
    if (source.isValid() && !(source == world)) D = CoordinateSystem::datumTransform(source, world);
    const vector3<double> origin = translationPart(chunk_detail::multiply(D, trajectory.transform()));
    return rotationPart(CoordinateSystem::localFrame(origin, world, own, true));
}

// The masks are passed on to the chunk's own key queries. Entries are kind and key, the same pairs
// as the lookup tables use.
ObjectSelection chunkSelection(Chunk& chunk, int cameraMask, unsigned pointCloudMask) {
    ObjectSelection selection;
    for (int32_t key : chunk.cameraKeys(cameraMask)) selection.emplace(kCameraKind, key);
    for (int32_t key : chunk.assetBaseKeys(kPointCloudKind, pointCloudMask)) selection.emplace(kPointCloudKind, key);
    return selection;
}

// The full load without tie points: objects first, as they create the component records, then the
// transforms of those components, then the control points, which are initialised once the
// transforms are in place.
void loadChunk(Block& block, Chunk& chunk, const ObjectSelection& selection, const Params& params) {
    const ChunkAccuracy accuracy = chunk.accuracy();
    if (!std::isfinite(accuracy.tiepoint)) throw std::runtime_error("Tie point accuracy of the chunk is not finite");
    // An accuracy of 0.5 gives weight 2. Zero gives weight 0 with a warning instead of a division
    // by zero.
    block.tiePointWeight = accuracy.tiepoint != 0 ? 1.0 / accuracy.tiepoint : 0.0;
    if (accuracy.tiepoint == 0) std::cout << "Warning: tie point accuracy 0 gives tie points no weight" << std::endl;
    loadObjects(block, chunk, selection, params);
    for (SFM::Component& record : block.components) {
        // Locked means that a georeferenced scan has already fixed this component's transform, and
        // its poses were computed against it.
        if (record.locked) continue;
        // The record is set to neutral values first, so the parts the stored transform lacks, or a
        // component the chunk does not know, are left at identity with their flags at 0.
        record.translation = vector3<double>();
        record.rotation = matrix3x3<double>::identity();
        record.scale = 1.0;
        record.hasTranslation = record.hasRotation = record.hasScale = 0;
        auto component = chunk.componentByKey(record.key);
        if (!component) continue;
        const Transform transform = component->transform();
        if (!transform.isFinite())
            throw std::runtime_error("Transform of component " + std::to_string(record.key) + " is not finite");
        if (transform.hasRotation) {
            record.rotation = transform.rotationValue;
            record.hasRotation = 1;
        }
        if (transform.hasTranslation) {
            record.translation = transform.translationValue;
            record.hasTranslation = 1;
        }
        if (transform.hasScale) {
            record.scale = transform.scaleValue;
            record.hasScale = 1;
        }
        // The record is a reference into the vector, so its position follows from the addresses.
        // This holds only while the loop does not add components.
        const uint32_t index = uint32_t(&record - block.components.data());
        // One image with this calibration type is enough to lock the component it belongs to.
        for (const Image& image : block.images)
            if (image.cameraIndex < block.cameras.size() && block.cameras[image.cameraIndex].componentIndex == index &&
                image.calibration.type == 8)
                record.locked = 1;
    }
    block.initControlPoints(params.verbose);
}

// Adds the selected objects to whatever the block already holds. New records are appended behind
// the old ones, so existing indices stay valid; expand relies on this to cut them off again.
void loadObjects(Block& block, Chunk& chunk, const ObjectSelection& selection, const Params& params) {
    KeySet cameraKeys, cloudKeys;
    for (const auto& [kind, key] : selection) {
        if (kind == kCameraKind) cameraKeys.insert(key);
        if (kind == kPointCloudKind) cloudKeys.insert(key);
    }
    Tables tables(block);
    // Marks where the new components begin, so that only those take their members from the chunk.
    const size_t componentCount = block.components.size();
    const Systems systems(chunk);
    const ChunkAccuracy accuracy = chunk.accuracy();
    const auto selectedCameras = chunk.camerasByKeys(cameraKeys);
    // A camera on a scanner has no pose of its own to load, so its scan is pulled in even if it
    // was not selected. A scan whose pose is already present is not requested again.
    for (const auto& camera : selectedCameras)
        if (camera)
            if (auto scan = camera->pointCloud())
                if (!tables.cameras.count(scanPoseId(*scan))) cloudKeys.insert(scan->key());
    // Scans go before cameras, because loadCamera drops a camera on a scanner when the scan's pose
    // is not there.
    for (const auto& scan : chunk.assetBases(kPointCloudKind))
        if (scan && cloudKeys.count(scan->key())) loadScan(block, tables, chunk, *scan, params, systems);
    for (const auto& camera : selectedCameras)
        if (camera) loadCamera(block, tables, chunk, *camera, params, systems, accuracy);
    // Needs the images and components from above; control points are rebuilt for the whole block,
    // not only for the new objects.
    loadControlPoints(block, chunk);
    for (size_t i = componentCount; i < block.components.size(); ++i)
        if (auto component = chunk.componentByKey(block.components[i].key))
            loadComponentMembers(block, block.components[i], component->partition());
    normalizeComponentMembers(block);
}

// Rebuilds control points and scale bars from scratch. Each enabled marker gets one control point
// in each component of a frame, even without observations, so that scale bars can find their ends
// by component and marker key.
void loadControlPoints(Block& block, Chunk& chunk) {
    block.controlPoints.clear();
    block.scalebars.clear();
    const ChunkAccuracy accuracy = chunk.accuracy();
    if (!std::isfinite(accuracy.markerProjection) || !std::isfinite(accuracy.scalebar) ||
        !allFinite(accuracy.markerLocation))
        throw std::runtime_error("Marker accuracies of the chunk are not finite");
    const double projectionWeight = accuracy.markerProjection != 0 ? 1.0 / accuracy.markerProjection : 0.0;
    // This table gives positions in the id list, whereas the images table below gives positions of
    // records; the two must not be mixed up.
    const std::map<IdPair, uint32_t> cameras = idTable(block.cameraIds);
    std::map<IdPair, uint32_t> images;
    for (size_t i = 0; i < block.images.size(); ++i)
        if (block.images[i].idIndex < block.imageIds.size())
            images[pairOf(block.imageIds[block.images[i].idIndex])] = uint32_t(i);
    if ((accuracy.markerProjection == 0 || accuracy.scalebar == 0) && chunk.hasMarkers())
        std::cout << "Warning: marker projection or scale bar accuracy 0 gives them no weight" << std::endl;
    const Systems systems(chunk);
    const bool referenced = systems.marker.isValid() && systems.world.isValid();
    const auto frames = chunk.frames();
    // The frame takes the high 12 bits of a control point's key, which leaves room for 4096
    // frames.
    if (frames.size() > kMaxControlFrames)
        throw std::runtime_error("Too many frames for control points: " + std::to_string(frames.size()));
    for (uint32_t f = 0; f < frames.size(); ++f) {
        const auto& frame = frames[f];
        if (!frame) continue;
        auto markers = frame->markers(marker_filter::Regular | marker_filter::Enabled);
        // Ascending keys keep the control points in the order that block comparisons merge over.
        std::sort(markers.begin(), markers.end(), [](const auto& a, const auto& b) { return a->key() < b->key(); });
        const auto bars = frame->scalebars(0);
        // Lives for one frame only, so a scale bar connects to the control points of its own
        // frame.
        std::map<std::pair<uint32_t, int32_t>, uint32_t> markerPoint;  // (component, marker key) -> control point
        for (const auto& marker : markers) {
            const auto base = marker->markerBase();
            const std::string name = describe("marker", *base);
            // Only 20 bits are left for the marker, so keys up to 1048575 fit. Frame 2 and marker
            // 5 give 2 * 1048576 + 5 = 2097157; a larger or negative key would spill into the
            // frame's bits.
            if (base->key() < 0 || uint32_t(base->key()) > kControlMarkerMask)
                throw std::runtime_error("Key of " + name + " is beyond the range of control points");
            for (uint32_t c = 0; c < block.components.size(); ++c) {
                ControlPoint cp;
                // Frame and marker key: the write-back finds the marker again even after markers were removed.
                cp.key = controlPointKey(f, base->key());
                cp.componentIndex = c;
                    const MarkerBase::Reference reference = base->reference();
                    if (reference.enabled && reference.hasLocation) {
                        requireFinite(reference.location, "reference location", name);
                        // The marker's own accuracy replaces the chunk's as a whole, not axis by
                        // axis.
                        const vector3<double> acc = reference.hasAccuracy ? reference.accuracy : accuracy.markerLocation;
                        requireFinite(acc, "reference accuracy", name);
                        cp.referencePosition =
                            referenced ? CoordinateSystem::transform(reference.location, systems.marker, systems.world)
                                       : reference.location;
                        requireFinite(cp.referencePosition, "reference location", name);
                        cp.referenceFrame =
                            referenced ? rotationPart(CoordinateSystem::transformFrame(systems.world, systems.marker,
                                                                                       reference.location, true))
                                       : matrix3x3<double>::identity();
                        cp.referenceWeights = weightsOf(acc);
                        cp.hasReference = 1;
                        // Set only when the accuracy is zero on each of the three axes. The
                        // weights alone cannot tell this case, as weightsOf turns zero into 1.
                        if (acc.x == 0 && acc.y == 0 && acc.z == 0) cp.exactReference = 1;
                    }
                    for (const auto& [key, projection] : marker->projections()) {
                        auto image = images.find({key.type, key.key});
                        if (image == images.end() || !projection.valid) continue;
                        // Projections that carry a nonzero dx, dy or dz do not become
                        // observations.
                        if (projection.dx != 0 || projection.dy != 0 || projection.dz != 0) continue;
                        const Image& im = block.images[image->second];
                        const uint32_t component = block.cameras[im.cameraIndex].componentIndex;
                        // An image without a component is offered to each component's control
                        // point; one that has a component counts only there.
                        if (component != c && component != kNone) continue;
                        if (!std::isfinite(projection.x) || !std::isfinite(projection.y) ||
                            !std::isfinite(projection.z) || !std::isfinite(projection.size) ||
                            !std::isfinite(projection.time))
                            refuseValue("a projection", name);
                        // A larger measurement weighs less: accuracy 0.5 and size 2 give 2 / 2 =
                        // 1. Size 0 means that no size is known and leaves the plain weight.
                        double weight = projection.size != 0 ? projectionWeight / projection.size : projectionWeight;
                        if (key.type == kPointCloudKind) {
                            // A measurement in a scan: in the scanner's frame at its time (the cloud's internal
                            // transform is the identity until point clouds carry one).
                            auto cloud = frame->pointCloudByKey(key.key);
                            if (!cloud) continue;
                            auto sampler = makeSampler();
                            sampler->attach(*cloud);
                            vector3<double> O;
                            matrix3x3<double> F = matrix3x3<double>::identity();
                            if (projection.time != 0) sampler->sample(projection.time, O, F);
                            const vector3<double> local =
                                F.transposed() * vector3<double>{projection.x - O.x, projection.y - O.y, projection.z - O.z};
                            ControlObservation o;
                            o.imageIndex = image->second;
                            o.x = local.x;
                            o.y = local.y;
                            o.depth = local.z;
                            o.weight = weight;
                            // Here the transposed rotation comes first, at 0 to 8, and the origin
                            // at 9 to 11, unlike the order in a tie point's ProjectionFrame.
                            const matrix3x3<double> Ft = F.transposed();
                            for (int k = 0; k < 9; ++k) o.transform[k] = Ft[k];
                            o.transform[9] = O.x;
                            o.transform[10] = O.y;
                            o.transform[11] = O.z;
                            cp.observations.push_back(o);
                            continue;
                        }
                        if (key.type != kCameraKind) continue;
                        auto camera = frame->camera(key.key);
                        if (!camera) continue;
                        matrix3x3<double> H;
                        double scale;
                        pixelMapping(*camera, H, scale);
                        const double x = projection.x, y = projection.y;
                        const double w = H(2, 0) * x + H(2, 1) * y + H(2, 2);
                        ControlObservation o;
                        o.imageIndex = image->second;
                        o.x = (H(0, 0) * x + H(0, 1) * y + H(0, 2)) / w;
                        o.y = (H(1, 0) * x + H(1, 1) * y + H(1, 2)) / w;
                        o.depth = projection.z;
                        // The position was mapped by H, so its error shrinks or grows by the same
                        // scale. With scale 0.5 an error of one pixel becomes 0.5 and the weight
                        // has to double.
                        o.weight = scale != 0 ? weight / scale : weight;
                        cp.observations.push_back(o);
                    }
                    // Noted before the push, when the size is still the index the control point
                    // will get.
                    markerPoint[{c, base->key()}] = uint32_t(block.controlPoints.size());
                    block.controlPoints.push_back(std::move(cp));
                }
            }
            for (uint32_t c = 0; c < block.components.size(); ++c) {
            for (const auto& bar : bars) {
                const auto base = bar->scalebarBase();
                const ScalebarBase::Reference reference = base->reference();
                if (!reference.inUse()) continue;
                Scalebar s;
                // Resolves one end of a bar within component c: a marker to its control point
                // (kind 0), a camera to its station (kind 1). A marker takes precedence over a
                // camera. False means that this end is not in the component, and the bar is then
                // left out there.
                auto end = [&](const std::shared_ptr<MarkerBase>& marker, const std::shared_ptr<CameraBase>& camera,
                               uint32_t& index, uint32_t& kind) {
                    if (marker) {
                        auto found = markerPoint.find({c, marker->key()});
                        if (found == markerPoint.end()) return false;
                        index = found->second;
                        kind = 0;
                        return true;
                    }
                    if (camera) {
                        auto found = cameras.find({kCameraKind, camera->key()});
                        if (found == cameras.end()) return false;
                        // The id table maps to id positions; find the camera record holding it.
                        for (const Camera& record : block.cameras)
                            if (record.idIndex == found->second) {
                                if (record.componentIndex != c) return false;
                                index = record.stationIndex;
                                kind = 1;
                                return true;
                            }
                    }
                    return false;
                };
                if (!end(base->marker1(), base->camera1(), s.end0, s.end0Kind)) continue;
                if (!end(base->marker2(), base->camera2(), s.end1, s.end1Kind)) continue;
                const std::string name = describe("scale bar", *base);
                requireFinite(reference.distance, "reference distance", name);
                const double acc = reference.accuracyPresent ? reference.accuracy : accuracy.scalebar;
                requireFinite(acc, "reference accuracy", name);
                s.componentIndex = c;
                s.distance = reference.distance;
                // Unlike marker locations, a scale bar with accuracy 0 gets no weight instead of
                // weight 1.
                s.weight = acc != 0 ? 1.0 / acc : 0.0;
                block.scalebars.push_back(s);
            }
        }
    }
}

// Expects the images to be loaded already, since projections are attached by image. The three
// steps build on each other: tracks from projections, empty points from tracks, coordinates from
// the document.
void loadTiePoints(Block& block, Chunk& chunk, const Params& params) {
    const std::vector<FrameTiePoints> frames = tiePointFrames(chunk);
    loadProjections(block, frames, params);
    createTrackPoints(block);
    applyStoredPoints(block, frames);
}

// Rebuilds the tracks from the projections the block already holds plus those of the new images,
// read from the document. Only the new images are read, so the held projections do not appear
// twice. Points are cleared and must be created again by the caller.
void reloadProjections(Block& block, Chunk& chunk, const std::set<std::pair<int32_t, int32_t>>& newImages,
                       const Params& params) {
    std::vector<Projection> aside;
    aside.reserve(block.projections.size() + block.freeProjections.size());
    for (Projection p : block.projections) {
        if (p.trackIndex >= block.tracks.size()) indexOutOfRange(int32_t(11), p.trackIndex, block.tracks.size(), __LINE__);
        // The track index is turned back into the chunk's track number before block.tracks is
        // cleared. Free projections are appended below without this step, so they must carry chunk
        // numbers already.
        p.trackIndex = block.tracks[p.trackIndex];
        aside.push_back(p);
    }
    aside.insert(aside.end(), block.freeProjections.begin(), block.freeProjections.end());
    // The loop over the frames takes these in sequence, and so needs them in ascending track
    // order.
    std::sort(aside.begin(), aside.end(),
              [](const Projection& a, const Projection& b) { return compareProjections(a, b) < 0; });
    std::vector<ProjectionFrame> oldFrames;
    // Keeps the old frames alive while they are handed out again; the frame indices in the
    // projections set aside still refer to them.
    oldFrames.swap(block.projectionFrames);
    block.tracks.clear();
    block.trackOffsets.clear();
    block.projections.clear();
    block.freeProjections.clear();
    block.points.clear();
    block.pointCovariances.clear();
    const std::vector<FrameTiePoints> frames = tiePointFrames(chunk);
    const std::map<IdPair, uint32_t> images = imageTable(block, &newImages);
    size_t next = 0;
    for (const FrameTiePoints& frame : frames) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<Projection> batch;
        std::vector<ProjectionFrame> local;
        // Takes the held projections that end within this frame's track range. With 100 tracks at
        // offset 0 and 50 at offset 100, numbers 0 to 99 go to the first frame and 100 to 149 to
        // the second.
        while (next < aside.size() && aside[next].trackIndex < frame.trackOffset + frame.trackCount) {
            Projection p = aside[next++];
            // The frames of the projections held stay where they are; only new ones are appended.
            if (p.frameIndex < oldFrames.size()) {
                local.push_back(oldFrames[p.frameIndex]);
                p.frameIndex = local.size() - 1;
            }
            batch.push_back(p);
        }
        std::vector<Projection> added;
        std::vector<ProjectionFrame> addedFrames;
        readFrameProjections(frame, images, params, added, addedFrames);
        // The new frames are appended behind those of the held projections, so their indices move
        // up by that count. This must happen before local grows two lines further down.
        for (Projection& p : added)
            if (p.frameIndex < addedFrames.size()) p.frameIndex += local.size();
        batch.insert(batch.end(), added.begin(), added.end());
        local.insert(local.end(), addedFrames.begin(), addedFrames.end());
        const auto loaded = std::chrono::steady_clock::now();
        std::cout << "loaded projections in " << std::max(0.0, std::chrono::duration<double>(loaded - start).count())
                  << " sec" << std::endl;
        block.addProjections(batch, local);
        std::cout << "tracks initialized in "
                  << std::chrono::duration<double>(std::chrono::steady_clock::now() - loaded).count() << " sec"
                  << std::endl;
    }
}

// Prepares the enlarged block for resection as one component: components beyond the first are
// dropped, and the new cameras and stations lose their stored alignment, so that their poses come
// only from this block's own points.
void finishExpansion(Block& block, Chunk& chunk, uint32_t firstNewCamera, uint32_t firstNewStation) {
    if (block.components.empty()) block.components.push_back(SFM::Component());
    block.components.resize(1);
    for (size_t i = firstNewCamera; i < block.cameras.size(); ++i) {
        block.cameras[i].componentIndex = 0;
        block.cameras[i].aligned = 0;
    }
    for (size_t i = firstNewStation; i < block.stations.size(); ++i) block.stations[i].positioned = 0;
    // The control points were made for each component and have to be made again now that a single
    // one is left.
    loadControlPoints(block, chunk);
}

// Brings each component's groups in line with the cameras that belong to it. Afterwards each of
// its cameras appears, either in a group or directly at the root, and ids of foreign cameras are
// gone.
void normalizeComponentMembers(Block& block) {
    for (uint32_t c = 0; c < block.components.size(); ++c) {
        SFM::Component& component = block.components[c];
        std::set<uint32_t> own;
        for (const Camera& camera : block.cameras)
            if (camera.componentIndex == c) own.insert(camera.idIndex);
        ComponentGroup root{component.members, component.groups};
        pruneGroup(root, own);
        if (root.groups.size() == 1 && root.members.empty()) {
            // Copied out first, because the group lives inside root: assigning it directly would
            // destroy the source during the assignment.
            ComponentGroup only = root.groups.front();
            root = std::move(only);
        }
        std::set<uint32_t> grouped;
        for (const ComponentGroup& g : root.groups) collectMembers(g, grouped);
        // The root takes the cameras that are in no group. With cameras 1 to 4 and groups {1} and
        // {2, 3}, the root's own members are {4}.
        root.members.clear();
        for (uint32_t id : own)
            if (!grouped.count(id)) root.members.insert(id);
        component.members = std::move(root.members);
        component.groups = std::move(root.groups);
    }
}

// Adds neighbouring images for a while to gain points, then removes them. The result is the old
// set of cameras with denser points; the projections are gone afterwards, so a caller who needs
// them has to load them again.
void expand(Block& block, Chunk& chunk, const CandidatePairs& pairs, const Params& params) {
    const std::vector<SFM::Component> savedComponents = block.components;
    // The old lengths are enough to undo the growth, because loading only appends to these
    // vectors.
    const size_t sensorIds = block.sensorIds.size(), cameraIds = block.cameraIds.size(),
                 imageIds = block.imageIds.size(), images = block.images.size(), cameras = block.cameras.size(),
                 sensors = block.sensors.size(), stations = block.stations.size(), antennas = block.antennas.size();
    const ObjectSelection selection = expansionSelection(block, pairs, chunk);
    loadObjects(block, chunk, selection, params);
    std::set<IdPair> newImages(selection.begin(), selection.end());
    reloadProjections(block, chunk, newImages, params);
    finishExpansion(block, chunk, uint32_t(cameras), uint32_t(stations));
    createTrackPoints(block);
    const ResidualThresholds none;
    // Points come first, from the cameras already placed, since resection needs points to place
    // the new ones. Each resection that places a camera is followed by another round of points
    // that can use it.
    block.addPoints(params, none);
    // A second resection pass only when the first placed something.
    for (int pass = 0; pass < 2; ++pass) {
        if (!block.resectAll(params)) break;
        block.addPoints(params, none);
    }
    block.updateResolutions();
    traceStage(0, block, "block expanded", 0, 0);
    block.sensorIds.resize(sensorIds);
    block.cameraIds.resize(cameraIds);
    block.imageIds.resize(imageIds);
    block.images.resize(images);
    block.cameras.resize(cameras);
    block.sensors.resize(sensors);
    block.stations.resize(stations);
    block.antennas.resize(antennas);
    // finishExpansion cut the list to one component, so the copy taken at the start is put back,
    // members and transforms included.
    block.components = savedComponents;
    // The control points of the enlarged block name images that are gone now.
    loadControlPoints(block, chunk);
    // Has to run while block.tracks still has the numbering the points use; it renumbers both
    // together. The projections are not renumbered, and are therefore dropped right after.
    compactPoints(block);
    block.trackOffsets.clear();
    block.trackOffsets.shrink_to_fit();
    block.projections.clear();
    block.projections.shrink_to_fit();
    block.freeProjections.clear();
    block.freeProjections.shrink_to_fit();
}

// Picks the images outside the block that share matches with an aligned image inside it. A pair of
// which both sides or neither side is in the block adds nothing.
ObjectSelection expansionSelection(const Block& block, const CandidatePairs& pairs, Chunk& chunk) {
    std::set<IdPair> all, aligned;
    for (const Image& image : block.images) {
        if (image.idIndex >= block.imageIds.size()) continue;
        const IdPair id = pairOf(block.imageIds[image.idIndex]);
        all.insert(id);
        // Aligned here asks for two things: a pose in the block and an enabled sensor. Either
        // alone does not make an image a starting point for expansion.
        if (image.cameraIndex < block.cameras.size() && block.cameras[image.cameraIndex].aligned &&
            image.sensorIndex < block.sensors.size() && block.sensors[image.sensorIndex].enabled)
            aligned.insert(id);
    }
    ObjectSelection selection;
    for (const auto& [pair, count] : pairs) {
        if (count == 0) continue;
        const bool first = all.count(pair.first) != 0, second = all.count(pair.second) != 0;
        if (first == second) continue;
        const IdPair x = first ? pair.first : pair.second;
        const IdPair y = first ? pair.second : pair.first;
        // Laser scans are not brought in, and neither, just below, are cameras mounted on one,
        // because loading such a camera would load its scan as well.
        if (!aligned.count(x) || y.first == kPointCloudKind) continue;
        if (y.first == kCameraKind) {
            auto camera = chunk.camera(y.second);
            if (camera && camera->pointCloud()) continue;
        }
        selection.insert(y);
    }
    return selection;
}

// Keeps valid, finite points and only the tracks they use, numbered in order of first appearance.
// Points on tracks 5, 5 and 9 end up on 0, 0 and 1, and the track list holds the old entries 5 and
// 9. Other records that name tracks are not adjusted.
void compactPoints(Block& block) {
    std::vector<Point> kept;
    std::vector<uint32_t> tracks;
    std::map<uint32_t, uint32_t> renumbered;
    for (const Point& p : block.points) {
        if (!p.valid() || p.atInfinity) continue;
        if (p.trackIndex >= block.tracks.size()) indexOutOfRange(int32_t(1), p.trackIndex, block.tracks.size(), __LINE__);
        auto found = renumbered.find(p.trackIndex);
        if (found == renumbered.end()) {
            found = renumbered.emplace(p.trackIndex, uint32_t(tracks.size())).first;
            tracks.push_back(block.tracks[p.trackIndex]);
        }
        Point q = p;
        q.trackIndex = found->second;
        kept.push_back(q);
    }
    block.points = std::move(kept);
    block.tracks = std::move(tracks);
}

// Writes only the limits that are set: 2 and 0.5 give "2 px, 0.5 vx", a pixel limit alone gives "2
// px", and two zeros write nothing.
void printPxVx(std::ostream& out, const ResidualThresholds& thresholds) {
    if (thresholds.pixel > 0) out << thresholds.pixel << " px";
    if (thresholds.spatial > 0) {
        if (thresholds.pixel > 0) out << ", ";
        out << thresholds.spatial << " vx";
    }
}

}  // namespace SFM
