#pragma once

// The reflectance curve of a calibration panel for multispectral cameras: reflectance (a fraction) by
// wavelength (nanometres), with an optional range in which the curve is valid. Panels come as XML files and as
// two-column CSV files.

#include <string>
#include <utility>
#include <vector>

struct ReflectancePanelCalibration {
    std::string label;
    double xmin = 0.0;  // the range applies only when xmin < xmax
    double xmax = 0.0;
    std::vector<std::pair<double, double>> points;  // (wavelength, reflectance) in file order

    // Throws "Invalid reflectance panel calibration" for another root, "Invalid reflectance calibration"
    // without a curve; XML and file errors pass through.
    void loadXml(const std::string& path);
    // Lines "wavelength, reflectance"; lines without a wavelength (the header among them) are skipped. The label
    // is the file's name; a curve with a zero reflectance is valid from 400 to 850 nm, and a maximum above 1 in
    // the valid part means percent. False, record unchanged, when no point was read.
    bool loadCsv(const std::string& path);
    // Written under a temporary name and moved into place; false when that fails.
    bool saveCsv(const std::string& path) const;
};
