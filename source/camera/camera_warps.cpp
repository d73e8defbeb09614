/*
 * Resamples images by inverse mapping: each output pixel centre is carried to a position in the
 * source image and the value is taken there, or 0 when no sample can be had. The camera warps do
 * this through a viewing ray, first as a direction at infinity and then, where depth counts, as a
 * point at a finite distance. Undistortion and the homography warps go through the calibration's
 * distortion instead and share one clamped bilinear sampler. Rows run in parallel over shared
 * read-only inputs, each call writing its own output row. installCameraWarps hands the photo and
 * homography warps to the type-erased front end.
 */
#include "camera/camera_warps.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "camera/image_remap.h"
#include "camera/rpc_model.h"
#include "core/exceptions.h"
#include "image/kernels/kernel_dispatch.h"

using image_kernels::dispatchAllTypes;
using image_kernels::ElementTag;
using image_kernels::toDouble;
using image_kernels::truncateTo;

namespace {

// Results are constructed from a size and a channel count alone, so the meaning of the channels
// has to be copied over separately. The element types may differ in principle, since the source is
// taken as any_image.
template <class T> void takeRoles(typed_image<T>& out, const any_image& source) {
    for (int r = 0; r < kChannelRoleCount; ++r) out.roles[r] = source.roles[r];
}

// Clears one pixel of c interleaved channels; the sampling loops use it for positions that have no
// source.
template <class T> void zeroPixel(T* o, uint64_t c) {
    for (uint64_t k = 0; k < c; ++k) o[k] = T(0);
}

// Bilinear sample at cell (ix, iy) with weights (fx, fy), summed in double in a fixed order. `x1` and `y1`
// are the offsets of the right and lower neighbours (0 where they are clamped to the last column or row).
template <class T>
void bilinear(const typed_image<T>& image, int64_t ix, int64_t iy, uint64_t x1, uint64_t y1, double fx, double fy,
              T* o) {
    // Channels are interleaved, so neighbouring pixels lie c elements apart. With fx = 0.25 and fy
    // = 0.5 the weights are 0.375 and 0.125 on the upper row and the same on the lower one. A zero
    // offset makes both samples of a pair the same element, so their weights add up on it. The
    // caller must guarantee that iy + y1 and ix + x1 are inside the image, as nothing is checked
    // here.
    const uint64_t c = image.channels;
    const T* p00 = image.row(uint64_t(iy)) + uint64_t(ix) * c;
    const T* p01 = image.row(uint64_t(iy) + y1) + uint64_t(ix) * c;
    const uint64_t dx = x1 * c;
    for (uint64_t k = 0; k < c; ++k) {
        const double v = (1 - fx) * (1 - fy) * toDouble(p00[k]) + fx * (1 - fy) * toDouble(p00[k + dx]) +
                         (1 - fx) * fy * toDouble(p01[k]) + fx * fy * toDouble(p01[k + dx]);
        o[k] = truncateTo<T>(v);
    }
}

// Sampling at a distorted photo position (u, v) in pixel units. Cells up to the last pixel centre are
// taken, the last row and column with themselves as their neighbours, so that an identity mapping keeps
// every pixel; positions before the first centre (or NaN) give 0.
template <class T> void sampleClamped(const typed_image<T>& image, double u, double v, T* o) {
    // Pixel centres lie at half integers, so taking off 0.5 makes whole numbers fall on centres.
    // In an image 4 wide, u = 2.75 gives su = 2.25, that is cell 2 with weight 0.25 on column 3; u
    // = 4.4 gives su = 3.9, cell 3, which is blended with itself and returns the last column
    // unchanged.
    const double su = u - 0.5, sv = v - 0.5;
    const int64_t sw = int64_t(image.width), sh = int64_t(image.height);
    // The test is written as a negated conjunction because any comparison with NaN is false; the
    // position is thus rejected before the casts below, which would be undefined for it.
    if (!(su >= 0.0 && su < double(sw) && sv >= 0.0 && sv < double(sh))) return zeroPixel(o, image.channels);
    const int64_t cu = int64_t(std::floor(su)), cv = int64_t(std::floor(sv));
    bilinear(image, cu, cv, cu + 1 < sw ? 1 : 0, cv + 1 < sh ? 1 : 0, su - double(cu), sv - double(cv), o);
}

vector3<double> rotate(const matrix3x3<double>& R, const vector3<double>& v) { return R * v; }

// The rotation block of a camera-to-world pose with each column scaled to unit length.
matrix3x3<double> poseRotation(const matrix4x4<double>& pose) {
    matrix3x3<double> R;
    for (int c = 0; c < 3; ++c) {
        const double n = std::sqrt(pose(0, c) * pose(0, c) + pose(1, c) * pose(1, c) + pose(2, c) * pose(2, c));
        for (int r = 0; r < 3; ++r) R(r, c) = n > 0 ? pose(r, c) / n : 0.0;
    }
    return R;
}

// Both callers pass the target's calibration, so "calib" reports the target grid even when the
// depth map is laid out on the source image.
[[noreturn]] void wrongDepthSize(const Calibration& calib, const any_image& image, const any_image& depth, int line) {
    throw std::runtime_error("Wrong depth map size: calib=" + std::to_string(calib.width) + "x" +
                             std::to_string(calib.height) + ", image=" + std::to_string(image.width) + "x" +
                             std::to_string(image.height) + ", depth_map=" + std::to_string(depth.width) + "x" +
                             std::to_string(depth.height) + " (line " + std::to_string(line));
}

// The line numbers that the depth size messages report; they identify the check to support.
constexpr int kBilinearDepthCheck = 343;
constexpr int kNearestDepthCheck = 499;

// Parallel row loop over contiguous blocks of rows in thread order.
template <class F> void forRowBlocks(uint64_t rows, int team, F&& perRow) {
#pragma omp parallel num_threads(team)
    {
        uint64_t first = 0, count = 0;
        // The split uses the number of threads actually running, since OpenMP may grant fewer than
        // the team asked for; splitting by the requested number would leave rows undone.
        image_kernels::rowBlock(rows, omp_get_thread_num(), omp_get_num_threads(), first, count);
        for (uint64_t i = first; i < first + count; ++i) perRow(i);
    }
}

// The team follows this thread's OpenMP switch.
template <class F> void forRows(uint64_t rows, uint64_t work, F&& perRow) {
    forRowBlocks(rows, image_kernels::teamSize(work), perRow);
}

}  // namespace

// Works in up to two projections per pixel. The first treats the target ray as a point at
// infinity, which is exact when both cameras share a centre. If depth counts, the ray is cut at
// the stored distance and the resulting world point is projected again, replacing the first
// position.
template <class T>
typed_image<T> warpImage(const typed_image<T>& image, const CameraTransform& source, const matrix4x4<double>& targetPose,
                         const Calibration& targetCalibration, const typed_image<float>& depth, bool depthInTarget) {
    if (image.empty()) return typed_image<T>();
    const uint64_t Wt = targetCalibration.width, Ht = targetCalibration.height, C = image.channels;
    typed_image<T> out(Wt, Ht, C);
    const matrix3x3<double> R = poseRotation(targetPose);
    const vector3<double> Ct = CameraTransform::centerOfProjection(targetPose);

    bool useDepth = false;
    if (!depth.empty()) {
        // With a common centre and no rolling shutter the distance along a ray does not change
        // where it lands, so depth is ignored, and a map of the wrong size is then not reported
        // either.
        const vector3<double> d = source.centerOfProjection() - Ct;
        const bool sameCentre = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z) <= 1e-10;
        if (!(source.rollingShutter().isZero() && sameCentre)) {
            const uint64_t w = depthInTarget ? Wt : image.width, h = depthInTarget ? Ht : image.height;
            // Half resolution is rounded up so that an odd last row or column still has a sample:
            // a grid 5 wide needs 3, and pixel 4 reads sample 4 / 2 = 2.
            if (depth.width != (w + 1) / 2 || depth.height != (h + 1) / 2)
                wrongDepthSize(targetCalibration, image, depth, kBilinearDepthCheck);
            useDepth = true;
        }
    }

    const int64_t Ws = int64_t(image.width), Hs = int64_t(image.height);
    // Splits a projected position into cell and fraction and accepts it only if the right and
    // lower neighbours exist. Unlike sampleClamped it refuses the last column and row: for a width
    // of 4, uv.x = 3.25 gives x = 2.75 and cell 2, while uv.x = 3.5 gives cell 3 and is refused.
    const auto inside = [&](const vector2<double>& uv, double& x, double& y, int64_t& ix, int64_t& iy) {
        x = uv.x - 0.5;
        y = uv.y - 0.5;
        // NaN fails here before any conversion to an integer.
        if (!(x >= 0.0 && x < double(Ws) && y >= 0.0 && y < double(Hs))) return false;
        ix = int64_t(std::floor(x));
        iy = int64_t(std::floor(y));
        return ix < Ws - 1 && iy < Hs - 1;
    };

    forRows(Ht, Wt * Ht * C, [&](uint64_t i) {
        T* o = out.row(i);
        for (uint64_t j = 0; j < Wt; ++j, o += C) {
            vector3<double> r;
            // The target pose is not applied yet: r is in the target camera's frame and R turns it
            // into the world frame below.
            if (!targetCalibration.unproject(vector2<double>(double(j) + 0.5, double(i) + 0.5), r)) {
                zeroPixel(o, C);
                continue;
            }
            vector2<double> uv;
            double x, y;
            int64_t ix, iy;
            // A fourth coordinate of 0 marks a direction, so the translation between the cameras
            // has no part in this projection.
            if (!source.project(vector4<double>(rotate(R, r), 0.0), uv) || !inside(uv, x, y, ix, iy)) {
                zeroPixel(o, C);
                continue;
            }
            if (useDepth) {
                // A source-side map is read at the cell found by the first projection, which is
                // why that one has to succeed before depth can be used. Integer halving picks the
                // sample covering the 2 x 2 block, with no interpolation between depths.
                const double D = depthInTarget ? double(depth.at(j / 2, i / 2, 0))
                                               : double(depth.at(uint64_t(ix) / 2, uint64_t(iy) / 2, 0));
                const double len = std::sqrt(r.x * r.x + r.y * r.y + r.z * r.z);
                // The ray is brought to unit length, so D is a distance from the target centre
                // along the ray and not a depth along the optical axis. A ray of practically no
                // length gives the zero vector, which avoids the division.
                const vector3<double> n = len < 1e-20 ? vector3<double>() : r * (1.0 / len);
                const vector3<double> X = rotate(R, n * D) + Ct;
                // Overwrites uv, x, y and the cell, so the sampling below is the same with or
                // without depth.
                if (!source.project(vector4<double>(X, 1.0), uv) || !inside(uv, x, y, ix, iy)) {
                    zeroPixel(o, C);
                    continue;
                }
            }
            // Neighbour offsets of 1 need no clamping because inside() has already refused the
            // last column and row.
            bilinear(image, ix, iy, 1, 1, x - double(ix), y - double(iy), o);
        }
    });
    takeRoles(out, image);
    return out;
}

// Copies whole pixels without blending, so the output holds only values present in the source,
// apart from the 0 of unmapped pixels; that matters for masks and labels, where an average would
// be meaningless.
typed_image<uint8_t> warpImageNearest(const typed_image<uint8_t>& image, const matrix4x4<double>& sourcePose,
                                      const Calibration& sourceCalibration, const CameraTransform& target,
                                      const typed_image<float>& depth, bool depthInTarget) {
    if (image.empty()) return typed_image<uint8_t>();
    const uint64_t Wt = target.width(), Ht = target.height(), C = image.channels;
    const int64_t Ws = int64_t(image.width), Hs = int64_t(image.height);
    // No half-pixel shift is taken off here: pixel c covers [c, c + 1), so flooring the continuous
    // position gives the nearest centre, and 2.9 reads column 2. The range check also covers
    // positions that moved outside after the depth step.
    const auto copyPixel = [&](uint8_t* o, double x, double y) {
        if (!(x >= 0.0 && x < double(Ws) && y >= 0.0 && y < double(Hs))) return zeroPixel(o, C);
        const uint8_t* s = image.row(uint64_t(std::floor(y))) + uint64_t(std::floor(x)) * C;
        for (uint64_t k = 0; k < C; ++k) o[k] = s[k];
    };

    // This branch uses neither poses nor depth, just the offset and scale of each model along each
    // axis. With a target offset and scale of 50 and a source offset and scale of 100, column 62
    // becomes (62.5 - 50) / 50 * 100 + 100 = 125 and reads source column 125.
    if (sourceCalibration.type == int32_t(SensorType::RPC)) {
        // A target without its own RPC model would supply zero scales and divide by zero.
        if (target.calibration().type != int32_t(SensorType::RPC))
            throw std::runtime_error("Target calibration is not an RPC model");
        const RPCModel& tm = target.calibration().rpc();
        const RPCModel& sm = sourceCalibration.rpc();
        typed_image<uint8_t> out(Wt, Ht, C);
        forRows(Ht, Wt * Ht * C, [&](uint64_t i) {
            uint8_t* o = out.row(i);
            const double y = ((double(i) + 0.5) - tm.imageOffset.y) / tm.imageScale.y * sm.imageScale.y +
                             sm.imageOffset.y;
            for (uint64_t j = 0; j < Wt; ++j, o += C) {
                const double x = ((double(j) + 0.5) - tm.imageOffset.x) / tm.imageScale.x * sm.imageScale.x +
                                 sm.imageOffset.x;
                copyPixel(o, x, y);
            }
        });
        takeRoles(out, image);
        return out;
    }

    typed_image<uint8_t> out(Wt, Ht, C);
    const matrix3x3<double> R = poseRotation(target.transform());
    bool useDepth = false;
    // Without a rolling shutter the depth map is neither used nor checked for size, even when the
    // two camera centres differ.
    if (!target.rollingShutter().isZero() && !depth.empty()) {
        const uint64_t w = depthInTarget ? Wt : image.width, h = depthInTarget ? Ht : image.height;
        if (depth.width != w || depth.height != h)
            wrongDepthSize(target.calibration(), image, depth, kNearestDepthCheck);
        useDepth = true;
    }
    const CameraTransform sourceModel(sourcePose, sourceCalibration);
    // The ray camera is a copy of the target whose shutter keeps everything but its translation,
    // because a direction at infinity cannot depend on where the camera stood. The original
    // target, with its full shutter, is kept for the finite points below.
    CameraTransform rayCamera(target);
    RollingShutter shutter = target.rollingShutter();
    shutter.clearTranslation();
    rayCamera.setRollingShutter(shutter);

    forRows(Ht, Wt * Ht * C, [&](uint64_t i) {
        uint8_t* o = out.row(i);
        for (uint64_t j = 0; j < Wt; ++j, o += C) {
            const vector2<double> p(double(j) + 0.5, double(i) + 0.5);
            vector3<double> r;
            vector2<double> uv;
            // The position must lie within the image here already, since a source-side depth map
            // is indexed with it before copyPixel makes its own check.
            if (!rayCamera.unprojectDirection(p, r) || !sourceModel.project(vector4<double>(rotate(R, r), 0.0), uv) ||
                !(uv.x >= 0.0 && uv.x < double(Ws) && uv.y >= 0.0 && uv.y < double(Hs))) {
                zeroPixel(o, C);
                continue;
            }
            if (useDepth) {
                const double D = depthInTarget ? double(depth.at(j, i, 0))
                                               : double(depth.at(uint64_t(uv.x), uint64_t(uv.y), 0));
                // A depth of 0 leaves uv from the direction at infinity in place, so pixels
                // without depth are still filled.
                if (D != 0.0) {
                    vector3<double> X;
                    if (!target.unprojectWorld(p, D, X) || !sourceModel.project(vector4<double>(X, 1.0), uv)) {
                        zeroPixel(o, C);
                        continue;
                    }
                }
            }
            copyPixel(o, uv.x, uv.y);
        }
    });
    takeRoles(out, image);
    return out;
}

// The output grid stands for the undistorted photo: each of its centres is moved by the distortion
// to where the real lens recorded it, so no inverse of the distortion is needed. The size stays
// that of the input.
template <class T> typed_image<T> undistortImage(const typed_image<T>& image, const Calibration& calibration) {
    if (image.empty()) return typed_image<T>();
    typed_image<T> out(image.width, image.height, image.channels);
    const uint64_t W = image.width, H = image.height, C = image.channels;
    // The default team whatever this thread's switch says.
    forRowBlocks(H, image_kernels::defaultTeamSize(W * H * C), [&](uint64_t y) {
        T* o = out.row(y);
        for (uint64_t x = 0; x < W; ++x, o += C) {
            const vector2<double> p = calibration.distortPixel(vector2<double>(double(x) + 0.5, double(y) + 0.5));
            sampleClamped(image, p.x, p.y, o);
        }
    });
    takeRoles(out, image);
    return out;
}

namespace {

// Shared loop of both homography warps. G leads from output pixels to the ideal pixel plane, so
// callers pass the inverse direction. For a pure shift with G(0, 2) = -10, output column 12 has X
// = 12.5 and ideal x = 2.5, which without distortion samples exactly column 2. Output size comes
// from out, but the pixel step comes from image, so both must have the same channel count.
template <class T>
void homographyRows(const typed_image<T>& image, typed_image<T>& out, const matrix3x3<double>& G,
                    const Calibration& camera, bool dynamicRows) {
    const uint64_t W = out.width, H = out.height, C = image.channels;
    const auto row = [&](uint64_t y) {
        T* o = out.row(y);
        const double Y = double(y) + 0.5;
        for (uint64_t x = 0; x < W; ++x, o += C) {
            const double X = double(x) + 0.5;
            const double d = G(2, 0) * X + G(2, 1) * Y + G(2, 2);
            const vector2<double> ideal((G(0, 0) * X + G(0, 1) * Y + G(0, 2)) / d,
                                        (G(1, 0) * X + G(1, 1) * Y + G(1, 2)) / d);
            const vector2<double> p = camera.distortPixel(ideal);
            sampleClamped(image, p.x, p.y, o);
        }
    };
    const int team = image_kernels::defaultTeamSize(W * H * C);
    // Both schedules give the same pixels, as a row depends on nothing but its index. The dynamic
    // one hands out single rows, which evens out the load when some rows fall mostly outside the
    // photo and finish early.
    if (dynamicRows) {
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
        for (int64_t y = 0; y < int64_t(H); ++y) row(uint64_t(y));
    } else {
        forRowBlocks(H, team, row);
    }
}

}  // namespace

template <class T>
typed_image<T> warpHomography(const typed_image<T>& image, const matrix3x3<double>& H, const Calibration& camera,
                              uint64_t width, uint64_t height) {
    if (image.empty()) return typed_image<T>();
    typed_image<T> out(width, height, image.channels);
    matrix3x3<double> G;
    // A singular homography maps every pixel to 0/0: the zero matrix gives a zero image.
    if (!invertMatrix3x3(H, G)) G = matrix3x3<double>();
    // The result may have any size; output pixels that map outside the photo become 0.
    homographyRows(image, out, G, camera, true);
    takeRoles(out, image);
    return out;
}

// An output pixel goes back through the inverse of B3 and then forward through A3, so equal
// invertible transforms leave just the camera's distortion. The destination keeps its own size and
// channel roles, and each of its pixels is overwritten.
template <class T>
void warpHomographyInto(const typed_image<T>& image, typed_image<T>& destination, const matrix4x4<double>& A,
                        const matrix4x4<double>& B, const Calibration& camera) {
    if (image.empty() || destination.empty()) throw empty_image("Empty image");
    matrix3x3<double> A3, B3, B3inv;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            A3(r, c) = A(r, c);
            B3(r, c) = B(r, c);
        }
    // A singular B3 leads to a zero product and so to the same zero image as in warpHomography.
    if (!invertMatrix3x3(B3, B3inv)) B3inv = matrix3x3<double>();
    homographyRows(image, destination, A3 * B3inv, camera, false);
}

// Each installed function recovers the element type from the image's run-time tag and calls the
// matching typed kernel.
void installCameraWarps() {
    setHomographyWarp([](const any_image& image, const matrix3x3<double>& H, const Calibration& calibration,
                         uint64_t width, uint64_t height) -> any_image {
        return dispatchAllTypes(image.type, [&](auto tag) -> any_image {
            using T = typename decltype(tag)::type;
            return warpHomography(typed_image<T>(image), H, calibration, width, height);
        });
    });
    setPhotoWarp([](const any_image& image, const CameraTransform& source, const matrix4x4<double>& targetPose,
                    const Calibration& targetCalibration, const typed_image<float>& depth,
                    bool depthInTarget) -> any_image {
        return dispatchAllTypes(image.type, [&](auto tag) -> any_image {
            using T = typename decltype(tag)::type;
            // The compile-time branch keeps warpImage from being instantiated for half, so such
            // photos are refused at run time with an exception, while the homography warp above
            // accepts them.
            if constexpr (std::is_same_v<T, half>) {
                throwUnsupportedDataType(image.type);
            } else {
                return warpImage(typed_image<T>(image), source, targetPose, targetCalibration, depth, depthInTarget);
            }
        });
    });
}

// The template bodies are in a source file, so other translation units can link only against the
// instances named here; a new element type needs its own line.
#define CORVANTIS_WARP_INSTANCES(T)                                                                                   \
    template typed_image<T> warpImage(const typed_image<T>&, const CameraTransform&, const matrix4x4<double>&,       \
                                      const Calibration&, const typed_image<float>&, bool);                          \
    template typed_image<T> warpHomography(const typed_image<T>&, const matrix3x3<double>&, const Calibration&,      \
                                           uint64_t, uint64_t);
CORVANTIS_WARP_INSTANCES(int8_t)
CORVANTIS_WARP_INSTANCES(uint8_t)
CORVANTIS_WARP_INSTANCES(int16_t)
CORVANTIS_WARP_INSTANCES(uint16_t)
CORVANTIS_WARP_INSTANCES(int32_t)
CORVANTIS_WARP_INSTANCES(uint32_t)
CORVANTIS_WARP_INSTANCES(float)
CORVANTIS_WARP_INSTANCES(int64_t)
CORVANTIS_WARP_INSTANCES(uint64_t)
CORVANTIS_WARP_INSTANCES(double)
#undef CORVANTIS_WARP_INSTANCES
template typed_image<half> warpHomography(const typed_image<half>&, const matrix3x3<double>&, const Calibration&,
                                          uint64_t, uint64_t);
template typed_image<uint8_t> undistortImage(const typed_image<uint8_t>&, const Calibration&);
template typed_image<float> undistortImage(const typed_image<float>&, const Calibration&);
template void warpHomographyInto(const typed_image<uint8_t>&, typed_image<uint8_t>&, const matrix4x4<double>&,
                                 const matrix4x4<double>&, const Calibration&);
template void warpHomographyInto(const typed_image<float>&, typed_image<float>&, const matrix4x4<double>&,
                                 const matrix4x4<double>&, const Calibration&);
