#pragma once

// Positions of a video import from a GPX file: one telemetry sample per track point, timed relative to the
// first point.

#include <cstddef>
#include <string>

// The telemetry track of a video import, as far as the GPX reader fills it; the video import implements it.
class TelemetryTrackTarget {
public:
    virtual ~TelemetryTrackTarget() = default;
    virtual size_t sampleCount() const = 0;
    // Appends a sample with the time -1 and every other field 0.
    virtual void appendSample() = 0;
    // Degrees, and the elevation as the file gives it; for the last sample.
    virtual void setLastPosition(double latitude, double longitude, double elevation) = 0;
    // Seconds relative to the track's start time; for the last sample.
    virtual void setLastTime(double seconds) = 0;
    // Seconds since 1970-01-01 00:00:00 UTC.
    virtual void setStartTime(double seconds) = 0;
    virtual double startTime() const = 0;
};

// Appends a sample for every "trkpt" element at any depth. False, writing nothing, when the file cannot be
// read; an XML syntax error is thrown. A point without a usable "time" keeps the time -1 and ends the walk
// of its parent element (its later siblings are not read), with a message on the standard error stream.
bool readGpxTrack(TelemetryTrackTarget& track, const std::string& path);
