#pragma once

// The summary of a point cloud's points (attribute flags, coordinate precision, point counts per class)
// and the worker thread that keeps a cloud's current summary up to date with its pending edits.

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "core/thread.h"
#include "document/point_cloud_store.h"

class PointCloud;

struct PointCloudStatistics {
    bool hasPointColors = true;
    bool hasPointNormals = true;
    bool hasPointIntensity = false;
    bool hasPointConfidence = false;
    bool hasPointReturnIndex = false;
    bool hasPointReturnCount = false;
    bool hasPointScanAngle = false;
    bool hasPointSourceId = false;
    bool hasPointTimestamp = false;
    bool hasPointRowIndex = false;
    bool hasPointColumnIndex = false;
    double coordinatePrecision = 0;
    std::uint64_t totalCount = 0;
    std::uint64_t validCount = 0;
    std::array<std::uint64_t, 128> classCounts{};
    bool valid = true;

    // The flags and the coordinate precision of an opened store; counts and `valid` stay.
    static void fromReader(PointCloudStatistics& stats, const PointCloudEditor& reader);
    static void addPoints(PointCloudStatistics& stats, const std::vector<PointCloudPoint>& points);
    static void addPoint(PointCloudStatistics& stats, const PointCloudPoint& point);
    static void add(PointCloudStatistics& stats, const PointCloudStatistics& other);

    bool operator==(const PointCloudStatistics& other) const = default;
};

// The statistics worker of one cloud: started by the first scheduling, it sleeps while the cloud's
// statistics are current (or while held) and recounts them from the base statistics and the pending
// commands when they are not.
class PointCloudThread : public Thread {
public:
    enum State { NeverStarted = 0, Running = 1, RestartRequested = 2, Hold = 3 };

    explicit PointCloudThread(PointCloud* owner);
    ~PointCloudThread() override;

    void run() override;
    // The scheduling rule: a started thread is asked to restart, a new one is started.
    void restart();
    void hold();
    void requestQuit() { quit_.store(true); }

    int state() const { return state_.load(); }
    void setState(int state) { state_.store(state); }
    bool quitRequested() const { return quit_.load(); }

    // Milliseconds between two checks of an idle worker (tests shorten it).
    static void setPollInterval(int milliseconds);

private:
    // One recount; false when it was dropped.
    void pass();

    PointCloud* owner_;
    std::atomic<int> state_{NeverStarted};
    std::atomic<bool> quit_{false};
};
