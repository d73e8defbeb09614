/*
 * Handles a camera model that works from the pixel to the ray: a measured pixel is taken to image
 * coordinates, corrected for distortion and divided by the focal length. correctWithDerivatives is
 * the core; correct, residual and unproject use its point, and fitToCalibration also uses its
 * derivatives. fitCalibration samples unproject over a pixel rectangle to obtain a Calibration. A
 * record with both columns and rows zero is treated as film, which changes the parameters being
 * fitted and requires the caller to supply the rectangle. read and write convert between the signs
 * and pixel origin of the text file and those held here.
 */
#include "camera/formats/inpho_calibration.h"

#include "camera/calibration_conversion.h"
#include "core/number_text.h"
#include "core/text_utils.h"
#include "geom/least_squares.h"

#include <cmath>
#include <ctime>
#include <iostream>
#include <map>

namespace {

// The corrected point with its derivatives by the measured image coordinates (h, g) and by K1..K4, P1, P2.
struct Corrected {
    double x, y;
    double xh, xg, yh, yg;    // d(x, y) / d(h, g)
    double dK[4][2];          // d(x, y) / dK1..K4
    double dP[2][2];          // d(x, y) / dP1, dP2
    // The image coordinates before correction, which the fit needs for its scale derivatives.
    double h, g;
};

// Computes the correction and its derivatives in one pass because they share r2, D, T, A and B.
// Both scales must be non-zero. A change to the formula for x or y must be followed in each
// derivative below.
Corrected correctWithDerivatives(const InphoCalibration& m, double u, double v) {
    Corrected c;
    const auto& K = m.radial;
    const auto& P = m.decentring;
    const double g = (v - m.y0) / m.scaleY;
    // g comes first because the skew term of h depends on it.
    const double h = (u - m.x0 - m.skew * g) / m.scaleX;
    const double r2 = h * h + g * g;
    // Horner evaluation from the highest coefficient down. D is the sum of K[k] r2^k and Dp its
    // derivative by r2; K[0] adds nothing to Dp, so it is left to a separate step after the loop.
    double D = K[7], Dp = 7.0 * K[7];
    for (int k = 6; k >= 1; --k) {
        D = D * r2 + K[k];
        Dp = Dp * r2 + k * K[k];
    }
    D = D * r2 + K[0];
    // T scales both decentring terms A and B; with P[2] = P[3] = 0 it is 1. Tp is its derivative
    // by r2.
    const double T = 1.0 + P[2] * r2 + P[3] * r2 * r2;
    const double Tp = P[2] + 2.0 * P[3] * r2;
    const double A = P[0] * (2.0 * h * h + r2) + 2.0 * P[1] * h * g;
    const double B = 2.0 * P[0] * h * g + P[1] * (2.0 * g * g + r2);
    c.h = h;
    c.g = g;
    c.x = h - (h * D + A * T);
    c.y = g - (g * D + B * T);
    const double Ah = 6.0 * P[0] * h + 2.0 * P[1] * g, Ag = 2.0 * P[0] * g + 2.0 * P[1] * h;
    const double Bh = 2.0 * P[0] * g + 2.0 * P[1] * h, Bg = 2.0 * P[0] * h + 6.0 * P[1] * g;
    // r2 changes by 2h per unit of h, which is where the factors 2.0 * h on Dp and Tp come from;
    // the g derivatives have 2.0 * g in the same way.
    c.xh = 1.0 - (D + 2.0 * h * h * Dp + Ah * T + 2.0 * h * A * Tp);
    c.xg = -(2.0 * h * g * Dp + Ag * T + 2.0 * g * A * Tp);
    c.yh = -(2.0 * h * g * Dp + Bh * T + 2.0 * h * B * Tp);
    c.yg = 1.0 - (D + 2.0 * g * g * Dp + Bg * T + 2.0 * g * B * Tp);
    // Slot k belongs to radial[k + 1], so power starts at r2 and not at 1. K[0] has no derivative
    // here because the fit does not vary it.
    double power = r2;
    for (int k = 0; k < 4; ++k, power *= r2) {
        c.dK[k][0] = -h * power;
        c.dK[k][1] = -g * power;
    }
    c.dP[0][0] = -(2.0 * h * h + r2) * T;
    c.dP[0][1] = -2.0 * h * g * T;
    c.dP[1][0] = -2.0 * h * g * T;
    c.dP[1][1] = -(2.0 * g * g + r2) * T;
    return c;
}

const char* kRequiredMessage = "missing ";

// Prints the reason to standard output and returns false, so that read can report and leave in one
// statement.
bool fail(const std::string& message) {
    std::cout << message << std::endl;
    return false;
}

}  // namespace

vector2<double> InphoCalibration::correct(double u, double v) const {
    const Corrected c = correctWithDerivatives(*this, u, v);
    return {c.x, c.y};
}

// The ideal image point of the ray less the corrected point of its pixel, in the units of the
// focal length and not in pixels. fitToCalibration forms the same difference itself so that it can
// reuse the derivatives.
vector2<double> InphoCalibration::residual(const CalibrationSample& s) const {
    // A ray with Z = 0 gets the ideal point (0, 0) in place of a division by zero.
    const double w = s.Z != 0.0 ? 1.0 / s.Z : 0.0;
    const vector2<double> p = correct(s.u, s.v);
    return {focalLength * s.X * w - p.x, focalLength * s.Y * w - p.y};
}

vector3<double> InphoCalibration::unproject(double u, double v) const {
    const vector2<double> p = correct(u, v);
    return {p.x / focalLength, p.y / focalLength, 1.0};
}

// Turns a table of radius and distortion into radial coefficients. The model has d = r (K0 + K1
// r^2 + ...), so d / r is fitted as a polynomial in r^2. Rows of zero radius cannot be divided and
// are left out; with fewer than two others the coefficients stay as they are.
void InphoCalibration::fitRadialTable(const std::vector<std::pair<double, double>>& table) {
    std::vector<double> x, y;
    for (const auto& [r, d] : table)
        if (r != 0.0) {
            x.push_back(r * r);
            y.push_back(d / r);
        }
    const int n = static_cast<int>(x.size());
    if (n < 2) return;
    // Tries as many coefficients as there are rows, at most eight, and drops one whenever the fit
    // fails. Three usable rows start with K0 to K2, then K0 and K1. Only the first j entries of
    // radial are written.
    for (int j = std::min(n, 8); j >= 2; --j) {
        double coefficients[8];
        if (polynomialFit(x.data(), y.data(), nullptr, n, coefficients, j - 1)) {
            std::copy(coefficients, coefficients + j, radial.begin());
            return;
        }
    }
}

bool InphoCalibration::fitCalibration(Calibration& out, Calibration::Covariance& covariance,
                                      const bbox2<double>& r) const {
    // An empty rectangle would give ten thousand samples of one pixel.
    if (!(r.x1 > r.x0 && r.y1 > r.y0) || !positiveFinite(focalLength) || !positiveFinite(scaleX) ||
        !positiveFinite(scaleY))
        return false;
    const std::vector<CalibrationSample> samples =
        pixelGridSamples(r, [this](double u, double v) { return unproject(u, v); });
    // Film, which has neither columns nor rows, is fitted with a different parameter mask from a
    // digital image.
    const int mask = (columns != 0 || rows != 0) ? 4063 : 4039;
    return initializeFromSamples(out, static_cast<int>(SensorType::Frame), columns, rows, samples, covariance, mask);
}

Calibration InphoCalibration::toCalibration(const bbox2<double>& rectangle) const {
    return calibrationOfRecord(*this, rectangle);
}

Calibration InphoCalibration::toCalibration() const {
    // For a film record this rectangle is empty, so the fit is refused and a default Calibration
    // comes back; use the overload with a rectangle there.
    return toCalibration(bbox2<double>(0.0, 0.0, static_cast<double>(columns), static_cast<double>(rows)));
}

// Sets up an undistorted start model, then refines it against samples of the Calibration over the
// rectangle. When the fit fails the object keeps the start model, not its former values.
bool InphoCalibration::fitToCalibration(const Calibration& c, const vector2<double>& pixelSize,
                                        const bbox2<double>& rectangle) {
    columns = c.width;
    rows = c.height;
    focalLength = c.f * pixelSize.y;
    // Pixels per unit of focal length: a pixel height of 0.005 gives 200. Both scales start equal,
    // and the digital fit then varies them separately.
    scaleX = scaleY = c.f / (c.f * pixelSize.y);
    // Calibration measures cx and cy from the image centre, while x0 and y0 count from the corner:
    // a width of 4000 with cx = 10 gives 2010.
    x0 = static_cast<double>(c.width) / 2.0 + c.cx;
    y0 = static_cast<double>(c.height) / 2.0 + c.cy;
    skew = 0.0;
    radial.fill(0.0);
    decentring.fill(0.0);
    // Focal length and scales act against each other in the residual, so one side has to stay
    // fixed: digital keeps the focal length and fits the scales, film does the opposite.
    const bool digital = columns != 0 || rows != 0;
    const InphoCalibration start = *this;
    // Digital: scaleX, scaleY, x0, y0, K1-K4, P1, P2; film: focalLength, x0, y0, K1-K4, P1, P2.
    const std::size_t n = digital ? 10 : 9;
    const std::size_t first = digital ? 2 : 1;  // index of x0
    // Fills the parameters into a copy of start, which supplies what is not fitted: image size,
    // zero skew, radial[0], radial[5] to radial[7] and the last two decentring terms. The
    // positions must match the Jacobian columns below.
    const auto recordOf = [&](const double* p) {
        InphoCalibration m = start;
        if (digital) {
            m.scaleX = p[0];
            m.scaleY = p[1];
        } else {
            m.focalLength = p[0];
        }
        m.x0 = p[first];
        m.y0 = p[first + 1];
        for (int k = 0; k < 4; ++k) m.radial[1 + k] = p[first + 2 + k];
        m.decentring[0] = p[first + 6];
        m.decentring[1] = p[first + 7];
        return m;
    };
    const ConversionResiduals residuals = [&](const double* p, const std::vector<CalibrationSample>& all, double* r,
                                              double* J) {
        // One record serves all samples of an evaluation; only the correction is computed per
        // sample.
        const InphoCalibration m = recordOf(p);
        for (std::size_t i = 0; i < all.size(); ++i) {
            const CalibrationSample& s = all[i];
            const double w = s.Z != 0.0 ? 1.0 / s.Z : 0.0;
            const Corrected k = correctWithDerivatives(m, s.u, s.v);
            r[2 * i] = m.focalLength * s.X * w - k.x;
            r[2 * i + 1] = m.focalLength * s.Y * w - k.y;
            // A null J asks for residuals alone.
            if (!J) continue;
            double* dx = jacobianRow(J, i, 0, n);
            double* dy = jacobianRow(J, i, 1, n);
            // The residual falls as the corrected point rises; (h, g) move with the orientation.
            const auto through = [&](double* column, double dh, double dg) {
                column[0] = -(k.xh * dh + k.xg * dg);
                column[1] = -(k.yh * dh + k.yg * dg);
            };
            double col[2];
            if (digital) {
                // h is a pixel offset over scaleX, so its derivative by scaleX is -h / scaleX; g
                // does not depend on scaleX.
                through(col, -k.h / m.scaleX, 0.0);
                dx[0] = col[0], dy[0] = col[1];
                const double dg = -k.g / m.scaleY;
                // A change of g also moves h through the skew. With the skew held at 0 this part
                // vanishes here, but it keeps the formula complete.
                through(col, -m.skew * dg / m.scaleX, dg);
                dx[1] = col[0], dy[1] = col[1];
            } else {
                // In the film case the focal length occurs only in the ideal point, so its
                // derivative is the ray slope itself.
                dx[0] = s.X * w, dy[0] = s.Y * w;
            }
            // Moving x0 by one pixel shifts h by -1 / scaleX and leaves g alone; y0 below acts on
            // g, and on h through the skew.
            through(col, -1.0 / m.scaleX, 0.0);
            dx[first] = col[0], dy[first] = col[1];
            const double dg = -1.0 / m.scaleY;
            through(col, -m.skew * dg / m.scaleX, dg);
            dx[first + 1] = col[0], dy[first + 1] = col[1];
            // The corrected point is subtracted in the residual, so its derivatives enter with a
            // minus, as in through.
            for (int q = 0; q < 4; ++q) {
                dx[first + 2 + q] = -k.dK[q][0];
                dy[first + 2 + q] = -k.dK[q][1];
            }
            for (int q = 0; q < 2; ++q) {
                dx[first + 6 + q] = -k.dP[q][0];
                dy[first + 6 + q] = -k.dP[q][1];
            }
        }
    };
    std::vector<double> x(n);
    if (digital) {
        x[0] = scaleX;
        x[1] = scaleY;
    } else {
        x[0] = focalLength;
    }
    // The distortion entries keep the zeros that the vector was created with, as in the start
    // model.
    x[first] = x0;
    x[first + 1] = y0;
    ConversionReport report;
    // The residuals are in focal length units; the mean scale turns them into pixels. It is taken
    // from the current parameters because the digital fit changes the scales.
    report.pixelsPerUnit = [&](const double* p) {
        const InphoCalibration m = recordOf(p);
        return (m.scaleX + m.scaleY) / 2.0;
    };
    if (!fitConversion(x, conversionSamples(c, rectangle), residuals, report)) return false;
    *this = recordOf(x.data());
    return true;
}

bool InphoCalibration::write(std::ostream& out, const std::string& label) const {
    // Only the locale is set, for a decimal point; the number of digits is whatever the caller set
    // on the stream.
    out.imbue(std::locale::classic());
    const auto& K = radial;
    const auto& P = decentring;
    // Negated values are written as 0 - v, so that a zero never shows as "-0".
    out << "$CAMERA" << std::endl;
    out << "  $TYPE : " << underscoredLabel(label) << std::endl;
    out << "  $DATE : " << formatLocalTime(std::time(nullptr), "%H:%M:%S %d/%m/%Y") << std::endl;
    out << "  $BRAND : Custom" << std::endl;
    out << "  $KIND : CCDFrame" << std::endl;
    out << "  $CCD_INTERIOR_ORIENTATION :" << std::endl;
    // The file holds a 2 x 3 matrix from image coordinates to pixels with y up, so the skew and
    // scaleY change sign. The half pixel goes with the CenterTopLeft reference written below: x0 =
    // 2000 is written as 1999.5.
    out << "     " << scaleX << "       " << (0.0 - skew) << "    " << (x0 - 0.5) << std::endl;
    out << "       0.0000000000    " << (0.0 - scaleY) << "    " << (y0 - 0.5) << std::endl;
    out << "  $CCD_COLUMNS : " << columns << std::endl;
    out << "  $CCD_ROWS : " << rows << std::endl;
    out << "  $PIXEL_REFERENCE : CenterTopLeft" << std::endl;
    out << "  $FOCAL_LENGTH :    " << focalLength << std::endl;
    out << "  $PRINCIPAL_POINT_PPA :     0.000000     0.000000" << std::endl;
    out << "  $DISTORTION_TYPE :  Polynomial" << std::endl;
    out << "  $RADIAL_COEFFS :" << std::endl;
    const std::string wide(18, ' ');
    out << std::string(22, ' ') << K[0] << std::string(13, ' ') << K[1] << wide << K[2] << wide << K[3] << std::endl;
    out << std::string(22, ' ') << K[4] << wide << K[5] << wide << K[6] << wide << K[7] << std::endl;
    out << "  $DECENTRE_COEFFS :" << std::endl;
    // The second decentring term changes sign with the y axis; read and todict do the same.
    out << std::string(22, ' ') << P[0] << wide << (0.0 - P[1]) << wide << P[2] << wide << P[3] << std::endl;
    out << "  $GPS_ANTENNA_OFFSET :     0.000000     0.000000     0.000000" << std::endl;
    out << "  $CAMERA_MOUNT_ROTATION :     0.000000" << std::endl;
    return true;
}

// Gathers the records by name, checks those it needs, then fills a copy, so a false result leaves
// the object unchanged. Focal length and scales are not checked for sign here; fitCalibration
// requires them to be positive.
bool InphoCalibration::read(std::istream& in) {
    if (in.fail()) return false;
    std::string text, line;
    while (getlineAnyEol(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (!text.empty()) text += ' ';
        // Lines are joined with a blank, so a record's values may run over several lines, as the
        // orientation and the radial coefficients do.
        text += line;
    }
    for (char& ch : text)
        if (ch == ':' || ch == '\t') ch = ' ';
    std::map<std::string, std::vector<std::string>> records;
    std::string current;
    // Values go to the last "$" name seen: "$CCD_ROWS : 3000" becomes the record "$CCD_ROWS" with
    // the value "3000". A name that occurs again adds to the same list, and since values are taken
    // from the front, the first occurrence counts.
    for (const std::string& token : split(text, " ", false)) {
        if (token[0] == '$')
            current = token;
        else
            records[current].push_back(token);
    }
    // Returns a reference to the stored list, or to one shared empty list for a missing name;
    // looking up with find adds no record.
    const auto values = [&records](const char* name) -> const std::vector<std::string>& {
        static const std::vector<std::string> none;
        const auto it = records.find(name);
        return it == records.end() ? none : it->second;
    };
    const std::vector<std::string>& orientation = values("$CCD_INTERIOR_ORIENTATION");
    if (orientation.size() < 6) return fail(std::string(kRequiredMessage) + "$CCD_INTERIOR_ORIENTATION record");
    if (values("$CCD_COLUMNS").empty()) return fail(std::string(kRequiredMessage) + "$CCD_COLUMNS record");
    if (values("$CCD_ROWS").empty()) return fail(std::string(kRequiredMessage) + "$CCD_ROWS record");
    const std::vector<std::string>& reference = values("$PIXEL_REFERENCE");
    if (reference.empty()) return fail(std::string(kRequiredMessage) + "$PIXEL_REFERENCE record");
    if (reference[0] != "CenterTopLeft" && reference[0] != "TopLeftTopLeft")
        return fail("unsupported $PIXEL_REFERENCE : " + reference[0]);
    if (values("$FOCAL_LENGTH").empty()) return fail(std::string(kRequiredMessage) + "$FOCAL_LENGTH record");
    const std::vector<std::string>& radialValues = values("$RADIAL_COEFFS");
    // The distortion records may be missing, which means zero distortion, but one that is present
    // must be complete.
    if (!radialValues.empty() && radialValues.size() < 8) return fail("$RADIAL_COEFFS record size mismatch");
    const std::vector<std::string>& decentringValues = values("$DECENTRE_COEFFS");
    if (!decentringValues.empty() && decentringValues.size() < 4) return fail("$DECENTRE_COEFFS record size mismatch");

    InphoCalibration r = *this;
    // A size that no image has: the fit would allocate and sample for it.
    if (!readImageSide(values("$CCD_COLUMNS")[0], r.columns) || !readImageSide(values("$CCD_ROWS")[0], r.rows))
        return fail("invalid $CCD_COLUMNS or $CCD_ROWS record");
    double o[6];
    for (int i = 0; i < 6; ++i) o[i] = parseDouble(orientation[i]);
    r.scaleX = o[0];
    r.skew = -o[1];
    r.x0 = o[2];
    // Entries 1 and 4 are negated back to y down. Entry 3, which write sets to zero, is not used.
    r.scaleY = -o[4];
    r.y0 = o[5];
    // CenterTopLeft counts from the centre of the first pixel, while x0 and y0 count from its
    // corner: 1999.5 becomes 2000. TopLeftTopLeft values are taken as they stand.
    if (reference[0] == "CenterTopLeft") {
        r.x0 += 0.5;
        r.y0 += 0.5;
    }
    r.radial.fill(0.0);
    for (std::size_t i = 0; i < 8 && i < radialValues.size(); ++i) r.radial[i] = parseDouble(radialValues[i]);
    r.decentring.fill(0.0);
    if (!decentringValues.empty()) {
        r.decentring[0] = parseDouble(decentringValues[0]);
        r.decentring[1] = -parseDouble(decentringValues[1]);
        r.decentring[2] = parseDouble(decentringValues[2]);
        r.decentring[3] = parseDouble(decentringValues[3]);
    }
    r.focalLength = parseDouble(values("$FOCAL_LENGTH")[0]);
    *this = r;
    return true;
}

// Gives the values in the y up sense of the file, with pixel sizes in place of scales, so neither
// scale may be zero.
void InphoCalibration::todict(CalibrationDict& dict) const {
    dict["Width"] = Variant(static_cast<std::uint64_t>(columns));
    dict["Height"] = Variant(static_cast<std::uint64_t>(rows));
    dict["PixelW"] = Variant::fromDouble(1.0 / scaleX);
    dict["PixelH"] = Variant::fromDouble(1.0 / scaleY);
    dict["F"] = Variant::fromDouble(focalLength);
    // Offset from the image centre in focal length units: x0 = 2010 in 4000 columns at scale 200
    // gives 0.05. The same offset down the rows gives YP = -0.05.
    dict["XP"] = Variant::fromDouble((x0 - static_cast<double>(columns) / 2.0) / scaleX);
    dict["YP"] = Variant::fromDouble(-(y0 - static_cast<double>(rows) / 2.0) / scaleY);
    // The keys run from K0 to K7, matching the index in radial, whereas the decentring keys start
    // at P1 for index 0.
    for (int k = 0; k < 8; ++k) dict["K" + std::to_string(k)] = Variant::fromDouble(radial[k]);
    dict["P1"] = Variant::fromDouble(decentring[0]);
    dict["P2"] = Variant::fromDouble(-decentring[1]);
    dict["P3"] = Variant::fromDouble(decentring[2]);
    dict["P4"] = Variant::fromDouble(decentring[3]);
}
