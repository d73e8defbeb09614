#pragma once

// Programs that a test runs beside itself: started in a process group of their own with their output in
// files, and killed with the whole group when the test is done, so that no test leaves processes behind.

#include <sys/types.h>

#include <string>
#include <vector>

namespace network_test {

class ChildProcess {
public:
    // Standard output and error go to `outputPrefix` + ".out" / ".err".
    ChildProcess(const std::vector<std::string>& argv, const std::string& outputPrefix,
                 const std::vector<std::string>& environment = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool alive();
    // The exit status, or -1 when it did not end within the time.
    int waitExit(int milliseconds);
    void signal(int number);
    void killGroup();
    std::string output() const;
    std::string errors() const;

private:
    pid_t pid_ = -1;
    int status_ = -1;
    bool reaped_ = false;
    std::string prefix_;
};

// Waits until the file exists and holds a line; returns its text (empty on time-out).
std::string waitForFile(const std::string& path, int milliseconds);
// Waits until `text` appears in the file.
bool waitForText(const std::string& path, const std::string& text, int milliseconds);
std::string readFile(const std::string& path);

}  // namespace network_test
