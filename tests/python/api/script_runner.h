#pragma once

// Runs scripts in the API host, one process per script, and writes the small photo fixture they align.

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace testing_support {

struct ScriptResult {
    int status = -1;
    std::string out;
    std::string err;
};

// A script prologue: attempt(what, f) prints the exception's class and text, or "ok". It calls the
// print of the script's globals, so a script may send it elsewhere.
const char kTryHelper[] = R"(import Corvantis
def attempt(what, f):
    try:
        f()
        print(what, 'ok')
    except Exception as e:
        print(what, type(e).__name__, e)
)";

// Runs the script in the host with the arguments; standard output and error are kept apart.
inline ScriptResult runScript(const TempDir& dir, const std::string& text, const std::string& arguments = "") {
    static int counter = 0;
    const std::string name = "script" + std::to_string(counter++);
    const std::string script = dir.file(name + ".py");
    writeFileBytes(script, text);
    const std::string out = dir.file(name + ".out");
    const std::string err = dir.file(name + ".err");
    // In a subshell: the runner sends the command's own error stream to its output, which must not reach these.
    const CommandResult run = runCommand("(cd " + dir.path() + " && " CORVANTIS_PYTHON_API_HOST " -r " + script + " " +
                                         arguments + " >" + out + " 2>" + err + ")");
    return {run.exit_code, readFileBytes(out), readFileBytes(err)};
}

// Three small JPEG photos with a camera make in their EXIF block, written by Pillow.
inline void writePhotos(const TempDir& dir) {
    const std::string script = dir.file("photos.py");
    writeFileBytes(script,
                   "import sys\n"
                   "from PIL import Image\n"
                   "for i in range(3):\n"
                   "    image = Image.new('RGB', (64, 48), (40 * i, 90, 200))\n"
                   "    exif = Image.Exif()\n"
                   "    exif[0x010F] = 'Tavisol Optics'\n"
                   "    exif[0x0110] = 'T-%d' % i\n"
                   "    image.save(sys.argv[1] + '/photo%d.jpg' % i, exif=exif)\n");
    const CommandResult made = runCommand(std::string(systemPython()) + " " + script + " " + dir.path());
    ASSERT_EQ(made.exit_code, 0) << made.output;
}

}  // namespace testing_support
