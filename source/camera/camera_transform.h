#pragma once

// The camera model through which every engine projects world points into a photo and casts rays back out
// of it: one camera's pose (camera to world) with its cached inverse, the intrinsic Calibration, the camera's
// rolling-shutter motion, a sampled image correction, the crop of the calibration image that the photo
// covers and a 3x3 transform from calibration pixels to photo pixels with its cached inverse.
//
// A plain value: copyable, comparable, no shared state. Projection and unprojection report failure through
// their result and leave their outputs untouched then. The inverses are kept by cofactors; a singular
// matrix stores the zero matrix as its inverse.

#include "camera/calibration.h"
#include "camera/distortion_grid.h"
#include "camera/rolling_shutter.h"
#include "geom/bbox.h"
#include "geom/matrix.h"
#include "geom/oriented_bbox.h"
#include "geom/vector.h"

#include <array>
#include <cstdint>
#include <vector>

class CameraTransform {
public:
    // All zero: zero matrices, a default calibration, an empty grid and crop, no rolling shutter.
    CameraTransform();
    CameraTransform(const matrix4x4<double>& pose, const Calibration& calibration);
    CameraTransform(const matrix4x4<double>& pose, const Calibration& calibration, const RollingShutter& shutter);
    CameraTransform(const matrix4x4<double>& pose, const Calibration& calibration, const RollingShutter& shutter,
                    const bbox2<double>& crop);
    CameraTransform(const matrix4x4<double>& pose, const Calibration& calibration, const RollingShutter& shutter,
                    const bbox2<double>& crop, const matrix3x3<double>& pixelTransform, std::uint64_t width,
                    std::uint64_t height);
    // A copy of `other` moved by M (transformBy).
    CameraTransform(const CameraTransform& other, const matrix4x4<double>& M);

    void init(const matrix4x4<double>& pose, const Calibration& calibration, const RollingShutter& shutter,
              const bbox2<double>& crop, const matrix3x3<double>& pixelTransform, std::uint64_t width,
              std::uint64_t height);

    void setTransform(const matrix4x4<double>& pose);
    // pose := M * pose.
    void transformBy(const matrix4x4<double>& M);
    void setCalibration(const Calibration& calibration) { calibration_ = calibration; }
    void setRollingShutter(const RollingShutter& shutter) { rollingShutter_ = shutter; }
    void setCrop(const bbox2<double>& crop) { crop_ = crop; }
    void setSize(std::uint64_t width, std::uint64_t height) {
        width_ = width;
        height_ = height;
    }
    void setPixelTransform(const matrix3x3<double>& H);

    const matrix4x4<double>& transform() const { return transform_; }
    const Calibration& calibration() const { return calibration_; }
    Calibration& calibration() { return calibration_; }
    const RollingShutter& rollingShutter() const { return rollingShutter_; }
    const bbox2<double>& crop() const { return crop_; }
    const matrix3x3<double>& pixelTransform() const { return pixelTransform_; }
    const DistortionGrid& grid() const { return grid_; }
    std::uint64_t width() const { return width_; }
    std::uint64_t height() const { return height_; }

    // The calibration has no image size of its own (a film camera).
    bool isSizeless() const { return calibration_.width == 0 && calibration_.height == 0; }

    static vector3<double> centerOfProjection(const matrix4x4<double>& pose);
    vector3<double> centerOfProjection() const { return centerOfProjection(transform_); }
    // [Rn | -Rn c] (3x4, row-major): world to camera with any scale of the pose removed.
    std::array<double, 12> rigidWorldToCamera() const;

    // Camera point to photo pixel with the depth of the calibration (z, height or distance).
    bool projectFromCamera(const vector4<double>& point, vector2<double>& pixel, double& depth) const;
    bool projectFromCamera(const vector3<double>& point, vector2<double>& pixel, double& depth) const {
        return projectFromCamera(vector4<double>(point, 1.0), pixel, depth);
    }
    bool projectFromCamera(const vector3<double>& point, vector2<double>& pixel) const {
        double depth;
        return projectFromCamera(point, pixel, depth);
    }
    // World point to photo pixel.
    bool project(const vector4<double>& point, vector2<double>& pixel, double& depth) const;
    bool project(const vector3<double>& point, vector2<double>& pixel, double& depth) const {
        return project(vector4<double>(point, 1.0), pixel, depth);
    }
    bool project(const vector3<double>& point, vector2<double>& pixel) const {
        double depth;
        return project(point, pixel, depth);
    }
    bool project(const vector4<double>& point, vector2<double>& pixel) const {
        double depth;
        return project(point, pixel, depth);
    }

    // Camera-space direction of a photo pixel.
    bool unprojectDirection(const vector2<double>& pixel, vector3<double>& direction) const;
    // Camera-space point of a photo pixel at a depth.
    bool unprojectPoint(const vector2<double>& pixel, double depth, vector3<double>& point) const;
    // The world point at the tip of the unprojected direction.
    bool unprojectWorld(const vector2<double>& pixel, vector3<double>& point) const;
    bool unprojectWorld(const vector2<double>& pixel, double depth, vector3<double>& point) const;
    // World ray: origin and direction (not normalised).
    bool unprojectRay(const vector2<double>& pixel, vector3<double>& origin, vector3<double>& direction) const;
    // The same as the two world points origin and origin + direction.
    bool unprojectRayPoints(const vector2<double>& pixel, vector3<double>& first, vector3<double>& second) const;

    // Calibration pixel of the same camera without rolling-shutter motion and lens distortion. Throws
    // "Non-empty distortion grid" after buildDistortionGrid.
    bool undistortPixel(double x, double y, vector2<double>& out) const;

    // Residual of a world point against an observation (u, v, depth) in photo pixels; the (u, v) forms use
    // depth 0. Throw "Non-empty distortion grid" after buildDistortionGrid.
    bool error(const vector4<double>& point, const vector3<double>& observation, vector3<double>& out) const;
    bool error(const vector4<double>& point, const vector2<double>& observation, vector2<double>& out) const;
    bool error(const vector3<double>& point, const vector2<double>& observation, vector2<double>& out) const {
        return error(vector4<double>(point, 1.0), observation, out);
    }
    bool error(const vector3<double>& point, const vector3<double>& observation, vector3<double>& out) const {
        return error(vector4<double>(point, 1.0), observation, out);
    }

    // D (3x3, row-major): the derivatives of the photo pixel and of the scaled depth residual by the world
    // point, taken in world axes with the pose's scale removed. The observation gives the rolling-shutter row
    // and the depth scale. Throws "Non-empty distortion grid" after buildDistortionGrid.
    bool projectDerivatives(const vector3<double>& point, const vector3<double>& observation, double* D) const;

    // Whether the point projects into the crop box (borders included).
    bool isInImage(const vector3<double>& point) const;
    bool isInImage(const vector4<double>& point) const;

    bool facesAway(const vector3<double>& point, const vector3<double>& normal) const;
    bool facesAwayInCamera(const vector3<double>& cameraPoint, const vector3<double>& cameraNormal) const;

    // Up to five camera-space planes (nx, ny, nz, d) bounding the view; a point is inside when
    // n . p + d > 0. Returns how many were written.
    int frustumPlanes(vector4<double>* planes) const;
    // Conservative visibility: false means that no point can be seen.
    bool isVisible(const vector3<double>* points, std::size_t count) const;
    bool isVisible(const std::vector<vector3<double>>& points) const {
        return isVisible(points.data(), points.size());
    }
    bool isVisible(const vector4<double>* points, std::size_t count) const;
    bool isVisible(const std::vector<vector4<double>>& points) const {
        return isVisible(points.data(), points.size());
    }
    bool isVisible(const oriented_bbox3<double>& box) const;
    bool isVisible(double minX, double minY, double minZ, double maxX, double maxY, double maxZ) const;

    // The calibration, re-expressed for the photo when it has no image size of its own.
    Calibration effectiveCalibration() const;
    // Samples the calibration's Fourier correction into the grid (tolerance in photo pixels) and clears the
    // series, so that projection applies the grid instead.
    void buildDistortionGrid(double tolerance);

    // Crops to the sub-window with top-left (x0, y0) and the given size. Throws "Non-empty distortion grid"
    // after buildDistortionGrid.
    void cropTo(double x0, double y0, std::uint64_t width, std::uint64_t height);
    // The same for a box of pixel indices; nothing happens when x1 < x0 or y1 < y0.
    void cropTo(const bbox2<std::uint64_t>& box);

    bool operator==(const CameraTransform& o) const;
    bool operator!=(const CameraTransform& o) const { return !(*this == o); }

private:
    bool isCentral() const;
    // H^-1 with homogeneous division.
    vector2<double> toCalibrationPixel(const vector2<double>& photoPixel) const;
    vector2<double> toPhotoPixel(const vector2<double>& calibrationPixel) const;
    bool isVisibleImpl(const vector4<double>* points, std::size_t count, bool homogeneous) const;

    matrix4x4<double> transform_;
    matrix4x4<double> inverseTransform_;
    Calibration calibration_;
    DistortionGrid grid_;
    RollingShutter rollingShutter_;
    bbox2<double> crop_;
    matrix3x3<double> pixelTransform_;
    matrix3x3<double> inversePixelTransform_;
    std::uint64_t width_ = 0;
    std::uint64_t height_ = 0;
};
