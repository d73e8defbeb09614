/*
 * Projects rays to pixels with a model whose distortion works on scaled image coordinates, and
 * converts that model to and from the program's Calibration, a text file and a dictionary. The
 * project method supplies the samples for fitCalibration and the residuals of fitToCalibration,
 * whose hand-written derivatives must follow its formula. Ten parameters are fitted while the
 * scaling S stays constant. The text reader matches the labels that write puts at the start of
 * each line.
 */
#include "camera/formats/calcam_calibration.h"

#include "camera/calibration_conversion.h"
#include "core/number_text.h"

#include <ctime>
#include <iomanip>
#include <istream>
#include <locale>
#include <map>
#include <ostream>

vector2<double> CalCamCalibration::project(const vector3<double>& P) const {
    // A point with Z = 0 is treated as lying on the axis, which avoids the division; the
    // derivatives in fitToCalibration use the same rule.
    const double w = P.z != 0.0 ? 1.0 / P.z : 0.0;
    const double x = P.x * w, y = P.y * w;
    // Distortion is evaluated on pixel offsets multiplied by S, which keeps the powers of r2
    // moderate. With F = 3000, S = 0.001 and x = 0.5 the offset is 1500 pixels and xs is 1.5.
    const double xs = x * F * S, ys = y * F * S;
    const double r2 = xs * xs + ys * ys;
    const double D = r2 * (K1 + r2 * (K2 + r2 * K3));
    // The corrections are in pixels and are added to the undistorted position. For xs = 1.5, ys =
    // 0 and K1 = 2 alone, D is 4.5 and u moves by 6.75. B1 and B2 change only v, and P2 goes with
    // the squared term in u, P1 with the one in v.
    return {XP + F * x + xs * D + P2 * (r2 + 2.0 * xs * xs) + 2.0 * P1 * xs * ys,
            YP + F * y + ys * D + P1 * (r2 + 2.0 * ys * ys) + 2.0 * P2 * xs * ys + B1 * ys + B2 * xs};
}

bool CalCamCalibration::fitCalibration(Calibration& out, Calibration::Covariance& covariance) const {
    if (width == 0 || height == 0 || !positiveFinite(F)) return false;
    // The model runs from ray to pixel, so samples start from a grid of rays. Its extent is the
    // image size at unit depth: a width of 6000 with F = 3000 gives 2.
    const std::vector<CalibrationSample> samples =
        rayGridSamples(static_cast<double>(width) / F, static_cast<double>(height) / F, 100,
                       [this](const vector3<double>& ray) { return project(ray); });
    return initializeFromSamples(out, static_cast<int>(SensorType::Frame), width, height, samples, covariance, 4063);
}

Calibration CalCamCalibration::toCalibration() const { return calibrationOfRecord(*this); }

bool CalCamCalibration::fitToCalibration(const Calibration& c, const vector2<double>& pixelSize) {
    // The fields are overwritten before the fit runs, so on failure the object holds the start
    // values and not its former contents.
    width = c.width;
    height = c.height;
    sensorWidth = pixelSize.x * static_cast<double>(width);
    sensorHeight = pixelSize.y * static_cast<double>(height);
    S = 0.001;
    F = c.f;
    // cx is an offset from the image centre, whereas XP counts from the image edge: width 4000 and
    // cx = 12 give 2012.
    XP = static_cast<double>(width) / 2.0 + c.cx;
    YP = static_cast<double>(height) / 2.0 + c.cy;
    B1 = B2 = K1 = K2 = K3 = P1 = P2 = 0.0;
    const CalCamCalibration start = *this;
    const auto recordOf = [&start](const double* p) {
        CalCamCalibration m = start;
        // This order is shared by the start vector x and the columns that derivatives fills;
        // changing one means changing all three. S is absent because it scales the coefficients
        // and is held at its start value.
        double* fields[10] = {&m.F, &m.XP, &m.YP, &m.B1, &m.B2, &m.K1, &m.K2, &m.K3, &m.P1, &m.P2};
        for (int i = 0; i < 10; ++i) *fields[i] = p[i];
        return m;
    };
    const auto derivatives = [](const CalCamCalibration& m, const CalibrationSample& s, double* du, double* dv) {
        const double w = s.Z != 0.0 ? 1.0 / s.Z : 0.0;
        const double x = s.X * w, y = s.Y * w;
        const double xs = x * m.F * m.S, ys = y * m.F * m.S;
        const double r2 = xs * xs + ys * ys;
        const double D = r2 * (m.K1 + r2 * (m.K2 + r2 * m.K3));
        // Derivative of D by r2, needed because a change of F also moves the point at which the
        // distortion is evaluated.
        const double Dp = m.K1 + 2.0 * m.K2 * r2 + 3.0 * m.K3 * r2 * r2;
        // Derivatives by F of xs, ys and r2. They carry the effect of F through each distortion
        // term, on top of the direct term x or y.
        const double dxs = x * m.S, dys = y * m.S, dr = 2.0 * (xs * dxs + ys * dys);
        du[0] = x + dxs * D + xs * Dp * dr + m.P2 * (dr + 4.0 * xs * dxs) + 2.0 * m.P1 * (xs * dys + ys * dxs);
        dv[0] = y + dys * D + ys * Dp * dr + m.P1 * (dr + 4.0 * ys * dys) + 2.0 * m.P2 * (xs * dys + ys * dxs) +
                m.B1 * dys + m.B2 * dxs;
        du[1] = 1.0, dv[1] = 0.0;
        du[2] = 0.0, dv[2] = 1.0;
        du[3] = 0.0, dv[3] = ys;
        du[4] = 0.0, dv[4] = xs;
        const double powers[3] = {r2, r2 * r2, r2 * r2 * r2};
        for (int k = 0; k < 3; ++k) {
            du[5 + k] = xs * powers[k];
            dv[5 + k] = ys * powers[k];
        }
        du[8] = 2.0 * xs * ys, dv[8] = r2 + 2.0 * ys * ys;
        du[9] = r2 + 2.0 * xs * xs, dv[9] = 2.0 * xs * ys;
    };
    const ConversionResiduals residuals = [&](const double* p, const std::vector<CalibrationSample>& all, double* r,
                                              double* J) {
        // The count 10 must equal the number of fields in recordOf and of entries written to du
        // and dv.
        projectionResiduals(recordOf, 10, derivatives, p, all, r, J);
    };
    std::vector<double> x = {F, XP, YP, B1, B2, K1, K2, K3, P1, P2};
    if (!fitConversion(x, conversionSamples(c), residuals)) return false;
    *this = recordOf(x.data());
    return true;
}

bool CalCamCalibration::write(std::ostream& out, const std::string& cameraName) const {
    out.imbue(std::locale::classic());
    out << "% Calibration data generated on " << asciiTimeNow() << std::endl;
    out << "% Calculation: Tavisol Corvantis" << std::endl;
    out << "%" << std::endl;
    out << "% Camera:      " << cameraName << std::endl;
    out << "% Lens:        unknown" << std::endl;
    out << "% Owner:       unknown" << std::endl;
    out << "%" << std::endl;
    out << std::endl;
    out << "Number_of_cameras 1" << std::endl;
    out << std::endl;
    out << "Camera_id                                      1" << std::endl;
    // Fixed notation needs many decimals here, as a coefficient such as 1e-12 would print as zero
    // with few.
    out << std::fixed << std::setprecision(25);
    const std::pair<const char*, double> lines[] = {
        {"Focal_length      ", F},  {"Principal_point_x ", XP}, {"Principal_point_y ", YP}, {"General_scaling   ", S},
        {"Affinity          ", B1}, {"Radial_k1         ", K1}, {"Radial_k2         ", K2}, {"Radial_k3         ", K3},
        {"Tangential_t1     ", P1}, {"Tangential_t2     ", P2}, {"Un-orthogonality  ", B2}};
    for (const auto& [label, value] : lines) out << label << std::setw(30) << value << std::endl;
    // The last two lines pair the pixel count with the sensor extent, for which four decimals are
    // enough.
    out << std::setprecision(4);
    out << "Sensor_width      " << std::setw(20) << width << " " << std::setw(9) << sensorWidth << std::endl;
    out << "Sensor_height     " << std::setw(20) << height << " " << std::setw(9) << sensorHeight << std::endl;
    return true;
}

bool CalCamCalibration::read(std::istream& in) {
    // Maps the file's labels to the short keys used below. Only the first token of a line is
    // compared, so the lines that begin with a percent sign match nothing.
    static const std::pair<const char*, const char*> kKeys[] = {
        {"Focal_length", "F"},   {"Principal_point_x", "XP"}, {"Principal_point_y", "YP"}, {"General_scaling", "S"},
        {"Affinity", "B1"},      {"Radial_k1", "K1"},         {"Radial_k2", "K2"},         {"Radial_k3", "K3"},
        {"Tangential_t1", "P1"}, {"Tangential_t2", "P2"},     {"Un-orthogonality", "B2"}};
    std::map<std::string, std::string> v;
    forEachTokenLine(in, " \t\r\n", [&](const std::vector<std::string>& t) {
        if (t.size() < 2) return;
        for (const auto& [key, alias] : kKeys)
            if (t[0] == key) v[alias] = t[1];
        // Sensor lines need both values. They are stored together, so the check for W and H also
        // covers FW and FH.
        if (t.size() >= 3 && (t[0] == "Sensor_width" || t[0] == "Sensor_height")) {
            const bool w = t[0] == "Sensor_width";
            v[w ? "W" : "H"] = t[1];
            v[w ? "FW" : "FH"] = t[2];
        }
    });
    if (!hasKeys(v, {"W", "H", "F", "S", "XP", "YP", "K1", "K2", "K3", "P1", "P2", "B1", "B2"})) return false;
    // Values are gathered in a copy, so an image side that is refused leaves this object
    // untouched.
    CalCamCalibration r = *this;
    if (!readImageSide(v["W"], r.width) || !readImageSide(v["H"], r.height)) return false;
    r.sensorWidth = parseDouble(v["FW"]);
    r.sensorHeight = parseDouble(v["FH"]);
    r.S = parseDouble(v["S"]);
    r.F = parseDouble(v["F"]);
    r.XP = parseDouble(v["XP"]);
    r.YP = parseDouble(v["YP"]);
    r.K1 = parseDouble(v["K1"]);
    r.K2 = parseDouble(v["K2"]);
    r.K3 = parseDouble(v["K3"]);
    r.P1 = parseDouble(v["P1"]);
    r.P2 = parseDouble(v["P2"]);
    r.B1 = parseDouble(v["B1"]);
    r.B2 = parseDouble(v["B2"]);
    *this = r;
    return true;
}

// SensorW and SensorH are extents of the whole sensor, unlike the size of a single pixel in the
// Australis dictionary.
void CalCamCalibration::todict(CalibrationDict& dict) const {
    dict["Width"] = Variant(static_cast<std::uint64_t>(width));
    dict["Height"] = Variant(static_cast<std::uint64_t>(height));
    dict["SensorW"] = Variant::fromDouble(sensorWidth);
    dict["SensorH"] = Variant::fromDouble(sensorHeight);
    const std::pair<const char*, double> values[] = {{"F", F},   {"XP", XP}, {"YP", YP}, {"K1", K1}, {"K2", K2},
                                                     {"K3", K3}, {"P1", P1}, {"P2", P2}, {"B1", B1}, {"B2", B2}};
    for (const auto& [key, value] : values) dict[key] = Variant::fromDouble(value);
}
