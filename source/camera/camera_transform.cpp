/*
 * Takes world points through the cached inverse pose into camera space, through the calibration,
 * grid and rolling shutter into calibration pixels, and through the pixel transform into photo
 * pixels; unprojection walks the same chain backwards. Each matrix is stored together with its
 * inverse, because the two directions read different ones. The crop is held in calibration pixels
 * and serves the image and visibility tests. Once a distortion grid is built, the methods that
 * call requireEmpty can no longer be used, so cropping has to come first.
 */
#include "camera/camera_transform.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace {

// Cameras of these two types have no single projection centre, so isCentral is false for them and
// the tests for a point on the centre are skipped.
constexpr int kRpc = 8, kOrthographic = 9;
// Below this squared length a camera point sits on the projection centre.
constexpr double kCentreEpsilon = 1.4210854715202004e-14;  // 2^-46

matrix4x4<double> inverseOrZero(const matrix4x4<double>& m) {
    matrix4x4<double> inv;
    // The result of a failed inversion is replaced as a whole. With a zero inverse pose the camera
    // point becomes zero, which projectFromCamera rejects for a central camera.
    if (!invertMatrix4x4(m.data(), inv.data())) inv = matrix4x4<double>();
    return inv;
}

matrix3x3<double> inverseOrZero(const matrix3x3<double>& m) {
    matrix3x3<double> inv;
    if (!invertMatrix3x3(m, inv)) inv = matrix3x3<double>();
    return inv;
}

vector4<double> mul(const matrix4x4<double>& M, const vector4<double>& p) {
    const double* m = M.data();
    // The matrix is row-major and the result keeps its w; callers decide whether to divide by it.
    return {m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3] * p.w, m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7] * p.w,
            m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11] * p.w,
            m[12] * p.x + m[13] * p.y + m[14] * p.z + m[15] * p.w};
}

// M * (p, 1) with homogeneous division.
vector3<double> transformPoint(const matrix4x4<double>& M, const vector3<double>& p) {
    const vector4<double> r = mul(M, vector4<double>(p, 1.0));
    return {r.x / r.w, r.y / r.w, r.z / r.w};
}

// Applies only the upper-left 3x3 block, so directions and normals turn and scale with the matrix
// but do not pick up its translation.
vector3<double> mul3(const matrix4x4<double>& M, const vector3<double>& v) {
    const double* m = M.data();
    return {m[0] * v.x + m[1] * v.y + m[2] * v.z, m[4] * v.x + m[5] * v.y + m[6] * v.z,
            m[8] * v.x + m[9] * v.y + m[10] * v.z};
}

// The upper-left 3x3 block with each column divided by its length (a zero length leaves the column).
matrix3x3<double> unscaledRotation(const double* m, int stride) {
    matrix3x3<double> Q;
    for (int c = 0; c < 3; ++c) {
        // The stride is the row length of the source, 4 for a 4x4 matrix, so these are the three
        // entries of column c. A column (0, 2, 0) becomes (0, 1, 0).
        const double a = m[c], b = m[stride + c], d = m[2 * stride + c];
        const double len = std::sqrt(a * a + b * b + d * d);
        const double s = len != 0.0 ? 1.0 / len : 1.0;
        Q(0, c) = a * s;
        Q(1, c) = b * s;
        Q(2, c) = d * s;
    }
    return Q;
}

// One mean scale for the linear part of H; shift and projective terms do not count. A uniform
// scale of 3 gives sqrt(18 / 2) = 3, and the diagonal (1, 7) gives sqrt(50 / 2) = 5.
double pixelTransformScale(const matrix3x3<double>& H) {
    const double sum = H(0, 0) * H(0, 0) + H(0, 1) * H(0, 1) + H(1, 0) * H(1, 0) + H(1, 1) * H(1, 1);
    return sum > 0.0 ? std::sqrt(sum / 2.0) : 0.0;
}

}  // namespace

CameraTransform::CameraTransform() = default;

// The short constructors fill the gaps with the whole calibration image as crop, an identity pixel
// transform and the calibration's own size.
CameraTransform::CameraTransform(const matrix4x4<double>& pose, const Calibration& calibration) {
    init(pose, calibration, RollingShutter(),
         bbox2<double>(0.0, 0.0, static_cast<double>(calibration.width), static_cast<double>(calibration.height)),
         matrix3x3<double>::identity(), calibration.width, calibration.height);
}

CameraTransform::CameraTransform(const matrix4x4<double>& pose, const Calibration& calibration,
                                 const RollingShutter& shutter) {
    init(pose, calibration, shutter,
         bbox2<double>(0.0, 0.0, static_cast<double>(calibration.width), static_cast<double>(calibration.height)),
         matrix3x3<double>::identity(), calibration.width, calibration.height);
}

CameraTransform::CameraTransform(const matrix4x4<double>& pose, const Calibration& calibration,
                                 const RollingShutter& shutter, const bbox2<double>& crop) {
    // The crop does not change the stored size, which is still that of the calibration.
    init(pose, calibration, shutter, crop, matrix3x3<double>::identity(), calibration.width, calibration.height);
}

CameraTransform::CameraTransform(const matrix4x4<double>& pose, const Calibration& calibration,
                                 const RollingShutter& shutter, const bbox2<double>& crop,
                                 const matrix3x3<double>& H, std::uint64_t width, std::uint64_t height) {
    init(pose, calibration, shutter, crop, H, width, height);
}

// The full copy comes first, grid included, and only then is the pose moved, so the cached inverse
// is computed again for the new pose.
CameraTransform::CameraTransform(const CameraTransform& other, const matrix4x4<double>& M) : CameraTransform(other) {
    transformBy(M);
}

void CameraTransform::init(const matrix4x4<double>& pose, const Calibration& calibration,
                           const RollingShutter& shutter, const bbox2<double>& crop, const matrix3x3<double>& H,
                           std::uint64_t width, std::uint64_t height) {
    // Everything except grid_ is replaced, and both inverses are recomputed next to their
    // matrices.
    transform_ = pose;
    inverseTransform_ = inverseOrZero(pose);
    calibration_ = calibration;
    rollingShutter_ = shutter;
    crop_ = crop;
    pixelTransform_ = H;
    inversePixelTransform_ = inverseOrZero(H);
    width_ = width;
    height_ = height;
}

// The only way to change the pose after init: projection reads the inverse and unprojection the
// pose, so setting one alone would make them disagree.
void CameraTransform::setTransform(const matrix4x4<double>& pose) {
    transform_ = pose;
    inverseTransform_ = inverseOrZero(pose);
}

void CameraTransform::transformBy(const matrix4x4<double>& M) {
    // A separate product matrix is needed because transform_ is an input of the multiplication.
    matrix4x4<double> product;
    multiplyMatrix4x4(M.data(), transform_.data(), product.data());
    setTransform(product);
}

void CameraTransform::setPixelTransform(const matrix3x3<double>& H) {
    pixelTransform_ = H;
    inversePixelTransform_ = inverseOrZero(H);
}

vector3<double> CameraTransform::centerOfProjection(const matrix4x4<double>& m) {
    // This is where the pose sends the camera origin (0, 0, 0, 1). A last column of (2, 4, 6, 2)
    // gives the centre (1, 2, 3).
    return {m(0, 3) / m(3, 3), m(1, 3) / m(3, 3), m(2, 3) / m(3, 3)};
}

std::array<double, 12> CameraTransform::rigidWorldToCamera() const {
    // For a pose made of rotation and scale, the unit columns form a rotation, whose inverse is
    // its transpose. With scale 2, no turn and centre (1, 2, 3), the rows hold the identity and
    // the last column (-1, -2, -3).
    const matrix3x3<double> columns = unscaledRotation(transform_.data(), 4);
    const matrix3x3<double> Rn = columns.transposed();
    const vector3<double> c = centerOfProjection();
    const vector3<double> t = Rn * c;
    std::array<double, 12> out{};
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k) out[4 * r + k] = Rn(r, k);
        out[4 * r + 3] = -t[r];
    }
    return out;
}

bool CameraTransform::isCentral() const { return calibration_.type != kRpc && calibration_.type != kOrthographic; }

vector2<double> CameraTransform::toCalibrationPixel(const vector2<double>& p) const {
    const matrix3x3<double>& M = inversePixelTransform_;
    // The divisor is 1 for an affine transform; a projective one makes it vary from pixel to
    // pixel.
    const double w = M(2, 0) * p.x + M(2, 1) * p.y + M(2, 2);
    return {(M(0, 0) * p.x + M(0, 1) * p.y + M(0, 2)) / w, (M(1, 0) * p.x + M(1, 1) * p.y + M(1, 2)) / w};
}

vector2<double> CameraTransform::toPhotoPixel(const vector2<double>& p) const {
    const matrix3x3<double>& H = pixelTransform_;
    const double w = H(2, 0) * p.x + H(2, 1) * p.y + H(2, 2);
    return {(H(0, 0) * p.x + H(0, 1) * p.y + H(0, 2)) / w, (H(1, 0) * p.x + H(1, 1) * p.y + H(1, 2)) / w};
}

bool CameraTransform::projectFromCamera(const vector4<double>& c, vector2<double>& pixel, double& depth) const {
    const bool central = isCentral();
    // A point on the centre has no viewing direction. The limit is on the squared length, so it
    // stands for a distance of 2^-23.
    if (central && c.x * c.x + c.y * c.y + c.z * c.z < kCentreEpsilon) return false;
    vector2<double> uv;
    double d;
    if (!calibration_.projectWithDepth(c.xyz(), uv, d)) return false;
    // From here uv is a calibration pixel with the grid offset added, the same kind of pixel that
    // the unproject methods get from toCalibrationPixel.
    uv += grid_.offsetAt(uv);
    if (!rollingShutter_.isZero()) {
        vector2<double> change;
        // The shutter motion depends on the image row, and the row depends on the motion, so the
        // two are solved by repetition. Each pass takes the row of the last estimate and moves the
        // original point c, not the moved one, so motions do not pile up.
        for (int pass = 0; pass < 5; ++pass) {
            const double s = RollingShutter::rowParameter(calibration_.height, uv.y);
            const vector3<double> moved = rollingShutter_.applyAt(c, s);
            if (central && moved.squaredNorm() < kCentreEpsilon) return false;
            vector2<double> next;
            if (!calibration_.project(moved, next)) return false;
            next += grid_.offsetAt(next);
            change = next - uv;
            uv = next;
        }
        // The last step must be at most one pixel long, otherwise the passes have not settled. A
        // step of (0.6, 0.6) has squared length 0.72 and passes; (0.8, 0.8) has 1.28 and fails.
        if (change.squaredNorm() > 1.0) return false;
    }
    pixel = toPhotoPixel(uv);
    // The depth is that of the first projection, before any shutter motion.
    depth = d;
    return true;
}

bool CameraTransform::project(const vector4<double>& point, vector2<double>& pixel, double& depth) const {
    return projectFromCamera(mul(inverseTransform_, point), pixel, depth);
}

bool CameraTransform::unprojectDirection(const vector2<double>& pixel, vector3<double>& direction) const {
    // The steps of projectFromCamera in reverse: first the pixel transform, then the grid, then
    // the lens, then the shutter. No repetition is needed here because the row is already known.
    const vector2<double> cal = toCalibrationPixel(pixel);
    const vector2<double> corrected = grid_.invert(cal);
    vector3<double> d;
    if (!calibration_.unproject(corrected, d)) return false;
    if (!rollingShutter_.isZero()) {
        // The row comes from cal and not from corrected, because projectFromCamera also takes it
        // from the pixel with the grid offset in it. The transpose undoes the rotation.
        const double s = RollingShutter::rowParameter(calibration_.height, cal.y);
        d = rollingShutter_.rotationAt(s).transposed() * d;
    }
    direction = d;
    return true;
}

bool CameraTransform::unprojectPoint(const vector2<double>& pixel, double depth, vector3<double>& point) const {
    const vector2<double> cal = toCalibrationPixel(pixel);
    const vector2<double> corrected = grid_.invert(cal);
    vector3<double> P;
    if (!calibration_.unprojectAtDepth(corrected, depth, P)) return false;
    if (!rollingShutter_.isZero()) {
        const double s = RollingShutter::rowParameter(calibration_.height, cal.y);
        // A point, unlike a direction, also needs the shutter's shift. It is added after turning
        // back, so translationAt is in the axes of the unturned camera.
        P = rollingShutter_.rotationAt(s).transposed() * P + rollingShutter_.translationAt(s);
    }
    point = P;
    return true;
}

bool CameraTransform::unprojectWorld(const vector2<double>& pixel, vector3<double>& point) const {
    vector3<double> d;
    if (!unprojectDirection(pixel, d)) return false;
    // d is treated as a point, so the pose's translation is included; mul3 would give a bare
    // direction.
    point = transformPoint(transform_, d);
    return true;
}

bool CameraTransform::unprojectWorld(const vector2<double>& pixel, double depth, vector3<double>& point) const {
    vector3<double> P;
    if (!unprojectPoint(pixel, depth, P)) return false;
    point = transformPoint(transform_, P);
    return true;
}

bool CameraTransform::unprojectRay(const vector2<double>& pixel, vector3<double>& origin,
                                   vector3<double>& direction) const {
    const vector2<double> cal = toCalibrationPixel(pixel);
    const vector2<double> corrected = grid_.invert(cal);
    vector3<double> o, d;
    // The calibration supplies the origin too, since a camera without a single centre can start
    // each pixel's ray at a different place.
    if (!calibration_.unprojectRay(corrected, o, d)) return false;
    if (!rollingShutter_.isZero()) {
        const double s = RollingShutter::rowParameter(calibration_.height, cal.y);
        const matrix3x3<double> Qt = rollingShutter_.rotationAt(s).transposed();
        // The origin is turned and shifted, while the direction is only turned. The pose below
        // follows the same split with transformPoint and mul3, and its scale stays in the
        // direction.
        o = Qt * o + rollingShutter_.translationAt(s);
        d = Qt * d;
    }
    origin = transformPoint(transform_, o);
    direction = mul3(transform_, d);
    return true;
}

bool CameraTransform::unprojectRayPoints(const vector2<double>& pixel, vector3<double>& first,
                                         vector3<double>& second) const {
    vector3<double> o, d;
    if (!unprojectRay(pixel, o, d)) return false;
    first = o;
    second = o + d;
    return true;
}

bool CameraTransform::undistortPixel(double x, double y, vector2<double>& out) const {
    grid_.requireEmpty();
    vector2<double> p(x, y);
    // With shutter motion the pixel is cast out, moved back to the camera at rest and projected
    // again. Lens distortion is still in p after that and is removed last. The input is a
    // calibration pixel, so the pixel transform takes no part.
    if (!rollingShutter_.isZero()) {
        vector3<double> d;
        if (!calibration_.unproject(p, d)) return false;
        const double s = RollingShutter::rowParameter(calibration_.height, y);
        const vector3<double> P = rollingShutter_.rotationAt(s).transposed() * d + rollingShutter_.translationAt(s);
        if (!calibration_.project(P, p)) return false;
    }
    out = calibration_.undistortPixel(p);
    return true;
}

bool CameraTransform::error(const vector4<double>& point, const vector3<double>& observation,
                            vector3<double>& out) const {
    grid_.requireEmpty();
    // Unlike projectFromCamera this needs no repetition: the shutter row is read from the
    // observation, which is first brought into calibration pixels so that the residual is formed
    // there.
    const vector4<double> c = mul(inverseTransform_, point);
    const vector2<double> cal = toCalibrationPixel({observation.x, observation.y});
    vector3<double> camera = c.xyz();
    if (!rollingShutter_.isZero())
        camera = rollingShutter_.applyAt(c, RollingShutter::rowParameter(calibration_.height, cal.y));
    vector3<double> e;
    if (!calibration_.residual(camera, {cal.x, cal.y, observation.z}, e)) return false;
    const matrix3x3<double>& H = pixelTransform_;
    // A difference of two pixels is not affected by the shift in H, so only the 2x2 part applies.
    // With scale 2 and shift 10, an error of (1, 0) becomes (2, 0). The depth part has no
    // direction in the image and takes the mean scale.
    out = {H(0, 0) * e.x + H(0, 1) * e.y, H(1, 0) * e.x + H(1, 1) * e.y, e.z * pixelTransformScale(H)};
    return true;
}

bool CameraTransform::error(const vector4<double>& point, const vector2<double>& observation,
                            vector2<double>& out) const {
    vector3<double> e;
    if (!error(point, vector3<double>(observation.x, observation.y, 0.0), e)) return false;
    out = {e.x, e.y};
    return true;
}

bool CameraTransform::projectDerivatives(const vector3<double>& p, const vector3<double>& observation,
                                         double* D) const {
    grid_.requireEmpty();
    // The result is a chain of factors, H * J * Q: camera axes from world axes in Q, calibration
    // pixel by camera point in J, photo pixel by calibration pixel in H.
    const vector4<double> h = mul(inverseTransform_, vector4<double>(p, 1.0));
    vector3<double> c = h.xyz();
    matrix3x3<double> Q = unscaledRotation(inverseTransform_.data(), 4);
    if (!rollingShutter_.isZero()) {
        matrix4x4<double> F;
        rollingShutter_.forwardMatrix(calibration_.height, observation.y, F.data());
        c = mul(F, vector4<double>(c, h.w)).xyz();
        // The shutter acts after the pose, so its rotation is multiplied on the left. c must be
        // moved as well before the call below, since J is taken at that point.
        Q = unscaledRotation(F.data(), 4) * Q;
    }
    vector2<double> px;
    double J[6];
    if (!calibration_.projectWithDerivatives(c, px, J)) return false;

    const matrix3x3<double>& H = pixelTransform_;
    double HJ[6];
    for (int k = 0; k < 3; ++k) {
        // J holds the three derivatives of u first and those of v from index 3; only the 2x2 part
        // of H is used.
        HJ[k] = H(0, 0) * J[k] + H(0, 1) * J[3 + k];
        HJ[3 + k] = H(1, 0) * J[k] + H(1, 1) * J[3 + k];
    }
    for (int r = 0; r < 2; ++r)
        for (int k = 0; k < 3; ++k)
            D[3 * r + k] = HJ[3 * r] * Q(0, k) + HJ[3 * r + 1] * Q(1, k) + HJ[3 * r + 2] * Q(2, k);

    // The depth gradient in camera axes, carried into the same world axes as the pixel rows.
    const int type = calibration_.type;
    // Where depth is z, its gradient is the z axis. For the remaining types it is the distance to
    // the centre, whose gradient is the unit vector towards the point: c = (0, 3, 4) gives (0,
    // 0.6, 0.8).
    vector3<double> g(0.0, 0.0, 1.0);
    if (!(type == 0 || type == 1 || type == 2 || type == kRpc || type == kOrthographic)) {
        const double len = c.norm();
        g = len > 0.0 ? c / len : vector3<double>();
    }
    const double scale = calibration_.pixelScale(observation.z);
    for (int k = 0; k < 3; ++k) {
        const double v = g.x * Q(0, k) + g.y * Q(1, k) + g.z * Q(2, k);
        // Third row of D. A zero scale leaves the gradient undivided.
        D[6 + k] = scale != 0.0 ? v / scale : v;
    }
    return true;
}

bool CameraTransform::isInImage(const vector3<double>& p) const {
    const vector4<double> h = mul(inverseTransform_, vector4<double>(p, 1.0));
    const vector3<double> c(h.x / h.w, h.y / h.w, h.z / h.w);
    // The limit is relative to the world point, because rounding in the pose product grows with
    // the coordinates. At 1000 units from the origin, a camera point closer than about 0.00012
    // counts as the centre.
    constexpr double tiny = 1.1920928955078125e-07 * 1.1920928955078125e-07;  // (2^-23)^2
    if (isCentral() && c.squaredNorm() < p.squaredNorm() * tiny) return false;
    vector2<double> px;
    if (!calibration_.project(c, px)) return false;
    // The calibration alone projects here, and the result stays in calibration pixels because
    // crop_ is given in them.
    return crop_.contains(px);
}

bool CameraTransform::isInImage(const vector4<double>& p) const {
    // No division by w, so a point with w = 0, a pure direction, can be tested too.
    const vector3<double> c = mul(inverseTransform_, p).xyz();
    constexpr double tiny = 1.1920928955078125e-07 * 1.1920928955078125e-07;
    if (isCentral() && c.squaredNorm() < p.xyz().squaredNorm() * tiny) return false;
    vector2<double> px;
    if (!calibration_.project(c, px)) return false;
    return crop_.contains(px);
}

bool CameraTransform::facesAway(const vector3<double>& p, const vector3<double>& n) const {
    // Only the sign of the result matters, so the scale left in the normal does no harm. A central
    // camera compares the normal with the ray to the point: (0, 0, 5) with normal (0, 0, -1) gives
    // -5, facing the camera. Edge-on gives 0 and counts as away. Other cameras compare with the z
    // axis.
    const vector3<double> m = mul3(inverseTransform_, n);
    if (!isCentral()) return m.z >= 0.0;
    return transformPoint(inverseTransform_, p).dot(m) >= 0.0;
}

bool CameraTransform::facesAwayInCamera(const vector3<double>& c, const vector3<double>& m) const {
    if (!isCentral()) return m.z >= 0.0;
    return c.dot(m) >= 0.0;
}

Calibration CameraTransform::effectiveCalibration() const {
    Calibration c = calibration_;
    if (isSizeless()) {
        // Scales the crop to photo size and puts its centre on the centre of the new image. A crop
        // from -18 to 18 with k = 100 gives W = 3600 and an offset of 1800, so -18 goes to 0 and
        // 18 to 3600. Fractions of a pixel in W are cut off.
        const double k = pixelTransformScale(pixelTransform_);
        const std::uint64_t W = static_cast<std::uint64_t>((crop_.x1 - crop_.x0) * k);
        const std::uint64_t Hh = static_cast<std::uint64_t>((crop_.y1 - crop_.y0) * k);
        matrix3x3<double> A;
        A(0, 0) = k;
        A(0, 2) = static_cast<double>(W) / 2.0 - k * (crop_.x0 + crop_.x1) / 2.0;
        A(1, 1) = k;
        A(1, 2) = static_cast<double>(Hh) / 2.0 - k * (crop_.y0 + crop_.y1) / 2.0;
        A(2, 2) = 1.0;
        c.transform(W, Hh, A);
    }
    return c;
}

void CameraTransform::buildDistortionGrid(double tolerance) {
    if (!calibration_.corrections.hasCoefficients()) return;
    const double k = pixelTransformScale(pixelTransform_);
    // The grid works in calibration pixels, so a tolerance of 0.1 photo pixels at scale 2 becomes
    // 0.05. The series is cleared only after it has been sampled; left in place, it would be
    // applied on top of the grid.
    grid_.build(calibration_.corrections, k > 0.0 ? tolerance / k : std::numeric_limits<double>::infinity());
    calibration_.corrections.clear();
}

void CameraTransform::cropTo(double x0, double y0, std::uint64_t width, std::uint64_t height) {
    // Checked before anything is changed, so a throw leaves the camera as it was.
    grid_.requireEmpty();
    if (calibration_.width != 0 || calibration_.height != 0) {
        // A calibration with a size is cropped itself, and the crop box starts again at 0.
        calibration_.crop(x0, y0, width, height);
        crop_ = bbox2<double>(0.0, 0.0, static_cast<double>(width), static_cast<double>(height));
    } else {
        matrix3x3<double> H = pixelTransform_;
        // A sizeless calibration stays as it is and the photo side of H is shifted instead: with a
        // corner at (100, 50), photo pixel (110, 60) becomes (10, 10).
        H.premultiplyTranslation(-x0, -y0);
        setPixelTransform(H);
    }
    width_ = width;
    height_ = height;
}

void CameraTransform::cropTo(const bbox2<std::uint64_t>& box) {
    // The sizes are unsigned differences, so a reversed box would wrap round to a huge number.
    if (box.x1 < box.x0 || box.y1 < box.y0) return;
    cropTo(static_cast<double>(box.x0), static_cast<double>(box.y0), box.x1 - box.x0, box.y1 - box.y0);
}

bool CameraTransform::operator==(const CameraTransform& o) const {
    // Exact comparison of the values that were set. The inverses follow from them and are left
    // out, and grid_ is not compared.
    for (int i = 0; i < 16; ++i)
        if (transform_[i] != o.transform_[i]) return false;
    return calibration_ == o.calibration_ && rollingShutter_ == o.rollingShutter_ && crop_ == o.crop_ &&
           pixelTransform_ == o.pixelTransform_ && width_ == o.width_ && height_ == o.height_;
}

// View frustum and visibility.

int CameraTransform::frustumPlanes(vector4<double>* planes) const {
    // The side planes pass through the projection centre, so their d is 0. A return of 0 means
    // that no planes describe this camera, and isVisibleImpl then compares pixel boxes instead.
    const Calibration& cal = calibration_;
    const int type = cal.type;
    const double x0 = crop_.x0, y0 = crop_.y0, x1 = crop_.x1, y1 = crop_.y1;
    auto normalized = [](const vector3<double>& n) {
        const double len = n.norm();
        return len < 1e-20 ? vector3<double>() : n / len;
    };
    if (type == 0 || type == 1 || type == 2 || type == 3 || type == 10) {
        // Undistorting can bend an edge outwards past its corners, so the edge midpoints are added
        // to keep the box from coming out too small.
        const double mx = (x0 + x1) / 2.0, my = (y0 + y1) / 2.0;
        const vector2<double> points[8] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1},
                                           {x0, my}, {x1, my}, {mx, y0}, {mx, y1}};
        bbox2<double> box;
        for (const vector2<double>& p : points) box.add(cal.undistortPixel(p));
        const matrix3x3<double> Kinv = cal.toInverseIntrinsicMatrix();
        const vector3<double> r1 = Kinv * vector3<double>(box.x0, box.y0, 1.0);
        const vector3<double> r2 = Kinv * vector3<double>(box.x1, box.y0, 1.0);
        const vector3<double> r3 = Kinv * vector3<double>(box.x1, box.y1, 1.0);
        const vector3<double> r4 = Kinv * vector3<double>(box.x0, box.y1, 1.0);
        // The corner rays run round the image from the top left, which makes each cross product
        // point inwards. Rays (-1, -1, 1) and (1, -1, 1) give (0, 2, 2): the axis (0, 0, 1) scores
        // 2 and is inside.
        planes[0] = vector4<double>(normalized(r1.cross(r2)), 0.0);
        planes[1] = vector4<double>(normalized(r2.cross(r3)), 0.0);
        planes[2] = vector4<double>(normalized(r3.cross(r4)), 0.0);
        planes[3] = vector4<double>(normalized(r4.cross(r1)), 0.0);
        planes[4] = vector4<double>(0.0, 0.0, 1.0, 0.0);
        return 5;
    }
    if (type == 4) {
        // pi * f pixels are taken as a half turn. Planes through one point cannot enclose a wider
        // view, so with f = 1000 a crop of 4000 pixels exceeds 3141.6 and gets none.
        const double halfTurn = std::numbers::pi * cal.f;
        if (!(halfTurn > x1 - x0 && halfTurn > y1 - y0)) return 0;
        auto ray = [&](double x, double y, vector3<double>& d) { return cal.unproject({x, y}, d); };
        vector3<double> a, b, c, e, centre;
        if (!ray(x0, y0, a) || !ray(x1, y0, b) || !ray(x1, y1, c) || !ray(x0, y1, e) ||
            !ray((x0 + x1) / 2.0, (y0 + y1) / 2.0, centre))
            return 0;
        const vector3<double> up(0.0, 1.0, 0.0);
        vector3<double> candidates[5];
        candidates[0] = centre;
        candidates[1] = b.cross(c);
        candidates[2] = e.cross(a);
        // y points down, so here the top edge lies below the horizon. Its middle then bulges above
        // the plane through its corners, which would cut off visible points. The plane touching
        // the edge at its middle ray m is used instead; m = (0, 0.6, 0.8) gives the normal (0,
        // 0.64, -0.48).
        if (a.y + b.y > 0.0) {
            vector3<double> m;
            if (!ray((x0 + x1) / 2.0, y0, m)) return 0;
            candidates[3] = -(m.cross(m.cross(up)));
        } else {
            candidates[3] = a.cross(b);
        }
        // The mirror case: a bottom edge above the horizon, with the normal's sign reversed.
        if (c.y + e.y < 0.0) {
            vector3<double> m;
            if (!ray((x0 + x1) / 2.0, y1, m)) return 0;
            candidates[4] = m.cross(m.cross(up));
        } else {
            candidates[4] = c.cross(e);
        }
        int count = 0;
        for (const vector3<double>& n : candidates) {
            const double len = n.norm();
            // A near-zero normal has no usable direction and is dropped. Losing a plane only makes
            // the visibility test more generous.
            if (len >= 1.1920928955078125e-07) planes[count++] = vector4<double>(n / len, 0.0);
        }
        return count;
    }
    return 0;
}

bool CameraTransform::isVisibleImpl(const vector4<double>* points, std::size_t count, bool homogeneous) const {
    if (count == 0) return false;
    const matrix4x4<double>& W = inverseTransform_;
    auto cameraPoint = [&](const vector4<double>& p) {
        const vector4<double> c = mul(W, p);
        if (homogeneous) return c.xyz();
        return vector3<double>(c.x / c.w, c.y / c.w, c.z / c.w);
    };
    vector4<double> planes[5];
    const int n = frustumPlanes(planes);
    // Without planes, the box round the projected points is compared with the crop. Points that do
    // not project are left out, and if none does the answer is false.
    if (n == 0) {
        bbox2<double> box;
        for (std::size_t i = 0; i < count; ++i) {
            vector2<double> px;
            if (calibration_.project(cameraPoint(points[i]), px)) box.add(px);
        }
        if (box.isEmpty()) return false;
        return box.intersects(crop_);
    }
    const int type = calibration_.type;
    const bool fisheye = type == 2 || type == 3 || type == 10;
    // The points are rejected only when a single plane has none of them inside. Points outside
    // different planes still pass, since the shape they span may cross the view.
    for (int k = 0; k < n; ++k) {
        const vector4<double>& plane = planes[k];
        bool inside = false;
        if (fisheye) {
            for (std::size_t i = 0; i < count && !inside; ++i) {
                const vector3<double> c = cameraPoint(points[i]);
                const double len = c.norm();
                vector3<double> u = len < 1e-20 ? vector3<double>() : c / len;
                // The side planes of these types were built from image coordinates that grow with
                // the angle, so the point is brought into the same form. At 90 degrees, u = (1, 0,
                // 0) becomes (1.571, 0, 1), or (1.414, 0, 1) for type 10. The fifth plane tests
                // the real z, which this form would replace by 1.
                if (k < 4) {
                    const double theta = std::acos(u.z);
                    // On the axis both theta and r are 0, and u is kept to avoid dividing by r.
                    if (theta > 0.0) {
                        const double r = std::sqrt(u.x * u.x + u.y * u.y);
                        const double s = type == 10 ? 2.0 * std::sin(theta / 2.0) / r : theta / r;
                        u = {u.x * s, u.y * s, 1.0};
                    }
                }
                inside = plane.x * u.x + plane.y * u.y + plane.z * u.z + plane.w > 0.0;
            }
        } else {
            // The plane carried into world space: the row vector plane * W.
            const double* w = W.data();
            // plane . (W * p) equals (plane * W) . p, so the matrix work is done once per plane
            // and each point costs one dot product.
            const vector4<double> P(plane.x * w[0] + plane.y * w[4] + plane.z * w[8] + plane.w * w[12],
                                    plane.x * w[1] + plane.y * w[5] + plane.z * w[9] + plane.w * w[13],
                                    plane.x * w[2] + plane.y * w[6] + plane.z * w[10] + plane.w * w[14],
                                    plane.x * w[3] + plane.y * w[7] + plane.z * w[11] + plane.w * w[15]);
            for (std::size_t i = 0; i < count && !inside; ++i) inside = P.dot(points[i]) > 0.0;
        }
        if (!inside) return false;
    }
    return true;
}

bool CameraTransform::isVisible(const vector3<double>* points, std::size_t count) const {
    // The points get w = 1, and the false flag makes the camera point be divided by its own w.
    std::vector<vector4<double>> h(count);
    for (std::size_t i = 0; i < count; ++i) h[i] = vector4<double>(points[i], 1.0);
    return isVisibleImpl(h.data(), count, false);
}

bool CameraTransform::isVisible(const vector4<double>* points, std::size_t count) const {
    return isVisibleImpl(points, count, true);
}

bool CameraTransform::isVisible(const oriented_bbox3<double>& box) const {
    const std::array<vector3<double>, 8> corners = box.corners();
    return isVisible(corners.data(), corners.size());
}

bool CameraTransform::isVisible(double minX, double minY, double minZ, double maxX, double maxY, double maxZ) const {
    oriented_bbox3<double> box;
    // Bounds reversed on any axis collapse the box to a point at the world origin, which is then
    // tested like any other box. Otherwise bounds 2 and 6 give centre 4 and size 4.
    if (maxX < minX || maxY < minY || maxZ < minZ) {
        box.center = {0.0, 0.0, 0.0};
        box.size = {0.0, 0.0, 0.0};
    } else {
        box.center = {(minX + maxX) / 2.0, (minY + maxY) / 2.0, (minZ + maxZ) / 2.0};
        box.size = {maxX - minX, maxY - minY, maxZ - minZ};
    }
    return isVisible(box);
}
