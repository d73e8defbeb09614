#pragma once

// The lock file of a project opened for writing: a file that names its holder (host and user) and carries
// an exclusive record lock for as long as the holding process keeps the project. Another process cannot
// create the file and can tell a live holder from a file left behind by a process that ended.
//
// A forced lock takes over only a file left behind: while another process holds the record lock the
// request is refused, so two processes never write one project. The file is rewritten only after the
// record lock has been granted.

#include <map>
#include <memory>
#include <mutex>
#include <string>

class LockFile {
public:
    struct FileLock {
        int descriptor = -1;
        int holders = 1;
    };

    explicit LockFile(std::string path = std::string()) : path_(std::move(path)) {}

    const std::string& path() const { return path_; }

    // Takes the lock for this process (a second lock of a held path adds a holder). Without force an
    // existing file makes it fail; with force a left-behind file is taken over.
    bool lock(bool force);
    // Drops one holder; the last one closes and removes the file. False when this process does not hold it.
    bool unlock();
    // True unless another process holds the record lock.
    bool isUnlocked() const;
    // The first line of the file (the holder text), or an empty text.
    std::string owner() const;

    // The holder text this process writes: host name, "/" when both are known, user name.
    static std::string holderText();

private:
    static std::map<std::string, std::shared_ptr<FileLock>>& locks();
    static std::mutex& locksMutex();

    std::string path_;
};
