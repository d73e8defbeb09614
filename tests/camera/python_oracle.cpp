/*
 * Runs a Python script as a child process and hands back the numbers it computes. The input goes
 * out through in.txt and the answers return through out.txt, both in a TempDir local to the call.
 * A nonzero exit status is recorded as a test failure and also thrown, so no caller goes on with
 * missing answers.
 */
#include "python_oracle.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace camera_test {

std::vector<double> runPython(const std::string& script, const std::vector<double>& data) {
    using namespace testing_support;
    TempDir dir;
    std::string numbers;
    // The longest text "%.17g" gives, such as -1.7976931348623157e+308, has 24 characters, so 40
    // leave room for the newline and the terminator.
    char buffer[40];
    for (double v : data) {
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
                                            dir.file("in.txt") + "' '" + dir.file("out.txt") + "' 2>&1");
    if (result.exit_code != 0) {
        ADD_FAILURE() << "Python oracle failed:\n" << result.output;
        throw std::runtime_error("Python oracle failed");
    }
    std::istringstream in(readFileBytes(dir.file("out.txt")));
    std::vector<double> out;
    std::string token;
    while (in >> token) out.push_back(std::stod(token));
    return out;
}

}  // namespace camera_test
