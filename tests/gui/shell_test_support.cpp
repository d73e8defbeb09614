/*
 * Keeps GUI tests away from the user's own settings and display, and runs outside programs for
 * them. During static initialization a temporary home is created and the environment is pointed at
 * it, so the variables are in place before a test starts. Program runs instead get a folder from
 * the caller, with their own variables set through env, and their input and output pass through
 * files in that folder. Command words are quoted for the shell before they are joined.
 */
#include "shell_test_support.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <sys/wait.h>

namespace {

std::string makeHome() {
    // Static, so the folder lasts until the process exits; the variables set below point into it
    // all that time.
    static testing_support::TempDir folder;
    const std::string& base = folder.path();
    for (const char* name : {"home", "config", "data", "cache", "runtime"})
        std::filesystem::create_directories(base + "/" + name);
    // The runtime folder must belong to its owner alone; Qt complains about wider permissions on
    // it.
    std::filesystem::permissions(base + "/runtime", std::filesystem::perms::owner_all);
    setenv("HOME", (base + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (base + "/cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (base + "/runtime").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    unsetenv("DISPLAY");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    return base;
}

// Before any test, and before anything in the program reads the variables.
const std::string& homeFolder = testHome();

// QCoreApplication keeps references to argc and argv, so both must outlive it and cannot be locals
// of the constructor.
int fakeArgc = 1;
char fakeName[] = "test_shell";
char* fakeArgv[] = {fakeName, nullptr};

}  // namespace

const std::string& testHome() {
    static const std::string base = makeHome();
    return base;
}

ScopedCoreApplication::ScopedCoreApplication() {
    // An application that already exists is used as it is and application_ stays empty, so nested
    // scopes work and the one that created it destroys it.
    if (!QCoreApplication::instance()) application_ = std::make_unique<QCoreApplication>(fakeArgc, fakeArgv);
}

ScopedCoreApplication::~ScopedCoreApplication() = default;

void clearTestSettings() {
    std::error_code ignored;
    std::filesystem::remove_all(testHome() + "/config", ignored);
    std::filesystem::create_directories(testHome() + "/config");
}

std::string shellQuote(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) {
        // A single quote cannot be escaped inside single quotes, so the quoting is closed, an
        // escaped quote added and the quoting opened again: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// A newline at the end adds no empty last line, but empty lines in between are kept: "a\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string> textLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

ProgramRun runCorvantis(const std::string& folder, const std::vector<std::string>& arguments,
                        const std::map<std::string, std::string>& environment, const std::string& input,
                        const std::vector<std::string>& wrapper) {
    std::map<std::string, std::string> variables = {
        {"HOME", folder + "/home"},
        {"XDG_CONFIG_HOME", folder + "/config"},
        {"XDG_DATA_HOME", folder + "/data"},
        {"XDG_CACHE_HOME", folder + "/cache"},
        {"XDG_RUNTIME_DIR", folder + "/runtime"},
        {"DISPLAY", "\x01"},
        {"QT_QPA_PLATFORM", "\x01"},
    };
    // The caller's values come last and win over the defaults. A value of "\x01" marks a variable
    // to be removed, so passing a real DISPLAY puts it back.
    for (const auto& [name, value] : environment) variables[name] = value;
    for (const char* name : {"home", "config", "data", "cache", "runtime"})
        std::filesystem::create_directories(folder + "/" + name);
    std::filesystem::permissions(folder + "/runtime", std::filesystem::perms::owner_all);

    std::string command = "cd " + shellQuote(folder) + " && env";
    // env takes its removals before its assignments.
    for (const auto& [name, value] : variables)
        if (value == "\x01") command += " -u " + name;
    for (const auto& [name, value] : variables)
        if (value != "\x01") command += " " + shellQuote(name + "=" + value);
    // The wrapper stands between env and the program, so it runs with the same variables and
    // receives the program and its arguments as its own.
    for (const std::string& word : wrapper) command += " " + shellQuote(word);
    command += " " + shellQuote(CORVANTIS_PROGRAM);
    for (const std::string& argument : arguments) command += " " + shellQuote(argument);
    const std::string inputFile = folder + "/.stdin";
    const std::string outFile = folder + "/.stdout";
    const std::string errFile = folder + "/.stderr";
    testing_support::writeFileBytes(inputFile, input);
    command += " < " + shellQuote(inputFile) + " > " + shellQuote(outFile) + " 2> " + shellQuote(errFile);

    ProgramRun run;
    const int status = std::system(command.c_str());
    // The value is the exit code of the shell, which is that of its last command; -1 stands for a
    // shell that did not exit normally.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = testing_support::readFileBytes(outFile);
    run.err = testing_support::readFileBytes(errFile);
    return run;
}

std::string runSystemPython(const std::string& script) {
    testing_support::TempDir folder;
    const std::string path = folder.file("script.py");
    testing_support::writeFileBytes(path, script);
    const testing_support::CommandResult result =
        testing_support::runCommand(std::string(testing_support::systemPython()) + " " + shellQuote(path));
    // A failing script marks the test as failed but does not stop it, and the output is still
    // returned.
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return result.output;
}
