#pragma once

// The camera records the OpenCL programs take by value, laid out byte for byte as the kernels see them,
// their filling from a calibration and pose, and the point projection and unprojection of
// "camera_project".

#include <cstddef>
#include <cstdint>

#include "gpu/ocl_program.h"
#include "gpu/shared_device_buffer.h"

class Calibration;

namespace ocl {

struct BrownCorrectionCl {
    float k1, k2, k3, k4, p1, p2, p3, p4, r2max;
};

struct WarpCorrectionCl {
    float a0, c0, a1, b1;
};

struct FourierCorrectionCl {
    uint32_t ncoeff;
    float extent_min_x, extent_min_y, extent_max_x, extent_max_y;
};

struct CalibrationCl {
    BrownCorrectionCl brown;
    WarpCorrectionCl warp;
    FourierCorrectionCl fourier;
    int32_t type;
    int32_t width;
    int32_t height;
    float f, cx, cy, b1, b2;
    int32_t brown_enabled;
    int32_t fourier_enabled;
};

// A float3 of the kernels: 16 bytes, the fourth lane unused.
struct alignas(16) Float3Cl {
    float x = 0, y = 0, z = 0, unused = 0;
};

struct RollingShutterCl {
    Float3Cl translation;
    Float3Cl rotation_vector;
};

// Three rows of four floats, the fourth written as 0.
struct alignas(16) Matrix3x3f {
    float rows[3][4] = {};
};

struct alignas(16) CameraExteriorTransformCl {
    // Columns are the camera axes in world coordinates.
    Matrix3x3f rotation;
    // Projection centre and scale (w).
    float center[4] = {0, 0, 0, 1};
};

static_assert(sizeof(BrownCorrectionCl) == 36 && sizeof(WarpCorrectionCl) == 16 && sizeof(FourierCorrectionCl) == 20);
static_assert(sizeof(CalibrationCl) == 112 && offsetof(CalibrationCl, type) == 72 &&
              offsetof(CalibrationCl, fourier_enabled) == 108);
static_assert(sizeof(RollingShutterCl) == 32 && sizeof(Matrix3x3f) == 48 && sizeof(CameraExteriorTransformCl) == 64);

// The five camera arguments of the kernels.
struct CameraRecords {
    CalibrationCl calibration{};
    RollingShutterCl shutter{};
    Matrix3x3f film;
    Matrix3x3f film_inverse;
    CameraExteriorTransformCl exterior;
};

// Records of a calibration and a pose (rotation row-major with the camera axes as columns, centre, scale),
// with identity film matrices and no rolling shutter. Calibrations the records cannot express are refused
// with std::runtime_error: RPC models, Ebner corrections, b3, s1 to s4.
CameraRecords cameraRecords(const Calibration& calibration, const double rotation[9], const double center[3],
                            double scale = 1.0);

// Pixels (2 floats each; FLT_MAX, FLT_MAX where a point does not project) of n world points (4 floats each),
// and world points (4 floats each; zero where a pixel has no ray) of n pixels with depth (u, v, d, -). On
// the current OpenCL context; the calibration must not enable the Fourier correction, for which these
// kernels have no coefficients.
void projectPoints(const CameraRecords& camera, const gpu::shared_device_buffer& points,
                   gpu::shared_device_buffer& pixels, int32_t count);
void unprojectPoints(const CameraRecords& camera, const gpu::shared_device_buffer& pixels,
                     gpu::shared_device_buffer& points, int32_t count);

namespace programs {
const Program& camera_project();
}  // namespace programs

}  // namespace ocl
