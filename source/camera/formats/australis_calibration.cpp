/*
 * Converts between a camera model that corrects measured pixels and the program's Calibration, and
 * reads and writes that model as two text layouts and a dictionary. The helpers imagePlane and
 * correct feed unproject, residual and residualDerivatives, so a change to the correction formula
 * must be carried into the derivatives by hand. Towards a Calibration, unproject supplies the rays
 * of a pixel grid; from one, residual and its derivatives drive a fit of ten parameters. The Param
 * order ties together the accessors, the Jacobian columns, stdErrors and the readers' name tables.
 */
#include "camera/formats/australis_calibration.h"

#include "camera/calibration_conversion.h"
#include "core/number_text.h"
#include "geom/dense_matrix.h"

#include <cmath>
#include <ctime>
#include <iomanip>
#include <istream>
#include <locale>
#include <map>
#include <ostream>

namespace {

// Image-plane coordinates (mm, y up, from the principal point) of a pixel.
void imagePlane(const AustralisCalibration& a, double u, double v, double& x, double& y) {
    // The offset is taken from the image centre before scaling to millimetres. With width 4000,
    // pixelWidth 0.005 and xp 0.1, u = 3000 gives 1000 * 0.005 - 0.1 = 4.9.
    x = (u - static_cast<double>(a.width) / 2.0) * a.pixelWidth - a.xp;
    // Pixel rows grow downwards and y grows upwards, hence the minus sign. yp is subtracted after
    // the flip, so it is itself measured upwards.
    y = -(v - static_cast<double>(a.height) / 2.0) * a.pixelHeight - a.yp;
}

// Keeps the corrected point (xc, yc) together with the intermediate values that
// residualDerivatives needs, so the radial polynomial is evaluated in one place for values and
// derivatives alike.
struct Correction {
    double x, y, r2, g, gp;  // gp = dg / d(r^2)
    double xc, yc;
};

Correction correct(const AustralisCalibration& a, double x, double y) {
    Correction k;
    k.x = x;
    k.y = y;
    k.r2 = x * x + y * y;
    const double r2 = k.r2;
    // Radial factor in Horner form over r2. With k1 = 1e-4, k2 = 1e-7, the rest 0 and r2 = 100 it
    // is 1 + 0.01 + 0.001 = 1.011.
    k.g = 1.0 + r2 * (a.k1 + r2 * (a.k2 + r2 * (a.k3 + r2 * (a.k4 + r2 * a.k5))));
    // The derivative is by r2, not by r, so users multiply by 2x or 2y for the chain rule. For the
    // same numbers it is 1e-4 + 2 * 1e-7 * 100 = 1.2e-4.
    k.gp = a.k1 + r2 * (2.0 * a.k2 + r2 * (3.0 * a.k3 + r2 * (4.0 * a.k4 + r2 * 5.0 * a.k5)));
    // p1 weights the squared term in x and the cross term in y, p2 the other way round. b1 and b2
    // act on x alone, which is why their derivatives in y are 0.
    k.xc = x * k.g + a.p1 * (r2 + 2.0 * x * x) + 2.0 * a.p2 * x * y + a.b1 * x + a.b2 * y;
    k.yc = y * k.g + a.p2 * (r2 + 2.0 * y * y) + 2.0 * a.p1 * x * y;
    return k;
}

std::string now(const char* format) { return formatLocalTime(std::time(nullptr), format); }

}  // namespace

// The list must stay in Param order and match the one in setParam, since the fit reads its start
// values here and writes trial values there. An index outside the ten parameters yields 0; k4 and
// k5 have no index.
double AustralisCalibration::param(int index) const {
    const double values[ParamCount] = {c, xp, yp, k1, k2, k3, p1, p2, b1, b2};
    return index >= 0 && index < ParamCount ? values[index] : 0.0;
}

// An index out of range is ignored, mirroring param.
void AustralisCalibration::setParam(int index, double value) {
    double* fields[ParamCount] = {&c, &xp, &yp, &k1, &k2, &k3, &p1, &p2, &b1, &b2};
    if (index >= 0 && index < ParamCount) *fields[index] = value;
}

vector3<double> AustralisCalibration::unproject(double u, double v) const {
    double x, y;
    imagePlane(*this, u, v, x, y);
    const Correction k = correct(*this, x, y);
    // Dividing by c puts the corrected point at unit depth, and the sign of y turns back to the
    // downward direction of pixel rows. Feeding this ray to residual with the same pixel gives 0,
    // as c * (xc / c) - xc vanishes.
    return {k.xc / c, -k.yc / c, 1.0};
}

vector2<double> AustralisCalibration::residual(const CalibrationSample& s) const {
    // A sample with Z = 0 gets w = 0, so its ray counts as meeting the plane at the centre instead
    // of dividing by zero.
    const double w = s.Z != 0.0 ? 1.0 / s.Z : 0.0;
    double x, y;
    imagePlane(*this, s.u, s.v, x, y);
    const Correction k = correct(*this, x, y);
    // s.Y points down and yc up, so adding yc is what forms the difference in y. The division by
    // the pixel size turns millimetres into pixels, which weights both axes in the unit of the
    // image.
    return {(c * s.X * w - k.xc) / pixelWidth, (c * s.Y * w + k.yc) / pixelHeight};
}

void AustralisCalibration::residualDerivatives(const CalibrationSample& s, std::array<double, ParamCount>& dx,
                                               std::array<double, ParamCount>& dy) const {
    const double w = s.Z != 0.0 ? 1.0 / s.Z : 0.0;
    double x, y;
    imagePlane(*this, s.u, s.v, x, y);
    const Correction k = correct(*this, x, y);
    const double r2 = k.r2;
    // The corrected point by the image-plane coordinates; xp and yp lower them by one each.
    const double xcx = k.g + 2.0 * x * x * k.gp + 6.0 * p1 * x + 2.0 * p2 * y + b1;
    // These four partials follow from correct by the product rule; for instance p1 * (r2 + 2x^2)
    // gives 6 * p1 * x by x, and 2 * p1 * y by y.
    const double xcy = 2.0 * x * y * k.gp + 2.0 * p1 * y + 2.0 * p2 * x + b2;
    const double ycx = 2.0 * x * y * k.gp + 2.0 * p2 * x + 2.0 * p1 * y;
    const double ycy = k.g + 2.0 * y * y * k.gp + 6.0 * p2 * y + 2.0 * p1 * x;
    const double iw = 1.0 / pixelWidth, ih = 1.0 / pixelHeight;
    dx[C] = s.X * w * iw;
    dy[C] = s.Y * w * ih;
    // Two signs meet here: xp lowers x by one and the residual subtracts xc, so the x entry is
    // positive. In y the residual adds yc, which leaves the entry negative.
    dx[XP] = xcx * iw;
    dy[XP] = -ycx * ih;
    dx[YP] = xcy * iw;
    dy[YP] = -ycy * ih;
    const double powers[3] = {r2, r2 * r2, r2 * r2 * r2};
    for (int i = 0; i < 3; ++i) {
        // K1, K2 and K3 must be consecutive in Param for this indexing. The x entry is negative
        // and the y entry positive because the residual subtracts xc but adds yc.
        dx[K1 + i] = -x * powers[i] * iw;
        dy[K1 + i] = y * powers[i] * ih;
    }
    dx[P1] = -(r2 + 2.0 * x * x) * iw;
    dy[P1] = 2.0 * x * y * ih;
    dx[P2] = -2.0 * x * y * iw;
    dy[P2] = (r2 + 2.0 * y * y) * ih;
    dx[B1] = -x * iw;
    dy[B1] = 0.0;
    dx[B2] = -y * iw;
    dy[B2] = 0.0;
}

bool AustralisCalibration::fitCalibration(Calibration& out, Calibration::Covariance& covariance) const {
    // These values are divisors or scales in unproject, so they are checked before any ray is
    // formed; NaN and infinity are refused as well as zero.
    if (width == 0 || height == 0 || !positiveFinite(c) || !positiveFinite(pixelWidth) ||
        !positiveFinite(pixelHeight))
        return false;
    // Because the model runs from pixel to ray, samples start from a grid over the pixels and need
    // no inversion of the distortion.
    const std::vector<CalibrationSample> samples =
        pixelGridSamples(bbox2<double>(0.0, 0.0, static_cast<double>(width), static_cast<double>(height)),
                         [this](double u, double v) { return unproject(u, v); });
    return initializeFromSamples(out, static_cast<int>(SensorType::Frame), width, height, samples, covariance, 4063);
}

Calibration AustralisCalibration::toCalibration() const { return calibrationOfRecord(*this); }

bool AustralisCalibration::fitToCalibration(const Calibration& cal, const vector2<double>& pixelSize,
                                            const Calibration::Covariance& covariance) {
    width = cal.width;
    height = cal.height;
    pixelWidth = pixelSize.x;
    pixelHeight = pixelSize.y;
    // Only the vertical pixel size converts the focal length to millimetres: f = 3000 pixels at
    // 0.005 gives c = 15. A differing horizontal size is left for b1 to absorb during the fit.
    c = cal.f * pixelHeight;
    xp = yp = k1 = k2 = k3 = k4 = k5 = p1 = p2 = b1 = b2 = 0.0;
    // Each trial is built from this snapshot, so the image size, the pixel size and k4 = k5 = 0
    // stay constant while the ten parameters vary.
    const AustralisCalibration start = *this;
    const auto recordOf = [&start](const double* p) {
        AustralisCalibration a = start;
        for (int i = 0; i < ParamCount; ++i) a.setParam(i, p[i]);
        return a;
    };
    // Residuals are interleaved, x at 2i and y at 2i + 1, with one Jacobian row for each. J may be
    // null when only the residuals are wanted, and the derivatives are then skipped.
    const ConversionResiduals residuals = [&](const double* p, const std::vector<CalibrationSample>& all, double* r,
                                              double* J) {
        const AustralisCalibration a = recordOf(p);
        std::array<double, ParamCount> dx, dy;
        for (std::size_t i = 0; i < all.size(); ++i) {
            const vector2<double> e = a.residual(all[i]);
            r[2 * i] = e.x;
            r[2 * i + 1] = e.y;
            if (!J) continue;
            a.residualDerivatives(all[i], dx, dy);
            std::copy(dx.begin(), dx.end(), jacobianRow(J, i, 0, ParamCount));
            std::copy(dy.begin(), dy.end(), jacobianRow(J, i, 1, ParamCount));
        }
    };
    ConversionReport report;
    // Terms that their own spread does not support are dropped.
    report.adjust = [](double* p, const std::vector<double>& normalInverse) {
        // With a standard deviation of 1e-6 the limit is 1e-7, so a value of 5e-8 becomes 0 and
        // one of 2e-7 stays. The test covers all ten parameters, the principal distance included.
        for (int i = 0; i < ParamCount; ++i)
            if (0.1 * std::sqrt(normalInverse[i * ParamCount + i]) > std::abs(p[i])) p[i] = 0.0;
    };
    std::vector<double> x(ParamCount);
    for (int i = 0; i < ParamCount; ++i) x[i] = param(i);
    // Held in a variable because the covariance step below evaluates both models at the same
    // samples as the fit.
    const std::vector<CalibrationSample> samples = conversionSamples(cal);
    if (!fitConversion(x, samples, residuals, report)) return false;
    const std::array<double, ParamCount> errors = stdErrors;
    *this = recordOf(x.data());
    stdErrors = errors;
    // Without a covariance there is nothing to propagate, and stdErrors stays as it was before the
    // call.
    if (covariance.params.empty()) return true;

    // The calibration's parameter covariance carried into the Australis parameters through the two models'
    // derivatives at the samples.
    const std::size_t m = covariance.params.size();
    const std::size_t N = samples.size();
    geom::DenseMatrix Jt, Jp, S;
    Jt.resize(2 * N, ParamCount);
    Jp.resize(2 * N, m);
    S.resize(m, m);
    std::array<double, ParamCount> dx, dy;
    std::vector<vector2<double>> pd(cal.parameterDerivativeCount());
    for (std::size_t i = 0; i < N; ++i) {
        // Taken on this object after the fitted values were stored, so the derivatives belong to
        // the solution and not to the start values.
        residualDerivatives(samples[i], dx, dy);
        for (int k = 0; k < ParamCount; ++k) {
            Jt(2 * i, k) = dx[k];
            Jt(2 * i + 1, k) = dy[k];
        }
        vector2<double> px;
        double J3[6];
        const bool projected = cal.projectWithDerivatives({samples[i].X, samples[i].Y, samples[i].Z}, px, J3, pd.data());
        for (std::size_t k = 0; k < m; ++k) {
            const int index = covariance.params[k];
            // A parameter outside 0 to 13, B3, or a point that does not project gets zero entries,
            // so it adds nothing to the propagated errors. The index is checked before pd is read.
            const bool served = projected && index >= 0 && index <= 13 && index != Calibration::B3;
            Jp(2 * i, k) = served ? pd[index].x : 0.0;
            Jp(2 * i + 1, k) = served ? pd[index].y : 0.0;
        }
    }
    for (std::size_t r = 0; r < m; ++r)
        for (std::size_t col = 0; col < m; ++col) S(r, col) = covariance.matrix[r * m + col];
    const geom::DenseMatrix JtT = geom::DenseMatrix::transposed(Jt);
    // A is the transpose of the least-squares map from a change of the calibration's parameters to
    // a change of the ten: (Jt^T Jt)^-1 Jt^T Jp. It is m by 10, so A^T S A below is the 10 by 10
    // covariance whose diagonal yields the deviations.
    const geom::DenseMatrix A = geom::DenseMatrix::transposed(Jp) * Jt * geom::DenseMatrix::inverse(JtT * Jt);
    const geom::DenseMatrix sigma = geom::DenseMatrix::transposed(A) * S * A;
    for (int k = 0; k < ParamCount; ++k) stdErrors[k] = std::sqrt(sigma(k, k));
    return true;
}

bool AustralisCalibration::write(std::ostream& out, const std::string& label) const {
    // The classic locale keeps the decimal point a dot and digits ungrouped, whatever the global
    // locale is.
    out.imbue(std::locale::classic());
    out << "                           Australis Bundle Adjustment Results: Camera Parameters\n";
    out << "\n";
    out << "                                        " << now("%d %B, %Y   %H:%M:%S") << "\n";
    out << "\n";
    out << "Project:  C:\\Australis\\Project 1.aus\n";
    out << "\n";
    out << "Adjustment: Free-Network\n";
    out << "Number of Points: 1000\n";
    out << "Number of Images: 10\n";
    out << "RMS of Image coords:    1.00 (um)\n";
    out << "\n";
    out << "Results for Camera 1    " << underscoredLabel(label) << "      Lens \n";
    out << "\n";
    out << "Sensor Size        Pixel Size (mm)\n";
    // These two rows go out before std::fixed is set below, so the pixel size is not cut to four
    // decimals.
    out << "  H    " << width << "           " << pixelWidth << "\n";
    out << "  V    " << height << "           " << pixelHeight << "\n";
    out << "\n";
    out << "  Camera    Initial      Total          Final        Initial         Final\n";
    out << " Variable    Value     Adjustment       Value       Std. Error     Std. Error\n";
    out << std::fixed << std::setprecision(4);
    const char* linear[3] = {"    C ", "   XP ", "   YP "};
    // Initial and final value are the same number and the adjustment is constant text. The column
    // order matters to read, which takes the fourth token, the final value.
    for (int i = 0; i < 3; ++i)
        out << linear[i] << std::setw(13) << param(i) << "      0.00000 " << std::setw(13) << param(i)
            << "       1.0e+003  " << std::setw(13) << stdErrors[i] << " (mm)\n";
    out << std::scientific << std::setprecision(5);
    const char* terms[7] = {"   K1 ", "   K2 ", "   K3 ", "   P1 ", "   P2 ", "   B1 ", "   B2 "};
    for (int i = 0; i < 7; ++i)
        out << terms[i] << std::setw(13) << param(K1 + i) << "   0.000e-000 " << std::setw(13) << param(K1 + i)
            << "       1.0e+003  " << std::setw(13) << stdErrors[K1 + i] << "\n";
    out << "\n";
    // Half the sensor diagonal: a sensor of 36 by 24 mm gives 0.5 * sqrt(1296 + 576) = 21.633.
    const double W = static_cast<double>(width) * pixelWidth, H = static_cast<double>(height) * pixelHeight;
    out << std::fixed << std::setprecision(3) << "Maximum Observational Radial Distance Encountered:      "
        << 0.5 * std::sqrt(W * W + H * H) << " mm\n";
    return true;
}

// Unlike the table of write, each value follows an equals sign set off by spaces, which is what
// readV7 searches for. Lengths are fixed with four decimals, while the coefficients are scientific
// so that small ones keep their digits.
bool AustralisCalibration::writeV7(std::ostream& out, const std::string& label) const {
    out.imbue(std::locale::classic());
    out << "Camera Name: " << label << "\n\n";
    out << "Unique ID: " << label << "\n\n";
    out << "Calibration Date: " << now("%d/%m/%Y %I:%M%p") << "\n\n";
    out << std::fixed << std::setprecision(4);
    out << "Resolution:  Width = " << width << " pixels,  pixel width = " << pixelWidth << " mm\n";
    out << "            Height = " << height << " pixels, pixel height = " << pixelHeight << " mm\n\n";
    out << "Principal Distance c = " << c << " mm\n\n";
    out << "Principal Point Offsets xp = " << xp << " mm\n";
    out << "                        yp = " << yp << " mm\n\n";
    out << std::scientific << std::setprecision(5);
    out << "Radial Distortion K1 = " << k1 << "\n";
    out << "                  K2 = " << k2 << "\n";
    out << "                  K3 = " << k3 << "\n\n";
    out << "Decentering Distortion P1 = " << p1 << "\n";
    out << "                       P2 = " << p2 << "\n\n";
    out << std::setprecision(4);
    out << "Affinity Parameter B1 = " << b1 << "\n";
    out << "                   B2 = " << b2 << "\n\n";
    out << std::setprecision(5);
    out << "Fisheye Distortion K4 = " << k4 << "\n";
    out << "                   K5 = " << k5 << "\n\n";
    out << "Radial Distortion Correction Profile\n\n";
    out << "r (mm)   dr (microns)\n";
    out << std::fixed << std::setprecision(1);
    // Radii run from 0 to 14 mm in steps of 2. With k1 = 1e-4 alone, r = 10 gives 10 * 100 * 1e-4
    // * 1000 = 100.0.
    for (int i = 0; i < 8; ++i) {
        // The radial distortion at r, in micrometres.
        const double r = 2.0 * i, r2 = r * r;
        const double dr = r * r2 * (k1 + r2 * (k2 + r2 * (k3 + r2 * (k4 + r2 * k5)))) * 1000.0;
        out << std::setw(5) << r << std::setw(13) << dr << "\n";
    }
    return true;
}

namespace {

// Works on a copy and assigns it only once both image sides are accepted, so a refused file leaves
// the object unchanged. Fields without a key here, such as stdErrors, keep their values. The names
// must be listed in Param order.
bool fillFromKeys(AustralisCalibration& a, const std::map<std::string, std::string>& v, const char* width,
                  const char* height, const char* pixelWidth, const char* pixelHeight, const char* const* names) {
    AustralisCalibration r = a;
    if (!readImageSide(keyText(v, width), r.width) || !readImageSide(keyText(v, height), r.height)) return false;
    r.pixelWidth = parseDouble(keyText(v, pixelWidth));
    r.pixelHeight = parseDouble(keyText(v, pixelHeight));
    for (int i = 0; i < AustralisCalibration::ParamCount; ++i) r.setParam(i, parseDouble(keyText(v, names[i])));
    a = r;
    return true;
}

}  // namespace

bool AustralisCalibration::read(std::istream& in) {
    std::map<std::string, std::string> v;
    static const char* const kNames[ParamCount] = {"C", "XP", "YP", "K1", "K2", "K3", "P1", "P2", "B1", "B2"};
    forEachTokenLine(in, " \t\r\n", [&](const std::vector<std::string>& t) {
        if (t.empty()) return;
        // Size and pixel size are stored together, so requiring H and V below also guarantees PH
        // and PV. A repeated row overwrites the earlier one.
        if ((t[0] == "H" || t[0] == "V") && t.size() >= 3) {
            v[t[0]] = t[1];
            v[t[0] == "H" ? "PH" : "PV"] = t[2];
            return;
        }
        for (const char* name : kNames)
            if (t[0] == name && t.size() >= 4) v[name] = t[3];
    });
    if (!hasKeys(v, {"H", "V", "C", "XP", "YP", "K1", "K2", "K3", "P1", "P2", "B1", "B2"})) return false;
    return fillFromKeys(*this, v, "H", "V", "PH", "PV", kNames);
}

bool AustralisCalibration::readV7(std::istream& in) {
    std::map<std::string, std::string> v;
    forEachTokenLine(in, " \t\r\n", [&](const std::vector<std::string>& t) {
        // Takes the tokens on both sides of each equals sign, so one line can hold several values:
        // "Width = 4000 pixels, pixel width = 0.0050 mm" stores Width and width. Keys are
        // case-sensitive, which keeps the image side apart from the pixel size.
        for (std::size_t i = 1; i + 1 < t.size(); ++i)
            if (t[i] == "=") v[t[i - 1]] = t[i + 1];
    });
    if (!hasKeys(v, {"Width", "Height", "width", "height", "c", "xp", "yp", "K1", "K2", "K3", "P1", "P2", "B1", "B2"}))
        return false;
    static const char* const kNames[ParamCount] = {"c", "xp", "yp", "K1", "K2", "K3", "P1", "P2", "B1", "B2"};
    if (!fillFromKeys(*this, v, "Width", "Height", "width", "height", kNames)) return false;
    // K4 and K5 are not among the required keys, so a file without them is still accepted.
    k4 = parseDouble(keyText(v, "K4"));
    k5 = parseDouble(keyText(v, "K5"));
    return true;
}

// The principal distance goes under the key F, in millimetres.
void AustralisCalibration::todict(CalibrationDict& dict) const {
    dict["Width"] = Variant(static_cast<std::uint64_t>(width));
    dict["Height"] = Variant(static_cast<std::uint64_t>(height));
    dict["PixelW"] = Variant::fromDouble(pixelWidth);
    dict["PixelH"] = Variant::fromDouble(pixelHeight);
    dict["F"] = Variant::fromDouble(c);
    dict["XP"] = Variant::fromDouble(xp);
    dict["YP"] = Variant::fromDouble(yp);
    dict["K1"] = Variant::fromDouble(k1);
    dict["K2"] = Variant::fromDouble(k2);
    dict["K3"] = Variant::fromDouble(k3);
    dict["K4"] = Variant::fromDouble(k4);
    dict["K5"] = Variant::fromDouble(k5);
    dict["P1"] = Variant::fromDouble(p1);
    dict["P2"] = Variant::fromDouble(p2);
    dict["B1"] = Variant::fromDouble(b1);
    dict["B2"] = Variant::fromDouble(b2);
}
