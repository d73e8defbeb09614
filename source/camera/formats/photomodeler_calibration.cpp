/*
 * Maps pixels to rays through a correcting lens polynomial, and converts such records to and from
 * a Calibration, an ini text and a dictionary. The pixel-to-millimetre correction feeds both the
 * rays sampled for a new Calibration and the residuals of the opposite fit. That opposite fit
 * starts from an undistorted record with a centred principal point and refines nine of its fields.
 * Their order is shared by the parameter vector, the record rebuilt from it and the derivative
 * columns, so all three must change together.
 */
#include "camera/formats/photomodeler_calibration.h"

#include "camera/calibration_conversion.h"
#include "core/number_text.h"

#include <istream>
#include <locale>
#include <map>
#include <ostream>

namespace {

// Fh stays out of the fit: scaling F, Xp, Yp, Fw and Fh together, with the coefficients adjusted
// to match, leaves the rays unchanged, so one length has to be held to fix the scale.
constexpr int kFields = 9;  // F, Xp, Yp, Fw, K1-K3, P1, P2

// The order here is also the column order of the Jacobian below; i must lie in 0 to kFields - 1.
double* fieldOf(PhotoModelerCalibration& m, int i) {
    double* fields[kFields] = {&m.F, &m.Xp, &m.Yp, &m.Fw, &m.K1, &m.K2, &m.K3, &m.P1, &m.P2};
    return fields[i];
}

}  // namespace

// Scales the pixel to millimetres relative to the principal point, then adds the radial and
// tangential terms directly, without iteration. With width 6000, Fw 36 and Xp 17, u = 3000 gives
// xm = 18 - 17 = 1. Width and height must not be zero.
vector2<double> PhotoModelerCalibration::corrected(double u, double v) const {
    const double xm = u * Fw / static_cast<double>(width) - Xp;
    const double ym = v * Fh / static_cast<double>(height) - Yp;
    const double r2 = xm * xm + ym * ym;
    const double m = 1.0 + r2 * (K1 + r2 * (K2 + r2 * K3));
    return {xm * m + P1 * (r2 + 2.0 * xm * xm) + 2.0 * P2 * xm * ym,
            ym * m + P2 * (r2 + 2.0 * ym * ym) + 2.0 * P1 * xm * ym};
}

vector3<double> PhotoModelerCalibration::unproject(double u, double v) const {
    const vector2<double> c = corrected(u, v);
    return {c.x / F, c.y / F, 1.0};
}

// Ideal position of the ray minus the corrected position of its pixel; comparing on this side
// means the polynomial needs no inverse.
vector2<double> PhotoModelerCalibration::residual(const CalibrationSample& s) const {
    const vector2<double> c = corrected(s.u, s.v);
    return {F * s.X / s.Z - c.x, F * s.Y / s.Z - c.y};
}

bool PhotoModelerCalibration::fitCalibration(Calibration& out, Calibration::Covariance& covariance) const {
    // Width, height and F are divisors in the sampling below, so they are checked first.
    if (width == 0 || height == 0 || !positiveFinite(F) || !positiveFinite(Fw) || !positiveFinite(Fh)) return false;
    const std::vector<CalibrationSample> samples =
        pixelGridSamples(bbox2<double>(0.0, 0.0, static_cast<double>(width), static_cast<double>(height)),
                         [this](double u, double v) { return unproject(u, v); });
    return initializeFromSamples(out, static_cast<int>(SensorType::Frame), width, height, samples, covariance, 4063);
}

Calibration PhotoModelerCalibration::toCalibration() const { return calibrationOfRecord(*this); }

// Overwrites the record with start values before fitting, so a failed fit leaves those rather than
// the former contents. F starts from the vertical pixel size, which the fixed Fh also carries:
// 5000 pixels at 0.006 mm give 30 mm.
bool PhotoModelerCalibration::fitToCalibration(const Calibration& c, const vector2<double>& pixelSize) {
    width = c.width;
    height = c.height;
    Fw = static_cast<double>(width) * pixelSize.x;
    Fh = static_cast<double>(height) * pixelSize.y;
    Xp = Fw / 2.0;
    Yp = Fh / 2.0;
    F = pixelSize.y * c.f;
    K1 = K2 = K3 = P1 = P2 = 0.0;
    const PhotoModelerCalibration start = *this;
    const auto recordOf = [&start](const double* p) {
        PhotoModelerCalibration m = start;
        for (int i = 0; i < kFields; ++i) *fieldOf(m, i) = p[i];
        return m;
    };
    // Each sample fills two residuals, x then y; a null J means that no derivatives are wanted.
    const ConversionResiduals residuals = [&](const double* p, const std::vector<CalibrationSample>& all, double* r,
                                              double* J) {
        const PhotoModelerCalibration m = recordOf(p);
        const double W = static_cast<double>(m.width), H = static_cast<double>(m.height);
        for (std::size_t i = 0; i < all.size(); ++i) {
            const CalibrationSample& s = all[i];
            const vector2<double> e = m.residual(s);
            r[2 * i] = e.x;
            r[2 * i + 1] = e.y;
            if (!J) continue;
            // These repeat the intermediate terms of corrected(), so a change to the model there
            // has to be made here too.
            const double xm = s.u * m.Fw / W - m.Xp, ym = s.v * m.Fh / H - m.Yp;
            const double r2 = xm * xm + ym * ym;
            const double mm = 1.0 + r2 * (m.K1 + r2 * (m.K2 + r2 * m.K3));
            // Derivative of the radial factor mm with respect to r2.
            const double mp = m.K1 + 2.0 * m.K2 * r2 + 3.0 * m.K3 * r2 * r2;
            // The corrected point's change for a change (dxm, dym) of the measured point, negated.
            const auto through = [&](double dxm, double dym, double& rx, double& ry) {
                const double dr2 = 2.0 * (xm * dxm + ym * dym);
                const double dxc = mm * dxm + xm * mp * dr2 + m.P1 * (dr2 + 4.0 * xm * dxm) +
                                   2.0 * m.P2 * (xm * dym + ym * dxm);
                const double dyc = mm * dym + ym * mp * dr2 + m.P2 * (dr2 + 4.0 * ym * dym) +
                                   2.0 * m.P1 * (xm * dym + ym * dxm);
                rx = -dxc;
                ry = -dyc;
            };
            double* dx = jacobianRow(J, i, 0, kFields);
            double* dy = jacobianRow(J, i, 1, kFields);
            // F scales the ideal position alone, so its column has no share from the corrected
            // point.
            dx[0] = s.X / s.Z, dy[0] = s.Y / s.Z;
            // Xp, Yp and Fw act through the measured point: xm = u * Fw / W - Xp changes by -1 per
            // unit of Xp and by u / W per unit of Fw.
            through(-1.0, 0.0, dx[1], dy[1]);
            through(0.0, -1.0, dx[2], dy[2]);
            through(s.u / W, 0.0, dx[3], dy[3]);
            const double powers[3] = {r2, r2 * r2, r2 * r2 * r2};
            for (int k = 0; k < 3; ++k) {
                // Negative because the residual subtracts the corrected point, in which these
                // terms are added.
                dx[4 + k] = -xm * powers[k];
                dy[4 + k] = -ym * powers[k];
            }
            dx[7] = -(r2 + 2.0 * xm * xm), dy[7] = -2.0 * xm * ym;
            dx[8] = -2.0 * xm * ym, dy[8] = -(r2 + 2.0 * ym * ym);
        }
    };
    ConversionReport report;
    // Averages the pixels per millimetre of both axes for the trial record: 6000 / 36 and 4000 /
    // 24 both give about 166.7.
    report.pixelsPerUnit = [&](const double* p) {
        const PhotoModelerCalibration m = recordOf(p);
        return (static_cast<double>(m.width) / m.Fw + static_cast<double>(m.height) / m.Fh) / 2.0;
    };
    std::vector<double> x(kFields);
    for (int i = 0; i < kFields; ++i) x[i] = *fieldOf(*this, i);
    if (!fitConversion(x, conversionSamples(c), residuals, report)) return false;
    *this = recordOf(x.data());
    return true;
}

bool PhotoModelerCalibration::write(std::ostream& out) const {
    // The classic locale keeps the decimal point a full stop and the sizes free of digit grouping;
    // it remains set on the caller's stream.
    out.imbue(std::locale::classic());
    out << "#" << std::endl;
    out << "# Ini file for Camera calibration" << std::endl;
    out << "# Follows PhotoModeler definitions" << std::endl;
    out << "#" << std::endl;
    out << std::endl;
    out << "[cal]" << std::endl;
    out << "Ax       = " << width << " ;" << std::endl;
    out << "Ay       = " << height << " ;" << std::endl;
    const std::pair<const char*, double> lines[] = {{"F        = ", F},  {"Xp       = ", Xp}, {"Yp       = ", Yp},
                                                    {"Fw       = ", Fw}, {"Fh       = ", Fh}, {"K1       = ", K1},
                                                    {"K2       = ", K2}, {"K3       = ", K3}, {"P1       = ", P1},
                                                    {"P2       = ", P2}};
    for (const auto& [label, value] : lines) out << label << value << " ;" << std::endl;
    return true;
}

bool PhotoModelerCalibration::read(std::istream& in) {
    static const char* const kKeys[] = {"Ax", "Ay", "F", "Xp", "Yp", "Fw", "Fh", "K1", "K2", "K3", "P1", "P2"};
    std::map<std::string, std::string> v;
    // With "=" and ";" as separators, "Ax = 6000 ;" supplies the key "Ax" and the value "6000".
    // Lines starting with another word are ignored, and a repeated key takes its last value.
    forEachTokenLine(in, " \t\r\n=;", [&](const std::vector<std::string>& t) {
        if (t.size() < 2) return;
        for (const char* key : kKeys)
            if (t[0] == key) v[key] = t[1];
    });
    if (!hasKeys(v, {"Ax", "Ay", "F", "Xp", "Yp", "Fw", "Fh", "K1", "K2", "K3", "P1", "P2"})) return false;
    // Filled as a copy, so that a rejected image side leaves this record unchanged.
    PhotoModelerCalibration r = *this;
    if (!readImageSide(v["Ax"], r.width) || !readImageSide(v["Ay"], r.height)) return false;
    r.F = parseDouble(v["F"]);
    r.Xp = parseDouble(v["Xp"]);
    r.Yp = parseDouble(v["Yp"]);
    r.Fw = parseDouble(v["Fw"]);
    r.Fh = parseDouble(v["Fh"]);
    r.K1 = parseDouble(v["K1"]);
    r.K2 = parseDouble(v["K2"]);
    r.K3 = parseDouble(v["K3"]);
    r.P1 = parseDouble(v["P1"]);
    r.P2 = parseDouble(v["P2"]);
    *this = r;
    return true;
}

void PhotoModelerCalibration::todict(CalibrationDict& dict) const {
    dict["Width"] = Variant(static_cast<std::uint64_t>(width));
    dict["Height"] = Variant(static_cast<std::uint64_t>(height));
    const std::pair<const char*, double> values[] = {{"SensorW", Fw}, {"SensorH", Fh}, {"F", F},   {"XP", Xp},
                                                     {"YP", Yp},      {"K1", K1},      {"K2", K2}, {"K3", K3},
                                                     {"P1", P1},      {"P2", P2}};
    for (const auto& [key, value] : values) dict[key] = Variant::fromDouble(value);
}
