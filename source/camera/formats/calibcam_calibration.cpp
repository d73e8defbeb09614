/*
 * Keeps a camera model in millimetres, evaluates it, reads and writes it as a text report, and
 * converts it to and from Calibration by fitting. project defines the model for both directions:
 * fitCalibration samples it over a grid of rays, and fitToCalibration compares it with samples of
 * the given Calibration while eleven parameters are adjusted. Those parameters travel as a flat
 * array in the order set by fieldOf, which the fit's derivatives and the key tables of read and
 * todict must follow.
 */
#include "camera/formats/calibcam_calibration.h"

#include "camera/calibration_conversion.h"
#include "core/number_text.h"

#include <ctime>
#include <iomanip>
#include <istream>
#include <locale>
#include <map>
#include <ostream>

namespace {

constexpr int kFields = 11;  // F, XP, YP, K1-K4, P1, P2, B1, B2

// Gives field i by position, so that loops can copy the parameters to and from arrays. The index
// goes straight into the local array and must lie in 0 to 10. Reordering the list means reordering
// the Jacobian columns in fitToCalibration and both key tables.
double* fieldOf(CalibCamCalibration& m, int i) {
    double* fields[kFields] = {&m.F, &m.XP, &m.YP, &m.K1, &m.K2, &m.K3, &m.K4, &m.P1, &m.P2, &m.B1, &m.B2};
    return fields[i];
}

}  // namespace

// The ray has y down and the image plane y up, hence the minus on y here and the subtraction from
// the centre in the pixel's v. P.z must not be zero.
vector2<double> CalibCamCalibration::project(const vector3<double>& P) const {
    const double x = F * P.x / P.z, y = -F * P.y / P.z;
    const double r2 = x * x + y * y;
    const double D = r2 * (K1 + r2 * (K2 + r2 * (K3 + r2 * K4)));
    // The affinity terms B1 and B2 enter dx only; dy has no counterpart, which is why their v
    // derivatives are zero in the fit.
    const double dx = x * D + P1 * (r2 + 2.0 * x * x) + 2.0 * P2 * x * y + B1 * x + B2 * y;
    const double dy = y * D + P2 * (r2 + 2.0 * y * y) + 2.0 * P1 * x * y;
    // Example: in a 4000 x 3000 image with XP = YP = 0, the ray (0, 0, 1) lands at u = 2000.5, v =
    // 1499.5.
    return {(x + XP - dx) / pixelWidth + (static_cast<double>(width) + 1.0) / 2.0,
            (static_cast<double>(height) - 1.0) / 2.0 - (y + YP - dy) / pixelHeight};
}

bool CalibCamCalibration::fitCalibration(Calibration& out, Calibration::Covariance& covariance) const {
    if (width == 0 || height == 0 || !positiveFinite(F) || !positiveFinite(pixelWidth) ||
        !positiveFinite(pixelHeight))
        return false;
    // A sensor side over F is the span of ray slopes: 36 mm at F = 50 gives 0.72, so the grid runs
    // from -0.36 to 0.36. Distortion and principal point are not part of the span, so the sampled
    // pixels need not end exactly at the image border.
    const std::vector<CalibrationSample> samples = rayGridSamples(
        static_cast<double>(width) * pixelWidth / F, static_cast<double>(height) * pixelHeight / F, 99,
        [this](const vector3<double>& ray) { return project(ray); });
    return initializeFromSamples(out, static_cast<int>(SensorType::Frame), width, height, samples, covariance, 4063);
}

Calibration CalibCamCalibration::toCalibration() const { return calibrationOfRecord(*this); }

// Starts from an undistorted model and refines all eleven parameters. When the fit fails the
// object keeps that starting model, not its former values.
bool CalibCamCalibration::fitToCalibration(const Calibration& c, const vector2<double>& pixelSize) {
    width = c.width;
    height = c.height;
    pixelWidth = pixelSize.x;
    pixelHeight = pixelSize.y;
    // The focal length in pixels times the pixel height: 8000 pixels of 0.00625 mm give 50 mm.
    F = c.f * pixelHeight;
    XP = YP = K1 = K2 = K3 = K4 = P1 = P2 = B1 = B2 = 0.0;
    const CalibCamCalibration start = *this;
    // The image size and pixel sizes are not fitted; each trial record takes them from start.
    const auto recordOf = [&start](const double* p) {
        CalibCamCalibration m = start;
        for (int i = 0; i < kFields; ++i) *fieldOf(m, i) = p[i];
        return m;
    };
    // Derivatives of project for one sample, one column per parameter in fieldOf order. Any change
    // to project has to be repeated here.
    const auto derivatives = [](const CalibCamCalibration& m, const CalibrationSample& s, double* du, double* dv) {
        const double pw = m.pixelWidth, ph = m.pixelHeight;
        const double ex = s.X / s.Z, ey = -s.Y / s.Z;
        const double x = m.F * ex, y = m.F * ey, r2 = x * x + y * y;
        const double D = r2 * (m.K1 + r2 * (m.K2 + r2 * (m.K3 + r2 * m.K4)));
        // Dp is the derivative of D by r2, and dr below is that of r2 by F; together they carry a
        // change of F through the radial term.
        const double Dp = m.K1 + r2 * (2.0 * m.K2 + r2 * (3.0 * m.K3 + r2 * 4.0 * m.K4));
        const double dr = 2.0 * (x * ex + y * ey);
        const double ddx = ex * D + x * Dp * dr + m.P1 * (dr + 4.0 * x * ex) + 2.0 * m.P2 * (x * ey + y * ex) +
                           m.B1 * ex + m.B2 * ey;
        const double ddy = ey * D + y * Dp * dr + m.P2 * (dr + 4.0 * y * ey) + 2.0 * m.P1 * (x * ey + y * ex);
        du[0] = (ex - ddx) / pw, dv[0] = -(ey - ddy) / ph;
        du[1] = 1.0 / pw, dv[1] = 0.0;
        du[2] = 0.0, dv[2] = -1.0 / ph;
        // power runs through r2 to its fourth power for K1 to K4. The distortion is subtracted,
        // which gives u a minus; the flipped v axis turns it back to a plus.
        double power = r2;
        for (int k = 0; k < 4; ++k, power *= r2) {
            du[3 + k] = -x * power / pw;
            dv[3 + k] = y * power / ph;
        }
        du[7] = -(r2 + 2.0 * x * x) / pw, dv[7] = 2.0 * x * y / ph;
        du[8] = -2.0 * x * y / pw, dv[8] = (r2 + 2.0 * y * y) / ph;
        du[9] = -x / pw, dv[9] = 0.0;
        du[10] = -y / pw, dv[10] = 0.0;
    };
    const ConversionResiduals residuals = [&](const double* p, const std::vector<CalibrationSample>& all, double* r,
                                              double* J) {
        projectionResiduals(recordOf, kFields, derivatives, p, all, r, J);
    };
    std::vector<double> x(kFields);
    for (int i = 0; i < kFields; ++i) x[i] = *fieldOf(*this, i);
    if (!fitConversion(x, conversionSamples(c), residuals)) return false;
    *this = recordOf(x.data());
    return true;
}

bool CalibCamCalibration::write(std::ostream& out, const std::string& cameraName) const {
    // The classic locale keeps a decimal point in the numbers, whatever locale the stream had.
    out.imbue(std::locale::classic());
    out << "                       3DM CalibCam Bundle Adjustment Results: Camera Parameters" << std::endl;
    out << std::endl;
    out << "                                        " << formatLocalTime(std::time(nullptr), "%d %B, %Y   %H:%M:%S")
        << std::endl;
    out << std::endl;
    out << std::endl;
    out << "Results for Camera 1    " << underscoredLabel(cameraName) << "      Lens " << std::endl;
    out << std::endl;
    out << "Image Size         Pixel Size (mm)" << std::endl;
    out << "  H    " << width << "           " << pixelWidth << std::endl;
    out << "  V    " << height << "           " << pixelHeight << std::endl;
    out << std::endl;
    out << "  Camera        Final             Final" << std::endl;
    out << " Parameter      Value           Std. Error" << std::endl;
    out << std::fixed << std::setprecision(8);
    // The error column is fixed text, not a computed error. setw holds for one value only, so it
    // is repeated for each.
    out << "    C " << std::setw(21) << F << "     1.000e-003 (mm)" << std::endl;
    out << "   XP " << std::setw(21) << XP << "     1.000e-003 (mm)" << std::endl;
    out << "   YP " << std::setw(21) << YP << "     1.000e-003 (mm)" << std::endl;
    out << std::scientific << std::setprecision(9);
    const std::pair<const char*, double> terms[] = {{"   K1 ", K1}, {"   K2 ", K2}, {"   K3 ", K3}, {"   K4 ", K4},
                                                    {"   P1 ", P1}, {"   P2 ", P2}, {"   B1 ", B1}, {"   B2 ", B2}};
    for (const auto& [label, value] : terms) out << label << std::setw(21) << value << "     1.000e-003" << std::endl;
    return true;
}

// Collects the values by key first and converts them only when the set is complete, so a false
// result leaves the object as it was. A key that occurs again replaces the earlier value.
bool CalibCamCalibration::read(std::istream& in) {
    static const char* const kKeys[kFields] = {"C", "XP", "YP", "K1", "K2", "K3", "K4", "P1", "P2", "B1", "B2"};
    std::map<std::string, std::string> v;
    forEachTokenLine(in, " \t\r\n", [&](const std::vector<std::string>& t) {
        if (t.empty()) return;
        // An image line holds both size and pixel size: "H 4000 0.005" stores H = 4000 and PH =
        // 0.005. As they are stored together, the key check below needs to ask only for H and V.
        if ((t[0] == "H" || t[0] == "V") && t.size() >= 3) {
            v[t[0]] = t[1];
            v[t[0] == "H" ? "PH" : "PV"] = t[2];
            return;
        }
        if (t.size() < 2) return;
        for (const char* key : kKeys)
            if (t[0] == key) v[key] = t[1];
    });
    if (!hasKeys(v, {"H", "V", "C", "XP", "YP", "K1", "K2", "K3", "K4", "P1", "P2", "B1", "B2"})) return false;
    CalibCamCalibration r = *this;
    if (!readImageSide(v["H"], r.width) || !readImageSide(v["V"], r.height)) return false;
    r.pixelWidth = parseDouble(v["PH"]);
    r.pixelHeight = parseDouble(v["PV"]);
    for (int i = 0; i < kFields; ++i) *fieldOf(r, i) = parseDouble(v[kKeys[i]]);
    *this = r;
    return true;
}

void CalibCamCalibration::todict(CalibrationDict& dict) const {
    static const char* const kKeys[kFields] = {"F", "XP", "YP", "K1", "K2", "K3", "K4", "P1", "P2", "B1", "B2"};
    dict["Width"] = Variant(static_cast<std::uint64_t>(width));
    dict["Height"] = Variant(static_cast<std::uint64_t>(height));
    dict["PixelW"] = Variant::fromDouble(pixelWidth);
    dict["PixelH"] = Variant::fromDouble(pixelHeight);
    // fieldOf takes a modifiable record, so this const method works on a copy.
    CalibCamCalibration copy = *this;
    for (int i = 0; i < kFields; ++i) dict[kKeys[i]] = Variant::fromDouble(*fieldOf(copy, i));
}
