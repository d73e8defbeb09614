/*
 * Converts a pinhole camera record with rational radial and tangential distortion to and from XML
 * storage files and the program's Calibration. The closed-form model is project, and unproject
 * inverts it by iteration; fitCalibration uses both to make ray and pixel pairs for the solver. In
 * the other direction fitToCalibration adjusts the record until its projection meets samples of a
 * Calibration. The record and the files differ by half a pixel in the principal point, so write
 * and todict subtract 0.5 and read adds it.
 */
#include "camera/formats/opencv_calibration.h"

#include "camera/calibration_conversion.h"
#include "core/doc_node.h"
#include "core/number_text.h"
#include "core/text_utils.h"

#include <cmath>
#include <ctime>
#include <iomanip>
#include <istream>
#include <iterator>
#include <locale>
#include <ostream>
#include <sstream>

namespace {

// The loop in readOpenCVMatrix runs by the declared size, not by the text present, so this bounds
// the work a short file can ask for. A 64 x 64 matrix, 4096 values, still passes.
constexpr std::int64_t kMaxMatrixValues = 4096;

}  // namespace

// A point with z = 0 gets c = 0 and lands on the principal point. With k1 = 0.1 as the only
// distortion, fx = 1000 and cx = 2000, the point (0.5, 0, 1) has r2 = 0.25 and R = 1.025, so u =
// 2512.5.
vector2<double> OpenCVCalibration::project(const vector3<double>& P) const {
    const double c = P.z != 0.0 ? 1.0 / P.z : 0.0;
    const double x = P.x * c, y = P.y * c, r2 = x * x + y * y;
    const double R = (1.0 + r2 * (k1 + r2 * (k2 + r2 * k3))) / (1.0 + r2 * (k4 + r2 * (k5 + r2 * k6)));
    const double xd = x * R + 2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x);
    const double yd = y * R + p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * x * y;
    return {fx * xd + cx, fy * yd + cy};
}

// Projected minus measured, in pixels: a point projected to 100.3 and measured at 100.0 gives
// +0.3.
vector2<double> OpenCVCalibration::residual(const CalibrationSample& s) const {
    return project({s.X, s.Y, s.Z}) - vector2<double>(s.u, s.v);
}

// The distortion has no closed inverse, so each step evaluates it at the current guess, subtracts
// the tangential part from the undistorted start and multiplies by Q, the reciprocal of the radial
// factor. For x0 = 0.5, y0 = 0 and k1 = 0.1 alone, x goes 0.5, 0.4878, 0.4884. The focal lengths
// must not be zero.
vector3<double> OpenCVCalibration::unproject(double u, double v) const {
    const double x0 = (u - cx) / fx, y0 = (v - cy) / fy;
    double x = x0, y = y0;
    for (int evaluation = 1; evaluation <= 10; ++evaluation) {
        const double r2 = x * x + y * y;
        const double Q = (1.0 + r2 * (k4 + r2 * (k5 + r2 * k6))) / (1.0 + r2 * (k1 + r2 * (k2 + r2 * k3)));
        const double xn = (x0 - (2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x))) * Q;
        const double yn = (y0 - (p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * x * y)) * Q;
        const double step = (xn - x) * (xn - x) + (yn - y) * (yn - y);
        x = xn;
        y = yn;
        // The squared step 1e-10 is a move of 1e-5 in normalized coordinates, about 0.01 px at a
        // focal length of 1000 px.
        if (evaluation >= 5 && step < 1e-10) break;
    }
    return {x, y, 1.0};
}

bool OpenCVCalibration::fitCalibration(Calibration& out, Calibration::Covariance& covariance, int mask) const {
    // Without an image size the grid would be one pixel taken ten thousand times.
    if (width == 0 || height == 0 || !positiveFinite(fx) || !positiveFinite(fy)) return false;
    std::vector<CalibrationSample> samples;
    samples.reserve(10000);
    const double W = static_cast<double>(width), H = static_cast<double>(height);
    for (int i = 0; i < 100; ++i)
        for (int j = 0; j < 100; ++j) {
            // Cell centres keep the samples inside the image: a width of 4000 gives columns 20,
            // 60, up to 3980.
            const vector2<double> px(W * (j + 0.5) / 100.0, H * (i + 0.5) / 100.0);
            const vector3<double> d = unproject(px.x, px.y);
            const vector2<double> p = project(d);
            // Where the iteration did not converge, the ray does not belong to the pixel and would
            // pull the fit away. A kept sample stores the reprojected p rather than px, so ray and
            // pixel agree exactly under project.
            if ((p - px).norm() <= 0.1) samples.push_back({d.x, d.y, d.z, p.x, p.y});
        }
    return initializeFromSamples(out, static_cast<int>(SensorType::Frame), width, height, samples, covariance, mask);
}

Calibration OpenCVCalibration::toCalibration(int mask) const { return calibrationOfRecord(*this, mask); }

bool OpenCVCalibration::fitToCalibration(const Calibration& c) {
    width = c.width;
    height = c.height;
    // The Calibration keeps one focal length plus b1 for the extra scale in x, and a principal
    // point relative to the image centre. With width 4000 and c.cx = 12 the record starts at cx =
    // 2012.
    fx = c.f + c.b1;
    fy = c.f;
    cx = static_cast<double>(c.width) / 2.0 + c.cx;
    cy = static_cast<double>(c.height) / 2.0 + c.cy;
    k1 = k2 = k3 = p1 = p2 = 0.0;
    const std::vector<CalibrationSample> samples = conversionSamples(c);
    std::vector<double> x = {fx, fy, cx, cy, k1, k2, k3, p1, p2};
    // Carries what the solver does not vary, the image size and k4 to k6, into each trial record.
    const OpenCVCalibration start = *this;
    const auto recordOf = [&start](const double* p) {
        OpenCVCalibration m = start;
        m.fx = p[0];
        m.fy = p[1];
        m.cx = p[2];
        m.cy = p[3];
        m.k1 = p[4];
        m.k2 = p[5];
        m.k3 = p[6];
        m.p1 = p[7];
        m.p2 = p[8];
        return m;
    };
    // Partial derivatives of project's u and v, in the parameter order of recordOf and x; a change
    // of order or count has to be made in all three and in the 9 passed below. The zero-depth rule
    // repeats project's, so values and derivatives describe the same function.
    const auto derivatives = [](const OpenCVCalibration& m, const CalibrationSample& s, double* du, double* dv) {
        const double c = s.Z != 0.0 ? 1.0 / s.Z : 0.0;
        const double x = s.X * c, y = s.Y * c, r2 = x * x + y * y;
        const double N = 1.0 + r2 * (m.k1 + r2 * (m.k2 + r2 * m.k3));
        const double D = 1.0 + r2 * (m.k4 + r2 * (m.k5 + r2 * m.k6));
        const double R = N / D;
        const double xd = x * R + 2.0 * m.p1 * x * y + m.p2 * (r2 + 2.0 * x * x);
        const double yd = y * R + m.p1 * (r2 + 2.0 * y * y) + 2.0 * m.p2 * x * y;
        const double powers[3] = {r2, r2 * r2, r2 * r2 * r2};
        du[0] = xd, dv[0] = 0.0;
        du[1] = 0.0, dv[1] = yd;
        du[2] = 1.0, dv[2] = 0.0;
        du[3] = 0.0, dv[3] = 1.0;
        for (int k = 0; k < 3; ++k) {
            // Only the numerator N holds k1 to k3, so the derivative of R by each is a power of r2
            // over D.
            du[4 + k] = m.fx * x * powers[k] / D;
            dv[4 + k] = m.fy * y * powers[k] / D;
        }
        du[7] = m.fx * 2.0 * x * y, dv[7] = m.fy * (r2 + 2.0 * y * y);
        du[8] = m.fx * (r2 + 2.0 * x * x), dv[8] = m.fy * 2.0 * x * y;
    };
    const ConversionResiduals residuals = [&](const double* p, const std::vector<CalibrationSample>& all, double* r,
                                              double* J) {
        projectionResiduals(recordOf, 9, derivatives, p, all, r, J);
    };
    if (!fitConversion(x, samples, residuals)) return false;
    *this = recordOf(x.data());
    return true;
}

bool OpenCVCalibration::write(std::ostream& out) const {
    out.imbue(std::locale::classic());
    // Seventeen digits after the point are enough for a double to read back unchanged.
    out << std::scientific << std::setprecision(17);
    out << "<?xml version=\"1.0\"?>\n";
    out << "<opencv_storage>\n";
    out << "<calibration_Time>\"" << asciiTimeNow() << "\"</calibration_Time>\n";
    out << "<image_Width>" << width << "</image_Width>\n";
    out << "<image_Height>" << height << "</image_Height>\n";
    out << "<Camera_Matrix type_id=\"opencv-matrix\">\n";
    out << "  <rows>3</rows>\n";
    out << "  <cols>3</cols>\n";
    out << "  <dt>d</dt>\n";
    out << "  <data>\n";
    // The nine values run row by row across the line break: fx 0 cx, 0 fy cy, 0 0 1.
    out << "    " << fx << " 0. " << (cx - 0.5) << " 0.\n";
    out << "    " << fy << " " << (cy - 0.5) << " 0. 0. 1.</data></Camera_Matrix>\n";
    out << "<Distortion_Coefficients type_id=\"opencv-matrix\">\n";
    out << "  <rows>5</rows>\n";
    out << "  <cols>1</cols>\n";
    out << "  <dt>d</dt>\n";
    out << "  <data>\n";
    // The third radial coefficient comes last, after both tangential ones; read relies on the same
    // order.
    out << "    " << k1 << " " << k2 << " " << p1 << " " << p2 << "\n";
    out << "    " << k3 << "</data></Distortion_Coefficients>\n";
    out << "</opencv_storage>\n";
    return true;
}

bool readOpenCVMatrix(const DocNode& matrix, std::vector<double>& values) {
    std::int64_t rows = 0, cols = 0;
    std::string data;
    for (const DocNode* child : matrix.children()) {
        if (child->name() == "rows") rows = parseInt(child->text());
        if (child->name() == "cols") cols = parseInt(child->text());
        if (child->name() == "data") data = child->text();
    }
    // A matrix without a usable size appends nothing and is no error here; read then refuses a
    // camera matrix by its count.
    if (rows <= 0 || cols <= 0) return true;
    if (rows * cols > kMaxMatrixValues) return false;
    std::istringstream in(data);
    in.imbue(std::locale::classic());
    std::string token;
    for (std::int64_t i = 0; i < rows * cols; ++i) {
        // Once the text has run out, extraction leaves the token alone, so without the clear the
        // last number would be repeated.
        token.clear();
        in >> token;
        values.push_back(parseDouble(token));
    }
    return true;
}

bool OpenCVCalibration::read(std::istream& in) {
    const std::unique_ptr<DocNode> root = parseXmlStream(in);
    if (!root || root->name() != "opencv_storage") return false;
    // Values are gathered in a copy, so a refused file leaves the record as it was.
    OpenCVCalibration r = *this;
    std::vector<double> camera, distortion;
    for (const DocNode* child : root->children()) {
        const std::string name = toLower(child->name());
        if (name == "image_width") {
            r.width = static_cast<std::uint64_t>(static_cast<std::int64_t>(parseInt(child->text())));
        } else if (name == "image_height") {
            r.height = static_cast<std::uint64_t>(static_cast<std::int64_t>(parseInt(child->text())));
        } else if (name == "camera_matrix") {
            if (!readOpenCVMatrix(*child, camera)) return false;
        } else if (name == "distortion_coefficients") {
            if (!readOpenCVMatrix(*child, distortion)) return false;
        }
    }
    // Repeated camera matrix elements append to the same vector, so two of them give 18 values and
    // are refused too.
    if (camera.size() != 9) return false;
    r.fx = camera[0];
    r.fy = camera[4];
    r.cx = camera[2] + 0.5;
    r.cy = camera[5] + 0.5;
    if (distortion.size() >= 4) {
        r.k1 = distortion[0];
        r.k2 = distortion[1];
        r.p1 = distortion[2];
        r.p2 = distortion[3];
        if (distortion.size() >= 5) r.k3 = distortion[4];
    }
    *this = r;
    return true;
}

void OpenCVCalibration::todict(CalibrationDict& dict) const {
    dict["Width"] = Variant(static_cast<std::uint64_t>(width));
    dict["Height"] = Variant(static_cast<std::uint64_t>(height));
    dict["fx"] = Variant::fromDouble(fx);
    dict["fy"] = Variant::fromDouble(fy);
    dict["cx"] = Variant::fromDouble(cx - 0.5);
    dict["cy"] = Variant::fromDouble(cy - 0.5);
    dict["K1"] = Variant::fromDouble(k1);
    dict["K2"] = Variant::fromDouble(k2);
    dict["K3"] = Variant::fromDouble(k3);
    dict["P1"] = Variant::fromDouble(p1);
    dict["P2"] = Variant::fromDouble(p2);
}
