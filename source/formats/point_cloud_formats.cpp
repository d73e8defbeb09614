/*
 * Maps file paths to point cloud formats, formats to display names, and formats to writers. A path
 * is reduced to its lower-case file name, a compression suffix is taken off, and the extension is
 * looked up in a table. For writing, hasPointsWriter tells the formats that are meant to have a
 * writer from the rest, and createPointsWriter uses it to choose between an exception and null. A
 * new writer therefore needs a case in createPointsWriter, and its format must be listed in
 * hasPointsWriter.
 */
#include "formats/point_cloud_formats.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

#include "formats/points_writer_obj.h"
#include "formats/points_writer_ply.h"

namespace {

using F = PointCloudFormat;

// Keys are lower case and include the dot, as lowerCaseExtension returns them; an upper-case entry
// would never match. Several extensions may share a format, as .txt, .csv and .asc do. Expe,
// Potree and COPC have no entry, so no path leads to them.
const std::pair<const char*, F> kExtensions[] = {
    {".obj", F::PointCloudFormatOBJ},   {".ply", F::PointCloudFormatPLY},     {".xyz", F::PointCloudFormatXYZ},
    {".las", F::PointCloudFormatLAS},   {".u3d", F::PointCloudFormatU3D},     {".pdf", F::PointCloudFormatPDF},
    {".e57", F::PointCloudFormatE57},   {".oc3", F::PointCloudFormatOC3},     {".laz", F::PointCloudFormatLAZ},
    {".cl3", F::PointCloudFormatCL3},   {".pts", F::PointCloudFormatPTS},     {".ptx", F::PointCloudFormatPTX},
    {".dxf", F::PointCloudFormatDXF},   {".3tz", F::PointCloudFormatCesium},  {".pcd", F::PointCloudFormatPCD},
    {".slpk", F::PointCloudFormatSLPK}, {".txt", F::PointCloudFormatCSV},     {".csv", F::PointCloudFormatCSV},
    {".asc", F::PointCloudFormatCSV},
};

std::string fileName(const std::string& path) {
    // Both separators count on every platform, so Windows paths are split correctly elsewhere too.
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string lower(std::string text) {
    // The unsigned parameter matters: std::tolower is undefined for negative values, which bytes
    // above 127 would give where char is signed.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

}  // namespace

std::string lowerCaseExtension(const std::string& path) {
    const std::string name = fileName(path);
    // Searching only the file name keeps a dot in a folder from counting: "v1.2/scan" has no
    // extension.
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : lower(name.substr(dot));
}

PointCloudFormat pointCloudFormatFromPath(const std::string& path) {
    std::string name = lower(fileName(path));
    std::string extension = lowerCaseExtension(name);
    // One compression suffix is removed: "Scan.PLY.gz" becomes "scan.ply" and is found as PLY,
    // while "scan.gz" is left without an extension and gives PointCloudFormatNone.
    if (extension == ".gz" || extension == ".bz2") {
        name.resize(name.size() - extension.size());
        extension = lowerCaseExtension(name);
    }
    for (const auto& [text, format] : kExtensions)
        if (extension == text) return format;
    return F::PointCloudFormatNone;
}

std::string pointCloudFormatName(PointCloudFormat format) {
    switch (format) {
        case F::PointCloudFormatOBJ: return "OBJ";
        case F::PointCloudFormatPLY: return "PLY";
        case F::PointCloudFormatXYZ: return "XYZ";
        case F::PointCloudFormatLAS: return "LAS";
        case F::PointCloudFormatExpe: return "Expe";
        case F::PointCloudFormatU3D: return "U3D";
        case F::PointCloudFormatPDF: return "PDF";
        case F::PointCloudFormatE57: return "E57";
        case F::PointCloudFormatOC3: return "OC3";
        case F::PointCloudFormatPotree: return "Potree";
        case F::PointCloudFormatLAZ: return "LAZ";
        case F::PointCloudFormatCL3: return "CL3";
        case F::PointCloudFormatPTS: return "PTS";
        case F::PointCloudFormatDXF: return "DXF";
        case F::PointCloudFormatCesium: return "Cesium 3D Tiles";
        case F::PointCloudFormatPCD: return "PCD";
        case F::PointCloudFormatPTX: return "PTX";
        case F::PointCloudFormatSLPK: return "SLPK";
        case F::PointCloudFormatCOPC: return "COPC";
        case F::PointCloudFormatCSV: return "CSV";
        default: return "Unknown";
    }
}

// True does not promise that createPointsWriter succeeds: LAS is listed here but has no class
// there, so creating its writer throws.
bool hasPointsWriter(PointCloudFormat format) {
    switch (format) {
        case F::PointCloudFormatOBJ:
        case F::PointCloudFormatPLY:
        case F::PointCloudFormatXYZ:
        case F::PointCloudFormatLAS:
        case F::PointCloudFormatExpe:
        case F::PointCloudFormatU3D:
        case F::PointCloudFormatPDF:
        case F::PointCloudFormatE57:
        case F::PointCloudFormatLAZ:
        case F::PointCloudFormatCL3:
        case F::PointCloudFormatPTS:
        case F::PointCloudFormatDXF:
        case F::PointCloudFormatPCD: return true;
        default: return false;
    }
}

std::unique_ptr<PointsWriter> createPointsWriter(PointCloudFormat format) {
    switch (format) {
        case F::PointCloudFormatOBJ: return std::make_unique<PointsWriterOBJ>();
        case F::PointCloudFormatPLY: return std::make_unique<PointsWriterPLY>();
        default: break;
    }
    // Separates the two ways of having no writer: XYZ throws as not supported yet, while PTX
    // returns null, which callers must check.
    if (hasPointsWriter(format))
        throw std::runtime_error("Saving point clouds in " + pointCloudFormatName(format) +
                                 " format is not supported yet");
    return nullptr;
}
