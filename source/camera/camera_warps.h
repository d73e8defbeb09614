#pragma once

// The typed resampling kernels behind remapImage and warpImage: photos carried between camera models
// (bilinear, with an optional depth map), 8-bit masks carried by the nearest pixel, undistortion through a
// calibration and homography warps through the camera's distortion.
//
// Pixel coordinates are continuous with the origin at the top-left corner; the centre of pixel (c, r) is
// (c + 0.5, r + 0.5). Samples that cannot be taken are 0 in every channel. Results get the source's
// channel count and roles.

#include <cstdint>

#include "camera/calibration.h"
#include "camera/camera_transform.h"
#include "geom/matrix.h"
#include "image/any_image.h"

// The photo `image`, seen by `source`, as the target camera (pose and calibration, which gives the result
// size) sees it. A non-empty depth map counts when the camera centres differ by more than 1e-10 or the
// source has a rolling shutter; it then holds one sample per 2 x 2 pixels of the target grid
// (depthInTarget) or of `image`, a different size throwing "Wrong depth map size: ...". Instances for every
// element type but half.
template <class T>
typed_image<T> warpImage(const typed_image<T>& image, const CameraTransform& source, const matrix4x4<double>& targetPose,
                         const Calibration& targetCalibration, const typed_image<float>& depth, bool depthInTarget);

// An 8-bit image of the grid (sourcePose, sourceCalibration) in the grid of `target`, nearest pixel. Depth,
// at full resolution and 0 for none, only follows a rolling shutter of the target. An RPC source maps by the
// image normalisations of the two RPC models; std::runtime_error "Target calibration is not an RPC model"
// when the target's is not one.
typed_image<uint8_t> warpImageNearest(const typed_image<uint8_t>& image, const matrix4x4<double>& sourcePose,
                                      const Calibration& sourceCalibration, const CameraTransform& target,
                                      const typed_image<float>& depth, bool depthInTarget);

// The photo as the same camera without lens distortion would have seen it. uint8 and float.
template <class T> typed_image<T> undistortImage(const typed_image<T>& image, const Calibration& calibration);

// Every output pixel centre carried back through H^-1 into the ideal pixel plane of the camera, moved onto
// the photo by its distortion and sampled bilinearly. All element types.
template <class T>
typed_image<T> warpHomography(const typed_image<T>& image, const matrix3x3<double>& H, const Calibration& camera,
                              uint64_t width, uint64_t height);
// The same into an existing image of the source's type and channel count, with the homography
// A3 * inverse(B3) of the upper-left blocks of two transforms; empty_image "Empty image" when either image
// is empty. uint8 and float.
template <class T>
void warpHomographyInto(const typed_image<T>& image, typed_image<T>& destination, const matrix4x4<double>& A,
                        const matrix4x4<double>& B, const Calibration& camera);

// Installs these kernels as the homography and photo warps of remapImage and warpImage.
void installCameraWarps();
