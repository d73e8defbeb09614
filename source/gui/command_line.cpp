/*
 * Turns an argument list into a CommandLineOptions record and prints the help and version texts.
 * One loop, parse, serves both passes: it looks each argument up in a table, fetches a value where
 * the table asks for one and hands both to apply. Because one record goes through two passes,
 * applying an option twice must leave the same result as applying it once. The help text comes
 * from a second, independent table.
 */
#include "gui/command_line.h"

#include "gui/application_base.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <iomanip>
#include <iostream>
#include <ostream>

namespace {

enum class Option {
    Interactive,
    Script,
    Gui,
    Version,
    Help,
    AutoSubmit,
    Email,
    Comment,
    Root,
    Worker,
    Host,
    InProcess,
    Verbose,
    Priority,
    Capability,
    Timestamp,
    GpuMask,
    CpuEnable,
    Cloud,
    DisableScaling,
    DumpVersion,
    DumpBuild,
    Platform,
};

struct OptionName {
    const char* name;
    Option option;
    bool takesValue;
};

// Several spellings may share one Option, such as --host, --control and --dispatch. The whole
// argument has to match, so a value must be a separate argument: --host=a is not found here. An
// option added here shows up in the help only if kUsage gets a line too.
const OptionName kOptions[] = {
    {"-i", Option::Interactive, false},
    {"-r", Option::Script, true},
    {"--gui", Option::Gui, false},
    {"--version", Option::Version, false},
    {"-h", Option::Help, false},
    {"--help", Option::Help, false},
    {"--auto-submit", Option::AutoSubmit, false},
    {"--email", Option::Email, true},
    {"--comment", Option::Comment, true},
    {"--root", Option::Root, true},
    {"--worker", Option::Worker, false},
    {"--node", Option::Worker, false},
    {"--host", Option::Host, true},
    {"--control", Option::Host, true},
    {"--dispatch", Option::Host, true},
    {"--inprocess", Option::InProcess, false},
    {"--verbose", Option::Verbose, false},
    {"--priority", Option::Priority, true},
    {"--capability", Option::Capability, true},
    {"--timestamp", Option::Timestamp, false},
    {"--gpu-mask", Option::GpuMask, true},
    {"--gpu_mask", Option::GpuMask, true},
    {"--opencl_gpu_mask", Option::GpuMask, true},
    {"--cpu-enable", Option::CpuEnable, true},
    {"--cpu_enable", Option::CpuEnable, true},
    {"--cloud", Option::Cloud, false},
    {"--disable-scaling", Option::DisableScaling, false},
    {"-dumpversion", Option::DumpVersion, false},
    {"-dumpbuild", Option::DumpBuild, false},
    {"-platform", Option::Platform, true},
};

const OptionName* findOption(const std::string& text) {
    for (const OptionName& entry : kOptions)
        if (text == entry.name) return &entry;
    return nullptr;
}

void apply(CommandLineOptions& options, Option option, const std::string& value) {
    switch (option) {
        case Option::Interactive:
            options.interactive = true;
            break;
        case Option::Script:
            options.scriptPath = value;
            // The script's path becomes the first element; parse appends the later arguments
            // behind it.
            options.scriptArguments.assign(1, value);
            break;
        case Option::Gui:
            options.forceGui = true;
            break;
        case Option::Version:
            options.showVersion = true;
            break;
        // parse returns on Help before it calls apply, so this case only completes the switch.
        case Option::Help:
            break;
        case Option::AutoSubmit:
            options.crashAutoSubmit = true;
            break;
        case Option::Email:
            options.crashEmail = value;
            break;
        case Option::Comment:
            options.crashComment = value;
            break;
        case Option::Root:
            options.rootPath = value;
            options.rootPathGiven = true;
            break;
        case Option::Worker:
            options.worker = true;
            break;
        case Option::Host:
            // The second pass meets the same hosts again, and without this test each would be
            // listed twice. For example, --host a --control b --host a gives a, b.
            if (std::find(options.hosts.begin(), options.hosts.end(), value) == options.hosts.end())
                options.hosts.push_back(value);
            break;
        case Option::InProcess:
            options.inProcess = true;
            break;
        case Option::Verbose:
            options.verbose = true;
            break;
        case Option::Priority:
            options.priority = parseNumber(value);
            break;
        case Option::Capability:
            // The words are matched exactly; anything else goes through parseNumber, so 2 means
            // the same as gpu, and text without leading digits gives 0.
            if (value == "cpu")
                options.capability = 1;
            else if (value == "gpu")
                options.capability = 2;
            else if (value == "any")
                options.capability = 3;
            else
                options.capability = parseNumber(value);
            break;
        case Option::Timestamp:
            options.timestamp = true;
            break;
        case Option::GpuMask:
            options.gpuMask = parseNumber(value);
            // Tells a mask of 0 that was asked for from the default 0.
            options.gpuMaskGiven = true;
            break;
        case Option::CpuEnable:
            options.cpuEnable = parseNumber(value) != 0;
            options.cpuEnableGiven = true;
            break;
        case Option::Cloud:
            options.cloud = true;
            break;
        case Option::DisableScaling:
            options.disableScaling = true;
            break;
        case Option::DumpVersion:
            options.dumpVersion = true;
            break;
        case Option::DumpBuild:
            options.dumpBuild = true;
            break;
        case Option::Platform:
            options.platform = value;
            break;
    }
}

// Why a pass stopped before the end of the list.
enum class Stop { None, Help, MissingValue, Unrecognized };

// The clearing comes before the test for an empty list, so even an empty list resets these fields.
// Whatever was applied before an early stop stays applied.
Stop parse(CommandLineOptions& options, const std::vector<std::string>& arguments, bool strict) {
    options.projectPath.clear();
    options.scriptPath.clear();
    options.scriptArguments.clear();
    options.interactive = false;
    options.forceGui = false;

    if (arguments.empty()) return Stop::None;
    options.programPath = arguments.front();
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Once a script is set, the rest belongs to it, even arguments that look like options of
        // this program, so this test must come before findOption. With app -r run.py --gui x,
        // scriptArguments becomes run.py, --gui, x and forceGui stays false.
        if (!options.scriptPath.empty()) {
            options.scriptArguments.push_back(argument);
            continue;
        }
        if (const OptionName* entry = findOption(argument)) {
            if (entry->option == Option::Help) return Stop::Help;
            std::string value;
            if (entry->takesValue) {
                // The next argument is taken as the value whatever it looks like, so --priority -5
                // works. The increment below keeps the loop from reading the value again as an
                // option.
                if (i + 1 >= arguments.size()) return Stop::MissingValue;
                value = arguments[++i];
            }
            apply(options, entry->option, value);
            continue;
        }
        if (i == 1 && (argument.empty() || argument[0] != '-')) {
            options.projectPath = argument;
            continue;
        }
        // The lenient pass skips unknown arguments, since the toolkit's own options are still in
        // the list then.
        if (strict) {
            std::cout << "Unrecognized parameter: " << argument << std::endl;
            return Stop::Unrecognized;
        }
    }
    return Stop::None;
}

}  // namespace

std::int32_t parseNumber(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long long value = 0;
    // The cast matters: passing a negative char to the character tests is undefined behaviour.
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        // Holding the value at 2147483648 keeps the multiplication by 10 far from overflow,
        // however many digits follow. The limit is one above INT_MAX so that -2147483648 can still
        // be reached; without a minus sign the final clamp brings it down to 2147483647.
        if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    return static_cast<std::int32_t>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

bool parseCommandLine(CommandLineOptions& options, const std::vector<std::string>& arguments, bool strict) {
    return parse(options, arguments, strict) == Stop::None;
}

bool parseCommandLineArgs(CommandLineOptions& options, int argc, char** argv) {
    std::vector<std::string> arguments;
    // A null entry becomes an empty string, because building a std::string from a null pointer is
    // undefined.
    for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] ? argv[i] : "");
    return parseCommandLine(options, arguments, false);
}

bool parseCommandLineStrict(CommandLineOptions& options, const std::vector<std::string>& arguments) {
    // Copied first, because parse clears the fields that may have to be restored.
    const CommandLineOptions first = options;
    const Stop stop = parse(options, arguments, true);
    // Take app --foo --gui -r run.py x: the first pass skips --foo and reads the rest, while this
    // one stops at --foo, so forceGui and run.py with its argument x come back from the copy. Path
    // and arguments are restored together so that they belong to the same pass. A stop for help or
    // a missing value restores nothing.
    if (stop == Stop::Unrecognized) {
        if (options.projectPath.empty()) options.projectPath = first.projectPath;
        if (options.scriptPath.empty()) {
            options.scriptPath = first.scriptPath;
            options.scriptArguments = first.scriptArguments;
        }
        options.interactive = options.interactive || first.interactive;
        options.forceGui = options.forceGui || first.forceGui;
    }
    return stop == Stop::None;
}

namespace {

// versionWord has to bring its own spaces, since none are added around it.
std::string versionLine(const char* versionWord) {
    return ApplicationBase::organizationName().toStdString() + " " + ApplicationBase::productFullName().toStdString() +
           versionWord + ApplicationBase::versionString().toStdString() + " (" +
           ApplicationBase::bitnessText().toStdString() + ")";
}

// A null option marks a heading, which printUsage writes without the option column.
struct UsageLine {
    const char* option;
    const char* description;
};

const UsageLine kUsage[] = {
    {"-i", "interactive Python console"},
    {"-r script [args]", "execute Python script with specified arguments"},
    {"--gui", "force GUI mode"},
    {"--version", "display product version and copyright"},
    {"-h, --help", "display this command line help"},
    {"--auto-submit", "auto submit crash reports"},
    {"--email <email>", "contact email for crash reports"},
    {"--comment <comment>", "optional comment for crash reports"},
    {nullptr, "Network processing options:"},
    {"--root <path>", "network data storage root"},
    {"--worker", "start processing worker"},
    {"--host <hostname>[:port]", "network address of the server"},
    {"--inprocess", "perform processing in the main worker process"},
    {"--verbose", "print network messages"},
    {nullptr, "Network worker options:"},
    {"--priority <priority>", "specify network worker priority"},
    {"--capability {cpu,gpu,any}", "specify network worker capability"},
    {"--timestamp", "append timestamp to output messages"},
    {"--gpu-mask <mask>", "set GPU device mask"},
    {"--cpu-enable {0,1}", "enable CPU when GPU is active"},
};

}  // namespace

void printUsage(std::ostream& out) {
    out << versionLine(" version ") << '\n';
    out << "Usage: corvantis [options] [project]\n";
    // std::left stays in force on a stream, so the caller's flags are saved here and put back
    // after the loop. The width of 38 pads without cutting: a longer option would push its
    // description to the right.
    const std::ios::fmtflags saved = out.flags();
    for (const UsageLine& line : kUsage) {
        if (!line.option)
            out << "  " << line.description << '\n';
        else
            out << "       " << std::left << std::setw(38) << line.option << std::setw(0) << line.description << '\n';
    }
    out.flags(saved);
    out.flush();
}

void printVersion(std::ostream& out) {
    out << versionLine(" Version: ") << '\n';
    out << "Copyright (C) 2024 " << ApplicationBase::organizationName().toStdString() << ". All rights reserved."
        << std::endl;
}
