/*
 * Wraps the POSIX calls that create, rename, inspect, list and remove folder entries. Failures are
 * thrown through throwFileError where the caller must know, and otherwise returned as false or
 * printed. Recursive deletion ends in the free function removeAll, which removeFolder reaches only
 * after checking the parent. RemovalList and WorkFolderGuard do their removal in destructors, so
 * cleanup also happens when an exception unwinds the stack.
 */
#include "core/file_system.h"

#include "core/exceptions.h"
#include "core/path_names.h"
#include "core/utf8_codec.h"

#include <cerrno>
#include <fcntl.h>
#include <ftw.h>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/time.h>
#include <system_error>
#include <unistd.h>

#include <dirent.h>

namespace filesystem {

namespace {

// Returns an owned string instead of the shared buffer strerror may use, so threads do not disturb
// each other's text.
std::string systemText(int code) { return std::generic_category().message(code); }

// Callback of the nftw walk in removeAll. It can ignore the entry type because remove handles both
// files and empty folders.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    if (::remove(path) == 0) return 0;
    // Saved at once, since writing to the stream may change errno.
    int code = errno;
    std::cerr << path << ": " << systemText(code) << std::endl;
    return 1;  // stops the walk
}

// mkstemp and mkdtemp overwrite the X characters in place, so they need a writable, NUL-terminated
// buffer.
std::vector<char> writableTemplate(const std::string& text) {
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    return buffer;
}

// Lets unique_ptr close the listing when listFolder leaves by an exception.
struct FolderCloser {
    void operator()(DIR* folder) const { ::closedir(folder); }
};

}  // namespace

bool removeFile(const std::string& path) {
    if (::remove(utf8::toLocal(path).c_str()) == 0) return true;
    int code = errno;
    // A file that is already gone is reported as false but not printed.
    if (code == ENOENT) return false;
    // Thrown and caught on the spot, to print the usual file error text without passing an
    // exception to the caller.
    try {
        throwFileError("Can't remove file", code, path);
    } catch (const std::exception& e) {
        printException(e);
    }
    return false;
}

// rmdir refuses a folder that still has entries, so nothing inside can be lost.
bool removeEmptyFolder(const std::string& path) { return ::rmdir(utf8::toLocal(path).c_str()) == 0; }

bool removeAll(const std::string& path) {
    // Cleared so that a value left by an earlier call is not taken for the reason of this failure.
    errno = 0;
    // FTW_DEPTH visits the contents before their folder, which must be empty to be removed.
    // FTW_PHYS does not follow symbolic links: the link is deleted and its target stays. At most
    // 64 descriptors are held open.
    int result = ::nftw(path.c_str(), removeEntry, 64, FTW_DEPTH | FTW_PHYS);
    if (result == 0) return true;
    // -1 means the walk itself failed (the callback prints its own failures and returns 1).
    if (result == -1 && errno != ENOENT) std::cerr << path << ": " << systemText(errno) << std::endl;
    return false;
}

// An existing file at the new name is replaced in one step. Both names must be on the same file
// system, or the call fails and throws.
void rename(const std::string& from, const std::string& to) {
    if (::rename(utf8::toLocal(from).c_str(), utf8::toLocal(to).c_str()) != 0)
        throwFileError("Can't rename file or directory", errno, to);
}

// Takes the target first, the reverse of rename's order; swapping the arguments would overwrite
// the wrong file.
void replace(const std::string& target, const std::string& source) {
    if (::rename(utf8::toLocal(source).c_str(), utf8::toLocal(target).c_str()) != 0)
        throwFileError("Can't replace file or directory", errno, target);
}

// True means that this very call made the folder, which createUniqueFolder depends on. An existing
// entry of any kind gives false.
bool createDirectory(const std::string& path) {
    if (::mkdir(utf8::toLocal(path).c_str(), 0777) == 0) return true;
    int code = errno;
    if (code == EEXIST) return false;
    throwFileError("Can't create directory", code, path);
}

bool createDirectories(const std::string& path) {
    // A trailing separator would make the last level look like a second, already existing folder.
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // Ends the recursion at the deepest level that exists. For "/a/b/c" with only "/a" present,
    // "/a/b" is made first and then "/a/b/c".
    if (isDirectory(folder)) return true;
    std::string parent = parentPath(folder);
    if (!parent.empty() && !createDirectories(parent)) return false;
    // Another thread or process may make the same folder at the same moment: what counts is that it exists.
    createDirectory(folder);
    return isDirectory(folder);
}

// stat follows symbolic links, so a link to a folder counts as a folder.
bool isDirectory(const std::string& path) {
    struct stat status;
    return ::stat(utf8::toLocal(path).c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool isWritable(const std::string& path) { return ::access(utf8::toLocal(path).c_str(), W_OK) == 0; }

// On failure info is left untouched.
bool fileInfo(const std::string& path, FileInfo& info) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) return false;
    info.size = static_cast<std::int64_t>(status.st_size);
    // This is the time of the last status change, such as new permissions or a rename, not the
    // creation time.
    info.changed = static_cast<std::int64_t>(status.st_ctime);
    info.accessed = static_cast<std::int64_t>(status.st_atime);
    info.modified = static_cast<std::int64_t>(status.st_mtime);
    return true;
}

void touch(const std::string& path) {
    // A null time pointer sets both access and modification time to now. A missing file is not
    // created.
    if (::utimes(utf8::toLocal(path).c_str(), nullptr) == 0) return;
    int code = errno;
    try {
        throwFileError("Can't touch file", code, path);
    } catch (const std::exception& e) {
        try {
            std::cerr << "Warning: " << e.what() << std::endl;
        } catch (...) {
        }
    }
}

bool createFile(const std::string& path) {
    // O_CREAT with O_EXCL checks and creates in one step, so of several callers racing for a name
    // only one gets true.
    int fd = ::open(utf8::toLocal(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, 0666);
    if (fd < 0) {
        int code = errno;
        if (code == EEXIST) return false;
        throwFileError("Can't create file", code, path);
    }
    ::close(fd);
    return true;
}

// The file exists when this returns, which reserves the name; removing it is up to the caller.
std::string tempFileName(const std::string& folder, const std::string& prefix) {
    std::vector<char> name =
        writableTemplate(utf8::toLocal(folder + "/" + (prefix.empty() ? std::string("file") : prefix) + "XXXXXX"));
    int fd = ::mkstemp(name.data());
    if (fd < 0) throwFileError("Can't get temp file name", errno, folder);
    ::close(fd);
    return utf8::fromLocal(name.data());
}

std::string createTempFolder(const std::string& parent, const std::string& prefix) {
    std::vector<char> name = writableTemplate(parent + "/" + prefix + ".XXXXXX");
    if (!::mkdtemp(name.data())) throwFileError("Can't create temporary folder", errno, name.data());
    // The conversion stops at the terminator, so the extra byte in the buffer does not become part
    // of the name.
    return name.data();
}

std::string tempRoot() { return "/tmp"; }

std::vector<std::string> listFolder(const std::string& folder, bool files, bool folders) {
    std::unique_ptr<DIR, FolderCloser> listing(::opendir(utf8::toLocal(folder).c_str()));
    if (!listing) throwFileError("Can't read folder", errno, folder);
    // The entries are named below the resolved folder but not resolved themselves, so that a symbolic link
    // in the folder stays the link and is never mistaken for its target.
    std::string base = canonicalPath(folder);
    if (base.empty() || base.back() != '/') base.push_back('/');
    std::vector<std::string> entries;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it is cleared before each call.
        errno = 0;
        struct dirent* entry = ::readdir(listing.get());
        if (!entry) {
            if (errno != 0) throwFileError("Can't read folder", errno, folder);
            break;
        }
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // A symbolic link to a folder has its own entry type and is therefore listed among the
        // files.
        bool isFolder = entry->d_type == DT_DIR;
        if (isFolder ? folders : files) entries.push_back(base + utf8::fromLocal(name));
    }
    return entries;
}

std::vector<std::string> listFiles(const std::string& folder) { return listFolder(folder, true, false); }

std::vector<std::string> listFolders(const std::string& folder) { return listFolder(folder, false, true); }

// Throws like listFolder when the folder cannot be read, so an unreadable folder is not taken for
// an empty one.
bool isEmptyFolder(const std::string& folder) { return listFolder(folder, true, true).empty(); }

// An empty path is nothing to do, but an empty or wrong parent throws: the recursive deletion must
// not start on a path the caller mixed up.
bool removeFolder(const std::string& path, const std::string& parent) {
    if (path.empty()) return false;
    if (parent.empty()) throw std::runtime_error("Can't remove folder: empty parent folder path");
    if (!isDirectChild(parent, path)) throw std::runtime_error("Can't remove folder: parent folder mismatch");
    return removeAll(path);
}

// With a reference, the folder must lie in the same folder as the reference. Without one there is
// no parent to compare, and the path is removed as given.
bool removeFolderBeside(const std::string& path, const std::string& reference) {
    if (path.empty()) return false;
    if (!reference.empty()) return removeFolder(path, parentPath(reference));
    return removeAll(path);
}

// mkdir itself claims the name, so concurrent callers get different folders: "work", "work.1",
// "work.2". Any error other than an existing entry throws and ends the search.
std::string createUniqueFolder(const std::string& base) {
    if (createDirectory(base)) return base;
    for (unsigned long long i = 1;; ++i) {
        std::string candidate = base + "." + std::to_string(i);
        if (createDirectory(candidate)) return candidate;
    }
}

// Given the same reference, removeFolderBeside accepts the folder made here.
std::string createWorkFolder(const std::string& name, const std::string& reference) {
    if (!reference.empty()) return createUniqueFolder(parentPath(reference) + "/" + name);
    std::string folder = createTempFolder("/tmp", name);
    std::cout << "Directory for temporary files:" << std::endl << folder << std::endl;
    return folder;
}

std::string executablePath() {
    try {
        char buffer[4096] = {};
        ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
        if (length < 0) throwAssertionError("readlink(\"/proc/self/exe\") failed", __LINE__, errno);
        // readlink cuts a long path silently. A length of 4095 fills the space offered and may be
        // such a cut, so 4094 is the longest accepted.
        if (length < 1 || length > 4094)
            throwAssertionError("executable path length out of range", __LINE__, length, sizeof buffer);
        return canonicalPath(std::string(buffer, static_cast<std::size_t>(length)));
    } catch (const std::exception& e) {
        try {
            std::cerr << "executable path unknown: " << e.what() << std::endl;
        } catch (...) {
        }
    } catch (...) {
        try {
            std::cerr << "executable path unknown" << std::endl;
        } catch (...) {
        }
    }
    return std::string();
}

RemovalList::~RemovalList() {
    try {
        removeAll();
    } catch (...) {
        // Cleaning up is best effort; a destructor must not throw.
    }
}

void RemovalList::addFile(const std::string& path) {
    if (!path.empty()) files_.push_back(path);
}

// Add a parent before its subfolders, because removal runs backwards through the list.
void RemovalList::addFolder(const std::string& path) {
    if (!path.empty()) folders_.push_back(path);
}

// Files go first so that their folders can be empty. A failure does not stop the rest, and a file
// already missing counts as one. The lists are emptied either way, so a second call has nothing to
// do and returns true.
bool RemovalList::removeAll() {
    bool success = true;
    for (const std::string& file : files_)
        if (!removeFile(file)) success = false;
    for (auto folder = folders_.rbegin(); folder != folders_.rend(); ++folder)
        if (!removeEmptyFolder(*folder)) success = false;
    clear();
    return success;
}

// Forgets the entries without touching the disk; called before destruction, it keeps the files.
void RemovalList::clear() {
    files_.clear();
    folders_.clear();
}

WorkFolderGuard::~WorkFolderGuard() {
    // Clearing the path disarms the guard and leaves the folder in place.
    if (path.empty()) return;
    try {
        if (!parent.empty()) removeFolder(path, parent);
        else filesystem::removeAll(path);
    } catch (const std::exception& e) {
        printException(e);
    } catch (...) {
    }
}

}  // namespace filesystem
