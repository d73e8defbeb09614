/*
 * Runs a Python snippet in a separate process and returns the bytes it leaves in `result`, with
 * files in a temporary directory carrying data both ways.
 */
#include "image/kernel_reference.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kernel_test {

std::string runPythonOnBlobs(const std::string& script, const std::vector<std::string>& blobs) {
    using namespace testing_support;
    // The output is read back in the return statement, while dir is still alive.
    TempDir dir;
    std::string arguments;
    for (size_t i = 0; i < blobs.size(); ++i) {
        const std::string path = dir.file("in" + std::to_string(i) + ".bin");
        writeFileBytes(path, blobs[i]);
        // The blobs follow the output path on the command line, so blob i is sys.argv[2 + i]. The
        // quotes keep a path with spaces in one argument.
        arguments += " '" + path + "'";
    }
    const std::string prologue =
        "import sys\n"
        "import numpy as np\n"
        "blobs = [open(p, 'rb').read() for p in sys.argv[2:]]\n"
        "result = b''\n";
    const std::string epilogue =
        "\nwith open(sys.argv[1], 'wb') as f:\n"
        "    f.write(bytes(result))\n";
    // OpenCV takes a second to load: only scripts that use it pay for it.
    const std::string imports = script.find("cv2.") != std::string::npos ? "import cv2\n" : "";
    writeFileBytes(dir.file("script.py"), prologue + imports + script + epilogue);
    const CommandResult run = runCommand(std::string(systemPython()) + " '" + dir.file("script.py") + "' '" +
                                         dir.file("out.bin") + "'" + arguments);
    if (run.exit_code != 0) {
        // ADD_FAILURE records the interpreter's output but does not leave the function, so the
        // throw is what stops a caller from comparing against missing results.
        ADD_FAILURE() << "Python reference failed:\n" << run.output;
        throw std::runtime_error("Python reference failed");
    }
    return readFileBytes(dir.file("out.bin"));
}

}  // namespace kernel_test
