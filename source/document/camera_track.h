#pragma once

// A camera animation or planned flight path of a chunk. Each keyframe is a camera of the chunk of the
// keyframe type whose transform is the viewpoint; the track holds their keys in path order and the
// animation settings. Travel speed and aircraft action live in the keyframe cameras' metadata, the mission
// values (reference altitude, gimbal pitch limits) in the track's own.
//
// The key list and the settings take no lock: a track is edited from one thread at a time.

#include "crs/camera_animation.h"
#include "document/chunk_object.h"
#include "geom/matrix.h"

class CameraBase;

class CameraTrack : public ChunkObject {
public:
    enum Interpolation { Linear = 0, BSpline = 1 };

    CameraTrack(const std::weak_ptr<Chunk>& chunk, key_t key);
    ~CameraTrack() override;

    // Metadata, label, flags and settings; the keyframe list stays.
    void copyFrom(const CameraTrack& other);

    // Each setter announces 0x200, even for an unchanged value.
    double duration() const { return duration_; }
    void setDuration(double seconds);
    double fieldOfView() const { return fieldOfView_; }
    void setFieldOfView(double degrees);
    bool loop() const { return loop_; }
    void setLoop(bool loop);
    // Stored without marking the track modified.
    int interpolation() const { return interpolation_; }
    void setInterpolation(int mode) { interpolation_ = mode; }

    std::size_t keyframeCount() const { return keyframes_.size(); }
    KeyList keyframes() const { return keyframes_; }
    // Announces 0x100.
    void setKeyframes(const KeyList& keys);
    // Every occurrence of the keys; announces 0x100 even when nothing was listed.
    void removeKeyframes(const KeySet& keys);
    // The listed keys, with a mask only those of chunk cameras passing it.
    KeySet keyframeKeys(int filter = 0) const;

    double referenceAltitude() const;
    bool hasReferenceAltitude() const;
    void setReferenceAltitude(double altitude);
    void resetReferenceAltitude();
    int minPitch() const;
    bool hasMinPitch() const;
    void setMinPitch(int degrees);
    int maxPitch() const;
    bool hasMaxPitch() const;
    void setMaxPitch(int degrees);

    static double keyframeSpeed(const CameraBase& camera);
    // 1 and speeds not above 0 remove the value.
    static void setKeyframeSpeed(CameraBase& camera, double speed);
    static int keyframeAircraftAction(const CameraBase& camera);
    static void setKeyframeAircraftAction(CameraBase& camera, int action);

    // New keyframe cameras for the path's viewpoints, then its settings and label. The cameras are all made
    // before the key list changes, so a failure leaves the track as it was.
    void setPath(const CameraAnimation& path);
    // "Null chunk", "Null camera" for a listed key without a camera.
    CameraAnimation path() const;
    double keyframeTime(std::size_t index) const;
    // The camera-to-chunk transform of the linear animation at a time.
    matrix4x4<double> transformAt(double seconds) const;

private:
    std::shared_ptr<Chunk> requireChunk() const;

    KeyList keyframes_;
    double duration_ = 30.0;
    double fieldOfView_ = 30.0;
    bool loop_ = false;
    int interpolation_ = BSpline;
};
