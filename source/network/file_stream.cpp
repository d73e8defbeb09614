/*
 * Moves bytes over file descriptors and runs a child process behind three pipes. FileStream works
 * on descriptors it is given and forgets them on end of input or failure. Process creates its own:
 * start() forks and execs, send() and recv() use the child's stdin and stdout, and stderr is read
 * separately. Descriptors and the pid are atomics, with -1 and 0 for none. After use, reap()
 * collects the child within a limit and close() releases the pipes.
 */
#include "network/file_stream.h"

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "network/socket_utils.h"

namespace network {

bool writeAll(int fd, const std::string& data) {
    if (fd < 0)
        return false;
    ssize_t written;
    do {
        written = ::write(fd, data.data(), data.size());
    } while (written < 0 && errno == EINTR);
    // A short write counts as failure; the rest is not written.
    return written == ssize_t(data.size());
}

void FileStream::open(int readFd, int writeFd) {
    readFd_ = readFd;
    writeFd_ = writeFd;
}

// Forgets the descriptors without closing them, so that remains up to whoever opened them.
void FileStream::detach() {
    readFd_ = -1;
    writeFd_ = -1;
}

bool FileStream::waitReadable(unsigned milliseconds) { return waitReadableDescriptor(readFd_.load(), milliseconds, false); }

std::string FileStream::recv() {
    const int fd = readFd_.load();
    if (fd < 0)
        return std::string();
    char buffer[4096];
    ssize_t got;
    do {
        got = ::read(fd, buffer, sizeof buffer);
    } while (got < 0 && errno == EINTR);
    if (got > 0)
        return std::string(buffer, std::size_t(got));
    if (got < 0)
        logSocketError("recv", std::string());
    // End of input and a read error both make isOpen() false; only the error is logged.
    readFd_ = -1;
    return std::string();
}

bool FileStream::send(const std::string& data) {
    if (!isOpen())
        return false;
    const int fd = writeFd_.load();
    ssize_t written;
    do {
        written = ::write(fd, data.data(), data.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0)
        logSocketError("send", std::string());
    // After a partial write the reader would take the next message for the rest of this one, so
    // the stream is given up in both directions.
    if (written != ssize_t(data.size())) {
        readFd_ = -1;
        writeFd_ = -1;
        return false;
    }
    return true;
}

bool FileStream::isOpen() { return readFd_.load() >= 0 && writeFd_.load() >= 0; }

Process::~Process() { close(); }

void Process::start() {
    close();
    // Everything the child needs is built here: between fork and exec a child of a multithreaded process may
    // only make async-signal-safe calls, so it must not allocate.
    std::vector<std::string> words;
    words.push_back(path_);
    words.insert(words.end(), args_.begin(), args_.end());
    std::vector<char*> argv;
    // The pointers stay valid because words is not changed after this loop.
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    const auto closeAll = [&pipes]() {
        for (auto& pair : pipes)
            for (int& fd : pair)
                if (fd >= 0) {
                    ::close(fd);
                    fd = -1;
                }
    };
    for (auto& pair : pipes) {
        if (::pipe2(pair, O_CLOEXEC) != 0) {
            std::perror("pipe");
            closeAll();
            return;
        }
        // A worker started with a standard descriptor closed gets it back from pipe(); the child's dup2 onto
        // 0, 1 and 2 would then overwrite one pipe end with another.
        for (int& fd : pair)
            if (fd < 3) {
                const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
                ::close(fd);
                // Stored even when it is -1, so that closeAll does not close the old number a
                // second time.
                fd = moved;
                if (moved < 0) {
                    std::perror("pipe");
                    closeAll();
                    return;
                }
            }
    }

    const pid_t child = ::fork();
    if (child == 0) {
        // dup2 gives the copies without close-on-exec; every other pipe end closes at exec.
        if (::dup2(pipes[0][0], 0) < 0 || ::dup2(pipes[1][1], 1) < 0 || ::dup2(pipes[2][1], 2) < 0)
            ::_exit(errno);
        ::execv(argv[0], argv.data());
        ::_exit(255);
    }
    if (child < 0) {
        // No pid or descriptor has been stored yet, so isOpen() stays false and the caller sees a
        // process without output.
        closeAll();
        return;
    }
    ::close(pipes[0][0]);
    ::close(pipes[1][1]);
    ::close(pipes[2][1]);
    // The parent has just closed its copies of the child's ends; while it held one for writing,
    // reading the output would never reach its end.
    stdinFd_ = pipes[0][1];
    stdoutFd_ = pipes[1][0];
    stderrFd_ = pipes[2][0];
    outputEnded_ = false;
    pid_ = child;
}

void Process::close() {
    // The exchange lets one caller alone wait for the child. This wait has no time limit, so a
    // child that may hang should go through reap() first.
    const pid_t child = pid_.exchange(0);
    if (child > 0) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    for (std::atomic<int>* fd : {&stdinFd_, &stdoutFd_, &stderrFd_}) {
        const int value = fd->exchange(-1);
        if (value >= 0)
            ::close(value);
    }
}

void Process::kill(int signal) {
    const pid_t child = pid_.load();
    if (child > 0)
        ::kill(child, signal);
}

// A failed wait counts as readable: the read that follows sees the error and ends the stream.
bool Process::waitReadable(unsigned milliseconds) {
    return !outputEnded_.load() && waitReadableDescriptor(stdoutFd_.load(), milliseconds, true);
}

std::string Process::readChunk(int fd) {
    if (fd < 0)
        return std::string();
    char buffer[4096];
    ssize_t got;
    do {
        got = ::read(fd, buffer, sizeof buffer);
    } while (got < 0 && errno == EINTR);
    if (got > 0)
        return std::string(buffer, std::size_t(got));
    return std::string();
}

std::string Process::recv() {
    std::string chunk = readChunk(stdoutFd_.load());
    // Only marks the end; the descriptor itself stays open until close().
    if (chunk.empty())
        outputEnded_ = true;
    return chunk;
}

bool Process::send(const std::string& data) { return writeAll(stdinFd_.load(), data); }

bool Process::isOpen() { return stdoutFd_.load() >= 0 && !outputEnded_.load(); }

std::string Process::readStderr() { return readChunk(stderrFd_.load()); }

bool Process::waitStderr(unsigned milliseconds) { return waitReadableDescriptor(stderrFd_.load(), milliseconds, true); }

// Checks every 20 ms: a grace of 100 gives six checks with five pauses between them, then the
// child is killed.
void Process::reap(int graceMs) {
    const pid_t child = pid_.load();
    if (child <= 0)
        return;
    for (int waited = 0;; waited += 20) {
        int status = 0;
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        // An error other than an interruption means there is no child left to wait for, so the pid
        // is dropped as well.
        if (done == child || (done < 0 && errno != EINTR)) {
            pid_ = 0;
            return;
        }
        if (waited >= graceMs)
            break;
        ::usleep(20000);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    // A killed child stays a zombie until it has been waited for.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Cleared so that a later kill() cannot signal another process that has been given the same
    // pid.
    pid_ = 0;
}

}  // namespace network
