/*
 * Resamples images through a homography with lens distortion, or between camera models, choosing
 * the route by element type. Half-float images are remapped here, while the other types go to a
 * warp installed beforehand through a setter. The reduced 8-bit routes adapt the matrix and
 * calibration to the smaller image and then join the common remapping path. Both installed warps
 * are guarded by one mutex, held only while a warp is stored or copied.
 */
#include "camera/image_remap.h"

#include <cmath>
#include <mutex>
#include <stdexcept>

#include "image/resampling/resize.h"

namespace {

// Function-local statics are built on first use, so a setter called during static initialisation
// of another source file finds the mutex and the hooks ready.
std::mutex& warpMutex() {
    static std::mutex mutex;
    return mutex;
}

HomographyWarp& installedWarp() {
    static HomographyWarp warp;
    return warp;
}

PhotoWarp& installedPhotoWarp() {
    static PhotoWarp warp;
    return warp;
}

// Works backwards from each output pixel, so every output pixel is written exactly once and rows
// can run in parallel without sharing any output.
any_image remapHalf(const any_image& image, const matrix3x3<double>& H, const Calibration& calibration, uint64_t width,
                    uint64_t height) {
    matrix3x3<double> G;
    // A singular homography maps every pixel nowhere: the zero matrix gives zeros throughout.
    if (!invertMatrix3x3(H, G)) G = matrix3x3<double>();
    const typed_image<half> src(image);
    typed_image<half> out(width, height, src.channels);
    for (int r = 0; r < kChannelRoleCount; ++r) out.roles[r] = src.roles[r];
    const uint64_t c = src.channels;
    const int64_t sw = int64_t(src.width), sh = int64_t(src.height);
    const int64_t rows = int64_t(height);
#pragma omp parallel for schedule(dynamic) if (width * height * c >= (uint64_t(1) << 15))
    for (int64_t oy = 0; oy < rows; ++oy) {
        half* o = out.row(uint64_t(oy));
        for (uint64_t ox = 0; ox < width; ++ox, o += c) {
            // Pixel centres lie at half-integers, sample indices at integers. With an identity
            // matrix and no distortion, ox = 10 becomes 10.5 and then u = 10 again, so the blend
            // returns the source value itself.
            const double X = double(ox) + 0.5, Y = double(oy) + 0.5;
            const double d = G(2, 0) * X + G(2, 1) * Y + G(2, 2);
            const vector2<double> ideal((G(0, 0) * X + G(0, 1) * Y + G(0, 2)) / d,
                                        (G(1, 0) * X + G(1, 1) * Y + G(1, 2)) / d);
            const vector2<double> p = calibration.distortPixel(ideal);
            const double u = p.x - 0.5, v = p.y - 0.5;
            // Outside (NaN included) before any conversion to an integer.
            if (!(u >= -1.0 && u < double(sw) && v >= -1.0 && v < double(sh))) {
                for (uint64_t k = 0; k < c; ++k) o[k] = half(0.0f);
                continue;
            }
            const int64_t i = int64_t(u), j = int64_t(v);
            // The blend also reads column i + 1 and row j + 1, so for a source 100 wide the last
            // usable i is 98.
            if (!(i >= 0 && i < sw - 1 && j >= 0 && j < sh - 1)) {
                for (uint64_t k = 0; k < c; ++k) o[k] = half(0.0f);
                continue;
            }
            const float fx = float(u - double(i)), fy = float(v - double(j));
            const half* p00 = src.row(uint64_t(j)) + uint64_t(i) * c;
            const half* p01 = src.row(uint64_t(j + 1)) + uint64_t(i) * c;
            for (uint64_t k = 0; k < c; ++k) {
                // The four weights add up to 1: fx = 0.25 and fy = 0.5 give 0.375, 0.125, 0.375
                // and 0.125.
                const float value = (1 - fx) * (1 - fy) * float(p00[k]) + fx * (1 - fy) * float(p00[k + c]) +
                                    (1 - fx) * fy * float(p01[k]) + fx * fy * float(p01[k + c]);
                o[k] = half(value);
            }
        }
    }
    return out;
}

}  // namespace

// Replaces the previous warp; storing an empty function makes later calls that need it throw
// std::logic_error.
void setHomographyWarp(HomographyWarp warp) {
    std::lock_guard<std::mutex> lock(warpMutex());
    installedWarp() = std::move(warp);
}

any_image remapImage(const any_image& image, const matrix3x3<double>& H, const Calibration& calibration, uint64_t width,
                     uint64_t height) {
    if (image.empty()) return any_image();
    // Half is handled before the hook is looked up, so it works with no warp installed.
    if (image.type == DT_FLOAT16) return remapHalf(image, H, calibration, width, height);
    if (image.type < DT_INT8 || image.type > DT_FLOAT64) throwUnsupportedDataType(image.type);
    HomographyWarp warp;
    {
        std::lock_guard<std::mutex> lock(warpMutex());
        // The warp is copied under the lock and called after its release, so long remaps do not
        // block each other and a warp may itself call the setter without deadlock.
        warp = installedWarp();
    }
    if (!warp) throw std::logic_error("Homography warp is not registered");
    return warp(image, H, calibration, width, height);
}

// The output size stays that of the full-resolution request; only the source side of the mapping
// changes.
any_image remapReducedUint8(const any_image& reduced, const matrix3x3<double>& M, const Calibration& calibration,
                            uint64_t width, uint64_t height, int32_t c) {
    const typed_image<uint8_t> bytes(reduced);
    if (c == 1) return remapImage(bytes, M, calibration, width, height);
    matrix3x3<double> scaled = M;
    // Scaling the first two columns is M * diag(c, c, 1): with c = 4, reduced position (100, 50)
    // is treated as (400, 200) before M applies.
    for (int r = 0; r < 3; ++r) {
        scaled(r, 0) *= c;
        scaled(r, 1) *= c;
    }
    Calibration adapted(calibration);
    // The calibration takes the opposite scale, 1 / c, so that its distortion works in pixels of
    // the reduced image. It is done on a copy because the caller's calibration is const.
    matrix3x3<double> shrink = matrix3x3<double>::identity();
    shrink(0, 0) = shrink(1, 1) = 1.0 / c;
    adapted.transform(bytes.width, bytes.height, shrink);
    return remapImage(bytes, scaled, adapted, width, height);
}

any_image remapUint8(const any_image& image, const matrix3x3<double>& M, const Calibration& calibration, uint64_t width,
                     uint64_t height, int32_t c) {
    const typed_image<uint8_t> bytes(image);
    if (c == 1) return remapImage(bytes, M, calibration, width, height);
    const any_image reduced = downscale(bytes, c);
    // A reduction that leaves no pixels ends here with an empty 8-bit image.
    if (reduced.empty()) return typed_image<uint8_t>();
    return remapReducedUint8(reduced, M, calibration, width, height, c);
}

void setPhotoWarp(PhotoWarp warp) {
    std::lock_guard<std::mutex> lock(warpMutex());
    installedPhotoWarp() = std::move(warp);
}

any_image warpImage(const any_image& image, const CameraTransform& source, const matrix4x4<double>& targetPose,
                    const Calibration& targetCalibration, const typed_image<float>& depth, bool depthInTarget) {
    if (image.empty()) return any_image();
    if (image.type < DT_INT8 || image.type > DT_FLOAT64) throwUnsupportedDataType(image.type);
    // Same pattern as in remapImage: copy under the lock, call without it.
    PhotoWarp warp;
    {
        std::lock_guard<std::mutex> lock(warpMutex());
        warp = installedPhotoWarp();
    }
    if (!warp) throw std::logic_error("Photo warp is not registered");
    if (image.type != DT_FLOAT16) return warp(image, source, targetPose, targetCalibration, depth, depthInTarget);
    const ChannelLayout layout = image.layout();
    const any_image warped =
        warp(image.convertTo(layout, DT_FLOAT32), source, targetPose, targetCalibration, depth, depthInTarget);
    // The layout is taken from the warped image, not from the source, so the conversion back
    // changes only the element type.
    return warped.convertTo(warped.layout(), DT_FLOAT16);
}
