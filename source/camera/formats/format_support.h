#pragma once

// What the foreign calibration formats share: the sample grids of their fits into a Calibration, the token
// and key readers of their text files, the checks on values read from files, and the name/value table that
// the scripting "todict" returns.

#include "camera/calibration.h"
#include "core/variant.h"
#include "geom/bbox.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

using CalibrationDict = std::map<std::string, Variant>;

// 100 x 100 samples over a pixel rectangle, rows outer: the pixel (x0 + j (x1 - x0) / 99, y0 + i (y1 - y0) / 99)
// with the ray that the format's correcting model gives for it.
template <class Unproject>
std::vector<CalibrationSample> pixelGridSamples(const bbox2<double>& r, Unproject&& unproject) {
    std::vector<CalibrationSample> samples;
    samples.reserve(10000);
    for (int i = 0; i < 100; ++i)
        for (int j = 0; j < 100; ++j) {
            const double u = r.x0 + j * (r.x1 - r.x0) / 99.0, v = r.y0 + i * (r.y1 - r.y0) / 99.0;
            const vector3<double> ray = unproject(u, v);
            samples.push_back({ray.x, ray.y, ray.z, u, v});
        }
    return samples;
}

// 100 x 100 samples of a projecting model, rows outer: the ray ((j / divisions - 1/2) spanX, (i / divisions -
// 1/2) spanY, 1) with its pixel. With 99 divisions the grid reaches both edges.
template <class Project>
std::vector<CalibrationSample> rayGridSamples(double spanX, double spanY, int divisions, Project&& project) {
    std::vector<CalibrationSample> samples;
    samples.reserve(10000);
    for (int i = 0; i < 100; ++i)
        for (int j = 0; j < 100; ++j) {
            const vector3<double> ray((static_cast<double>(j) / divisions - 0.5) * spanX,
                                      (static_cast<double>(i) / divisions - 0.5) * spanY, 1.0);
            const vector2<double> px = project(ray);
            samples.push_back({ray.x, ray.y, ray.z, px.x, px.y});
        }
    return samples;
}

class DocNode;

// The whole stream parsed as XML as it stands (line breaks are white space like any other), with no DTD loaded
// and no entity expanded; null for text that is not well-formed XML.
std::unique_ptr<DocNode> parseXmlStream(std::istream& in);

// Tokens of a line: the runs of characters other than blank, tab, carriage return and line feed.
std::vector<std::string> lineTokens(const std::string& line);
// Reads lines to the end or the first failed read; each line's tokens (cut at `separators`) go to `visit`.
void forEachTokenLine(std::istream& in, const std::string& separators,
                      const std::function<void(const std::vector<std::string>&)>& visit);
bool hasKeys(const std::map<std::string, std::string>& values, std::initializer_list<const char*> keys);
// The text of a key, or "" when absent.
std::string keyText(const std::map<std::string, std::string>& values, const std::string& key);

// Image sizes read from files: the 32-bit number of the text, refused when negative or above a million pixels,
// so that a damaged file never turns into a huge image.
constexpr std::int64_t kMaxImageSide = 1000000;
bool readImageSide(const std::string& text, std::uint64_t& side);
bool imageSide(std::int64_t value, std::uint64_t& side);
bool positiveFinite(double v);

// The current local time in the asctime form without its line end ("Tue Mar  5 14:03:09 2024").
std::string asciiTimeNow();
// The label with every blank replaced by "_", as the report formats write names.
std::string underscoredLabel(std::string label);

// u row, then v row, of n derivatives each; the fit's Jacobian layout.
inline double* jacobianRow(double* J, std::size_t sample, std::size_t component, std::size_t n) {
    return J + (2 * sample + component) * n;
}

// The residuals of a format model that projects rays to pixels: the record for the parameters is built once
// per evaluation (recordOf), each sample's residual is its projection minus its pixel, and derivatives(record,
// sample, du, dv) fills the two Jacobian rows of n values.
template <class RecordOf, class Derivatives>
void projectionResiduals(const RecordOf& recordOf, std::size_t n, const Derivatives& derivatives, const double* p,
                         const std::vector<CalibrationSample>& samples, double* r, double* J) {
    const auto m = recordOf(p);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const CalibrationSample& s = samples[i];
        const vector2<double> px = m.project({s.X, s.Y, s.Z});
        r[2 * i] = px.x - s.u;
        r[2 * i + 1] = px.y - s.v;
        if (J) derivatives(m, s, jacobianRow(J, i, 0, n), jacobianRow(J, i, 1, n));
    }
}

// The format's model as a Calibration, whatever the fit's result; the covariance is dropped.
template <class Record, class... Arguments>
Calibration calibrationOfRecord(const Record& record, const Arguments&... arguments) {
    Calibration out;
    Calibration::Covariance covariance;
    record.fitCalibration(out, covariance, arguments...);
    return out;
}
