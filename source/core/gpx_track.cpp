/*
 * Reads a GPX file into a telemetry track by walking the XML tree depth first and turning track
 * points into samples. Each point is appended before its position and time are filled in, because
 * the track's setters work on the last sample. The first point's time becomes the start time, and
 * later ones are stored as differences from it.
 */
#include "core/gpx_track.h"

#include <ctime>
#include <iostream>

#include "core/doc_node.h"
#include "core/file_contents.h"
#include "core/number_text.h"
#include "core/text_utils.h"

namespace {

// Reads the digits after the first separator found as a decimal: "10:00:05.25" gives 0.25. A time
// without one gives 0.
double secondFraction(const std::string& time) {
    for (const char* separator : {".", ","}) {
        if (time.find(separator) != std::string::npos) {
            const std::vector<std::string> parts = split(time, separator, true);
            return parts.size() > 1 ? parseDouble("0." + parts[1]) : 0.0;
        }
    }
    return 0.0;
}

// A point without a usable time ends the walk of this element; the walk of its parent goes on. The depth
// is bounded by the XML reader's nesting limit.
void walk(const DocNode& element, TelemetryTrackTarget& track, bool& foundTimed) {
    for (const DocNode* child : element.children()) {
        if (child->name() != "trkpt") {
            walk(*child, track, foundTimed);
            continue;
        }
        track.appendSample();
        // A missing coordinate counts as 0, as does a missing elevation.
        const double longitude = child->attributeVariant("lon", Variant("0")).toDouble();
        const double latitude = child->attributeVariant("lat", Variant("0")).toDouble();
        const DocNode* elevation = child->findChild("ele");
        track.setLastPosition(latitude, longitude, elevation ? Variant(elevation->text()).toDouble() : 0.0);

        const DocNode* timeNode = child->findChild("time");
        if (!timeNode) {
            std::cerr << "Track point has no timestamp" << std::endl;
            return;
        }
        const std::string time = timeNode->text();
        if (time.empty()) {
            std::cerr << "Empty track point time" << std::endl;
            return;
        }
        std::time_t seconds = 0;
        if (!parseUtcTime(time, seconds, "%Y-%m-%dT%H:%M:%S")) {
            std::cerr << "Failed to parse track point time" << std::endl;
            return;
        }
        // The time format ends at whole seconds, so the fraction is added separately.
        const double absolute = static_cast<double>(seconds) + secondFraction(time);
        // The count includes the sample just appended, so the track must be empty when reading
        // starts. With a start of 100.5, a point at 103.0 is stored as 2.5.
        if (track.sampleCount() == 1)
            track.setStartTime(absolute);
        else
            track.setLastTime(absolute - track.startTime());
        foundTimed = true;
    }
}

}  // namespace

bool readGpxTrack(TelemetryTrackTarget& track, const std::string& path) {
    if (!filesystem::isReadable(path))
        return false;
    const std::unique_ptr<DocNode> root = parseXmlFile(path);
    bool foundTimed = false;
    walk(*root, track, foundTimed);
    // Finding no timed point is only reported; the result is still true.
    if (!foundTimed)
        std::cout << "Did not find timed track points in gpx file" << std::endl;
    return true;
}
