#pragma once

// Camera calibrations as OpenCV XML storage files: the pinhole camera matrix with rational radial and
// tangential distortion. The record's principal point is measured from the corner of the first pixel; the
// files measure it from that pixel's centre. OpenCV's first tangential coefficient is the Calibration's p2.

#include "camera/calibration.h"
#include "camera/formats/format_support.h"

#include <cstdint>
#include <iosfwd>

class DocNode;

struct OpenCVCalibration {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    double fx = 0.0, fy = 0.0;
    double cx = 0.0, cy = 0.0;
    double k1 = 0.0, k2 = 0.0, k3 = 0.0;  // radial numerator
    double k4 = 0.0, k5 = 0.0, k6 = 0.0;  // radial denominator
    double p1 = 0.0, p2 = 0.0;

    vector2<double> project(const vector3<double>& point) const;
    vector2<double> residual(const CalibrationSample& sample) const;
    // Ten fixed-point steps at most, from the fifth on stopping once the squared step is below 1e-10.
    vector3<double> unproject(double u, double v) const;

    // A frame Calibration of the record's size fitted over the centres of a 100 x 100 partition of the image,
    // leaving out points whose reprojection misses by more than 0.1 px. False without an image size or with a
    // focal length that is not positive, and when the fit fails.
    bool fitCalibration(Calibration& out, Calibration::Covariance& covariance, int mask) const;
    Calibration toCalibration(int mask) const;
    // Fits fx, fy, cx, cy, k1-k3, p1, p2 to the calibration; false (start values kept) when the fit fails.
    bool fitToCalibration(const Calibration& calibration);

    bool write(std::ostream& out) const;
    // True when a camera matrix of nine values was read. XML errors, another root element and matrices of
    // more than 4096 values are refused.
    bool read(std::istream& in);
    void todict(CalibrationDict& dict) const;
};

// Appends rows x cols numbers of the matrix element's "data" (missing ones as 0); false for a count above 4096.
bool readOpenCVMatrix(const DocNode& matrix, std::vector<double>& values);
