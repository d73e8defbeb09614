#include "gpu/ocl_camera_project.h"

#include <stdexcept>

#include "camera/calibration.h"
#include "gpu/context.h"
#include "gpu/ocl_engine.h"

namespace ocl {
namespace {

const Kernel kProject(&programs::camera_project(), "camera_project");
const Kernel kUnproject(&programs::camera_project(), "camera_unproject");

void identity(Matrix3x3f& m) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) m.rows[r][c] = r == c ? 1.0f : 0.0f;
}

void launch(const Kernel& kernel, const CameraRecords& camera, const gpu::shared_device_buffer& input,
            gpu::shared_device_buffer& output, int32_t count) {
    if (camera.calibration.fourier_enabled)
        throw std::runtime_error("Fourier correction is not supported by the camera projection kernels");
    if (count <= 0 || gpu::Context::current().backend() != gpu::Backend::OpenCL) return;
    const int32_t offset = 0;
    const KernelArg a0(input), a1(output), a2(&camera.calibration), a3(&camera.shutter), a4(&camera.film),
        a5(&camera.film_inverse), a6(&camera.exterior), a7(&count), a8(&offset);
    const uint64_t groups = (uint64_t(count) + 255) / 256;
    launchKernelTiled(kernel, gpu::WorkSize(1, 256, 1, 1, groups * 256, 1, 1), {&a0, &a1, &a2, &a3, &a4, &a5, &a6, &a7, &a8});
}

}  // namespace

CameraRecords cameraRecords(const Calibration& c, const double rotation[9], const double center[3], double scale) {
    if (c.hasRpc() || c.type == int32_t(SensorType::RPC)) throw std::runtime_error("RPC coefficients not supported on GPU");
    if (c.hasEbner()) throw std::runtime_error("Ebner correction not supported on GPU");
    if (c.b3 != 0 || c.s1 != 0 || c.s2 != 0 || c.s3 != 0 || c.s4 != 0)
        throw std::runtime_error("Calibration coefficients b3 and s1 to s4 not supported on GPU");
    CameraRecords r;
    CalibrationCl& k = r.calibration;
    k.brown = {float(c.k1), float(c.k2), float(c.k3), float(c.k4), float(c.p1), float(c.p2), float(c.p3),
               float(c.p4), float(c.radiusLimit)};
    k.type = c.type;
    k.width = int32_t(c.width);
    k.height = int32_t(c.height);
    k.f = float(c.f);
    k.cx = float(c.cx);
    k.cy = float(c.cy);
    k.b1 = float(c.b1);
    k.b2 = float(c.b2);
    k.brown_enabled = c.distortionEnabled ? 1 : 0;
    k.fourier_enabled = c.hasCorrectionGrid() ? 1 : 0;
    identity(r.film);
    identity(r.film_inverse);
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) r.exterior.rotation.rows[row][col] = float(rotation[row * 3 + col]);
    r.exterior.center[0] = float(center[0]);
    r.exterior.center[1] = float(center[1]);
    r.exterior.center[2] = float(center[2]);
    r.exterior.center[3] = float(scale);
    return r;
}

void projectPoints(const CameraRecords& camera, const gpu::shared_device_buffer& points,
                   gpu::shared_device_buffer& pixels, int32_t count) {
    launch(kProject, camera, points, pixels, count);
}

void unprojectPoints(const CameraRecords& camera, const gpu::shared_device_buffer& pixels,
                     gpu::shared_device_buffer& points, int32_t count) {
    launch(kUnproject, camera, pixels, points, count);
}

}  // namespace ocl
