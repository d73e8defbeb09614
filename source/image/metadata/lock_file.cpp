/*
 * Guards a path with a file that carries a whole-file fcntl write lock and the holder's text. A
 * static registry, shared by the LockFile objects of the process under one mutex, maps each held
 * path to its open descriptor and a holder count. Repeated locks only raise the count, and the
 * last unlock closes and removes the file. Queries consult the registry first and go to the path
 * on disk only when this process does not hold it.
 */
#include "image/metadata/lock_file.h"

#include <cerrno>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <unistd.h>

#include "core/file_system.h"
#include "core/system_info.h"
#include "core/utf8_fstream.h"

namespace {

// Errors that mean the file system does not do record locks: locking then counts as done and testing as
// nobody holding a lock.
bool isUnsupportedLocking(int error) {
    return error == ENOTSUP || error == EOPNOTSUPP || error == EINVAL || error == ENOLCK || error == ENOSYS;
}

struct flock wholeFileWriteLock() {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    // Length 0 reaches to the end of the file however far it grows, so the lock also covers text
    // written after it was granted.
    lock.l_len = 0;
    return lock;
}

// F_SETLK does not wait, so an interruption is rare; it is simply asked again.
int requestLock(int descriptor) {
    struct flock lock = wholeFileWriteLock();
    int result;
    do {
        result = fcntl(descriptor, F_SETLK, &lock);
    } while (result == -1 && errno == EINTR);
    return result == -1 ? errno : 0;
}

void writeAll(int descriptor, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // Writing at an explicit offset lets a short write continue where it stopped, independent
        // of the descriptor's file position.
        const ssize_t n = ::pwrite(descriptor, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

std::string firstLine(const std::string& text) {
    const size_t end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

}  // namespace

std::map<std::string, std::shared_ptr<LockFile::FileLock>>& LockFile::locks() {
    static std::map<std::string, std::shared_ptr<FileLock>> registry;
    return registry;
}

std::mutex& LockFile::locksMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string LockFile::holderText() {
    const std::string host = hostName();
    const std::string user = userName();
    return host + (!host.empty() && !user.empty() ? "/" : "") + user;
}

bool LockFile::lock(bool force) {
    if (path_.empty())
        return false;
    // The mutex stays held from the lookup to the registration, so two threads asking for the same
    // path cannot both miss the registry; the second finds the record and adds a holder.
    std::lock_guard<std::mutex> guard(locksMutex());
    auto held = locks().find(path_);
    if (held != locks().end()) {
        ++held->second->holders;
        return true;
    }

    // Never truncate here: the file may belong to a live holder until the record lock says otherwise.
    const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (force ? 0 : O_EXCL);
    const int descriptor = ::open(path_.c_str(), flags, 0666);
    if (descriptor < 0)
        return false;
    const int error = requestLock(descriptor);
    if (error != 0 && !isUnsupportedLocking(error)) {
        // Another process holds the project; force does not take it away from a live holder.
        ::close(descriptor);
        return false;
    }
    // Without this a shorter holder text would keep the tail of the old one: "a/b" written over
    // "host/user" would read "a/bt/user".
    if (::ftruncate(descriptor, 0) != 0) {
        ::close(descriptor);
        return false;
    }
    writeAll(descriptor, holderText());

    auto record = std::make_shared<FileLock>();
    // The descriptor has to stay open as long as the record exists, because closing it gives up
    // the record lock.
    record->descriptor = descriptor;
    record->holders = 1;
    locks()[path_] = record;
    return true;
}

bool LockFile::unlock() {
    std::lock_guard<std::mutex> guard(locksMutex());
    auto held = locks().find(path_);
    if (held == locks().end())
        return false;
    // After two locks the count is 2: the first unlock lowers it to 1 and the second goes on to
    // close the file.
    if (held->second->holders >= 2) {
        --held->second->holders;
        return true;
    }
    if (::close(held->second->descriptor) != 0) {
        std::cerr << "Can't close lock file (" << errno << ")" << std::endl;
    } else if (!filesystem::removeFile(path_)) {
        std::cerr << "Can't remove lock file" << std::endl;
    }
    // The entry goes even when closing or removing failed, so a later lock() does not count
    // holders on a descriptor that is gone.
    locks().erase(held);
    return true;
}

bool LockFile::isUnlocked() const {
    if (path_.empty())
        return true;
    std::lock_guard<std::mutex> guard(locksMutex());
    // Opening and closing a second descriptor would drop this process's own record lock.
    if (locks().count(path_))
        return true;
    if (::access(path_.c_str(), R_OK) != 0)
        return true;
    // A file that is readable but cannot be opened for writing as well counts as locked, since no
    // query can be made.
    const int descriptor = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    struct flock query = wholeFileWriteLock();
    bool result;
    if (fcntl(descriptor, F_GETLK, &query) == -1) {
        const int error = errno;
        if (isUnsupportedLocking(error) || error == EINTR) {
            result = true;
        } else {
            std::cout << "Can't check file lock (" << error << ")" << std::endl;
            result = false;
        }
    } else {
        // F_GETLK acquires nothing: it overwrites the query with a conflicting lock, or sets only
        // the type to F_UNLCK when there is none. The answer can be outdated as soon as it is
        // returned.
        result = query.l_type == F_UNLCK;
    }
    ::close(descriptor);
    return result;
}

std::string LockFile::owner() const {
    if (path_.empty())
        return std::string();
    {
        // A file this process holds is read through its own descriptor: closing another one would release
        // the record lock.
        std::lock_guard<std::mutex> guard(locksMutex());
        auto held = locks().find(path_);
        if (held != locks().end()) {
            std::string text;
            char buffer[512];
            off_t at = 0;
            while (text.find('\n') == std::string::npos) {
                // Reading by offset leaves the descriptor's file position alone; the loop ends at
                // the first newline, at the end of the file or on an error.
                const ssize_t n = ::pread(held->second->descriptor, buffer, sizeof buffer, at);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                text.append(buffer, static_cast<size_t>(n));
                at += n;
            }
            return firstLine(text);
        }
    }
    try {
        utf8::ifstream in(path_, std::ios_base::in | std::ios_base::binary);
        if (!in)
            return std::string();
        std::string line;
        if (!std::getline(in, line))
            return std::string();
        return line;
    } catch (const std::exception&) {
        return std::string();
    }
}
