/*
 * Stores a chunk's camera animation as a list of camera keys plus a few settings, and converts it
 * to and from a CameraAnimation. setPath turns viewpoints into new cameras of the chunk, and
 * path() reads them back through the same chunk, so later edits to those cameras show in the next
 * path(). keyframeTime and transformAt are computed from a path() built on the spot. Speeds and
 * aircraft actions travel as text in the cameras' metadata, mission values as text in the track's
 * own, and a value that was not stored is told apart by its empty text.
 */
#include "document/camera_track.h"

#include <cmath>

#include "core/exceptions.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "image/metadata/meta_data.h"

namespace {

// These two are passed to setModified as flags, so a changed key list can be told from changed
// settings.
constexpr int kKeyframesChanged = 0x100;
constexpr int kSettingsChanged = 0x200;
constexpr int kKeyframeCameraType = 1;

const char* const kReferenceAltitude = "PlanMission/ReferenceAltitude";

// The bottom row stays 0 0 0 1 from the identity, so the divisor T(3, 3) that path() uses is 1 for
// a matrix built here.
matrix4x4<double> poseMatrix(const vector3<double>& location, const std::array<double, 4>& rotation) {
    const matrix3x3<double> R = quaternionToMatrix(rotation);
    matrix4x4<double> M = matrix4x4<double>::identity();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) M(r, c) = R(r, c);
    M(0, 3) = location.x;
    M(1, 3) = location.y;
    M(2, 3) = location.z;
    return M;
}

// The camel-case key written by older planners wins over the one written now.
std::string pitchText(const MetaData& meta, const char* camel, const char* lower) {
    // The inner lookup supplies the default of the outer one, so the text is empty when neither
    // key is stored.
    return meta.value(camel, meta.value(lower));
}

}  // namespace

CameraTrack::CameraTrack(const std::weak_ptr<Chunk>& chunk, key_t key)
    : ChunkObject(object_type::CameraTrack, key, chunk) {}

CameraTrack::~CameraTrack() = default;

void CameraTrack::copyFrom(const CameraTrack& other) {
    ChunkObject::copyFrom(other);
    // The settings are assigned directly and not through their setters, so this part of the copy
    // raises no 0x200 of its own.
    duration_ = other.duration_;
    fieldOfView_ = other.fieldOfView_;
    loop_ = other.loop_;
    interpolation_ = other.interpolation_;
}

std::shared_ptr<Chunk> CameraTrack::requireChunk() const {
    // The caller holds the returned pointer for as long as it works with the cameras, which keeps
    // the chunk alive meanwhile.
    std::shared_ptr<Chunk> owner = chunk();
    if (!owner) throw null_chunk();
    return owner;
}

void CameraTrack::setDuration(double seconds) {
    duration_ = seconds;
    setModified(true, kSettingsChanged);
}

void CameraTrack::setFieldOfView(double degrees) {
    fieldOfView_ = degrees;
    setModified(true, kSettingsChanged);
}

void CameraTrack::setLoop(bool loop) {
    loop_ = loop;
    setModified(true, kSettingsChanged);
}

void CameraTrack::setKeyframes(const KeyList& keys) {
    keyframes_ = keys;
    setModified(true, kKeyframesChanged);
}

void CameraTrack::removeKeyframes(const KeySet& keys) {
    KeyList kept;
    // The remaining keys keep their path order: removing 4 from 4, 7, 4, 9 leaves 7, 9.
    for (key_t key : keyframes_)
        if (!keys.count(key)) kept.push_back(key);
    setKeyframes(kept);
}

KeySet CameraTrack::keyframeKeys(int filter) const {
    // As a set the result drops repeated keys and the path order; use keyframes() where either
    // matters.
    const KeySet listed(keyframes_.begin(), keyframes_.end());
    if (filter == 0) return listed;
    // Just the masked form needs the chunk and throws without one. A listed key whose camera has
    // left the chunk is returned without a mask but not with one.
    const KeySet passing = requireChunk()->cameraKeys(filter);
    KeySet result;
    for (key_t key : listed)
        if (passing.count(key)) result.insert(key);
    return result;
}

// ---- Mission values.

double CameraTrack::referenceAltitude() const {
    return parseRational(meta().value(kReferenceAltitude));
}

bool CameraTrack::hasReferenceAltitude() const {
    return !meta().value(kReferenceAltitude).empty();
}

void CameraTrack::setReferenceAltitude(double altitude) {
    setMetaValue(kReferenceAltitude, toStringDouble(altitude));
}

void CameraTrack::resetReferenceAltitude() {
    removeMetaValue(kReferenceAltitude);
}

int CameraTrack::minPitch() const {
    return parseIntOrBool(pitchText(meta(), "PlanMission/MinPitch", "PlanMission/min_pitch"));
}

bool CameraTrack::hasMinPitch() const {
    return !pitchText(meta(), "PlanMission/MinPitch", "PlanMission/min_pitch").empty();
}

void CameraTrack::setMinPitch(int degrees) {
    setMetaValue("PlanMission/min_pitch", toStringInt(degrees));
}

int CameraTrack::maxPitch() const {
    return parseIntOrBool(pitchText(meta(), "PlanMission/MaxPitch", "PlanMission/max_pitch"));
}

bool CameraTrack::hasMaxPitch() const {
    return !pitchText(meta(), "PlanMission/MaxPitch", "PlanMission/max_pitch").empty();
}

void CameraTrack::setMaxPitch(int degrees) {
    setMetaValue("PlanMission/max_pitch", toStringInt(degrees));
}

// ---- Keyframe values.

double CameraTrack::keyframeSpeed(const CameraBase& camera) {
    return parseRational(camera.meta().value("AnimationSpeed", toStringDouble(1.0)));
}

void CameraTrack::setKeyframeSpeed(CameraBase& camera, double speed) {
    MetaData m = camera.meta();
    // Written as !(speed > 0.0) so that NaN is caught as well. A removed value reads back as 1
    // through the default in keyframeSpeed.
    if (speed == 1.0 || !(speed > 0.0))
        m.remove("AnimationSpeed");
    else
        m.setValue("AnimationSpeed", toStringDouble(speed));
    camera.setMeta(m);
}

int CameraTrack::keyframeAircraftAction(const CameraBase& camera) {
    return parseIntOrBool(camera.meta().value("PlanMission/AircraftAction", toStringInt(0)));
}

void CameraTrack::setKeyframeAircraftAction(CameraBase& camera, int action) {
    camera.setMetaValue("PlanMission/AircraftAction", toStringInt(action));
}

// ---- Conversion.

void CameraTrack::setPath(const CameraAnimation& path) {
    const std::shared_ptr<Chunk> owner = requireChunk();
    KeyList keys;
    keys.reserve(path.viewpoints.size());
    for (const CameraAnimation::Viewpoint& viewpoint : path.viewpoints) {
        const std::shared_ptr<CameraBase> camera = owner->addCamera();
        camera->setType(kKeyframeCameraType);
        camera->setOwnTransform(poseMatrix(viewpoint.location, viewpoint.rotation));
        setKeyframeSpeed(*camera, viewpoint.speed);
        setKeyframeAircraftAction(*camera, viewpoint.aircraftAction);
        keys.push_back(camera->key());
    }
    keyframes_ = keys;
    duration_ = path.duration;
    fieldOfView_ = path.field_of_view;
    loop_ = path.loop;
    setLabel(path.label);
}

CameraAnimation CameraTrack::path() const {
    const std::shared_ptr<Chunk> owner = requireChunk();
    CameraAnimation result;
    // Sized up front so that viewpoint i belongs to keyframes_[i]; a key listed twice gives two
    // viewpoints from one camera.
    result.viewpoints.resize(keyframes_.size());
    for (std::size_t i = 0; i < keyframes_.size(); ++i) {
        const std::shared_ptr<CameraBase> camera = owner->camera(keyframes_[i]);
        if (!camera) throw null_camera();
        const matrix4x4<double> T = camera->transform();
        CameraAnimation::Viewpoint& v = result.viewpoints[i];
        // Dividing by T(3, 3) takes the position out of homogeneous form: with T(0, 3) = 6 and
        // T(3, 3) = 2, x is 3.
        v.location = vector3<double>(T(0, 3) / T(3, 3), T(1, 3) / T(3, 3), T(2, 3) / T(3, 3));
        matrix3x3<double> R;
        for (int c = 0; c < 3; ++c) {
            // The transform may carry a scale, which a quaternion cannot hold, so the columns are
            // brought to unit length first. A column (0, 0, 2) has n = 4 and length 2, is
            // multiplied by 0.5 and becomes (0, 0, 1).
            double n = T(0, c) * T(0, c) + T(1, c) * T(1, c) + T(2, c) * T(2, c);
            // A zero column stays zero.
            double length = n > 0 ? std::sqrt(n) : n;
            if (length != 0) length = 1 / length;
            for (int r = 0; r < 3; ++r) R(r, c) = T(r, c) * length;
        }
        v.rotation = matrixToQuaternion(R);
        v.selected = camera->selected();
        v.speed = keyframeSpeed(*camera);
        v.aircraftAction = keyframeAircraftAction(*camera);
    }
    result.duration = duration_;
    result.field_of_view = fieldOfView_;
    result.loop = loop_;
    result.label = label();
    return result;
}

double CameraTrack::keyframeTime(std::size_t index) const {
    // The whole path is rebuilt for a single time, with a camera lookup per keyframe. A loop over
    // many indices is cheaper on one path() kept by the caller.
    return path().keyframeTime(index);
}

matrix4x4<double> CameraTrack::transformAt(double seconds) const {
    // The mode is fixed here; interpolation_ has no influence on the result.
    const CameraAnimation::Viewpoint v = path().interpolate(CameraAnimation::Linear, seconds);
    return poseMatrix(v.location, v.rotation);
}
