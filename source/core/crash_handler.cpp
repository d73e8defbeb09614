/*
 * Keeps the crash report settings in fixed static buffers and hands a finished dump to the
 * reporter program. The setters fill the buffers; installCrashHandler works out the folders and
 * the reporter path, installs the signal handler and turns the settings into annotations. After a
 * crash, onMinidumpWritten reads the stored paths back, writes the annotations beside the dump and
 * forks the reporter. The setters belong before installation, because the report folder and the
 * annotations are made from the buffers at that moment.
 */
#include "core/crash_handler.h"

#include "core/crash_context.h"
#include "core/crash_dump.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace {

// The sizes include the terminating zero, so a setting holds at most 999 bytes of text.
constexpr std::size_t kSettingSize = 1000;
constexpr std::size_t kPathSize = 4096;
constexpr std::size_t kMaxEnvironment = 4096;

char vendor[kSettingSize];
char productName[kSettingSize];
char version[kSettingSize];
char serverUrl[kSettingSize];
char email[kSettingSize];
char comments[kSettingSize];
int autoSubmit = 0;
char applicationFolder[kPathSize];
char reporterPath[kPathSize];
char dumpFolder[kPathSize];
char dataFolder[kPathSize];
// The environment handed to the reporter, built in the crashed process without allocating.
char* reporterEnvironment[kMaxEnvironment];
// Kept for the life of the process; static destruction at exit puts the previous signal handlers back,
// since the notes the report walks are destroyed at that point too.
std::unique_ptr<CrashDumpHandler> handler;

// Cuts the value to size - 1 bytes and terminates it: a 1200-byte comment keeps its first 999
// bytes. The cut counts bytes, so it may fall inside a UTF-8 character.
void store(char* target, std::size_t size, const std::string& value) {
    const std::size_t length = value.size() < size - 1 ? value.size() : size - 1;
    std::memcpy(target, value.data(), length);
    target[length] = '\0';
}

// "/opt/app/viewer" gives "/opt/app". A path without a slash comes back whole, and
// executableFolder then passes over it because it does not start with "/".
std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return path;
    return path.substr(0, slash);
}

// The reporter runs from the executable's own folder only: a folder given as a relative path would be
// looked up from whatever the current folder is at the time of the crash (often a project folder).
std::string executableFolder() {
    if (applicationFolder[0] == '/') return applicationFolder;
    char link[kPathSize] = {};
    // readlink adds no terminating zero, so the length it returns decides where the path ends.
    const ssize_t n = readlink("/proc/self/exe", link, sizeof link - 1);
    if (n <= 0) return std::string();
    return folderOf(std::string(link, static_cast<std::size_t>(n)));
}

void writeMetadataAnnotations() {
    const struct {
        const char* key;
        const char* value;
    } settings[] = {{"Vendor", vendor},     {"ProductName", productName}, {"Version", version},
                    {"ServerURL", serverUrl}, {"Email", email},           {"Comments", comments}};
    for (const auto& s : settings)
        if (s.value[0]) setCrashAnnotation(s.key, s.value);
    if (autoSubmit) setCrashAnnotation("AutoSubmit", "Yes");
    char system[32];
    std::snprintf(system, sizeof system, "Linux %dbit", static_cast<int>(sizeof(void*) * 8));
    setCrashAnnotation("System", system);
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    // sysconf returns -1 for a value it cannot tell; the test comes before the casts, which would
    // turn that into a huge unsigned number.
    if (pages > 0 && pageSize > 0) {
        const std::string memory =
            formatSystemMemory(static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize));
        if (!memory.empty()) setCrashAnnotation("SystemMemory", memory);
    }
}

// Used in the crashed process in place of store, whose std::string argument could allocate.
void copyPath(char* target, const char* source) {
    std::size_t i = 0;
    for (; source[i] && i + 1 < kPathSize; ++i) target[i] = source[i];
    target[i] = '\0';
}

}  // namespace

void setCrashVendor(const std::string& value) { store(vendor, kSettingSize, value); }
void setCrashProductName(const std::string& value) { store(productName, kSettingSize, value); }
void setCrashVersion(int major, int minor, int patch, int build) {
    std::snprintf(version, kSettingSize, "%d.%d.%d.%d", major, minor, patch, build);
}
void setCrashServerUrl(const std::string& value) { store(serverUrl, kSettingSize, value); }
void setCrashEmail(const std::string& value) { store(email, kSettingSize, value); }
void setCrashComments(const std::string& value) { store(comments, kSettingSize, value); }
void setCrashAutoSubmit(int value) { autoSubmit = value; }
void setCrashExecutablePath(const std::string& path) { store(applicationFolder, kPathSize, folderOf(path)); }

// The limits are 10 GiB, 1 GiB and 1 MiB, each compared strictly: 16 GiB gives "16.0 GB", 1.5 GiB
// gives "1.50 GB", and exactly 1 GiB still falls to the next branch as "1024 MB". Adding 0.5 there
// rounds to the nearest whole number before the cast truncates.
std::string formatSystemMemory(std::uint64_t bytes) {
    char text[64];
    const double gib = static_cast<double>(bytes) / 1073741824.0;
    if (bytes > 10737418240ull)
        std::snprintf(text, sizeof text, "%.1lf GB", gib);
    else if (bytes > 1073741824ull)
        std::snprintf(text, sizeof text, "%.2lf GB", gib);
    else if (bytes > 1048576ull)
        std::snprintf(text, sizeof text, "%d MB", static_cast<int>(static_cast<double>(bytes) / 1048576.0 + 0.5));
    else
        return std::string();
    return text;
}

bool makeDirectoryPath(const std::string& path) {
    if (path.empty()) return false;
    // ENOENT means that a parent is missing, the one case that needs the walk below; an existing
    // folder ends here as success.
    if (mkdir(path.c_str(), 0700) == 0 || errno != ENOENT) return true;
    std::string partial = path;
    for (std::size_t i = 1; i < partial.size(); ++i) {
        if (partial[i] != '/') continue;
        // In a run of slashes the last one alone marks the end of a parent, so "a//b" tries "a/"
        // once.
        if (i + 1 < partial.size() && partial[i + 1] == '/') continue;
        if (i + 1 == partial.size()) break;
        // Ends the string at this slash for the calls below, which then see just the parent; the
        // slash is put back before the walk goes on.
        partial[i] = '\0';
        if (mkdir(partial.c_str(), 0700) != 0) {
            const int error = errno;
            struct stat info {};
            // mkdir can fail with another error on a parent that exists, for example on a
            // read-only file system, so the walk gives up only if stat cannot find it either.
            if (error != EEXIST && stat(partial.c_str(), &info) != 0) return false;
        }
        partial[i] = '/';
    }
    mkdir(path.c_str(), 0700);
    return true;
}

bool installCrashHandler() {
    if (handler) return true;

    const char* home = std::getenv("HOME");
    std::string folder = home ? home : "~";
    std::string below = std::string("/.") + vendor + "/" + productName + "/";
    // Lower-cases the vendor and product part alone: "Foo" and "Bar" give "/.foo/bar/", while the
    // home folder and "Crash Reports" keep their case.
    for (char& c : below) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    folder += below + "Crash Reports";
    makeDirectoryPath(folder);
    // Set in our own environment, from which onMinidumpWritten later builds the one for the
    // reporter.
    setenv("MOZ_CRASHREPORTER_DATA_DIRECTORY", folder.c_str(), 1);
    store(dataFolder, kPathSize, folder);

    const std::string appFolder = executableFolder();
    // An empty path is the sign for onMinidumpWritten to start no reporter.
    store(reporterPath, kPathSize, appFolder.empty() ? std::string() : appFolder + "/crashreporter");

    std::string dumps = "/tmp/";
    // The first variable that is set and not empty wins, in this order; "/tmp/" stays when none
    // is.
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        const char* value = std::getenv(name);
        if (value && *value) {
            dumps = value;
            break;
        }
    }
    store(dumpFolder, kPathSize, dumps);

    handler = std::make_unique<CrashDumpHandler>(dumps, &onMinidumpWritten, nullptr);
    if (!handler->installed()) {
        // Dropping the failed object lets a later call try again, since a non-null handler counts
        // as installed.
        handler.reset();
        return false;
    }
    writeMetadataAnnotations();
    setCrashContextEnabled(true);
    return true;
}

bool onMinidumpWritten(const char* dumpPath, void*, bool succeeded) {
    char dump[kPathSize];
    char extra[kPathSize];
    copyPath(dump, dumpPath);
    copyPath(extra, dumpPath);
    // Swaps the ending at the last dot: "/tmp/ab.dmp" becomes "/tmp/ab.extra". Without a dot the
    // suffix goes at the end.
    char* dot = std::strrchr(extra, '.');
    if (!dot) dot = extra + std::strlen(extra);
    const char suffix[] = ".extra";
    if (static_cast<std::size_t>(dot - extra) + sizeof suffix <= kPathSize) std::memcpy(dot, suffix, sizeof suffix);

    if (!crash_detail::crashAnnotationsEmpty()) {
        // The report carries the user's e-mail, comment and console output: for the user's eyes only.
        const int fd = ::open(extra, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            crash_detail::writeCrashReportUnlocked(fd);
            ::close(fd);
        }
    }

    if (!reporterPath[0]) return succeeded;

    // The reporter's environment: ours without LD_LIBRARY_PATH, gathered before the fork into static storage.
    std::size_t count = 0;
    // The bound keeps one slot free for the closing null pointer that execve needs. Only pointers
    // are stored; the strings stay where they are.
    for (char** entry = environ; entry && *entry && count + 1 < kMaxEnvironment; ++entry) {
        // The 16 characters compared include the "=", so a variable whose name merely begins with
        // LD_LIBRARY_PATH is kept.
        if (std::strncmp(*entry, "LD_LIBRARY_PATH=", 16) == 0) continue;
        reporterEnvironment[count++] = *entry;
    }
    reporterEnvironment[count] = nullptr;

    const pid_t child = fork();
    // False stands for a failed fork only; the parent does not wait for the child, so a failing
    // execve does not change the result.
    if (child < 0) return false;
    if (child == 0) {
        char* const arguments[] = {reporterPath, dump, nullptr};
        execve(reporterPath, arguments, reporterEnvironment);
        // Reached only when execve fails. _exit skips the exit handlers and static destructors,
        // which must not run in a copy of a crashed process.
        _exit(1);
    }
    return succeeded;
}

std::string crashApplicationFolder() { return applicationFolder; }
std::string crashReporterPath() { return reporterPath; }
std::string crashDumpFolder() { return dumpFolder; }
std::string crashReportDataFolder() { return dataFolder; }
