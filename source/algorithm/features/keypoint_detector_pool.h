#pragma once

// Keypoint detection of the photos of an alignment: one worker thread per allowed GPU and one processor
// worker take the photos one at a time from a shared queue; every camera gets, in camera order, a matching
// keypoint set and a smaller preselection set.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "algorithm/features/detection_camera.h"
#include "algorithm/features/keypoint_detector.h"
#include "algorithm/features/keypoint_detector_settings.h"
#include "algorithm/features/worker_layout.h"
#include "gpu/device.h"
#include "core/parallel_exception_holder.h"
#include "core/thread.h"

class Keypoints;
class ProgressCallback;
class KeypointDetectorPool;

class KeypointDetectorThread : public Thread {
public:
    ~KeypointDetectorThread() override;
    void run() override;

    int32_t done = 0;
    double percent = 0;
    KeypointDetectorPool* pool = nullptr;
    std::shared_ptr<KeypointDetector> detector;
};

class KeypointDetectorPool {
public:
    KeypointDetectorPool() = default;
    KeypointDetectorPool(const KeypointDetectorPool&) = delete;
    KeypointDetectorPool& operator=(const KeypointDetectorPool&) = delete;
    ~KeypointDetectorPool();

    // Appends one matching set to `keypoints` and one preselection set to `preselection` per camera, in
    // camera order. The first error of any worker is rethrown once every worker has stopped; the vectors
    // are then left as they were.
    void detect(const std::vector<std::shared_ptr<DetectionCamera>>& cameras,
                std::vector<std::shared_ptr<Keypoints>>& keypoints,
                std::vector<std::shared_ptr<Keypoints>>& preselection, const ProgressCallback& progress);

    void threadMain(KeypointDetectorThread& thread);
    bool popPhoto(uint64_t& index);
    void reportProgress(KeypointDetectorThread& thread, int32_t done, double percent);
    void storeResult(uint64_t index, std::shared_ptr<Keypoints> set0, std::shared_ptr<Keypoints> set1);

    // One camera's photo: checks, preparation (channel, depth photo, masks, film frame), downscale and limits,
    // detection (three passes for spherical photos), colours, depth, and the log line.
    void detectPhoto(KeypointDetector& detector, const std::shared_ptr<DetectionCamera>& camera, Keypoints& set0,
                     Keypoints& set1);
    int32_t photoDownscale(const std::shared_ptr<DetectionCamera>& camera) const;
    // Moves every point from the image of `from` into the image of `to` through its ray turned by R; points
    // whose ray or projection fails keep their coordinates.
    static void mapKeypoints(Keypoints& set, const matrix3x3<double>& R, const Calibration& from, const Calibration& to);

    KeypointDetectorSettings settings;
    int32_t cpu_threads = 0;
    const ProgressCallback* progress = nullptr;
    ParallelExceptionHolder errors;
    std::vector<std::unique_ptr<KeypointDetectorThread>> threads;
    std::vector<gpu::Device> devices;
    std::deque<uint64_t> queue;
    uint64_t photo_count = 0;
    std::vector<std::shared_ptr<DetectionCamera>> cameras;
    std::vector<std::shared_ptr<Keypoints>> keypoints;
    std::vector<std::shared_ptr<Keypoints>> preselection_keypoints;
    std::mutex queue_mutex;
    std::mutex progress_mutex;

private:
    void detectSpherical(KeypointDetector& detector, const DetectionCamera& camera, const any_image& photo,
                         const any_image& mask, Keypoints& set0, Keypoints& set1, int32_t L, int32_t Lp);
};
