/*
 * Reads a panel's reflectance curve from XML or CSV and writes it back as CSV. Both readers append
 * to the points already in the record. The XML reader takes the range and the values as given and
 * fills the record directly, while the CSV reader derives the range and the unit from the values.
 * The writer fills a temporary file first, so a write that fails does not touch the target.
 */
#include "camera/reflectance/reflectance_panel_calibration.h"

#include "core/doc_node.h"
#include "core/exceptions.h"
#include "core/file_system.h"
#include "core/number_text.h"
#include "core/path_names.h"
#include "core/text_utils.h"
#include "core/utf8_fstream.h"

#include <algorithm>
#include <locale>
#include <stdexcept>

void ReflectancePanelCalibration::loadXml(const std::string& path) {
    const std::unique_ptr<DocNode> root = parseXmlFile(path);
    if (!root || root->name() != "reflectance_panel") throw std::runtime_error("Invalid reflectance panel calibration");
    if (const DocNode* labelNode = root->findChild("label")) label = labelNode->text();
    const DocNode* curve = root->findChild("curve");
    if (!curve) throw std::runtime_error("Invalid reflectance calibration");
    xmin = curve->attributeVariant("xmin", Variant()).toDouble();
    xmax = curve->attributeVariant("xmax", Variant()).toDouble();
    for (const DocNode* point : curve->findChildren("point"))
        points.emplace_back(point->attributeVariant("x", Variant()).toDouble(),
                            point->attributeVariant("y", Variant()).toDouble());
}

bool ReflectancePanelCalibration::loadCsv(const std::string& path) {
    std::vector<std::pair<double, double>> read;
    try {
        utf8::ifstream in(path, std::ios_base::in);
        std::string line;
        while (in.is_open() && std::getline(in, line)) {
            const std::vector<std::string> parts = split(line, ",", true);
            if (parts.size() < 2) continue;
            const double w = parseDouble(parts[0]);
            if (w == 0.0) continue;
            read.emplace_back(w, parseDouble(parts[1]));
        }
    } catch (const file_io_error&) {
        return false;
    }
    if (read.empty()) return false;
    // The work is done on a copy that replaces the record only at the end. New points follow those
    // already held, and the steps below run over the combined list.
    ReflectancePanelCalibration r = *this;
    r.points.insert(r.points.end(), read.begin(), read.end());
    r.label = filesystem::stem(path);
    r.xmin = r.xmax = 0.0;
    const auto byReflectance = [](const auto& a, const auto& b) { return a.second < b.second; };
    // Only a minimum of exactly 0 sets the range. With the points (400, 0.5) and (900, 0) it
    // becomes 400 to 850, which keeps the point at 900 out of the percent test.
    if (std::min_element(r.points.begin(), r.points.end(), byReflectance)->second == 0.0) {
        r.xmin = 400.0;
        r.xmax = 850.0;
    }
    double largest = -std::numeric_limits<double>::infinity();
    // Without a range xmin equals xmax and every point counts. A largest value of 52 then scales
    // all points, those outside the range included, and 52 becomes 0.52.
    for (const auto& [w, reflectance] : r.points)
        if (!(r.xmin < r.xmax) || (w >= r.xmin && w <= r.xmax)) largest = std::max(largest, reflectance);
    if (largest > 1.0)
        for (auto& point : r.points) point.second *= 0.01;
    *this = std::move(r);
    return true;
}

bool ReflectancePanelCalibration::saveCsv(const std::string& path) const {
    const std::string parent = filesystem::parentPath(path);
    std::string temporary;
    try {
        temporary = filesystem::tempFileName(parent.empty() ? std::string(".") : parent, filesystem::fileName(path) + ".");
        {
            utf8::ofstream out(temporary, std::ios_base::out | std::ios_base::trunc);
            // The classic locale writes a dot as the decimal mark; a decimal comma would read as a
            // column separator in loadCsv.
            out.imbue(std::locale::classic());
            out << "Wavelength(nm), Reflectance\n";
            for (const auto& [w, reflectance] : points) out << w << ", " << reflectance << "\n";
            out.close();
            // Buffered output may fail only when it is flushed, so the state is tested after the
            // close.
            if (!out.good()) {
                filesystem::removeFile(temporary);
                return false;
            }
        }
        filesystem::replace(path, temporary);
    } catch (const file_io_error&) {
        if (!temporary.empty()) filesystem::removeFile(temporary);
        return false;
    }
    return true;
}
