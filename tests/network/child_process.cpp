/*
 * Starts a program by fork and execve in a process group of its own and keeps track of its end.
 * The constructor builds every string and pointer array before the fork, so the child has only
 * system calls to make. alive() collects the exit status without blocking and waitExit() polls it;
 * killGroup(), also run by the destructor, kills the group and waits. The free functions poll
 * files by rereading them whole.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace network_test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& outputPrefix,
                           const std::vector<std::string>& environment)
    : prefix_(outputPrefix) {
    // execve wants writable char pointers, so the arguments are copied; args points into these
    // strings, which must not move or grow afterwards.
    std::vector<std::string> words = argv;
    std::vector<char*> args;
    for (std::string& word : words)
        args.push_back(word.data());
    args.push_back(nullptr);
    // The environment is assembled before fork: the child may only make async-signal-safe calls.
    // Given entries come first, since the first of two entries of one name is the one that counts.
    std::vector<std::string> envWords = environment;
    for (char** entry = environ; *entry; ++entry)
        envWords.push_back(*entry);
    std::vector<char*> envp;
    for (std::string& entry : envWords)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string out = prefix_ + ".out";
    const std::string err = prefix_ + ".err";
    pid_ = fork();
    if (pid_ == 0) {
        setpgid(0, 0);
        const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int nullFd = open("/dev/null", O_RDONLY);
        dup2(nullFd, 0);
        dup2(outFd, 1);
        dup2(errFd, 2);
        execve(args[0], args.data(), envp.data());
        // Reached only when execve fails. _exit skips the exit handlers and buffered output that
        // the fork copied from the test program.
        _exit(127);
    }
    // Parent and child both set the group, so it exists whichever of them runs first.
    if (pid_ > 0)
        setpgid(pid_, pid_);
}

ChildProcess::~ChildProcess() { killGroup(); }

bool ChildProcess::alive() {
    if (pid_ <= 0 || reaped_)
        return false;
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
        reaped_ = true;
        // A child ended by SIGKILL, signal 9, reports 128 + 9 = 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

int ChildProcess::waitExit(int milliseconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (alive()) {
        if (std::chrono::steady_clock::now() > deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
}

void ChildProcess::signal(int number) {
    // After reaping, the system may give the same pid to an unrelated process.
    if (pid_ > 0 && !reaped_)
        kill(pid_, number);
}

void ChildProcess::killGroup() {
    // A failed fork leaves -1 here, and negating that would aim SIGKILL at process 1.
    if (pid_ <= 0)
        return;
    kill(-pid_, SIGKILL);
    if (!reaped_) {
        int status = 0;
        // status_ is not set on this path, so a later waitExit() returns -1 for a child killed
        // here.
        waitpid(pid_, &status, 0);
        reaped_ = true;
    }
}

std::string ChildProcess::output() const { return readFile(prefix_ + ".out"); }
std::string ChildProcess::errors() const { return readFile(prefix_ + ".err"); }

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string waitForFile(const std::string& path, int milliseconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        const std::string text = readFile(path);
        // The line end shows that the writer got through the line, so a half-written number is not
        // returned.
        if (text.find('\n') != std::string::npos)
            return text;
        if (std::chrono::steady_clock::now() > deadline)
            return std::string();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool waitForText(const std::string& path, const std::string& text, int milliseconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        if (readFile(path).find(text) != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace network_test
