/*
 * Turns a Calibration into a grid of sensor nodes with their distortion-free positions, fits a
 * Calibration back to such nodes, and moves the nodes through a text file. fromCalibration and
 * toCalibration use the same nodePixel mapping and opposite forms of the same ray formula, so a
 * change to one must be mirrored in the other. read fills in only the camera name and the nodes;
 * size, pixel size, focal length and offsets must be set before toCalibration can succeed.
 */
#include "camera/formats/deformation_grid.h"

#include "core/text_utils.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iomanip>
#include <istream>
#include <locale>
#include <ostream>

namespace {

bool positive(double v) { return std::isfinite(v) && v > 0.0; }

// The largest 1, 2 or 5 times a power of ten that does not exceed s.
double niceStep(double s) {
    // For s = 3 the candidates are 1, 2 and 0.5, so the step is 2. s must be positive for the
    // logarithms.
    return std::max({std::pow(10.0, std::floor(std::log10(s))), 2.0 * std::pow(10.0, std::floor(std::log10(s / 2.0))),
                     5.0 * std::pow(10.0, std::floor(std::log10(s / 5.0)))});
}

// A node coordinate: the number at the start of the token in the classic notation, 0 for anything else. Grid
// files hold many thousands of nodes, so this avoids a stream per number.
double nodeNumber(const std::string& token) {
    const char* begin = token.data();
    const char* end = begin + token.size();
    // from_chars does not accept a leading plus sign, so it is skipped: "+1.5" gives 1.5.
    if (begin != end && *begin == '+') ++begin;
    double value = 0.0;
    const auto result = std::from_chars(begin, end, value);
    // The end position is not examined, so "12abc" counts as 12. Text without a number, an
    // out-of-range value, infinity and NaN all give 0.
    return result.ec == std::errc() && std::isfinite(value) ? value : 0.0;
}

// The values that both conversions divide by or take logarithms of; both refuse to run unless this
// holds.
bool usable(const DeformationGrid& g) {
    return g.width > 0 && g.height > 0 && positive(g.pixelSizeX) && positive(g.pixelSizeY) && positive(g.focalLength);
}

}  // namespace

vector2<double> DeformationGrid::nodePixel(const Point& p) const {
    return {static_cast<double>(width) / 2.0 + p.x / pixelSizeX, static_cast<double>(height) / 2.0 - p.y / pixelSizeY};
}

// Builds the result in a separate grid and moves it in at the end, so a refusal changes nothing.
// Nodes held before are replaced, while the camera name is carried over.
bool DeformationGrid::fromCalibration(const Calibration& calibration, const vector2<double>& pixelSize,
                                      double focal, double offsetX, double offsetY) {
    DeformationGrid g;
    g.width = calibration.width;
    g.height = calibration.height;
    g.pixelSizeX = pixelSize.x;
    g.pixelSizeY = pixelSize.y;
    g.focalLength = focal;
    g.cx = offsetX;
    g.cy = offsetY;
    g.cameraName = cameraName;
    if (!usable(g)) return false;
    const double W = static_cast<double>(g.width), H = static_cast<double>(g.height);
    // The sum of the sides over 20 is a tenth of their mean. A sensor of 35 x 25 mm gives 3, hence
    // a step of 2, nx = 8 and ny = 6, that is 17 columns and 13 rows.
    const double step = niceStep((W * g.pixelSizeX + H * g.pixelSizeY) / 20.0);
    const long nx = static_cast<long>(std::floor(0.5 * W * g.pixelSizeX / step));
    const long ny = static_cast<long>(std::floor(0.5 * H * g.pixelSizeY / step));
    g.columns = static_cast<std::uint64_t>(2 * nx + 1);
    g.rows = static_cast<std::uint64_t>(2 * ny + 1);
    // Counting from -ny to ny puts a node at the image centre and makes the layout symmetrical
    // about it.
    for (long i = -ny; i <= ny; ++i)
        for (long j = -nx; j <= nx; ++j) {
            Point p;
            p.x = static_cast<double>(j) * step;
            p.y = static_cast<double>(i) * step;
            vector3<double> r;
            // A skipped node leaves no placeholder, so points can hold fewer than rows times
            // columns entries.
            if (!calibration.unproject(g.nodePixel(p), r) || !(r.z > 0.0)) continue;
            p.X = g.cx + g.focalLength * r.x / r.z;
            // The ray has y down and the grid y up, hence the minus.
            p.Y = g.cy - g.focalLength * r.y / r.z;
            g.points.push_back(p);
        }
    *this = std::move(g);
    return true;
}

bool DeformationGrid::write(std::ostream& out, const std::string& name) const {
    out.imbue(std::locale::classic());
    out << "file_version: 1" << std::endl;
    out << std::endl;
    out << "begin gridgroup \"Image deformation grids\"" << std::endl;
    out << "    enabled:     yes" << std::endl;
    out << "    order_index: 0" << std::endl;
    out << "    camera_name: \"" << name << "\"" << std::endl;
    out << "    description: \"Corvantis calibration grid\"" << std::endl;
    out << std::endl;
    out << "    begin grid \"Image deformation grid 1\"" << std::endl;
    out << "        enabled:       yes" << std::endl;
    out << "        inverse_scale: 1.000000" << std::endl;
    out << "        columns:          " << columns << std::endl;
    out << "        rows:             " << rows << std::endl;
    out << "        description:   \"Created by Tavisol Corvantis\"" << std::endl;
    out << std::endl;
    out << "        begin gridpoints" << std::endl;
    // Four decimals of a millimetre are kept, so nodes read back can differ from those in memory
    // by rounding.
    out << std::fixed << std::setprecision(4);
    for (const Point& p : points)
        out << "           " << std::setw(12) << p.x << std::setw(12) << p.y << std::setw(12) << p.X << std::setw(12)
            << p.Y << std::endl;
    out << "        end gridpoints" << std::endl;
    out << "    end grid" << std::endl;
    out << "end gridgroup" << std::endl;
    return true;
}

// Takes nodes up to the first "end gridpoints" and ignores what follows. Only lines of exactly
// four tokens inside the block count as nodes; the rows and columns members are not updated.
bool DeformationGrid::read(std::istream& in) {
    if (!in) return false;
    std::string line, name = cameraName;
    std::vector<Point> found;
    bool inPoints = false;
    while (getlineAnyEol(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string> tokens = splitByString(line, " ");
        if (tokens.size() < 2) continue;
        if (tokens[0] == "camera_name:") {
            name = tokens[1];
        } else if (tokens[0] == "begin" && tokens[1] == "gridpoints") {
            inPoints = true;
        } else if (tokens[0] == "end" && tokens[1] == "gridpoints") {
            break;
        } else if (inPoints && tokens.size() == 4) {
            // Nodes already held count towards the limit, since the new ones are appended to them.
            // Nothing has been changed at this point.
            if (points.size() + found.size() >= kMaxPoints) return false;
            found.push_back({nodeNumber(tokens[0]), nodeNumber(tokens[1]), nodeNumber(tokens[2]),
                             nodeNumber(tokens[3])});
        }
    }
    // The name is stored before the check for nodes, so it is kept even when the result is false
    // for want of them.
    cameraName = name;
    if (found.empty()) return false;
    cameraName.erase(std::remove(cameraName.begin(), cameraName.end(), '"'), cameraName.end());
    points.insert(points.end(), found.begin(), found.end());
    return true;
}

bool DeformationGrid::toCalibration(Calibration& out, Calibration::Covariance& covariance) const {
    if (!usable(*this)) return false;
    Calibration c(static_cast<int>(SensorType::Frame), width, height);
    if (points.empty()) {
        c.f = focalLength / pixelSizeY;
        c.cx = cx / pixelSizeX;
        c.cy = -cy / pixelSizeY;
        // b1 makes up the difference between the horizontal and vertical scale: a focal length of
        // 50 with pixels of 0.005 x 0.00625 gives f = 8000 and b1 = 2000.
        c.b1 = focalLength / pixelSizeX - focalLength / pixelSizeY;
        c.b2 = 0.0;
        out = c;
        return true;
    }
    std::vector<CalibrationSample> samples;
    samples.reserve(points.size());
    for (const Point& p : points) {
        const vector2<double> px = nodePixel(p);
        // Inverts the formula of fromCalibration: offsets removed, divided by the focal length, y
        // turned down again, at depth 1.
        samples.push_back({(p.X - cx) / focalLength, -(p.Y - cy) / focalLength, 1.0, px.x, px.y});
    }
    const bool fitted = Calibration::initialize(c, samples, covariance, 4063);
    // Assigned whether or not the fit succeeded; calibrationFromGrid returns this value without
    // looking at the result.
    out = c;
    return fitted;
}

Calibration calibrationFromGrid(const DeformationGrid& grid) {
    Calibration c;
    Calibration::Covariance covariance;
    grid.toCalibration(c, covariance);
    return c;
}
