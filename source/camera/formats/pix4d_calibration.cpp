/*
 * Projects rays with a perspective or a fisheye lens model and converts the record to and from a
 * Calibration, a text file, a dictionary and metadata strings. A Calibration is fitted to rays
 * sent through the projection, while the opposite direction fits the eight perspective parameters
 * to samples of the Calibration. Lengths are held in pixels, so the file and dictionary code
 * multiplies or divides by a pixel size at the boundary, while the distortion coefficients pass
 * through unscaled. The metadata setters each change their own fields and leave them alone when
 * the text does not supply enough.
 */
#include "camera/formats/pix4d_calibration.h"

#include "camera/calibration_conversion.h"
#include "core/number_text.h"
#include "core/text_utils.h"

#include <cmath>
#include <iomanip>
#include <istream>
#include <locale>
#include <map>
#include <ostream>

namespace {

constexpr double kPi = 3.14159265358979323846;

}  // namespace

// An empty item still takes its place, so later numbers keep their positions: "1;;2" gives 1, 0,
// 2.
std::vector<double> parseNumberList(const std::string& text) {
    std::vector<double> values;
    for (const std::string& part : split(replaceAllCopy(text, ";", ","), ",", true))
        values.push_back(Variant(part).toDouble());
    return values;
}

// Model 0 applies the distortion to x / z and y / z before scaling by F; note that T2, not T1,
// goes with the 2x² term of the horizontal coordinate. Model 1 bends the angle from the axis
// through a polynomial and maps the result through a 2x2 matrix.
vector2<double> Pix4DCalibration::project(const vector3<double>& P) const {
    if (model == 0) {
        const double x = P.x / P.z, y = P.y / P.z, r2 = x * x + y * y;
        const double g = 1.0 + K1 * r2 + K2 * r2 * r2 + K3 * r2 * r2 * r2;
        return {F * (x * g + 2.0 * T1 * x * y + T2 * (r2 + 2.0 * x * x)) + Px,
                F * (y * g + 2.0 * T2 * x * y + T1 * (r2 + 2.0 * y * y)) + Py};
    }
    if (model == 1) {
        const double rho0 = std::sqrt(P.x * P.x + P.y * P.y);
        // Scaled so that 90 degrees from the axis gives 1. With the default polynomial and affineC
        // = 1000, a ray 45 degrees to the side has theta 0.5 and lands 500 pixels from Px.
        const double theta = 2.0 / kPi * std::atan(rho0 / P.z);
        const double rho = poly0 + theta * (poly1 + theta * (poly2 + theta * (poly3 + theta * poly4)));
        // On the axis the ray meets the image at the polynomial's zero point.
        const double scale = rho0 > 0.0 ? rho / rho0 : 0.0;
        const double xh = P.x * scale, yh = P.y * scale;
        return {affineC * xh + affineD * yh + Px, affineE * xh + affineF * yh + Py};
    }
    return {0.0, 0.0};
}

bool Pix4DCalibration::fitCalibration(Calibration& out, Calibration::Covariance& covariance) const {
    double sx, sy;
    if (model == 0) {
        sx = sy = F;
    } else if (model == 1) {
        // Pixels per radian near the axis for a polynomial of plain theta, since theta is the
        // angle times 2 / pi: affineC = 1000 gives about 637.
        sx = affineC * 2.0 / kPi;
        sy = affineF * 2.0 / kPi;
    } else {
        return false;
    }
    // Both scales divide the image size below, where they set the extent of the ray grid.
    if (!(sx != 0.0) || !(sy != 0.0) || width == 0 || height == 0) return false;
    const std::vector<CalibrationSample> samples =
        rayGridSamples(static_cast<double>(width) / sx, static_cast<double>(height) / sy, 99,
                       [this](const vector3<double>& ray) { return project(ray); });
    int mask;
    int type;
    if (model == 0) {
        type = static_cast<int>(SensorType::Frame);
        // A distortion term joins the fit when the record has it nonzero; T1 and T2 share one
        // condition, so either brings both bits. With K1 and K2 alone the mask is 7 + 64 + 128 =
        // 199.
        mask = 7;
        if (K1 != 0.0) mask |= 0x40;
        if (K2 != 0.0) mask |= 0x80;
        if (K3 != 0.0) mask |= 0x100;
        if (T1 != 0.0 || T2 != 0.0) mask |= 0xC00;
    } else {
        type = static_cast<int>(SensorType::EquidistantFisheye);
        // The larger mask adds two bits when the matrix is more than a uniform scale, that is,
        // when its diagonal entries differ or an off-diagonal one is nonzero.
        mask = (affineC != affineF || affineD != 0.0 || affineE != 0.0) ? 991 : 967;
    }
    return initializeFromSamples(out, type, width, height, samples, covariance, mask);
}

Calibration Pix4DCalibration::toCalibration() const { return calibrationOfRecord(*this); }

bool Pix4DCalibration::fitToCalibration(const Calibration& c) {
    width = c.width;
    height = c.height;
    F = c.f;
    Px = static_cast<double>(width) * 0.5;
    Py = static_cast<double>(height) * 0.5;
    K1 = K2 = K3 = T1 = T2 = 0.0;
    const Pix4DCalibration start = *this;
    // The parameter order F, Px, Py, K1 to K3, T1, T2 has to agree with the derivative columns and
    // with the start vector x.
    const auto recordOf = [&start](const double* p) {
        Pix4DCalibration m = start;
        m.F = p[0];
        m.Px = p[1];
        m.Py = p[2];
        m.K1 = p[3];
        m.K2 = p[4];
        m.K3 = p[5];
        m.T1 = p[6];
        m.T2 = p[7];
        return m;
    };
    const auto derivatives = [](const Pix4DCalibration& m, const CalibrationSample& s, double* du, double* dv) {
        const double x = s.X / s.Z, y = s.Y / s.Z, r2 = x * x + y * y;
        const double g = 1.0 + m.K1 * r2 + m.K2 * r2 * r2 + m.K3 * r2 * r2 * r2;
        // The projection is linear in F, so this derivative is the distorted point itself, before
        // scaling and shifting.
        du[0] = x * g + 2.0 * m.T1 * x * y + m.T2 * (r2 + 2.0 * x * x);
        dv[0] = y * g + 2.0 * m.T2 * x * y + m.T1 * (r2 + 2.0 * y * y);
        du[1] = 1.0, dv[1] = 0.0;
        du[2] = 0.0, dv[2] = 1.0;
        const double powers[3] = {r2, r2 * r2, r2 * r2 * r2};
        for (int k = 0; k < 3; ++k) {
            du[3 + k] = m.F * x * powers[k];
            dv[3 + k] = m.F * y * powers[k];
        }
        du[6] = 2.0 * m.F * x * y, dv[6] = m.F * (r2 + 2.0 * y * y);
        du[7] = m.F * (r2 + 2.0 * x * x), dv[7] = 2.0 * m.F * x * y;
    };
    const ConversionResiduals residuals = [&](const double* p, const std::vector<CalibrationSample>& all, double* r,
                                              double* J) {
        projectionResiduals(recordOf, 8, derivatives, p, all, r, J);
    };
    std::vector<double> x = {F, Px, Py, K1, K2, K3, T1, T2};
    if (!fitConversion(x, conversionSamples(c), residuals)) return false;
    *this = recordOf(x.data());
    return true;
}

// The stream keeps the classic locale and the fixed 20-decimal format afterwards. That many
// decimals preserve the digits of very small coefficients.
bool Pix4DCalibration::write(std::ostream& out, double p) const {
    out.imbue(std::locale::classic());
    out << std::fixed << std::setprecision(20);
    out << "Pix4D camera calibration file 0\n";
    // read() finds the sensor size as the ninth word of this comment, so its wording must keep
    // exactly nine words and the size must stay last.
    out << "#Focal Length mm assuming a sensor width of " << static_cast<double>(width) * p << "x"
        << static_cast<double>(height) * p << "mm\n";
    out << "F " << F * p << "\n";
    out << "#Principal Point mm\n";
    out << "Px " << Px * p << "\n";
    out << "Py " << Py * p << "\n";
    out << "#Symmetrical Lens Distortion Coeffs\n";
    out << "K1 " << K1 << "\n";
    out << "K2 " << K2 << "\n";
    out << "K3 " << K3 << "\n";
    out << "#Tangential Lens Distortion Coeffs\n";
    out << "T1 " << T1 << "\n";
    out << "T2 " << T2 << "\n";
    out << "\n\n";
    return true;
}

// Collects the lines first and converts afterwards, so the sensor comment may stand anywhere in
// the file. A key that is absent reads as 0, and this record changes only on success.
bool Pix4DCalibration::read(std::istream& in, std::uint64_t imageWidth, std::uint64_t imageHeight) {
    if (in.fail()) return false;
    std::map<std::string, double> values;
    double sensorWidth = 0.0, sensorHeight = 0.0;
    bool sensorLine = false;
    forEachTokenLine(in, " \t\r\n", [&](const std::vector<std::string>& tokens) {
        if (tokens.empty()) return;
        if (tokens[0][0] == '#') {
            if (tokens.size() != 9) return;
            const std::vector<std::string> parts = splitByString(tokens[8], "xm");
            if (parts.size() < 2) return;
            sensorWidth = parseDouble(parts[0]);
            sensorHeight = parseDouble(parts[1]);
            sensorLine = true;
        } else if (tokens.size() >= 2) {
            // Any line of two or more words lands here, the title included; entries under unknown
            // names are simply not looked up.
            values[tokens[0]] = parseDouble(tokens[1]);
        }
    });
    // The lengths are millimetres: without the sensor size there is no pixel size to turn them into pixels.
    if (!sensorLine || imageWidth == 0 || imageHeight == 0) return false;
    // One mean pixel size serves both axes. A 36x24 mm sensor with 6000x4000 pixels gives 0.006
    // mm, so F = 30 mm becomes 5000 pixels.
    const double pixelSize = (sensorHeight / static_cast<double>(imageHeight) +
                              sensorWidth / static_cast<double>(imageWidth)) /
                             2.0;
    if (!positiveFinite(pixelSize)) return false;
    const auto value = [&values](const char* key) {
        const auto it = values.find(key);
        return it == values.end() ? 0.0 : it->second;
    };
    Pix4DCalibration r = *this;
    r.model = 0;
    r.width = imageWidth;
    r.height = imageHeight;
    r.F = value("F") / pixelSize;
    r.Px = value("Px") / pixelSize;
    r.Py = value("Py") / pixelSize;
    r.K1 = value("K1");
    r.K2 = value("K2");
    r.K3 = value("K3");
    r.T1 = value("T1");
    r.T2 = value("T2");
    *this = r;
    return true;
}

void Pix4DCalibration::todict(CalibrationDict& dict, double p) const {
    dict["Width"] = Variant(static_cast<std::uint64_t>(width));
    dict["Height"] = Variant(static_cast<std::uint64_t>(height));
    dict["PixelW"] = Variant::fromDouble(p);
    dict["PixelH"] = Variant::fromDouble(p);
    dict["F"] = Variant::fromDouble(F * p);
    dict["XP"] = Variant::fromDouble(Px * p);
    dict["YP"] = Variant::fromDouble(Py * p);
    dict["K1"] = Variant::fromDouble(K1);
    dict["K2"] = Variant::fromDouble(K2);
    dict["K3"] = Variant::fromDouble(K3);
    // The tangential terms are stored under the names P1 and P2 in the order T1, T2.
    dict["P1"] = Variant::fromDouble(T1);
    dict["P2"] = Variant::fromDouble(T2);
}

// Other texts leave the model as it was.
void Pix4DCalibration::setModelType(const std::string& text) {
    if (text == "perspective") model = 0;
    if (text == "fisheye") model = 1;
}

// With a pixel size of 0.0024 mm on both axes, "8.8" becomes about 3667 pixels. Without a pixel
// size a millimetre value cannot be converted, and F keeps its value.
void Pix4DCalibration::setFocalLength(const std::string& text, const vector2<double>& pixelSize) {
    const double v = Variant(text).toDouble();
    if (v > 1000.0) {
        F = v;
    } else if (pixelSize.x != 0.0 && pixelSize.y != 0.0) {
        F = v * 2.0 / (pixelSize.x + pixelSize.y);
    }
}

void Pix4DCalibration::setPrincipalPoint(const std::string& text, const vector2<double>& pixelSize) {
    const std::vector<double> v = parseNumberList(text);
    if (v.size() < 2) return;
    // One value above 100 is enough for both to be taken as pixels; a pair in millimetres is
    // divided by the pixel size of its own axis.
    if (v[0] > 100.0 || v[1] > 100.0) {
        Px = v[0];
        Py = v[1];
    } else if (pixelSize.x != 0.0 && pixelSize.y != 0.0) {
        Px = v[0] / pixelSize.x;
        Py = v[1] / pixelSize.y;
    }
}

// Values are taken in the order K1, K2, K3, T1, T2; a shorter list leaves the remaining fields as
// they were, and extra values are ignored.
void Pix4DCalibration::setPerspectiveDistortion(const std::string& text) {
    double* fields[5] = {&K1, &K2, &K3, &T1, &T2};
    const std::vector<double> v = parseNumberList(text);
    for (std::size_t i = 0; i < v.size() && i < 5; ++i) *fields[i] = v[i];
}

// Row by row: affineC and affineD give the horizontal coordinate, affineE and affineF the vertical
// one. An incomplete matrix is ignored as a whole.
void Pix4DCalibration::setFisheyeAffineMatrix(const std::string& text) {
    const std::vector<double> v = parseNumberList(text);
    if (v.size() < 4) return;
    affineC = v[0];
    affineD = v[1];
    affineE = v[2];
    affineF = v[3];
}

// Coefficients come lowest power first; those not listed keep their values, such as the initial 1
// of poly1.
void Pix4DCalibration::setFisheyePolynomial(const std::string& text) {
    double* fields[5] = {&poly0, &poly1, &poly2, &poly3, &poly4};
    const std::vector<double> v = parseNumberList(text);
    for (std::size_t i = 0; i < v.size() && i < 5; ++i) *fields[i] = v[i];
}
