#pragma once

// Import of the lens calibration tool's projects (".opz"): a ZIP holding "doc.xml" whose photos are grouped
// by camera, with their chessboard corner projections, poses and calibrations. The import replaces the
// document's content by one new chunk; the document is left read-only, since the file cannot be written back.

#include <memory>
#include <string>

class Workspace;

class CalibrationProjectReader {
public:
    explicit CalibrationProjectReader(std::shared_ptr<Workspace> document);
    ~CalibrationProjectReader();

    // Reads the project; on failure the document keeps its previous content.
    void read(const std::string& path);

private:
    std::shared_ptr<Workspace> document_;
};
