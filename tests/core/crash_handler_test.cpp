#include "core/crash_context.h"
#include "core/crash_handler.h"

#include "support/test_support.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

using testing_support::readFileBytes;
using testing_support::TempDir;
using testing_support::writeFileBytes;

namespace {

// Runs `body` in a forked child (the handler and its settings are process-wide and installed once) and
// returns the child's wait status.
int runInChild(const std::function<void()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        // The crashes are meant: no core files.
        struct rlimit none {0, 0};
        setrlimit(RLIMIT_CORE, &none);
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

void writeReporterScript(const std::string& path, const std::string& marker) {
    writeFileBytes(path, "#!/bin/sh\nprintf '%s\\n%s\\n%s\\n' \"$1\" \"$MOZ_CRASHREPORTER_DATA_DIRECTORY\" "
                         "\"${LD_LIBRARY_PATH-unset}\" > '" + marker + ".tmp' && mv '" + marker + ".tmp' '" +
                         marker + "'\n");
    chmod(path.c_str(), 0755);
}

bool waitForFile(const std::string& path, int milliseconds) {
    for (int waited = 0; waited < milliseconds; waited += 20) {
        if (std::filesystem::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::filesystem::exists(path);
}

std::vector<std::filesystem::path> filesWithExtension(const std::string& folder, const std::string& extension) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == extension) found.push_back(entry.path());
    return found;
}

unsigned permissions(const std::string& path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

// A write to a read-only page: a real fault, not a signal sent by the process.
void crashWithSegfault() {
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
}

}  // namespace

TEST(CrashHandler, CrashLeavesDumpAnnotationsAndStartsTheReporter) {
    TempDir dir;
    const std::string home = dir.file("Home Dir");
    const std::string dumps = dir.file("dumps");
    const std::string bin = dir.file("bin");
    const std::string marker = dir.file("reporter-ran");
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(dumps);
    std::filesystem::create_directories(bin);
    writeReporterScript(bin + "/crashreporter", marker);

    const int status = runInChild([&] {
        setenv("HOME", home.c_str(), 1);
        setenv("TMPDIR", dumps.c_str(), 1);
        setenv("LD_LIBRARY_PATH", "/nonexistent", 1);
        setCrashVendor("Tavisol");
        setCrashProductName("Corvantis Server");
        setCrashVersion(2, 1, 0, 17);
        setCrashServerUrl("https://reports.invalid/submit");
        setCrashAutoSubmit(1);
        setCrashExecutablePath(bin + "/prog");
        if (!installCrashHandler() || !installCrashHandler()) _exit(3);
        crashContextPush("vkQueueSubmit at line 42");
        appendCrashLog("console line\twith tab\n");
        crashWithSegfault();
        _exit(4);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);

    ASSERT_TRUE(waitForFile(marker, 10000));
    const auto dumpFiles = filesWithExtension(dumps, ".dmp");
    const auto extraFiles = filesWithExtension(dumps, ".extra");
    ASSERT_EQ(dumpFiles.size(), 1u);
    ASSERT_EQ(extraFiles.size(), 1u);
    EXPECT_EQ(dumpFiles[0].stem(), extraFiles[0].stem());
    EXPECT_EQ(permissions(dumpFiles[0].string()), 0600u);
    EXPECT_EQ(permissions(extraFiles[0].string()), 0600u);

    const std::string dataFolder = home + "/.tavisol/corvantis server/Crash Reports";
    EXPECT_EQ(readFileBytes(marker), dumpFiles[0].string() + "\n" + dataFolder + "\nunset\n");
    EXPECT_TRUE(std::filesystem::is_directory(dataFolder));
    EXPECT_EQ(permissions(dataFolder), 0700u);

    const std::string extra = readFileBytes(extraFiles[0].string());
    for (const char* line :
         {"AutoSubmit=Yes\n", "ProductName=Corvantis Server\n", "ServerURL=https://reports.invalid/submit\n",
          "System=Linux 64bit\n", "Vendor=Tavisol\n", "Version=2.1.0.17\n", "XLog=console line\\twith tab\\n\n"})
        EXPECT_NE(extra.find(line), std::string::npos) << line << " in\n" << extra;
    EXPECT_NE(extra.find("\nSystemMemory="), std::string::npos);
    EXPECT_EQ(extra.find("Email="), std::string::npos);
    EXPECT_EQ(extra.find("Comments="), std::string::npos);
    // The child's main thread id is its process id.
    const std::string dump = readFileBytes(dumpFiles[0].string());
    const std::size_t pidAt = dump.find("\npid=");
    ASSERT_NE(pidAt, std::string::npos);
    const std::string pid = dump.substr(pidAt + 5, dump.find('\n', pidAt + 1) - pidAt - 5);
    EXPECT_NE(extra.find("Backtrace_" + pid + "=vkQueueSubmit at line 42\n"), std::string::npos) << extra;
    for (const std::string& part : std::vector<std::string>{"signal=11\n", "[registers]\n", "rip=0x", "[threads]\n" + pid + "\n", "[maps]\n"})
        EXPECT_NE(dump.find(part), std::string::npos) << part;
}

TEST(CrashHandler, ReporterIsNeverTakenFromTheCurrentFolder) {
    TempDir dir;
    const std::string dumps = dir.file("dumps");
    const std::string app = dir.file("app");
    const std::string work = dir.file("work");
    const std::string marker = dir.file("planted-ran");
    for (const std::string& folder : {dumps, app, work}) std::filesystem::create_directories(folder);
    writeReporterScript(work + "/crashreporter", marker);
    const std::string info = dir.file("info");

    const int status = runInChild([&] {
        setenv("HOME", dir.path().c_str(), 1);
        setenv("TMPDIR", dumps.c_str(), 1);
        if (chdir(work.c_str()) != 0) _exit(2);
        setCrashVendor("Tavisol");
        setCrashProductName("Corvantis Pro");
        setCrashExecutablePath(app + "/prog");
        if (!installCrashHandler()) _exit(3);
        std::ofstream(info) << crashReporterPath();
        abort();
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    EXPECT_EQ(readFileBytes(info), app + "/crashreporter");
    EXPECT_EQ(filesWithExtension(dumps, ".dmp").size(), 1u);
    EXPECT_FALSE(waitForFile(marker, 500));
}

TEST(CrashHandler, InstallationSettings) {
    TempDir dir;
    const std::string info = dir.file("info");
    const int status = runInChild([&] {
        unsetenv("HOME");
        for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) unsetenv(name);
        setenv("TEMP", dir.path().c_str(), 1);
        if (chdir(dir.path().c_str()) != 0) _exit(2);
        setCrashVendor("VenDor");
        setCrashProductName("Pro Duct");
        setCrashExecutablePath("prog");  // as argv[0] is when found through PATH
        if (!installCrashHandler()) _exit(3);
        char self[4096] = {};
        if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) _exit(4);
        const std::string exe = self;
        std::ofstream out(info);
        out << crashReportDataFolder() << "\n"
            << (std::getenv("MOZ_CRASHREPORTER_DATA_DIRECTORY") ? std::getenv("MOZ_CRASHREPORTER_DATA_DIRECTORY") : "")
            << "\n"
            << (crashReporterPath() == exe.substr(0, exe.rfind('/')) + "/crashreporter" ? "next to exe" : crashReporterPath())
            << "\n"
            << crashDumpFolder() << "\n";
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(readFileBytes(info), "~/.vendor/pro duct/Crash Reports\n~/.vendor/pro duct/Crash Reports\nnext to exe\n" +
                                       dir.path() + "\n");

    setCrashExecutablePath("/opt/app/bin/prog");
    EXPECT_EQ(crashApplicationFolder(), "/opt/app/bin");
}

TEST(CrashHandler, SystemMemoryText) {
    EXPECT_EQ(formatSystemMemory(1073741824ull), "1024 MB");
    EXPECT_EQ(formatSystemMemory(10737418240ull), "10.00 GB");
    EXPECT_EQ(formatSystemMemory(16ull << 30), "16.0 GB");
    EXPECT_EQ(formatSystemMemory(1048576ull), "");
    EXPECT_EQ(formatSystemMemory(1048577ull), "1 MB");
}

TEST(CrashHandler, MakeDirectoryPathCreatesParents) {
    TempDir dir;
    const std::string nested = dir.path() + "/a//b/c/";
    EXPECT_TRUE(makeDirectoryPath(nested));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/a/b/c"));
    EXPECT_EQ(permissions(dir.path() + "/a/b"), 0700u);
    EXPECT_TRUE(makeDirectoryPath(dir.path() + "/a/b"));  // already there
    // A parent that cannot be made fails the call.
    EXPECT_FALSE(makeDirectoryPath("/proc/corvantis-no-such-entry/sub/folder"));
}
