#pragma once

// Two streams over descriptors: `FileStream` over a pair of inherited descriptors (the child job process's
// connection to its parent), and `Process`, a child process started with three pipes, which is the parent's
// stream to the child's standard input and output.

#include <atomic>
#include <string>
#include <vector>

#include <sys/types.h>

#include "network/io_stream.h"

namespace network {

class FileStream : public IOStream {
public:
    FileStream() = default;
    // The descriptors belong to the process; the stream never closes them.
    ~FileStream() override = default;

    void open(int readFd, int writeFd);
    void detach();

    bool waitReadable(unsigned milliseconds) override;
    std::string recv() override;
    bool send(const std::string& data) override;
    bool isOpen() override;

private:
    std::atomic<int> readFd_{-1};
    std::atomic<int> writeFd_{-1};
};

class Process : public IOStream {
public:
    Process() = default;
    ~Process() override;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void setPath(const std::string& path) { path_ = path; }
    void setArgs(const std::vector<std::string>& args) { args_ = args; }
    const std::string& path() const { return path_; }
    const std::vector<std::string>& args() const { return args_; }

    // Waits for an earlier child, then starts `path` with `args` and three pipes. Without a child afterwards
    // when a pipe or the fork failed.
    void start();
    // Reaps the child (blocking) and closes the pipes.
    void close();

    // True when the child's standard output has input; false once it has ended.
    bool waitReadable(unsigned milliseconds) override;
    std::string recv() override;
    bool send(const std::string& data) override;
    // False once the child's standard output has ended.
    bool isOpen() override;

    std::string readStderr();
    bool waitStderr(unsigned milliseconds);
    // Waits up to `graceMs` for the child to end, then kills it; the child is reaped either way.
    void reap(int graceMs);
    bool hasChild() const { return pid_.load() > 0; }
    pid_t pid() const { return pid_.load(); }
    // Sends a signal to a child that has not been reaped yet.
    void kill(int signal);

private:
    std::string readChunk(int fd);

    std::atomic<int> stdinFd_{-1};
    std::atomic<int> stdoutFd_{-1};
    std::atomic<int> stderrFd_{-1};
    std::atomic<pid_t> pid_{0};
    std::atomic<bool> outputEnded_{false};
    std::string path_;
    std::vector<std::string> args_;
};

// One write of the whole text; true when all of it was written.
bool writeAll(int fd, const std::string& data);

}  // namespace network
