#pragma once

#include <cstring>
#include <string>
#include <vector>

namespace testing_support {

// A fresh folder below the system temporary folder, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string& name) const;

private:
    std::string path_;
};

struct CommandResult {
    int exit_code = -1;
    std::string output;  // standard output and standard error, interleaved
};

// Runs a shell command line and collects what it prints.
CommandResult runCommand(const std::string& command);

// True when an outside program is on PATH. Tests that need one assert on this, so that a missing
// tool fails the run instead of silently skipping a check.
bool haveTool(const std::string& program);

// Debian's interpreter, where python3-* packages install their modules.
const char* systemPython();

// True when something (a file, folder or dangling link) is at the path.
bool pathExists(const std::string& path);

std::string readFileBytes(const std::string& path);
void writeFileBytes(const std::string& path, const std::string& bytes);

// Raw native-endian samples, as numpy's fromfile and tofile read and write them.
template <class T>
void writeFileValues(const std::string& path, const std::vector<T>& values) {
    writeFileBytes(path, std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T)));
}
template <class T>
std::vector<T> readFileValues(const std::string& path) {
    const std::string bytes = readFileBytes(path);
    std::vector<T> values(bytes.size() / sizeof(T));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    return values;
}

// Runs `script` once with Debian's Python (numpy, scipy, OpenCV and networkx live there). The script finds
// its input numbers as the flat list `data` and appends its answers to the list `out`; both travel as text
// with round-trip precision. A missing interpreter or a failing script fails the calling test.
std::vector<double> runPython(const std::string& script, const std::vector<double>& data);

// Path of a fixture below tests/data.
std::string dataPath(const std::string& relative);

}  // namespace testing_support
