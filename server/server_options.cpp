/*
 * Turns the command line into a CommandLineParams record and writes the banner and the usage text.
 * The arguments are copied into strings, then one pass over them fills the record, where an option
 * either sets a flag or takes the argument after it. The parser prints nothing and acts on
 * nothing: false leaves showing the usage to the caller, and wishes such as show_version or
 * clear_database are only noted. A field whose option is absent keeps what it held before the
 * call.
 */
#include "server/server_options.h"

#include <cstdlib>

#include "core/number_text.h"

namespace {

std::string versionText() {
    return std::to_string(kServerVersionMajor) + "." + std::to_string(kServerVersionMinor) + "." +
           std::to_string(kServerVersionPatch);
}

// Pads the option to 38 characters so that the descriptions line up: "--version" has 9 and gets 29
// spaces. An option of 38 characters or more would run straight into its description; the longest
// one used, "--scheduling {parallel,sequential}", has 34.
void optionLine(std::ostream& out, const std::string& option, const char* description) {
    std::string padded = option;
    if (padded.size() < 38)
        padded.append(38 - padded.size(), ' ');
    out << "       " << padded << description << "\n";
}

}  // namespace

bool CommandLineParams::parse(int argc, char** argv) {
    std::vector<std::string> arguments;
    // A null entry becomes an empty string, because building a std::string from a null pointer is
    // undefined. With argc 0 the list stays empty and the parse succeeds without changing the
    // record.
    for (int i = 0; i < argc; ++i)
        arguments.emplace_back(argv[i] ? argv[i] : "");
    return parseServerOptions(arguments, *this);
}

bool parseServerOptions(const std::vector<std::string>& arguments, CommandLineParams& params) {
    if (arguments.empty())
        return true;
    params.program_path = arguments[0];
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        // Has to name every option whose branch below uses `value`: one missing here would get an
        // empty value, and its real value would be read as the next option.
        const bool takesValue = option == "--email" || option == "--comment" || option == "--scheduling" ||
                                option == "--worker-limit" || option == "--worker-limit-per-node" ||
                                option == "--fail-on-error" || option == "--pause-worker-on-error" ||
                                option == "--host" || option == "--control" || option == "--dispatch" ||
                                option == "--database" || option == "--table-prefix";
        if (option == "-h" || option == "--help")
            return false;
        // A value option in last place ends the parse before the list is read past its end. Fields
        // set by earlier options stay set.
        if (takesValue && i + 1 >= arguments.size())
            return false;
        // Stepping `i` over the value keeps it from being read as an option, whatever it looks
        // like: in "--comment -h" the comment becomes "-h" and no help is asked for.
        const std::string value = takesValue ? arguments[++i] : std::string();
        if (option == "--auto-submit") {
            params.auto_submit = true;
        } else if (option == "--email") {
            params.crash_email = value;
        } else if (option == "--comment") {
            params.crash_comment = value;
        } else if (option == "--scheduling") {
            // The two words stand for 1 and 2. Other text is read as a decimal number, so "1" also
            // gives 1, and text that does not start with a number gives 0.
            if (value == "parallel")
                params.scheduling_mode = 1;
            else if (value == "sequential")
                params.scheduling_mode = 2;
            else
                params.scheduling_mode = int(std::strtol(value.c_str(), nullptr, 10));
        } else if (option == "--worker-limit") {
            params.default_worker_limit = parseInt(value);
        } else if (option == "--worker-limit-per-node") {
            params.worker_limit_per_node = parseInt(value);
        } else if (option == "--resume-workers") {
            params.resume_workers = true;
        } else if (option == "--fail-on-error") {
            params.fail_on_error.insert(value);
        } else if (option == "--pause-worker-on-error") {
            params.pause_worker_on_error.insert(value);
        } else if (option == "--verbose") {
            params.verbose = true;
        } else if (option == "--host" || option == "--control" || option == "--dispatch") {
            // The three spellings share one list, which keeps the given order and drops repeats:
            // "--host a --control a --dispatch b" leaves a, b.
            bool known = false;
            for (const std::string& host : params.hosts)
                known = known || host == value;
            if (!known)
                params.hosts.push_back(value);
        } else if (option == "--database") {
            params.database_url = value;
        } else if (option == "--clear-database") {
            params.clear_database = true;
        } else if (option == "--no-database") {
            params.no_database = true;
        } else if (option == "--table-prefix") {
            params.table_prefix = value;
        } else if (option == "--timestamp") {
            params.timestamp = true;
        } else if (option == "-dumpversion") {
            params.dump_version = true;
        } else if (option == "-dumpbuild") {
            params.dump_build = true;
        } else if (option == "--version") {
            params.show_version = true;
        }
    }
    return true;
}

std::string serverBanner() {
    return "Tavisol Corvantis Server version " + versionText() + " build " + std::to_string(kServerBuild) + " (" +
           std::to_string(sizeof(void*) * 8) + " bit)";
}

void printUsage(std::ostream& out) {
    out << serverBanner() << "\n";
    out << "Usage: corvantis-server [options]\n";
    optionLine(out, "--version", "display product version and copyright");
    optionLine(out, "-h, --help", "display this command line help");
    optionLine(out, "--auto-submit", "auto submit crash reports");
    optionLine(out, "--email <email>", "contact email for crash reports");
    optionLine(out, "--comment <comment>", "optional comment for crash reports");
    out << "  Network processing options:\n";
    optionLine(out, "--host <hostname>[:port]", "network address of the server");
    optionLine(out, "--database <url>", "database to store server state");
    optionLine(out, "--clear-database", "clear database used to store server state");
    optionLine(out, "--no-database", "do not store server state in the database");
    optionLine(out, "--table-prefix <prefix>", "optional prefix to add to table names");
    optionLine(out, "--verbose", "print network messages");
    optionLine(out, "--scheduling {parallel,sequential}", "batch scheduling mode");
    optionLine(out, "--worker-limit <count>", "default worker limit for batches");
    optionLine(out, "--worker-limit-per-node <count>", "maximum number of active workers on each node");
    optionLine(out, "--resume-workers", "automatically resume added workers");
    optionLine(out, "--timestamp", "append timestamp to output messages");
    out.flush();
}
