/*
 * Gives tests scratch folders, shell commands, whole-file reads and writes, and a Python
 * interpreter to compute reference answers. runPython ties these together: it writes the numbers
 * and the script into a TempDir, runs them through runCommand and parses the answers before the
 * folder is removed. The file helpers report failure by exception, while runCommand reports it
 * through exit_code.
 */
#include "support/test_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <filesystem>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

namespace testing_support {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/corvantis-test.XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated
    // copy; path_ then takes the real name.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        throw std::runtime_error("Can't create test folder: " + pattern);
    path_ = buffer.data();
}

TempDir::~TempDir() {
    // With an error_code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

CommandResult runCommand(const std::string& command) {
    CommandResult result;
    std::string line = command + " 2>&1";
    FILE* pipe = popen(line.c_str(), "r");
    // exit_code is still its default of -1 here.
    if (!pipe) return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    int status = pclose(pipe);
    // A shell ended by a signal has no exit status and also gives -1.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool haveTool(const std::string& program) {
    return runCommand("command -v '" + program + "' >/dev/null").exit_code == 0;
}

const char* systemPython() { return "/usr/bin/python3"; }

bool pathExists(const std::string& path) {
    // lstat does not follow links, so a dangling link counts as present.
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

std::string readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Can't open file: " + path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("Can't create file: " + path);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("Can't write file: " + path);
}

std::vector<double> runPython(const std::string& script, const std::vector<double>& data) {
    TempDir dir;
    std::string numbers;
    numbers.reserve(data.size() * 24);
    char buffer[40];
    for (double v : data) {
        // 17 significant digits restore a finite double exactly; the longest such text has 24
        // characters, which fits the buffer with its newline.
        std::snprintf(buffer, sizeof buffer, "%.17g\n", v);
        numbers += buffer;
    }
    writeFileBytes(dir.file("in.txt"), numbers);
    const std::string prologue =
        "import sys, math\n"
        "data = [float(t) for t in open(sys.argv[1]).read().split()]\n"
        "out = []\n";
    const std::string epilogue =
        "\nwith open(sys.argv[2], 'w') as f:\n"
        "    f.write('\\n'.join(repr(float(v)) for v in out))\n";
    writeFileBytes(dir.file("script.py"), prologue + script + epilogue);
    const CommandResult result = runCommand(std::string(systemPython()) + " '" + dir.file("script.py") + "' '" +
                                            dir.file("in.txt") + "' '" + dir.file("out.txt") + "'");
    if (result.exit_code != 0) {
        // The failure is recorded before the throw, so the test fails even if a caller catches the
        // exception.
        ADD_FAILURE() << "Python reference failed:\n" << result.output;
        throw std::runtime_error("Python reference failed");
    }
    std::istringstream in(readFileBytes(dir.file("out.txt")));
    std::vector<double> out;
    std::string token;
    while (in >> token) out.push_back(std::stod(token));
    return out;
}

std::string dataPath(const std::string& relative) { return std::string(CORVANTIS_TEST_DATA) + "/" + relative; }

}  // namespace testing_support
