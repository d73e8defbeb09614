#pragma once

// The command line of the program: the options record, the parser and the texts printed for help and version
// queries. The line is read twice: leniently from the raw arguments before the toolkit starts (to choose how
// it starts), then strictly from what the toolkit leaves after taking its own options.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

struct CommandLineOptions {
    std::string programPath;
    std::string projectPath;
    std::string scriptPath;
    // The script path followed by every argument after it, unread.
    std::vector<std::string> scriptArguments;
    std::string crashEmail;
    std::string crashComment;
    bool crashAutoSubmit = false;
    bool interactive = false;
    bool forceGui = false;
    bool disableScaling = false;
    std::string rootPath;
    bool rootPathGiven = false;
    // Without duplicates, in order of first appearance.
    std::vector<std::string> hosts;
    bool worker = false;
    bool inProcess = false;
    bool verbose = false;
    std::int32_t priority = 0;
    // 1 CPU, 2 GPU, 3 any.
    std::int32_t capability = 3;
    bool cloud = false;
    bool dumpVersion = false;
    bool dumpBuild = false;
    bool showVersion = false;
    bool timestamp = false;
    std::int32_t gpuMask = 0;
    bool gpuMaskGiven = false;
    bool cpuEnable = false;
    bool cpuEnableGiven = false;
    std::string platform;
};

// Reads the list (program first). Returns false when it stopped: help requested, an option without its
// value, or, in strict mode, an unrecognized argument (reported on the standard output). Each pass first
// clears the project, the script with its arguments and the mode flags; every other field adds to what an
// earlier pass set.
bool parseCommandLine(CommandLineOptions& options, const std::vector<std::string>& arguments, bool strict);
// The lenient first pass over the raw argument vector.
bool parseCommandLineArgs(CommandLineOptions& options, int argc, char** argv);
// The strict second pass. When it stops at an unrecognized argument, what it could not read behind it (the
// project, the script with its arguments, the mode flags) keeps the values of the first pass, so that a typo
// does not turn a script run into a different mode.
bool parseCommandLineStrict(CommandLineOptions& options, const std::vector<std::string>& arguments);

// A number as the C library reads a decimal one: optional leading white space and sign, digits up to the
// first other character, 0 without digits; clamped to the 32-bit range.
std::int32_t parseNumber(const std::string& text);

void printUsage(std::ostream& out);
// The version line and the copyright line.
void printVersion(std::ostream& out);
