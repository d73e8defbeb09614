/*
 * Evaluates a focal-plane camera model and converts it to and from Calibration. Model evaluation
 * goes through focalPlane, which turns a pixel into millimetres and computes the distortion there;
 * unproject, residual and the fit's own residuals build on its result. Towards Calibration, a grid
 * of pixels is unprojected and a frame calibration is fitted to the rays. The other way, samples
 * of a Calibration drive a fit of the chosen parameters with analytic derivatives. The rest
 * carries the record to and from "key: value" text and into a dictionary.
 */
#include "camera/formats/usgs_calibration.h"

#include "camera/calibration_conversion.h"
#include "core/number_text.h"

#include <ctime>
#include <istream>
#include <locale>
#include <map>
#include <ostream>

namespace {

// Index i is the Param value and also bit i of a mask, so this table, the enum and the arrays in
// param and setParam must keep one order. K0 has no entry, so the fit cannot select it and read
// handles it apart.
const char* const kNames[UsgsCalibration::ParamCount] = {"F",  "XP", "YP", "K1", "K2", "K3",
                                                         "K4", "P1", "P2", "P3", "P4"};

// Position from the principal point, radial factor R, decentering profile T, decentering terms Sx
// and Sy, and total displacement dx, dy. The intermediate terms are kept because the fit's
// derivatives reuse them.
struct FocalPlane {
    double x, y, r2, R, T, Sx, Sy, dx, dy;
};

// Pixels become millimetres from the principal point with y turned upwards: for width 4000, PW
// 0.005 and xp 0.1, u = 3000 gives x = 1000 * 0.005 - 0.1 = 4.9.
FocalPlane focalPlane(const UsgsCalibration& m, double u, double v) {
    FocalPlane p;
    p.x = (u - static_cast<double>(m.width) / 2.0) * m.PW - m.xp;
    p.y = (static_cast<double>(m.height) / 2.0 - v) * m.PH - m.yp;
    const double x = p.x, y = p.y, r2 = x * x + y * y;
    p.r2 = r2;
    // Nested form of k0 + k1 r2 + k2 r2^2 + k3 r2^3 + k4 r2^4; k0 scales x and y evenly at every
    // radius.
    p.R = m.k0 + r2 * (m.k1 + r2 * (m.k2 + r2 * (m.k3 + r2 * m.k4)));
    p.T = 1.0 + m.p3 * r2 + m.p4 * r2 * r2;
    p.Sx = m.p1 * (r2 + 2.0 * x * x) + 2.0 * m.p2 * x * y;
    p.Sy = 2.0 * m.p1 * x * y + m.p2 * (r2 + 2.0 * y * y);
    p.dx = x * p.R + p.Sx * p.T;
    p.dy = y * p.R + p.Sy * p.T;
    return p;
}

}  // namespace

double UsgsCalibration::param(int index) const {
    const double values[ParamCount] = {f, xp, yp, k1, k2, k3, k4, p1, p2, p3, p4};
    return index >= 0 && index < ParamCount ? values[index] : 0.0;
}

void UsgsCalibration::setParam(int index, double value) {
    double* fields[ParamCount] = {&f, &xp, &yp, &k1, &k2, &k3, &k4, &p1, &p2, &p3, &p4};
    if (index >= 0 && index < ParamCount) *fields[index] = value;
}

// Names not in kNames are ignored, so a set holding only such names gives 0, which
// fitToCalibration treats as nothing to fit.
int UsgsCalibration::parameterMask(const std::set<std::string>& names) {
    if (names.empty()) return kAllParams;
    int mask = 0;
    for (int i = 0; i < ParamCount; ++i)
        if (names.count(kNames[i])) mask |= 1 << i;
    return mask;
}

// The corrected position over f is the ray slope; y changes sign because the focal plane has y up
// while the ray's y grows downwards like v.
vector3<double> UsgsCalibration::unproject(double u, double v) const {
    const FocalPlane p = focalPlane(*this, u, v);
    return {(p.x + p.dx) / f, -(p.y + p.dy) / f, 1.0};
}

vector2<double> UsgsCalibration::residual(const CalibrationSample& s) const {
    // A sample with Z = 0 has no finite projection; a zero weight drops its projected term instead
    // of dividing by zero.
    const double w = s.Z != 0.0 ? 1.0 / s.Z : 0.0;
    const FocalPlane p = focalPlane(*this, s.u, s.v);
    return {f * s.X * w - (p.x + p.dx), -f * s.Y * w - (p.y + p.dy)};
}

// The rectangle test is a negated comparison, so NaN edges are rejected as well. f has to be
// positive before sampling starts, since unproject divides by it.
bool UsgsCalibration::fitCalibration(Calibration& out, Calibration::Covariance& covariance,
                                     const bbox2<double>& r) const {
    // An empty rectangle would give ten thousand samples of one pixel.
    if (!(r.x1 > r.x0 && r.y1 > r.y0) || !positiveFinite(f) || !positiveFinite(PW) || !positiveFinite(PH))
        return false;
    const std::vector<CalibrationSample> samples =
        pixelGridSamples(r, [this](double u, double v) { return unproject(u, v); });
    return initializeFromSamples(out, static_cast<int>(SensorType::Frame), width, height, samples, covariance, 4063);
}

Calibration UsgsCalibration::toCalibration(const bbox2<double>& rectangle) const {
    return calibrationOfRecord(*this, rectangle);
}

Calibration UsgsCalibration::toCalibration() const {
    return toCalibration(bbox2<double>(0.0, 0.0, static_cast<double>(width), static_cast<double>(height)));
}

// The start values are written into this record before the fit, so they are what it holds if the
// fit fails.
bool UsgsCalibration::fitToCalibration(const Calibration& c, const vector2<double>& pixelSize,
                                       const bbox2<double>& rectangle, int mask) {
    width = c.width;
    height = c.height;
    PW = pixelSize.x;
    PH = pixelSize.y;
    // Pixels to millimetres: 8000 pixels at PH = 0.005 give f = 40.
    f = c.f * PH;
    xp = yp = k0 = k1 = k2 = k3 = k4 = p1 = p2 = p3 = p4 = 0.0;
    std::vector<int> params;
    for (int i = 0; i < ParamCount; ++i)
        if (mask & (1 << i)) params.push_back(i);
    // Nothing to fit: the start values are the model.
    if (params.empty()) return true;
    // Trial records are copies of this snapshot with only the chosen parameters replaced, so the
    // others stay at their start values, k0 at zero among them.
    const UsgsCalibration start = *this;
    const auto recordOf = [&](const double* x) {
        UsgsCalibration m = start;
        for (std::size_t k = 0; k < params.size(); ++k) m.setParam(params[k], x[k]);
        return m;
    };
    const std::size_t n = params.size();
    // Gives the same differences as residual(), two per sample in millimetres, and fills the
    // derivatives when J is not null. It calls focalPlane directly to have the intermediate terms
    // at hand.
    const ConversionResiduals residuals = [&](const double* x, const std::vector<CalibrationSample>& all, double* r,
                                              double* J) {
        const UsgsCalibration m = recordOf(x);
        for (std::size_t i = 0; i < all.size(); ++i) {
            const CalibrationSample& s = all[i];
            const double w = s.Z != 0.0 ? 1.0 / s.Z : 0.0;
            const FocalPlane p = focalPlane(m, s.u, s.v);
            r[2 * i] = m.f * s.X * w - (p.x + p.dx);
            r[2 * i + 1] = -m.f * s.Y * w - (p.y + p.dy);
            if (!J) continue;
            const double x2 = p.x, y2 = p.y, r2 = p.r2;
            // Rp and Tp are the derivatives of R and T by r2; the chain rule through r2 = x^2 +
            // y^2 then adds the factors 2x and 2y below.
            const double Rp = m.k1 + r2 * (2.0 * m.k2 + r2 * (3.0 * m.k3 + r2 * 4.0 * m.k4));
            const double Tp = m.p3 + 2.0 * m.p4 * r2;
            double d[ParamCount][2];
            d[F][0] = s.X * w, d[F][1] = -s.Y * w;
            // Raising xp lowers x by the same amount and the model position enters the residual
            // negatively, so the two signs cancel and the xp and yp derivatives come out positive.
            d[XP][0] = 1.0 + p.R + 2.0 * x2 * x2 * Rp + (6.0 * m.p1 * x2 + 2.0 * m.p2 * y2) * p.T + 2.0 * x2 * p.Sx * Tp;
            d[XP][1] = 2.0 * x2 * y2 * Rp + (2.0 * m.p1 * y2 + 2.0 * m.p2 * x2) * p.T + 2.0 * x2 * p.Sy * Tp;
            d[YP][0] = 2.0 * x2 * y2 * Rp + (2.0 * m.p1 * y2 + 2.0 * m.p2 * x2) * p.T + 2.0 * y2 * p.Sx * Tp;
            d[YP][1] = 1.0 + p.R + 2.0 * y2 * y2 * Rp + (2.0 * m.p1 * x2 + 6.0 * m.p2 * y2) * p.T + 2.0 * y2 * p.Sy * Tp;
            // power runs through r2, r2^2, r2^3 and r2^4 for K1 to K4, which relies on those four
            // being consecutive in Param.
            double power = r2;
            for (int k = 0; k < 4; ++k, power *= r2) {
                d[K1 + k][0] = -x2 * power;
                d[K1 + k][1] = -y2 * power;
            }
            d[P1][0] = -(r2 + 2.0 * x2 * x2) * p.T, d[P1][1] = -2.0 * x2 * y2 * p.T;
            d[P2][0] = -2.0 * x2 * y2 * p.T, d[P2][1] = -(r2 + 2.0 * y2 * y2) * p.T;
            d[P3][0] = -r2 * p.Sx, d[P3][1] = -r2 * p.Sy;
            d[P4][0] = -r2 * r2 * p.Sx, d[P4][1] = -r2 * r2 * p.Sy;
            double* dx = jacobianRow(J, i, 0, n);
            double* dy = jacobianRow(J, i, 1, n);
            // Only the chosen columns are copied, in the order of params, which is also the order
            // of x in recordOf.
            for (std::size_t k = 0; k < n; ++k) {
                dx[k] = d[params[k]][0];
                dy[k] = d[params[k]][1];
            }
        }
    };
    ConversionReport report;
    // The inverse of the mean pixel side turns millimetres into pixels: sides of 0.005 give 200
    // pixels per millimetre.
    report.pixelsPerUnit = [&](const double*) { return 2.0 / (PW + PH); };
    std::vector<double> x;
    for (int i : params) x.push_back(param(i));
    if (!fitConversion(x, conversionSamples(c, rectangle), residuals, report)) return false;
    *this = recordOf(x.data());
    return true;
}

bool UsgsCalibration::fitToCalibration(const Calibration& c, const vector2<double>& pixelSize,
                                       const bbox2<double>& rectangle, const std::set<std::string>& names) {
    return fitToCalibration(c, pixelSize, rectangle, parameterMask(names));
}

bool UsgsCalibration::write(std::ostream& out, const std::string& label) const {
    // The classic locale keeps the decimal point and leaves out digit grouping whatever locale the
    // stream had; it stays set on the caller's stream.
    out.imbue(std::locale::classic());
    out << "Camera: " << underscoredLabel(label) << std::endl;
    out << "Date: " << formatLocalTime(std::time(nullptr), "%H:%M:%S %d/%m/%Y") << std::endl;
    out << "Width: " << width << std::endl;
    out << "Height: " << height << std::endl;
    const std::pair<const char*, double> lines[] = {{"PW", PW}, {"PH", PH}, {"F", f},   {"XP", xp}, {"YP", yp},
                                                    {"K0", k0}, {"K1", k1}, {"K2", k2}, {"K3", k3}, {"K4", k4},
                                                    {"P1", p1}, {"P2", p2}, {"P3", p3}, {"P4", p4}};
    for (const auto& [key, value] : lines) out << key << ": " << value << std::endl;
    return true;
}

// Everything is parsed into a copy that replaces this record only at the end, so a failed read
// leaves it unchanged.
bool UsgsCalibration::read(std::istream& in) {
    if (in.fail()) return false;
    std::map<std::string, std::string> v;
    std::string line;
    while (std::getline(in, line)) {
        // Splitting at the first colon keeps a value such as "12:30:00 01/02/2000" whole. Lines
        // without a colon are skipped, and a repeated key takes its last value.
        const std::size_t colon = line.find(':');
        if (line.empty() || colon == std::string::npos) continue;
        v[line.substr(0, colon)] = line.substr(colon + 1);
    }
    // Only the size, pixel size and focal length must be present; the principal point and
    // distortion keys are not demanded here.
    if (!hasKeys(v, {"Width", "Height", "PW", "PH", "F"})) return false;
    UsgsCalibration r = *this;
    if (!readImageSide(v["Width"], r.width) || !readImageSide(v["Height"], r.height)) return false;
    r.PW = parseDouble(v["PW"]);
    r.PH = parseDouble(v["PH"]);
    for (int i = 0; i < ParamCount; ++i) r.setParam(i, parseDouble(keyText(v, kNames[i])));
    r.k0 = parseDouble(keyText(v, "K0"));
    *this = r;
    return true;
}

void UsgsCalibration::todict(CalibrationDict& dict) const {
    dict["Width"] = Variant(static_cast<std::uint64_t>(width));
    dict["Height"] = Variant(static_cast<std::uint64_t>(height));
    // The pixel size goes under "PixelW" and "PixelH" here, unlike the "PW" and "PH" of the text
    // form.
    const std::pair<const char*, double> values[] = {{"PixelW", PW}, {"PixelH", PH}, {"F", f},   {"XP", xp},
                                                     {"YP", yp},     {"K0", k0},     {"K1", k1}, {"K2", k2},
                                                     {"K3", k3},     {"K4", k4},     {"P1", p1}, {"P2", p2},
                                                     {"P3", p3},     {"P4", p4}};
    for (const auto& [key, value] : values) dict[key] = Variant::fromDouble(value);
}
