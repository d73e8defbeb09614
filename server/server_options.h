#pragma once

// The command line of corvantis-server: the option record, its parser and the usage text.

#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <vector>

struct CommandLineParams {
    std::string program_path;
    std::string crash_email;
    std::string crash_comment;
    bool auto_submit = false;
    std::vector<std::string> hosts;
    bool verbose = false;
    int scheduling_mode = 2;
    std::string database_url;
    bool clear_database = false;
    bool no_database = false;
    std::string table_prefix;
    int default_worker_limit = 0;
    int worker_limit_per_node = 0;
    bool resume_workers = false;
    std::set<std::string> fail_on_error;
    std::set<std::string> pause_worker_on_error;
    bool dump_version = false;
    bool dump_build = false;
    bool show_version = false;
    bool timestamp = false;

    bool parse(int argc, char** argv);
};

// False when the usage text is to be shown (a missing option value, -h or --help).
bool parseServerOptions(const std::vector<std::string>& arguments, CommandLineParams& params);

constexpr int kServerVersionMajor = 2;
constexpr int kServerVersionMinor = 3;
constexpr int kServerVersionPatch = 2;
constexpr int kServerBuild = 22956;

// "Tavisol Corvantis Server version 2.3.2 build 22956 (64 bit)".
std::string serverBanner();
void printUsage(std::ostream& out);
