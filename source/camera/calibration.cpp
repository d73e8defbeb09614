/*
 * Stores the interior parameters of a camera and converts between pixels, normalized coordinates
 * and object-space pixel size. The principal point is kept as an offset (cx, cy) from the image
 * centre, so crop and transform must recompute it whenever the image size changes. Indexed access
 * to the parameters runs through one field lookup shared by reading, writing, resetting and
 * copying. The Ebner and RPC parts are allocated on first write, and until then reads return
 * shared defaults.
 */
#include "camera/calibration.h"

#include "camera/rpc_model.h"
#include "geom/polynomial_roots.h"

#include <cmath>
#include <numbers>
#include <tuple>

namespace {

constexpr int kPinhole = 0, kFrame = 1, kFisheye = 2, kEquidistant = 3, kSpherical = 4, kTransverseSpherical = 5,
              kCylindrical = 6, kTransverseCylindrical = 7, kRpc = 8, kOrthographic = 9, kEquisolid = 10;

// Shared read-only stand-ins for the optional parts, created once.
const EbnerCorrection& zeroEbner() {
    static const EbnerCorrection zero;
    return zero;
}

const RPCModel& defaultRpc() {
    static const RPCModel model;
    return model;
}

// The twelve distortion coefficients as comparison sees them: zero when switched off.
std::array<double, 12> effectiveDistortion(const Calibration& c) {
    if (!c.distortionEnabled) return {};
    return {c.k1, c.k2, c.k3, c.k4, c.p1, c.p2, c.p3, c.p4, c.s1, c.s2, c.s3, c.s4};
}

auto extentTuple(const bbox2<double>& e) { return std::make_tuple(e.x0, e.y0, e.x1, e.y1); }

}  // namespace

Calibration::Calibration() = default;

Calibration::Calibration(int sensorType, std::uint64_t w, std::uint64_t h) : type(sensorType), width(w), height(h) {
    const double W = static_cast<double>(w);
    const double H = static_cast<double>(h);
    // d scales a focal length given in 35 mm terms to pixels, and focalLength35mm reverses it. For
    // 3600 x 2400 pixels d is sqrt(18720000 / 1872) = 100, so a frame camera starts at f = 5000,
    // which focalLength35mm reports as 50.
    const double d = std::sqrt((W * W + H * H) / 1872.0);
    switch (sensorType) {
        case kPinhole:
        case kFrame:
            f = 50.0 * d;
            break;
        case kFisheye:
        case kEquidistant:
        case kEquisolid:
            f = 20.0 * d;
            break;
        case kSpherical:
        case kCylindrical:
            // The image width is taken as the full circumference 2 pi f: 6283 pixels give f of
            // about 1000. The transverse types below do the same with the height.
            f = W / (2.0 * std::numbers::pi);
            break;
        case kTransverseSpherical:
        case kTransverseCylindrical:
            f = H / (2.0 * std::numbers::pi);
            break;
        case kRpc:
            f = 1.0;
            break;
        // The orthographic type ends here as well. With f = 0, focalScale and pixelScale return 0
        // until a focal length is set.
        default:
            f = 0.0;
            break;
    }
}

// Reverses toIntrinsicMatrix, so K must be upper triangular with K(2, 2) = 1; it is not normalised
// here. In an image 4000 pixels wide, K(0, 2) = 2010 becomes cx = 10.
Calibration::Calibration(int sensorType, std::uint64_t w, std::uint64_t h, const matrix3x3<double>& K)
    : type(sensorType), width(w), height(h) {
    f = K(1, 1);
    b1 = K(0, 0) - K(1, 1);
    b2 = K(0, 1);
    cx = K(0, 2) - static_cast<double>(w) / 2.0;
    cy = K(1, 2) - static_cast<double>(h) / 2.0;
    b3 = 0.0;
}

Calibration::~Calibration() = default;

// Written out because the two owned parts need deep copies. A new field has to be added to this
// list by hand, or copies silently lose it.
Calibration::Calibration(const Calibration& o)
    : type(o.type),
      width(o.width),
      height(o.height),
      f(o.f),
      cx(o.cx),
      cy(o.cy),
      b1(o.b1),
      b2(o.b2),
      b3(o.b3),
      distortionEnabled(o.distortionEnabled),
      k1(o.k1),
      k2(o.k2),
      k3(o.k3),
      k4(o.k4),
      p1(o.p1),
      p2(o.p2),
      p3(o.p3),
      p4(o.p4),
      s1(o.s1),
      s2(o.s2),
      s3(o.s3),
      s4(o.s4),
      radiusLimit(o.radiusLimit),
      corrections(o.corrections),
      ebner_(o.ebner_ ? std::make_unique<EbnerCorrection>(*o.ebner_) : nullptr),
      rpc_(o.rpc_ ? std::make_unique<RPCModel>(*o.rpc_) : nullptr) {}

Calibration::Calibration(Calibration&& o) noexcept = default;

Calibration& Calibration::operator=(const Calibration& o) {
    if (this == &o) return *this;
    // All allocation happens in the copy, so an exception there leaves this object unchanged.
    Calibration copy(o);
    *this = std::move(copy);
    return *this;
}

Calibration& Calibration::operator=(Calibration&& o) noexcept = default;

// The index selects the entry directly, so the names must stay in the order of the parameter
// indices.
const char* Calibration::paramName(int index) {
    static const char* const names[ParamCount] = {"F",  "Cx", "Cy", "B1", "B2", "B3", "K1", "K2", "K3",
                                                  "K4", "P1", "P2", "P3", "P4", "S1", "S2", "S3", "S4"};
    if (index < 0 || index >= ParamCount) return "";
    return names[index];
}

namespace {

// As a template it serves const and mutable objects with one switch. An unknown index yields null,
// which param reads as 0 and setParam ignores.
template <class C>
auto paramField(C& c, int index) -> decltype(&c.f) {
    switch (index) {
        case Calibration::F: return &c.f;
        case Calibration::Cx: return &c.cx;
        case Calibration::Cy: return &c.cy;
        case Calibration::B1: return &c.b1;
        case Calibration::B2: return &c.b2;
        case Calibration::B3: return &c.b3;
        case Calibration::K1: return &c.k1;
        case Calibration::K2: return &c.k2;
        case Calibration::K3: return &c.k3;
        case Calibration::K4: return &c.k4;
        case Calibration::P1: return &c.p1;
        case Calibration::P2: return &c.p2;
        case Calibration::P3: return &c.p3;
        case Calibration::P4: return &c.p4;
        case Calibration::S1: return &c.s1;
        case Calibration::S2: return &c.s2;
        case Calibration::S3: return &c.s3;
        case Calibration::S4: return &c.s4;
        default: return nullptr;
    }
}

}  // namespace

double Calibration::param(int index) const {
    const double* field = paramField(*this, index);
    return field ? *field : 0.0;
}

void Calibration::setParam(int index, double value) {
    double* field = paramField(*this, index);
    if (field) *field = value;
}

// Bit i of the mask stands for parameter i, so with the numbering of paramName a mask of 6 clears
// Cx and Cy. The Fourier bit drops the coefficients but keeps their extent.
void Calibration::resetParams(int mask) {
    for (int i = 0; i < ParamCount; ++i)
        if (mask & (1 << i)) setParam(i, 0.0);
    if (mask & kEbnerBit) ebner_.reset();
    if (mask & kFourierBit) corrections.coeffs.clear();
}

void Calibration::copyParams(const Calibration& source, int mask) {
    for (int i = 0; i < ParamCount; ++i)
        if (mask & (1 << i)) setParam(i, source.param(i));
    if ((mask & kEbnerBit) && &source != this)
        ebner_ = source.ebner_ ? std::make_unique<EbnerCorrection>(*source.ebner_) : nullptr;
    if (mask & kFourierBit) {
        corrections.extent = source.corrections.extent;
        corrections.coeffs = source.corrections.coeffs;
    }
}

const EbnerCorrection& Calibration::ebner() const { return ebner_ ? *ebner_ : zeroEbner(); }

// Allocates even if the caller then writes nothing, so plain reading should go through ebner(). A
// reference taken from ebner() before the first write still refers to the shared default
// afterwards.
EbnerCorrection& Calibration::ebnerForWrite() {
    if (!ebner_) ebner_ = std::make_unique<EbnerCorrection>();
    return *ebner_;
}

const RPCModel& Calibration::rpc() const { return rpc_ ? *rpc_ : defaultRpc(); }

RPCModel& Calibration::rpcForWrite() {
    if (!rpc_) rpc_ = std::make_unique<RPCModel>();
    return *rpc_;
}

// Coefficients that are switched off do not count: k1 = 0.1 and k1 = 0.2 compare equal while both
// objects have distortion disabled. The RPC model and radiusLimit take no part, here or in
// operator<.
bool Calibration::operator==(const Calibration& o) const {
    return type == o.type && width == o.width && height == o.height && f == o.f && cx == o.cx && cy == o.cy &&
           b1 == o.b1 && b2 == o.b2 && b3 == o.b3 && distortionEnabled == o.distortionEnabled &&
           effectiveDistortion(*this) == effectiveDistortion(o) && hasEbner() == o.hasEbner() &&
           ebner() == o.ebner() && corrections.extent == o.corrections.extent &&
           corrections.coeffs == o.corrections.coeffs;
}

// Goes through the same fields as operator==, so that two objects are equivalent in a sorted
// container exactly when they are equal. Extend both operators together. An object without an
// Ebner correction sorts before one that has it.
bool Calibration::operator<(const Calibration& o) const {
    const auto a = std::make_tuple(type, width, height, f, cx, cy, b1, b2, b3, distortionEnabled);
    const auto b = std::make_tuple(o.type, o.width, o.height, o.f, o.cx, o.cy, o.b1, o.b2, o.b3, o.distortionEnabled);
    if (a != b) return a < b;
    const auto da = effectiveDistortion(*this), db = effectiveDistortion(o);
    if (da != db) return da < db;
    if (hasEbner() != o.hasEbner()) return !hasEbner();
    if (ebner() != o.ebner()) return ebner() < o.ebner();
    if (corrections.extent != o.corrections.extent)
        return extentTuple(corrections.extent) < extentTuple(o.corrections.extent);
    return corrections.coeffs < o.corrections.coeffs;
}

// Keeps the principal point on the same image content. With width 4000, cx = 10, x0 = 500 and
// newWidth 2000, cx becomes 10 - (500 + 1000 - 2000) = 510; the absolute position 1510 is the old
// 2010 minus 500. The old size is needed here, so it is overwritten only afterwards.
void Calibration::crop(double x0, double y0, std::uint64_t newWidth, std::uint64_t newHeight) {
    cx -= x0 + static_cast<double>(newWidth) / 2.0 - static_cast<double>(width) / 2.0;
    cy -= y0 + static_cast<double>(newHeight) / 2.0 - static_cast<double>(height) / 2.0;
    width = newWidth;
    height = newHeight;
    // The extent is in pixels and moves with the origin; the coefficients stay, since a crop does
    // not rescale.
    if (hasCorrectionGrid()) {
        corrections.extent.x0 -= x0;
        corrections.extent.x1 -= x0;
        corrections.extent.y0 -= y0;
        corrections.extent.y1 -= y0;
    }
}

void Calibration::transform(std::uint64_t newWidth, std::uint64_t newHeight, const matrix3x3<double>& M) {
    // Only a uniform scale and a shift of M are kept. The scale is the root mean square over both
    // axes: factors 2 and 2 give sqrt(8 / 2) = 2, and a pure rotation gives 1, its angle being
    // dropped.
    const double s = std::sqrt((M(0, 0) * M(0, 0) + M(0, 1) * M(0, 1) + M(1, 0) * M(1, 0) + M(1, 1) * M(1, 1)) / 2.0);
    const double tx = M(0, 2) / M(2, 2);
    const double ty = M(1, 2) / M(2, 2);
    if (type != kRpc) {
        f *= s;
        b1 *= s;
        b2 *= s;
    }
    // The principal point is mapped as an absolute pixel position and then related to the new
    // centre. Halving a 4000 pixel wide image with cx = 10 gives X = 1005 and cx = 5.
    const double X = (static_cast<double>(width) / 2.0 + cx) * s + tx;
    const double Y = (static_cast<double>(height) / 2.0 + cy) * s + ty;
    cx = X - static_cast<double>(newWidth) / 2.0;
    cy = Y - static_cast<double>(newHeight) / 2.0;
    width = newWidth;
    height = newHeight;
    if (hasCorrectionGrid()) {
        bbox2<double>& e = corrections.extent;
        e = bbox2<double>(e.x0 * s + tx, e.y0 * s + ty, e.x1 * s + tx, e.y1 * s + ty);
        // These coefficients are scaled along with the pixels. The radial and tangential ones stay
        // as they are, because they act on normalized coordinates.
        for (double& c : corrections.coeffs) c *= s;
    }
    // An RPC camera takes the scale in its model, which is why f, b1 and b2 were left alone above;
    // the shift goes into cx and cy only. Without an own model there is nothing to scale, and the
    // shared default must not change.
    if (type == kRpc && rpc_) {
        rpc_->setImageOffset(rpc_->imageOffset * s);
        rpc_->setImageScale(rpc_->imageScale * s);
    }
}

matrix3x3<double> Calibration::toIntrinsicMatrix() const {
    matrix3x3<double> K;
    K(0, 0) = f + b1;
    K(0, 1) = b2;
    K(0, 2) = static_cast<double>(width) / 2.0 + cx;
    K(1, 1) = f;
    K(1, 2) = static_cast<double>(height) / 2.0 + cy;
    K(2, 2) = 1.0;
    return K;
}

// Closed-form inverse of the upper triangular matrix from toIntrinsicMatrix; f and f + b1 must not
// be 0.
matrix3x3<double> Calibration::toInverseIntrinsicMatrix() const {
    const double X = static_cast<double>(width) / 2.0 + cx;
    const double Y = static_cast<double>(height) / 2.0 + cy;
    const double fx = f + b1;
    matrix3x3<double> K;
    K(0, 0) = 1.0 / fx;
    K(0, 1) = -b2 / (f * fx);
    K(0, 2) = (b2 * Y - X * f) / (f * fx);
    K(1, 1) = 1.0 / f;
    K(1, 2) = -Y / f;
    K(2, 2) = 1.0;
    return K;
}

namespace {

// J holds the derivatives of the two image coordinates by the three object coordinates. Their root
// mean square is the number of pixels per object unit, and its reciprocal the size of a pixel:
// rows (2, 0, 0) and (0, 2, 0) give sqrt(8 / 2) = 2, hence 0.5 for f = 1.
double rpcPixelScale(const Calibration& c, const vector3<double>& P) {
    double J[6];
    vector2<double> image;
    c.rpc().project(P, image, J);
    double sum = 0.0;
    for (double v : J) sum += v * v;
    return 1.0 / (c.f * std::sqrt(sum / 2.0));
}

}  // namespace

double Calibration::focalScale() const {
    if (type == kRpc) return rpcPixelScale(*this, rpc().objectOffset);
    return f > 0.0 ? 1.0 / f : 0.0;
}

// For an RPC camera `depth` is used as the third object coordinate below the model's object offset
// in x and y, not as a distance from a camera. An orthographic pixel has the same size at every
// depth.
double Calibration::pixelScale(double depth) const {
    if (type == kRpc) {
        const vector3<double>& o = rpc().objectOffset;
        return rpcPixelScale(*this, {o.x, o.y, depth});
    }
    if (f <= 0.0) return 0.0;
    if (type == kOrthographic) return 1.0 / f;
    return depth / f;
}

// The listed types measure depth along the optical axis, the others the distance from the centre.
// At P = (3, 0, 4) with f = 1000 a frame camera gives 0.004 and a spherical one 0.005.
double Calibration::pixelScaleAt(const vector3<double>& P) const {
    if (type == kRpc) return rpcPixelScale(*this, P);
    if (type == kPinhole || type == kFrame || type == kFisheye || type == kOrthographic) return pixelScale(P.z);
    return pixelScale(P.norm());
}

double Calibration::focalLength35mm() const {
    const double W = static_cast<double>(width);
    const double H = static_cast<double>(height);
    return 43.266615305567875 * f / std::sqrt(W * W + H * H);
}

namespace {

bool hasPixelDistortion(int type) {
    return type == kFrame || type == kFisheye || type == kEquidistant || type == kOrthographic || type == kEquisolid;
}

}  // namespace

vector2<double> Calibration::distortPixel(const vector2<double>& p) const {
    if (!hasPixelDistortion(type)) return p;
    // y comes first because the skew term b2 * y is needed to solve for x. With width 2000, f =
    // 1000 and the other terms 0, pixel 1500 is x = 0.5; if distortion makes that 0.51, the result
    // is pixel 1510.
    const double y = (p.y - static_cast<double>(height) / 2.0 - cy) / f;
    const double x = (p.x - static_cast<double>(width) / 2.0 - cx - b2 * y) / (f + b1);
    const vector2<double> d = distortNormalized(*this, {x, y});
    return {static_cast<double>(width) / 2.0 + cx + (f + b1) * d.x + b2 * d.y,
            static_cast<double>(height) / 2.0 + cy + f * d.y};
}

// Same conversion as distortPixel with the inverse mapping in the middle, so a change to the pixel
// formulas belongs in both.
vector2<double> Calibration::undistortPixel(const vector2<double>& p) const {
    if (!hasPixelDistortion(type)) return p;
    const double y = (p.y - static_cast<double>(height) / 2.0 - cy) / f;
    const double x = (p.x - static_cast<double>(width) / 2.0 - cx - b2 * y) / (f + b1);
    const vector2<double> d = undistortNormalized(*this, {x, y});
    return {static_cast<double>(width) / 2.0 + cx + (f + b1) * d.x + b2 * d.y,
            static_cast<double>(height) / 2.0 + cy + f * d.y};
}

void Calibration::undistortPixels(const vector2<double>* in, vector2<double>* out, std::size_t n) const {
    for (std::size_t i = 0; i < n; ++i) out[i] = undistortPixel(in[i]);
}

// Finds the squared radius t at which the radial mapping r * (1 + k1 t + k2 t^2 + ...) stops
// increasing, as the smallest positive root of its derivative. For k1 = -0.1 alone, 1 - 0.3 t = 0
// gives t = 3.33, a radius of about 1.83. setParam, resetParams and copyParams do not refresh the
// limit, so call this after changing k1 to k4.
void Calibration::updateRadiusLimit() {
    // 1 + 3 k1 t + 5 k2 t^2 + 7 k3 t^3 + 9 k4 t^4, ascending, with the vanishing top terms dropped.
    double c[5] = {1.0, 3.0 * k1, 5.0 * k2, 7.0 * k3, 9.0 * k4};
    // The degree handed to the root finder must be the true one; with all four coefficients 0 only
    // the constant remains and no root is sought.
    int n = 5;
    while (n > 1 && c[n - 1] == 0.0) --n;
    double roots[4];
    const int count = n > 1 ? geom::realPolynomialRoots(c, n, roots) : 0;
    double best = 1e9;
    bool found = false;
    // Roots at or below 0 are no squared radius of an image point and are passed over.
    for (int i = 0; i < count; ++i)
        if (roots[i] > 0.0 && (!found || roots[i] < best)) {
            best = roots[i];
            found = true;
        }
    radiusLimit = found ? best : 1e9;
}
