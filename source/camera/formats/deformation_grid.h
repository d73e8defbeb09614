#pragma once

// A calibration as an image deformation grid: a regular grid of nodes over the sensor, each giving its place on
// the sensor and where the same ray lands in an ideal distortion-free camera, both in millimetres. The node
// (x, y) is measured from the image centre, x right and y up; it is at pixel (W/2 + x/px, H/2 - y/py). The
// corrected position of the ray r through it is (cx + F rx/rz, cy - F ry/rz). The file carries only the
// camera name and the nodes; size, pixel size, focal length and offsets come from the caller.

#include "camera/calibration.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

class DeformationGrid {
public:
    struct Point {
        double x = 0.0, y = 0.0;  // on the sensor, mm
        double X = 0.0, Y = 0.0;  // corrected, mm
    };

    std::uint64_t width = 0;
    std::uint64_t height = 0;
    double pixelSizeX = 0.0;
    double pixelSizeY = 0.0;
    double focalLength = 0.0;
    double cx = 0.0;
    double cy = 0.0;
    std::string cameraName;
    std::uint64_t rows = 0;
    std::uint64_t columns = 0;
    std::vector<Point> points;

    // More point lines than a deformation grid ever needs are taken as a damaged file.
    static constexpr std::size_t kMaxPoints = 1000000;

    // Samples the calibration at nodes spaced by the largest 1, 2 or 5 times a power of ten not above a tenth
    // of the mean sensor side, rows from the bottom of the sensor up, each from left to right; nodes whose
    // pixel does not unproject in front of the camera are left out. False, grid unchanged, without an image
    // size or with a pixel size or focal length that is not positive.
    bool fromCalibration(const Calibration& calibration, const vector2<double>& pixelSize, double focalLength,
                         double cx, double cy);
    // Always true; the stream stays in fixed notation with 4 decimals.
    bool write(std::ostream& out, const std::string& name) const;
    // Camera name and the point lines of the "gridpoints" block (appended to the points held). False for a
    // failed stream, a file without point lines or one with more than kMaxPoints.
    bool read(std::istream& in);
    // Fits `out` (f, cx, cy, b1, b2, k1-k4, p1, p2) to the nodes; without nodes the ideal camera itself. False
    // without an image size or with a pixel size or focal length that is not positive, and when the fit fails.
    bool toCalibration(Calibration& out, Calibration::Covariance& covariance) const;

    vector2<double> nodePixel(const Point& p) const;
};

// toCalibration into a default calibration, returned whatever the result.
Calibration calibrationFromGrid(const DeformationGrid& grid);
