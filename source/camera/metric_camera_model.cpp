/*
 * Projects rays with a camera model held in millimetres and converts that model to and from the
 * pixel-based Calibration. Both conversions work by sampling: one side produces ray and pixel
 * pairs over a rectangle, and the other side's parameters are fitted to them. project defines the
 * model, residual compares it with a sample, and derivatives must stay the exact derivative of
 * project, since the fit in fromCalibration uses the two together. A change to a distortion term
 * therefore has to be made in both.
 */
#include "camera/metric_camera_model.h"

#include "camera/calibration_conversion.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <vector>

namespace {

// The finiteness test also turns away NaN and infinity, which would otherwise spread through all
// the samples.
bool positive(double v) { return std::isfinite(v) && v > 0.0; }

// Pixels of the 100 x 100 sample grid over the rectangle, rows outer.
template <class Visit>
void sampleRectangle(const bbox2<double>& r, Visit&& visit) {
    // Dividing by 99 puts the first and last samples exactly on the edges: n = 0 gives x0 and n =
    // 99 gives x1.
    for (int i = 0; i < 100; ++i)
        for (int n = 0; n < 100; ++n)
            visit(r.x0 + (n / 99.0) * (r.x1 - r.x0), r.y0 + (i / 99.0) * (r.y1 - r.y0));
}

void printConversionFailure() {
    std::cout << "lm_opt error" << std::endl;
    std::cout << "Calibration conversion failed" << std::endl;
}

}  // namespace

// Access by index lets the fit treat the parameters as a plain array; an index outside the enum
// reads as 0, and setParam ignores it.
double MetricCameraModel::param(int index) const {
    switch (index) {
        case F: return focalLength;
        case X0: return x0;
        case Y0: return y0;
        case K1: return k1;
        case K2: return k2;
        case K3: return k3;
        case P1: return p1;
        case P2: return p2;
        case B1: return b1;
        case B2: return b2;
        default: return 0.0;
    }
}

void MetricCameraModel::setParam(int index, double value) {
    switch (index) {
        case F: focalLength = value; break;
        case X0: x0 = value; break;
        case Y0: y0 = value; break;
        case K1: k1 = value; break;
        case K2: k2 = value; break;
        case K3: k3 = value; break;
        case P1: p1 = value; break;
        case P2: p2 = value; break;
        case B1: b1 = value; break;
        case B2: b2 = value; break;
        default: break;
    }
}

vector2<double> MetricCameraModel::project(const vector3<double>& ray) const {
    const double w = ray.z != 0.0 ? 1.0 / ray.z : 0.0;
    const double x = focalLength * ray.x * w, y = -focalLength * ray.y * w;
    const double r2 = x * x + y * y;
    const double L = k1 * r2 + k2 * r2 * r2 + k3 * r2 * r2 * r2;
    const double U = x + x0 + x * L + p1 * (r2 + 2.0 * x * x) + 2.0 * p2 * x * y + b1 * x + b2 * y;
    const double V = y + y0 + y * L + p2 * (r2 + 2.0 * y * y) + 2.0 * p1 * x * y;
    return {static_cast<double>(width) / 2.0 + U / pixelSizeX, static_cast<double>(height) / 2.0 - V / pixelSizeY};
}

vector2<double> MetricCameraModel::residual(const CalibrationSample& s) const {
    return project({s.X, s.Y, s.Z}) - vector2<double>(s.u, s.v);
}

void MetricCameraModel::derivatives(const vector3<double>& ray, std::array<double, ParamCount>& du,
                                    std::array<double, ParamCount>& dv) const {
    const double w = ray.z != 0.0 ? 1.0 / ray.z : 0.0;
    // x and y by F.
    const double xF = ray.x * w, yF = -ray.y * w;
    // The distortion polynomials take the scaled x and y, so a change of F acts through every
    // term. The F entries below follow by the chain rule, from Ux, Uy, Vx and Vy times xF and yF.
    const double x = focalLength * xF, y = focalLength * yF;
    const double r2 = x * x + y * y, r4 = r2 * r2, r6 = r4 * r2;
    const double L = k1 * r2 + k2 * r4 + k3 * r6;
    const double dL = 2.0 * (k1 + 2.0 * k2 * r2 + 3.0 * k3 * r4);  // dL/dx = dL * x, dL/dy = dL * y
    const double Ux = 1.0 + L + x * dL * x + 6.0 * p1 * x + 2.0 * p2 * y + b1;
    const double Uy = x * dL * y + 2.0 * p1 * y + 2.0 * p2 * x + b2;
    const double Vx = y * dL * x + 2.0 * p2 * x + 2.0 * p1 * y;
    const double Vy = 1.0 + L + y * dL * y + 6.0 * p2 * y + 2.0 * p1 * x;
    // The minus sign matches project, which subtracts V from half the height.
    const double ix = 1.0 / pixelSizeX, iy = -1.0 / pixelSizeY;
    // The order must follow the Param enum. Zeros mark parameters that the coordinate does not
    // contain: Y0 for u, and X0, B1 and B2 for v.
    du = {(Ux * xF + Uy * yF) * ix, ix, 0.0, x * r2 * ix, x * r4 * ix, x * r6 * ix, (r2 + 2.0 * x * x) * ix,
          2.0 * x * y * ix, x * ix, y * ix};
    dv = {(Vx * xF + Vy * yF) * iy, 0.0, iy, y * r2 * iy, y * r4 * iy, y * r6 * iy, 2.0 * x * y * iy,
          (r2 + 2.0 * y * y) * iy, 0.0, 0.0};
}

bool MetricCameraModel::toCalibration(Calibration& out, Calibration::Covariance& covariance,
                                      const bbox2<double>& rectangle) const {
    // Every ray below divides by the focal length and every pixel by the pixel size; an empty rectangle would
    // give one sample many times over.
    if (!positive(pixelSizeX) || !positive(pixelSizeY) || !positive(focalLength) ||
        !(rectangle.x1 > rectangle.x0 && rectangle.y1 > rectangle.y0)) {
        std::cout << "Calibration initialization failed" << std::endl;
        return false;
    }
    // The checks above leave `out` untouched on failure, while a failing fit comes after `out` has
    // been replaced.
    const double W2 = static_cast<double>(width) / 2.0, H2 = static_cast<double>(height) / 2.0;
    std::vector<CalibrationSample> samples;
    samples.reserve(10000);
    sampleRectangle(rectangle, [&](double u, double v) {
        // This inverts project without its distortion terms. The pixel is then computed again from
        // the ray, so each pair fits the model exactly, though with distortion the pixel moves
        // away from (u, v) and may leave the rectangle.
        const vector3<double> ray(((u - W2) * pixelSizeX - x0) / focalLength, ((v - H2) * pixelSizeY + y0) / focalLength,
                                  1.0);
        const vector2<double> px = project(ray);
        samples.push_back({ray.x, ray.y, ray.z, px.x, px.y});
    });
    out = Calibration(static_cast<int>(SensorType::Frame), width, height);
    return Calibration::initialize(out, samples, covariance, 3551);
}

bool MetricCameraModel::fromCalibration(const Calibration& c, const vector2<double>& pixelSize,
                                        const bbox2<double>& rectangle) {
    *this = MetricCameraModel();
    width = c.width;
    height = c.height;
    pixelSizeX = pixelSize.x;
    pixelSizeY = pixelSize.y;
    // From pixels to millimetres: 10000 pixels of 0.005 mm give 50. It is set before the checks so
    // that a failed conversion still carries its start values.
    focalLength = pixelSize.y * c.f;
    if (!positive(pixelSize.x) || !positive(pixelSize.y) || !positive(c.f)) {
        printConversionFailure();
        return false;
    }

    // Bit k frees parameter k of the enum, so 7 stands for F, X0 and Y0. Terms left out keep their
    // start value of 0. Decentering terms free the radial ones as well.
    int mask = 7;
    const bool fisheye = c.type == static_cast<int>(SensorType::Fisheye) ||
                         c.type == static_cast<int>(SensorType::EquidistantFisheye) ||
                         c.type == static_cast<int>(SensorType::EquisolidFisheye);
    if (fisheye || c.k1 != 0.0 || c.k2 != 0.0 || c.k3 != 0.0 || c.k4 != 0.0 || c.p1 != 0.0 || c.p2 != 0.0 ||
        c.s1 != 0.0 || c.s2 != 0.0)
        mask |= 8 | 16 | 32;
    if (c.p1 != 0.0 || c.p2 != 0.0) mask |= 64 | 128;
    if (c.b1 != 0.0 || c.b2 != 0.0) mask |= 256 | 512;

    const std::vector<CalibrationSample> samples = conversionSamples(c, rectangle);
    // Maps a position in the fitted vector to a parameter index. With mask 7 | 256 | 512 it is {0,
    // 1, 2, 8, 9}, so values[3] is B1.
    std::vector<int> params;
    for (int k = 0; k < ParamCount; ++k)
        if (mask & (1 << k)) params.push_back(k);
    std::vector<double> x;
    for (int k : params) x.push_back(param(k));
    // Trial models are built from this copy, so *this stays unchanged until the fit has succeeded.
    const MetricCameraModel start = *this;
    const auto modelOf = [&](const double* values) {
        MetricCameraModel m = start;
        for (std::size_t k = 0; k < params.size(); ++k) m.setParam(params[k], values[k]);
        return m;
    };
    const std::size_t n = params.size();
    const ConversionResiduals residuals = [&](const double* values, const std::vector<CalibrationSample>& all,
                                              double* r, double* J) {
        const MetricCameraModel m = modelOf(values);
        std::array<double, ParamCount> gu, gv;
        for (std::size_t i = 0; i < all.size(); ++i) {
            const vector2<double> e = m.residual(all[i]);
            r[2 * i] = e.x;
            r[2 * i + 1] = e.y;
            if (!J) continue;
            m.derivatives({all[i].X, all[i].Y, all[i].Z}, gu, gv);
            for (std::size_t k = 0; k < n; ++k) {
                // J is stored by rows with n columns: sample i fills row 2i for u and row 2i + 1
                // for v, in step with r.
                J[2 * i * n + k] = gu[params[k]];
                J[(2 * i + 1) * n + k] = gv[params[k]];
            }
        }
    };
    if (!fitConversion(x, samples, residuals)) return false;
    *this = modelOf(x.data());
    return true;
}

// The result flag and the covariance are dropped. If toCalibration stops at its input checks, the
// default-constructed calibration comes back.
Calibration calibrationFromMetricModel(const MetricCameraModel& model, const bbox2<double>& rectangle) {
    Calibration c;
    Calibration::Covariance covariance;
    model.toCalibration(c, covariance, rectangle);
    return c;
}

// A model without width or height gives an empty rectangle, which toCalibration refuses.
Calibration calibrationFromMetricModel(const MetricCameraModel& model) {
    return calibrationFromMetricModel(
        model, bbox2<double>(0.0, 0.0, static_cast<double>(model.width), static_cast<double>(model.height)));
}
