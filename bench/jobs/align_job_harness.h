#pragma once

// The pieces of the alignment job benchmark that do not need the programs themselves: running a child with
// its wall time and peak memory, reading the job's summary line and the camera files of both programs, and the
// camera-centre error after the best similarity onto the true centres.

#include "geom/vector.h"

#include <map>
#include <string>
#include <vector>

namespace corvantis::bench {

struct ChildRun {
    bool started = false;  // false when the program could not be run at all (error says why)
    int exitCode = -1;     // the exit code, or 128 + the signal that ended it
    double seconds = 0.0;  // wall time from start to end
    double peakMiB = 0.0;  // peak resident memory of the child (and the children it waited for)
    std::string error;
};

// Runs arguments[0] (looked up in PATH when it holds no slash) with its standard output and error both
// written to logPath, in workingFolder when that is not empty.
ChildRun runChild(const std::vector<std::string>& arguments, const std::string& logPath,
                  const std::string& workingFolder = {});

// The full path of a program found in PATH, empty when it is not there.
std::string findInPath(const std::string& program);

// The last "Summary: ..." line of the job's output: counts, the RMS reprojection error (negative for "n/a")
// and the seconds of each stage under its first word in lower case ("adding", "matching", ...).
struct JobSummary {
    int photos = 0;
    int aligned = 0;
    long long tiePoints = 0;
    double rmsPixels = -1.0;
    std::map<std::string, double> stageSeconds;
    double totalSeconds = 0.0;
};
bool parseJobSummary(const std::string& output, JobSummary& summary, std::string& error);

// Camera centres under the photo's file name without its extension, so that labels with and without one meet.
using Centres = std::map<std::string, vector3<double>>;
std::string photoKey(const std::string& label);

// A CSV file with a header row naming at least "label", "x", "y" and "z"; with an "aligned" column only the
// rows that say "yes" count. Serves both the true poses of the rendered photos and the job's camera file.
bool readCentresCsv(const std::string& path, Centres& centres, std::string& error);

// The images.txt of a model in text form: per image one line "ID QW QX QY QZ TX TY TZ CAMERA_ID NAME" (world to
// camera, unit quaternion) followed by one line of its 2D points; the centre is -R^T t.
bool readTextModelImages(const std::string& path, Centres& centres, std::string& error);

struct CentreError {
    std::size_t matched = 0;  // cameras in both sets, the ones the similarity is fitted to
    double median = 0.0;      // median distance between the moved and the true centres, in true units
    double extent = 0.0;      // diagonal of the bounding box of all true centres
    double relative = 0.0;    // median / extent
};
// Fits scale, rotation and translation from the estimated onto the true centres by least squares over every
// camera in both sets; needs three of them and some spread.
bool centreError(const Centres& estimated, const Centres& truth, CentreError& result, std::string& error);

// The photo files of a folder in name order (by extension, as the job picks them), names only.
std::vector<std::string> listPhotos(const std::string& folder);

}  // namespace corvantis::bench
