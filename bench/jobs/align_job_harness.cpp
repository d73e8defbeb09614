/*
 * Runs a program as a measured child process, turns summary text and camera files into numbers,
 * and scores estimated camera centres against true ones. The pieces meet through plain data:
 * runChild leaves the output in a log file, whose text has to be read back before parseJobSummary
 * can use it. readCentresCsv and readTextModelImages fill the same kind of map, keyed by photoKey,
 * which lets centreError pair cameras from differently written files. The parsers and centreError
 * work on local values and hand them over at the end, so a failed call returns false with a
 * message and leaves the caller's result as it was.
 */
#include "align_job_harness.h"

#include "geom/spatial_transform.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvantis::bench {

namespace {

// The casts to unsigned char matter because std::isspace is undefined for negative char values,
// such as bytes of UTF-8 names. Text of nothing but blanks gives an empty string.
std::string trim(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream stream(text);
    while (std::getline(stream, part, separator)) parts.push_back(part);
    // std::getline reports no empty part after a final separator, so it is added here: "a,b,"
    // gives "a", "b" and "". Rows that end in empty cells keep their full cell count this way.
    // Empty text gives no parts at all.
    if (!text.empty() && text.back() == separator) parts.emplace_back();
    return parts;
}

// Accepts a number only when it fills the whole trimmed text, so "1.5x" fails. On failure value
// may already be overwritten, so callers pass a local.
bool toDouble(const std::string& text, double& value) {
    const std::string t = trim(text);
    if (t.empty()) return false;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it, so an older error would otherwise
    // refuse a good number. The isfinite test below refuses "inf" and "nan", which strtod itself
    // accepts.
    errno = 0;
    value = std::strtod(t.c_str(), &end);
    return errno == 0 && end == t.c_str() + t.size() && std::isfinite(value);
}

// "N suffix", e.g. "24 photos".
template <class Number>
bool countBefore(const std::string& text, const std::string& suffix, Number& value) {
    // For " 23 cameras aligned" the stream takes 23 and the trimmed rest must equal the suffix
    // exactly, so "23 cameras" is refused. A number too large for the type fails the extraction.
    std::istringstream stream(trim(text));
    std::string rest;
    if (!(stream >> value)) return false;
    std::getline(stream, rest);
    return trim(rest) == suffix;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

std::string findInPath(const std::string& program) {
    // A name with a slash is a path already, so PATH is not consulted and the name comes back
    // unchanged.
    if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0 ? program : std::string();
    const char* path = std::getenv("PATH");
    if (path == nullptr) return {};
    for (const std::string& folder : split(path, ':')) {
        // An empty PATH entry means the current folder, as in a shell.
        const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + program;
        // Folders usually carry the execute bit too, so access alone would accept a folder that
        // has the program's name.
        if (access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate;
    }
    return {};
}

// The program lookup and the log opening happen before the fork, where a failure can still be
// reported as text. After the fork the child can answer only through its exit code: 126 when it
// cannot enter workingFolder, 127 when execv fails. In both cases started is true, since a process
// did run.
ChildRun runChild(const std::vector<std::string>& arguments, const std::string& logPath,
                  const std::string& workingFolder) {
    ChildRun run;
    if (arguments.empty()) {
        run.error = "no program given";
        return run;
    }
    const std::string program = findInPath(arguments[0]);
    if (program.empty()) {
        run.error = arguments[0] + " is not an executable program";
        return run;
    }
    // Opened in the parent, so a relative logPath refers to the caller's folder, not to
    // workingFolder. O_CLOEXEC closes this descriptor at exec, while the copies made by dup2 do
    // not inherit the flag and stay open.
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0) {
        run.error = "cannot write " + logPath + ": " + std::strerror(errno);
        return run;
    }
    // Built before the fork because push_back may allocate, which the child must not do. The
    // pointers borrow from arguments, and the closing null is how execv finds the end. The child
    // sees arguments[0] as the caller wrote it, not the resolved path.
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    // Taken before the fork, so the wall time includes creating the process and loading the
    // program.
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        run.error = std::string("cannot start a process: ") + std::strerror(errno);
        close(log);
        return run;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        dup2(log, STDOUT_FILENO);
        // Both streams share one open file and thus one write position, so errors land after
        // earlier output instead of overwriting it.
        dup2(log, STDERR_FILENO);
        // A child that reads its input gets end of file at once instead of waiting on the
        // terminal.
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, STDIN_FILENO);
        if (!workingFolder.empty() && chdir(workingFolder.c_str()) != 0) _exit(126);
        execv(program.c_str(), argv.data());
        // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
        // otherwise run or be written a second time.
        _exit(127);
    }
    close(log);
    int status = 0;
    rusage usage{};
    pid_t waited;
    do {
        // wait4 reports the usage of this one child, so earlier and larger children do not raise
        // the peak. A signal handled in the parent can interrupt the wait, which is then repeated.
        waited = wait4(pid, &status, 0, &usage);
    } while (waited < 0 && errno == EINTR);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (waited < 0) {
        run.error = std::string("lost the child process: ") + std::strerror(errno);
        return run;
    }
    run.started = true;
    run.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) run.exitCode = 128 + WTERMSIG(status);
    return run;
}

// Finds the line first, then reads its sections in order, and stops at the first part that does
// not fit the expected wording.
bool parseJobSummary(const std::string& output, JobSummary& summary, std::string& error) {
    std::string line;
    {
        std::istringstream stream(output);
        std::string candidate;
        while (std::getline(stream, candidate)) {
            // Interactive progress rewrites one line with carriage returns; the summary follows the last one.
            const std::size_t cr = candidate.rfind('\r');
            if (cr != std::string::npos) candidate = candidate.substr(cr + 1);
            // Each match replaces the one before, so the last Summary line wins. rfind with
            // position 0 tests the start of the text alone.
            if (candidate.rfind("Summary: ", 0) == 0) line = candidate;
        }
    }
    if (line.empty()) {
        error = "the output holds no Summary line";
        return false;
    }
    // "Summary: N photos, N cameras aligned, N tie points, RMS reprojection error X px; adding X s, ...; total X s"
    const std::vector<std::string> sections = split(line.substr(9), ';');
    if (sections.size() != 3) {
        error = "the Summary line has not three sections: " + line;
        return false;
    }
    JobSummary parsed;
    const std::vector<std::string> counts = split(sections[0], ',');
    if (counts.size() != 4 ||
        !countBefore(counts[0], "photos", parsed.photos) ||
        !countBefore(counts[1], "cameras aligned", parsed.aligned) ||
        !countBefore(counts[2], "tie points", parsed.tiePoints)) {
        error = "cannot read the counts of the Summary line: " + line;
        return false;
    }
    const std::string rmsPrefix = "RMS reprojection error ";
    std::string rms = trim(counts[3]);
    // The length test keeps prefix and unit from sharing a space: "RMS reprojection error px" has
    // 25 characters, passes both other tests, and would make the length 25 - 23 - 3 below wrap
    // around.
    if (rms.rfind(rmsPrefix, 0) != 0 || rms.size() < rmsPrefix.size() + 3 || rms.substr(rms.size() - 3) != " px") {
        error = "cannot read the RMS error of the Summary line: " + line;
        return false;
    }
    rms = rms.substr(rmsPrefix.size(), rms.size() - rmsPrefix.size() - 3);
    // "n/a" leaves rmsPixels at its negative default, which tells it apart from a measured error
    // of zero.
    if (rms != "n/a" && !toDouble(rms, parsed.rmsPixels)) {
        error = "cannot read the RMS error of the Summary line: " + line;
        return false;
    }
    for (const std::string& stage : split(sections[1], ',')) {
        std::istringstream words(trim(stage));
        std::string name;
        std::string value;
        std::string unit;
        std::string extra;
        double seconds = 0.0;
        // A stage is exactly three words, such as "adding 1.5 s". Trying to read a fourth word
        // refuses a longer name or trailing text, so a change in the wording shows up as an error.
        if (!(words >> name >> value >> unit) || (words >> extra) || unit != "s" || !toDouble(value, seconds)) {
            error = "cannot read the stage \"" + trim(stage) + "\" of the Summary line";
            return false;
        }
        parsed.stageSeconds[name] = seconds;
    }
    {
        std::istringstream words(trim(sections[2]));
        std::string word;
        std::string value;
        std::string unit;
        if (!(words >> word >> value >> unit) || word != "total" || unit != "s" ||
            !toDouble(value, parsed.totalSeconds)) {
            error = "cannot read the total of the Summary line: " + line;
            return false;
        }
    }
    // The first write to the caller's summary, after every section has been read.
    summary = parsed;
    return true;
}

// Drops the folder and the last extension: "shots/IMG_0001.JPG" gives "IMG_0001" and "a.b.jpg"
// gives "a.b". A leading dot is kept as part of the name, and so is the case of the letters.
std::string photoKey(const std::string& label) {
    std::string name = std::filesystem::path(trim(label)).filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name;
}

bool readCentresCsv(const std::string& path, Centres& centres, std::string& error) {
    std::ifstream stream(path);
    if (!stream) {
        error = "cannot read " + path;
        return false;
    }
    std::string line;
    if (!std::getline(stream, line)) {
        error = path + " is empty";
        return false;
    }
    // Columns are found by their lower-case header name, so their order is free and further
    // columns are ignored.
    std::map<std::string, std::size_t> column;
    const std::vector<std::string> header = split(trim(line), ',');
    for (std::size_t i = 0; i < header.size(); ++i) column[lower(trim(header[i]))] = i;
    // This must come before the rows are read: operator[] on a missing name would insert index 0
    // and silently read the first column.
    for (const char* name : {"label", "x", "y", "z"}) {
        if (column.count(name) == 0) {
            error = path + " has no column \"" + name + "\"";
            return false;
        }
    }
    const bool hasAligned = column.count("aligned") != 0;
    Centres read;
    // The header is row 1, and blank rows are counted too, so messages give the row as an editor
    // shows it.
    int row = 1;
    while (std::getline(stream, line)) {
        ++row;
        if (trim(line).empty()) continue;
        // Labels are file names: commas in them would need quoting, which neither writer does for plain names.
        const std::vector<std::string> cells = split(trim(line), ',');
        if (cells.size() < header.size()) {
            error = path + " row " + std::to_string(row) + " has " + std::to_string(cells.size()) + " cells, not " +
                    std::to_string(header.size());
            return false;
        }
        // Skipped before the coordinates are read, because a camera that did not align may have
        // empty cells there.
        if (hasAligned && lower(trim(cells[column["aligned"]])) != "yes") continue;
        vector3<double> centre;
        if (!toDouble(cells[column["x"]], centre.x) || !toDouble(cells[column["y"]], centre.y) ||
            !toDouble(cells[column["z"]], centre.z)) {
            error = path + " row " + std::to_string(row) + " has no number for a centre coordinate";
            return false;
        }
        const std::string key = photoKey(cells[column["label"]]);
        // emplace refuses a key that is present. As keys have no extension, A.jpg and A.tif count
        // as the same camera.
        if (!read.emplace(key, centre).second) {
            error = path + " holds the camera " + key + " twice";
            return false;
        }
    }
    centres = std::move(read);
    return true;
}

bool readTextModelImages(const std::string& path, Centres& centres, std::string& error) {
    std::ifstream stream(path);
    if (!stream) {
        error = "cannot read " + path;
        return false;
    }
    Centres read;
    std::string line;
    // True while the second line of an image record is due. That line must be consumed before the
    // blank-line test below, since an image without points has an empty one; otherwise the next
    // image line would be taken for points.
    bool pointLine = false;
    int row = 0;
    while (std::getline(stream, line)) {
        ++row;
        if (!line.empty() && line[0] == '#') continue;
        if (pointLine) {  // the 2D points of the image just read; possibly empty
            pointLine = false;
            continue;
        }
        if (trim(line).empty()) continue;
        std::istringstream words(line);
        long long id = 0;
        long long camera = 0;
        double q[4];
        double t[3];
        std::string name;
        // The name is the rest of the line, not one word, so file names with spaces survive.
        if (!(words >> id >> q[0] >> q[1] >> q[2] >> q[3] >> t[0] >> t[1] >> t[2] >> camera) ||
            (std::getline(words, name), name = trim(name), name.empty())) {
            error = path + " line " + std::to_string(row) + " is not an image line";
            return false;
        }
        // The matrix below is a rotation only for a unit quaternion, so any other length is
        // divided out. Writing the test as !(norm > 0.0) also catches NaN.
        const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
        if (!(norm > 0.0) || !std::isfinite(norm)) {
            error = path + " line " + std::to_string(row) + " has no rotation";
            return false;
        }
        const double w = q[0] / norm, x = q[1] / norm, y = q[2] / norm, z = q[3] / norm;
        const double R[3][3] = {
            {1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
            {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
            {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)},
        };
        vector3<double> centre;
        // Summing down column c of R applies the transpose. With R = [[0,-1,0],[1,0,0],[0,0,1]]
        // and t = (2,-1,-3), x is -(0*2 + 1*(-1) + 0*(-3)) = 1.
        for (int c = 0; c < 3; ++c) centre[c] = -(R[0][c] * t[0] + R[1][c] * t[1] + R[2][c] * t[2]);
        read[photoKey(name)] = centre;
        pointLine = true;
    }
    centres = std::move(read);
    return true;
}

bool centreError(const Centres& estimated, const Centres& truth, CentreError& result, std::string& error) {
    // from and to run in parallel: the same index is the same camera in both.
    std::vector<vector3<double>> from;
    std::vector<vector3<double>> to;
    for (const auto& [key, centre] : estimated) {
        const auto found = truth.find(key);
        if (found == truth.end()) continue;
        from.push_back(centre);
        to.push_back(found->second);
    }
    if (from.size() < 3) {
        error = std::to_string(from.size()) + " cameras have both an estimated and a true centre; 3 are needed";
        return false;
    }
    matrix4x4<double> T;
    if (!geom::findSimilarity3D(T, from.data(), to.data(), from.size(), nullptr, true, nullptr)) {
        error = "no similarity fits the centres (they have no spread)";
        return false;
    }
    std::vector<double> distances;
    for (std::size_t i = 0; i < from.size(); ++i) {
        double squared = 0.0;
        for (int r = 0; r < 3; ++r) {
            // Applies the upper three rows of T, which takes an estimated centre into the frame
            // and units of the true ones.
            const double moved = T(r, 0) * from[i].x + T(r, 1) * from[i].y + T(r, 2) * from[i].z + T(r, 3);
            squared += (moved - to[i][r]) * (moved - to[i][r]);
        }
        distances.push_back(std::sqrt(squared));
    }
    std::sort(distances.begin(), distances.end());
    const std::size_t n = distances.size();
    // An even count takes the mean of the middle two: 1, 2, 4, 9 gives 3. The median keeps a few
    // stray cameras from dominating the score.
    const double median = n % 2 == 1 ? distances[n / 2] : 0.5 * (distances[n / 2 - 1] + distances[n / 2]);

    vector3<double> low{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::infinity()};
    vector3<double> high = -low;
    // The box covers all true centres, matched or not, so the scale behind relative does not
    // change with how many cameras were aligned.
    for (const auto& entry : truth) {
        for (int c = 0; c < 3; ++c) {
            low[c] = std::min(low[c], entry.second[c]);
            high[c] = std::max(high[c], entry.second[c]);
        }
    }
    const vector3<double> span = high - low;
    result.matched = n;
    result.median = median;
    result.extent = std::sqrt(span.x * span.x + span.y * span.y + span.z * span.z);
    result.relative = result.extent > 0.0 ? median / result.extent : std::numeric_limits<double>::infinity();
    return true;
}

std::vector<std::string> listPhotos(const std::string& folder) {
    static const std::set<std::string> extensions = {".jpg", ".jpeg", ".jpe", ".tif", ".tiff", ".png", ".exr",
                                                     ".dng", ".cr2", ".bmp", ".pgm", ".ppm"};
    std::vector<std::string> names;
    std::error_code failed;
    // With the error code given, a folder that cannot be opened yields an empty list instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, failed)) {
        if (!entry.is_regular_file(failed)) continue;
        if (extensions.count(lower(entry.path().extension().string())) == 0) continue;
        if (entry.file_size(failed) == 0) continue;
        names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified. The sort compares bytes, so "IMG_10" comes before "IMG_9".
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace corvantis::bench
