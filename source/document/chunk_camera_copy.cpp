// Cameras copied or moved between chunks, with the sensors they need (equal rigs of the destination are
// reused), their rigs kept together and their per-frame data carried by frame position.

#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "core/exceptions.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/camera_group.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/photo.h"
#include "document/sensor.h"

namespace {

// What makes two rigs interchangeable: per sensor, in rig order, its image geometry, label, focal length,
// pixel size, depth and intensity flags, bands and data type.
using SensorRecord = std::tuple<std::uint64_t, std::uint64_t, std::string, double, double, double, bool, bool,
                                std::vector<std::string>, int>;
using RigDescriptor = std::vector<SensorRecord>;

// Keys are left out, so rigs from different chunks can compare equal. Sensor order counts and the
// sizes in floating point must match exactly: two rigs with the same sensors in a different order
// are different.
RigDescriptor rigDescriptor(const std::vector<std::shared_ptr<Sensor>>& rig) {
    RigDescriptor out;
    for (const auto& s : rig)
        out.emplace_back(s->width(), s->height(), s->label(), s->focalLength(), s->pixelWidth(), s->pixelHeight(),
                         s->hasDepth(), s->hasIntensity(), s->bands(), s->dataType());
    return out;
}

// Blocks an object's notifications for a scope, restoring the previous state on every way out.
class Blocked {
public:
    // Keeps the state that setFlag returns, so scopes can nest: an inner one puts back the blocked
    // state it found, and the outermost restores the original.
    explicit Blocked(Object& object) : object_(object), previous_(object.setFlag(true)) {}
    ~Blocked() { object_.setFlag(previous_); }
    // A copy would restore the flag a second time, possibly while the first scope is still active.
    Blocked(const Blocked&) = delete;
    Blocked& operator=(const Blocked&) = delete;

private:
    // Held by reference, so the object must outlive this guard.
    Object& object_;
    bool previous_;
};

}  // namespace

KeyMap Chunk::copyCamerasTo(const KeySet& keys, const std::shared_ptr<Chunk>& target,
                            const std::shared_ptr<CameraGroup>& group) {
    // Maps each source camera key to the key of its copy. It stays empty, and the target
    // untouched, when no camera matches.
    KeyMap result;
    if (!target) throw null_chunk();
    const auto sources = camerasByKeys(keys);
    if (sources.empty()) return result;
    Chunk& destination = *target;
    // Only a chunk without cameras takes over the coordinate system and angle convention; one with
    // cameras keeps its own.
    if (destination.cameraCount(0) == 0) {
        destination.setCrs(crs(), CoordinateSystem());
        if (eulerAngles() != 0 && eulerAngles() != destination.eulerAngles()) {
            destination.setEulerAngles(eulerAngles());
            destination.setModified(true, chunk_flags::Crs);
        }
    }
    std::vector<std::pair<RigDescriptor, std::vector<std::shared_ptr<Sensor>>>> rigs;
    auto findRig = [&rigs](const RigDescriptor& descriptor) -> const std::vector<std::shared_ptr<Sensor>>* {
        for (const auto& [known, rig] : rigs)
            if (known == descriptor) return &rig;
        return nullptr;
    };
    // Of several equal rigs in the destination, the first is kept as the one to reuse.
    for (const auto& master : destination.sensorList(sensor_filter::Master)) {
        const auto rig = master->rig();
        const RigDescriptor descriptor = rigDescriptor(rig);
        if (!findRig(descriptor)) rigs.emplace_back(descriptor, rig);
    }
    // Sensors are reduced to their masters so that whole rigs are copied. If sensor 5 has master
    // 4, a camera on 5 alone still brings in the rig of 4; a sensor without a master counts as its
    // own.
    KeySet masterKeys;
    for (const auto& camera : sources)
        if (const auto sensor = camera->sensor()) masterKeys.insert(sensor->masterKey() == kNoKey ? sensor->key() : sensor->masterKey());
    std::map<key_t, std::shared_ptr<Sensor>, KeyLess> pairedSensors;
    for (const auto& master : sensorsByKeys(masterKeys)) {
        const auto rig = master->rig();
        const RigDescriptor descriptor = rigDescriptor(rig);
        const std::vector<std::shared_ptr<Sensor>>* targetRig = findRig(descriptor);
        if (!targetRig) {
            std::vector<std::shared_ptr<Sensor>> made;
            for (const auto& sensor : rig) {
                auto copy = destination.addSensorWithKey(static_cast<key_t>(destination.nextKeys().sensors), sensor);
                // The first sensor made becomes the master of the rest, which relies on rig()
                // listing the master first.
                if (!made.empty()) copy->setMaster(made.front());
                made.push_back(copy);
            }
            rigs.emplace_back(descriptor, made);
            // Taken after the append, which may move the vector's elements. Since the new rig
            // joins the list, a later source rig with an equal descriptor reuses it.
            targetRig = &rigs.back().second;
        }
        // Sensors are paired by position, which works because equal descriptors have the same
        // sensors in the same order.
        for (std::size_t i = 0; i < rig.size() && i < targetRig->size(); ++i)
            pairedSensors.emplace(rig[i]->key(), (*targetRig)[i]);
    }
    {
        // Notifications stay blocked while the cameras are built. Frames are added first because
        // data is matched by frame index: with 3 source frames and 1 in the destination, 2 are
        // added.
        Blocked quiet(destination);
        while (destination.frameCount() < frameCount()) destination.addFrame();
        std::map<key_t, std::shared_ptr<CameraBase>, KeyLess> created;
        for (const auto& source : sources) {
            auto copy = destination.addCameraWithKey(static_cast<key_t>(destination.nextKeys().cameras), source);
            {
                Blocked quietCamera(*copy);
                const auto sensor = source->sensor();
                const auto paired = sensor ? pairedSensors.find(sensor->key()) : pairedSensors.end();
                // Sensor and group are replaced because those of the source belong to the source
                // chunk. A camera without a sensor gets null.
                copy->setSensor(paired == pairedSensors.end() ? nullptr : paired->second);
                copy->setGroup(group);
            }
            for (std::size_t i = 0; i < frameCount(); ++i) {
                const auto from = frameAt(i);
                const auto to = destination.frameAt(i);
                const auto fromCamera = from ? from->camera(source->key()) : nullptr;
                const auto toCamera = to ? to->camera(copy->key()) : nullptr;
                // A camera missing from a frame on either side is skipped for that frame only.
                if (!fromCamera || !toCamera) continue;
                // The photo is cloned so that the two cameras do not share one object.
                if (const auto photo = fromCamera->photo()) toCamera->setPhoto(photo->clone());
                if (fromCamera->hasStoredImage()) toCamera->setStoredImage(fromCamera->storedImage());
                if (fromCamera->hasMask()) toCamera->setMask(fromCamera->storedMask());
                const shared_buffer thumbnail = fromCamera->thumbnailData();
                if (!thumbnail.empty()) toCamera->setThumbnailData(thumbnail);
            }
            result[source->key()] = copy->key();
            created[source->key()] = copy;
        }
        // Masters need a second pass because a camera can precede its master in the list. If
        // camera 7 has master 9, the copy of 9 does not exist yet when 7 is copied. A master
        // outside the copied set becomes null.
        for (const auto& source : sources) {
            const auto master = source->master();
            if (!master) continue;
            const auto copiedMaster = created.find(master->key());
            created[source->key()]->setMaster(copiedMaster == created.end() ? nullptr : copiedMaster->second);
        }
        destination.sortCameras();
    }
    // Sent once the blocking scope has closed, so one notice covers the finished batch.
    destination.notifyIfActive(chunk_flags::Cameras | chunk_flags::Sensors);
    return result;
}

void Chunk::copyCameraGroupsTo(const KeySet& groupKeys, const std::shared_ptr<Chunk>& target) {
    if (groupKeys.empty()) return;
    if (!target) throw null_chunk();
    // Collected up front as group key to camera keys. A group without cameras has no entry, yet it
    // is still created below, with an empty set to copy.
    std::map<key_t, KeySet, KeyLess> members;
    for (const auto& camera : cameras(0))
        if (const auto group = camera->group())
            if (groupKeys.count(group->key())) members[group->key()].insert(camera->key());
    for (const auto& source : cameraGroupsByKeys(groupKeys)) {
        auto group = target->addCameraGroup();
        group->setLabel(source->label());
        group->setType(source->type());
        group->setSelected(source->selected());
        // Sensors made for one group are in the destination by the next call, so groups with equal
        // rigs share them.
        copyCamerasTo(members[source->key()], target, group);
    }
}

void Chunk::moveCamerasTo(const KeySet& keys, const std::shared_ptr<Chunk>& target,
                          const std::shared_ptr<CameraGroup>& group) {
    if (!target) throw null_chunk();
    // Within one chunk only the group changes, so the cameras keep their keys and data.
    if (target.get() == this) {
        for (const auto& camera : camerasByKeys(keys)) camera->setGroup(group);
        return;
    }
    copyCamerasTo(keys, target, group);
    // Removal comes last, so an exception during the copy leaves the source cameras in place.
    removeCameras(keys, ProgressCallback());
}
