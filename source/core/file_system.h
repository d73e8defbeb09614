#pragma once

// Creating, removing, renaming, listing and inspecting files and folders over the POSIX API. Paths are UTF-8;
// failures throw file_io_error with a fixed message, the system error and the path, except where a function
// says it reports through its result. Recursive removal is only done where the caller names the parent the
// folder must lie directly in.

#include <cstdint>
#include <string>
#include <vector>

struct FileInfo {
    std::int64_t size = 0;      // bytes
    std::int64_t changed = 0;   // seconds since the epoch of the last status change
    std::int64_t accessed = 0;  // last access
    std::int64_t modified = 0;  // last modification
};

namespace filesystem {

// True when removed; false for a missing file. Other failures print an "Error: " line; never throws.
bool removeFile(const std::string& path);
// False on any error, silently.
bool removeEmptyFolder(const std::string& path);
// Removes a file or a whole tree, children first, without following symbolic links. False when the path
// does not exist or at the first entry that cannot be removed (its path and the system error are printed).
bool removeAll(const std::string& path);

void rename(const std::string& from, const std::string& to);
// Moves `source` over `target` (a finished temporary file over its destination).
void replace(const std::string& target, const std::string& source);

// False when the path exists already.
bool createDirectory(const std::string& path);
// Creates missing parents too; true when the folder exists at the end.
bool createDirectories(const std::string& path);

bool isDirectory(const std::string& path);
bool isWritable(const std::string& path);
bool fileInfo(const std::string& path, FileInfo& info);
// Sets the times of an existing file to now; a failure is printed as a "Warning: " line.
void touch(const std::string& path);
// Creates a new empty file; false when it exists already.
bool createFile(const std::string& path);

// Creates folder/<prefix>XXXXXX (mode 0600) and returns its path; prefix "file" when empty.
std::string tempFileName(const std::string& folder, const std::string& prefix);
// Creates parent/<prefix>.XXXXXX (mode 0700) and returns its path.
std::string createTempFolder(const std::string& parent, const std::string& prefix);
std::string tempRoot();

// Absolute paths of the entries in listing order, "." and ".." left out. An entry counts as a folder only
// when the listing marks it as one; symbolic links count as files and are named by their own path.
std::vector<std::string> listFolder(const std::string& folder, bool files, bool folders);
std::vector<std::string> listFiles(const std::string& folder);
std::vector<std::string> listFolders(const std::string& folder);
bool isEmptyFolder(const std::string& folder);

// Removes the tree `path` after checking that it lies directly inside `parent`; false for an empty path.
// Throws std::runtime_error for an empty parent or a path elsewhere, and removes nothing then.
bool removeFolder(const std::string& path, const std::string& parent);
// removeFolder with the folder that holds `reference` as the parent; without a reference, removeAll.
bool removeFolderBeside(const std::string& path, const std::string& reference);

// base, or base.1, base.2, ... whichever can be created first.
std::string createUniqueFolder(const std::string& base);
// The working folder of a processing run: beside `reference` when given, else a new folder in /tmp.
std::string createWorkFolder(const std::string& name, const std::string& reference);

// The canonical path of the running program; empty (with a message) when it cannot be found.
std::string executablePath();

// Files and folders to remove together, for example the temporary copy of a file being written: the
// destructor removes what is still listed, and a file that was moved away is quietly skipped.
class RemovalList {
public:
    RemovalList() = default;
    ~RemovalList();
    RemovalList(const RemovalList&) = delete;
    RemovalList& operator=(const RemovalList&) = delete;

    void addFile(const std::string& path);
    void addFolder(const std::string& path);
    // Files in the order added, then folders (which must be empty by then) in reverse order. True when every
    // removal succeeded. The lists are empty afterwards.
    bool removeAll();
    void clear();

private:
    std::vector<std::string> files_;
    std::vector<std::string> folders_;
};

// Owns a working folder and removes it on destruction, checked against `parent` when that is given.
class WorkFolderGuard {
public:
    WorkFolderGuard(const std::string& path, const std::string& parent) : path(path), parent(parent) {}
    ~WorkFolderGuard();
    WorkFolderGuard(const WorkFolderGuard&) = delete;
    WorkFolderGuard& operator=(const WorkFolderGuard&) = delete;

    std::string path;
    std::string parent;
};

}  // namespace filesystem
