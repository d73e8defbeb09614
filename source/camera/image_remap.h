#pragma once

// Resampling photos into other image geometries, as engines reach it on untyped images: through a
// homography and the camera's distortion (every output pixel centre is carried back through the inverse of
// H into the ideal pixel plane, moved onto the photo by the calibration's distortion, and the photo is
// sampled there bilinearly; positions outside give 0), and between camera models.

#include <cstdint>
#include <functional>

#include "camera/calibration.h"
#include "camera/camera_transform.h"
#include "geom/matrix.h"
#include "image/any_image.h"

// The typed homography warp of the pixel kernels, one instance per element type but half, reached through
// this hook until it is linked in here; the kernels install it at start-up.
using HomographyWarp = std::function<any_image(const any_image& image, const matrix3x3<double>& H,
                                               const Calibration& calibration, uint64_t width, uint64_t height)>;
void setHomographyWarp(HomographyWarp warp);

// An empty image for an empty input. float16 is resampled here, in float and rounded to half; the other
// types go to the installed warp (std::logic_error "Homography warp is not registered" without one); a
// type without element size fails with "Unsupported data type: ".
any_image remapImage(const any_image& image, const matrix3x3<double>& H, const Calibration& calibration, uint64_t width,
                     uint64_t height);

// An 8-bit image remapped at 1/c of its resolution: reduced by the box factor c, the matrix scaled by
// diag(c, c, 1) and the calibration adapted to the reduced image, then remapped. c = 1 remaps directly.
any_image remapUint8(const any_image& image, const matrix3x3<double>& M, const Calibration& calibration, uint64_t width,
                     uint64_t height, int32_t c);
// The same for an image already reduced by c.
any_image remapReducedUint8(const any_image& reduced, const matrix3x3<double>& M, const Calibration& calibration,
                            uint64_t width, uint64_t height, int32_t c);

// The typed photo warp between camera models of the pixel kernels (every element type but half), reached
// through this hook until it is linked in here.
using PhotoWarp =
    std::function<any_image(const any_image& image, const CameraTransform& source, const matrix4x4<double>& targetPose,
                            const Calibration& targetCalibration, const typed_image<float>& depth, bool depthInTarget)>;
void setPhotoWarp(PhotoWarp warp);

// The photo as the target camera sees it. An empty image for an empty input; half-float images are
// warped as float32 and converted back, keeping their channel layout; the other types go to the installed
// warp (std::logic_error "Photo warp is not registered" without one).
any_image warpImage(const any_image& image, const CameraTransform& source, const matrix4x4<double>& targetPose,
                    const Calibration& targetCalibration, const typed_image<float>& depth, bool depthInTarget);
