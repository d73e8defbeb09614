#pragma once

// The Photomod camera file: a "phini" XML document whose elements carry dotted parameter names piece by piece
// with typed values, describing a frame camera in millimetres (y up) whose distortion is evaluated at the
// ideal point and subtracted.

#include "camera/calibration.h"
#include "camera/formats/format_support.h"
#include "core/variant.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

class DocNode;

// The entries of a phini document in the order they were first added; keys are unique.
class PhiniValueList {
public:
    // The value of the key, added empty when absent.
    Variant& value(const std::string& key);
    bool contains(const std::string& key) const;
    const std::vector<std::pair<std::string, Variant>>& entries() const { return entries_; }

private:
    std::vector<std::pair<std::string, Variant>> entries_;
};

bool writePhiniDocument(const PhiniValueList& list, std::ostream& out);
// False for a failed stream, text that is not XML or a root other than "phini". No DTD is loaded.
bool readPhiniDocument(PhiniValueList& list, std::istream& in);
void readPhiniElements(PhiniValueList& list, const DocNode& element, const std::string& prefix);

struct PhotomodCalibration {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    double pixelSizeX = 0.0, pixelSizeY = 0.0;  // mm
    double focus = 0.0;                          // mm
    double principalPointX = 0.0, principalPointY = 0.0;  // mm from the centre, y up
    double k1 = 0.0, k2 = 0.0, k3 = 0.0;
    double p1 = 0.0, p2 = 0.0;
    double b1 = 0.0, b2 = 0.0;

    vector2<double> project(const vector3<double>& point) const;
    // False, `out` untouched, without an image size or with a focal length or pixel size that is not positive.
    bool fitCalibration(Calibration& out, Calibration::Covariance& covariance) const;
    Calibration toCalibration() const;
    bool fitToCalibration(const Calibration& calibration, const vector2<double>& pixelSize);
    bool write(std::ostream& out, const std::string& label) const;
    // Needs the size, pixel size and focal length, a digital camera with its origin at the centre, a formula
    // distortion from camera to millimetres and a symmetry point at the principal point; sides up to a
    // million pixels.
    bool read(std::istream& in);
    void todict(CalibrationDict& dict) const;
};
