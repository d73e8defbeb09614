/*
 * Builds parallel cameras by fitting a calibration to two corner points and pairing it with a pose
 * derived from a view matrix.
 */
#include "render/ortho_camera.h"

#include <stdexcept>

#include "document/placement.h"

void makeOrthoCalibration(Calibration& calibration, std::uint64_t width, std::uint64_t height,
                          const vector2<double>& a, const vector2<double>& b) {
    calibration = Calibration(9, width, height);
    const double w = static_cast<double>(width);
    const double h = static_cast<double>(height);
    const double sx = w / (b.x - a.x);
    // y sets the focal scale and b1 carries what x needs beyond it, so pixels need not be square.
    // With w = 200 and x from -1 to 3, sx is 50 and cx is -50, the offset from the image middle
    // that puts x = -1 on pixel 0.
    calibration.f = h / (b.y - a.y);
    calibration.b1 = sx - calibration.f;
    calibration.cx = -sx * (a.x + b.x) / 2.0;
    calibration.cy = -calibration.f * (a.y + b.y) / 2.0;
}

void makeOrthoCamera(CameraTransform& camera, const matrix4x4<double>& view, std::uint64_t width,
                     std::uint64_t height, const vector2<double>& corner0, const vector2<double>& corner1) {
    matrix4x4<double> flip = matrix4x4<double>::identity();
    flip(1, 1) = -1.0;
    flip(2, 2) = -1.0;
    Calibration calibration;
    // The flip turns y up into y down, so the corner heights change sign too; a top corner above
    // the bottom one then gives a positive f.
    makeOrthoCalibration(calibration, width, height, vector2<double>(corner0.x, -corner0.y),
                         vector2<double>(corner1.x, -corner1.y));
    matrix4x4<double> pose;
    if (!invertMatrix4x4(multiply(flip, view).data(), pose.data()))
        throw std::runtime_error("Singular view matrix");
    camera = CameraTransform(pose, calibration);
}
