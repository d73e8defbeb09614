/*
 * Runs a script in an external Python process and returns the numbers it produces. Input, script
 * and output pass through files in one temporary directory: a prologue loads the data, the
 * caller's text runs at top level and so must start unindented, and an epilogue writes one number
 * per line.
 */
#include "geom/python_reference.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace geom_test {

std::vector<double> runPython(const std::string& script, const std::vector<double>& data) {
    using namespace testing_support;
    TempDir dir;
    std::string numbers;
    numbers.reserve(data.size() * 24);
    char buffer[40];
    for (double v : data) {
        // Seventeen significant digits restore a double exactly. The longest text, such as
        // -1.7976931348623157e+308 with its newline, needs 25 characters and fits the buffer.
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
        // ADD_FAILURE records the error but does not stop, so the throw is what keeps the caller
        // from using missing results.
        ADD_FAILURE() << "Python reference failed:\n" << result.output;
        throw std::runtime_error("Python reference failed");
    }
    std::istringstream in(readFileBytes(dir.file("out.txt")));
    std::vector<double> out;
    std::string token;
    while (in >> token) out.push_back(std::stod(token));
    return out;
}

}  // namespace geom_test
