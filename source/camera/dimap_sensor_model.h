#pragma once

// The physical pushbroom sensor of a satellite image delivered as "imagery" with a DIMAP "metadata.dim" beside
// it: the orbit (positions and velocities over time), the attitude over time, the viewing angles of the
// detectors of the linear array and the timing of the image lines. For a pixel and a height it gives the
// geocentric point on the ground that the pixel sees; RPCModel::createFromSensorMetadata fits an RPC model
// to it.

#include "geom/matrix.h"
#include "geom/vector.h"

#include <cstdint>
#include <string>
#include <vector>

class DocNode;

// A time in seconds since 1970-01-01T00:00:00 UTC and three values.
struct TimedVector {
    double time = 0.0;
    vector3<double> value;
};

class DimapSensorModel {
public:
    struct LookAngle {
        int detectorId = 0;
        double psiX = 0.0;  // radians
        double psiY = 0.0;
    };

    std::uint64_t width = 0;   // "NCOLS"
    std::uint64_t height = 0;  // "NROWS"
    std::vector<TimedVector> positions;   // geocentric Earth-fixed, metres
    std::vector<TimedVector> velocities;  // metres per second
    std::vector<TimedVector> attitudes;   // yaw, pitch, roll in radians
    std::vector<LookAngle> lookAngles;    // every detector of every instrument, in document order
    // Entries of the first instrument: the columns index these. Files with one look angle list per band
    // give the later bands' detectors after them, which no column of this image reaches.
    std::size_t columnLookAngles = 0;
    double linePeriod = 0.0;        // seconds
    double sceneCenterTime = 0.0;   // seconds since 1970-01-01T00:00:00 UTC
    int sceneCenterLine = 0;        // counted from 1
    int sceneCenterColumn = 0;      // required in the file, unused by the model

    // False when the root is not "Dimap_Document" or a required element is missing; the fields read so far
    // stay. A file that cannot be read or is not well-formed XML throws.
    bool load(const std::string& path);
    bool readSensorConfiguration(const DocNode& dataStrip);
    bool readLookAngles(const DocNode& sensorConfiguration);
    bool readEphemeris(const DocNode& dataStrip);
    bool readAttitudes(const DocNode& dataStrip);

    // The unit viewing direction of a (fractional, 0-based) column in the orbital frame; columns beyond the
    // detectors extrapolate from the two nearest. False with fewer than two look angles.
    bool lookDirection(double column, vector3<double>& direction) const;
    // The geocentric point that the pixel (0-based, fractional) sees at a height above the ellipsoid. False
    // when the line time is outside what the orbit can interpolate or the ray misses the Earth.
    bool groundPoint(double row, double column, double height, vector3<double>& point) const;
};

// "%Y-%m-%dT%H:%M:%S" in UTC with the seconds' fraction; 0 for other text.
double parseDimapTime(const std::string& text);
// 8-point Lagrange interpolation; needs 3 records before and 4 after the last one not after t.
bool lagrangeInterpolate(const std::vector<TimedVector>& list, double t, vector3<double>& out);
// Linear interpolation between the records around t, extrapolating beyond the ends; needs 2 records.
bool linearInterpolate(const std::vector<TimedVector>& list, double t, vector3<double>& out);
// Columns: across the track (V x Z), along the track, radial (Z = P / |P|).
matrix3x3<double> orbitalFrame(const vector3<double>& position, const vector3<double>& velocity);
// The nearer point where the ray meets the WGS84 ellipsoid with both semi-axes raised by the height.
bool intersectEllipsoid(const vector3<double>& origin, const vector3<double>& direction, double height,
                        vector3<double>& point);
