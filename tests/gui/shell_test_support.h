#pragma once

// Helpers of the shell's tests: a private home and XDG folders for the whole test program (set before any
// test runs), a toolkit application object for tests that need one, and runs of the program itself.

#include "support/test_support.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class QCoreApplication;

// The folder that HOME and the XDG variables of this test program point into.
const std::string& testHome();

// A core application for the length of a test, unless one exists already.
class ScopedCoreApplication {
public:
    ScopedCoreApplication();
    ~ScopedCoreApplication();

private:
    std::unique_ptr<QCoreApplication> application_;
};

// Removes the settings files of the test program's own home, so that each test starts without settings.
void clearTestSettings();

struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

// One run of `corvantis` in `folder` (also its home: HOME and the XDG folders point below it). `environment`
// adds or replaces variables; a variable mapped to "\x01" is removed. DISPLAY and QT_QPA_PLATFORM are removed
// unless given.
ProgramRun runCorvantis(const std::string& folder, const std::vector<std::string>& arguments,
                        const std::map<std::string, std::string>& environment = {}, const std::string& input = "",
                        const std::vector<std::string>& wrapper = {});

// The standard output of Debian's interpreter running the script (which fails the test when it fails).
std::string runSystemPython(const std::string& script);

// Quotes a word for the shell.
std::string shellQuote(const std::string& word);

// Polls until the predicate holds; false when it still does not after the time given.
template <class Predicate>
bool waitFor(Predicate predicate, int milliseconds = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The lines of a text, without their line ends.
std::vector<std::string> textLines(const std::string& text);
