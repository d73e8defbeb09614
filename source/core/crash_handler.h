#pragma once

// Installation of the crash handler and the hand-off of a crash report to the crash reporter program.
//
// At start-up a program stores its report settings, then installs the handler once. After a crash the
// handler writes a dump into the temporary folder, the crash report text (crash_context.h) into an
// ".extra" file of the same name beside it, and starts the program "crashreporter" from the folder of the
// executable with the dump path. Report files are readable by the user alone.

#include <cstdint>
#include <string>

void setCrashVendor(const std::string& vendor);
void setCrashProductName(const std::string& productName);
void setCrashVersion(int major, int minor, int patch, int build);
void setCrashServerUrl(const std::string& url);
void setCrashEmail(const std::string& email);
void setCrashComments(const std::string& comments);
void setCrashAutoSubmit(int autoSubmit);
// The executable's full path (UTF-8); the reporter is looked for in its folder.
void setCrashExecutablePath(const std::string& path);

// Installs once; true when the handler is in place (also when it already was).
bool installCrashHandler();

// Called in the crashed process once the dump is written: writes the annotations file and starts the
// reporter. Returns `succeeded`, or false when the reporter could not be started.
bool onMinidumpWritten(const char* dumpPath, void* context, bool succeeded);

// Creates the folder and its missing parents with mode 0700. False only when a parent cannot be made.
bool makeDirectoryPath(const std::string& path);

// The "SystemMemory" annotation for an installed memory size ("15.6 GB", "1024 MB"); empty up to 1 MiB.
std::string formatSystemMemory(std::uint64_t bytes);

// What installation settled: the application folder, the reporter program (empty when no executable
// folder is known), the folder the dumps go to and the report data folder.
std::string crashApplicationFolder();
std::string crashReporterPath();
std::string crashDumpFolder();
std::string crashReportDataFolder();
