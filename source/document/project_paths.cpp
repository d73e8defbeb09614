/*
 * Confines paths to the project folder by comparing canonical paths component by component.
 * Resolving throws for a path outside, while the removal functions print a warning and return
 * false; with an empty project folder nothing is accepted.
 */
#include "document/project_paths.h"

#include <iostream>
#include <stdexcept>

#include "core/file_system.h"
#include "core/path_names.h"

bool isInsideFolder(const std::string& path, const std::string& folder) {
    if (path.empty() || folder.empty()) return false;
    const auto inner = filesystem::splitPath(filesystem::canonicalPath(path));
    const auto outer = filesystem::splitPath(filesystem::canonicalPath(folder));
    if (inner.size() < outer.size()) return false;
    // Comparing whole components keeps "/p/a.files2" out of "/p/a.files", which a text prefix test
    // would let in. A ".." still left after canonicalization is refused.
    for (std::size_t i = 0; i < outer.size(); ++i)
        if (inner[i] != outer[i] || inner[i] == "..") return false;
    for (std::size_t i = outer.size(); i < inner.size(); ++i)
        if (inner[i] == "..") return false;
    return true;
}

std::string resolveInsideProject(const std::string& path, const std::string& base, const std::string& projectFolder) {
    std::string resolved = path;
    // An absolute path ignores `base` but still has to pass the folder check below.
    if (filesystem::isRelative(path)) resolved = filesystem::absolutePath(path, base, true);
    if (projectFolder.empty() || !isInsideFolder(resolved, projectFolder))
        throw std::runtime_error("Path outside of the project folder: " + path);
    return resolved;
}

bool removeDocumentFolder(const std::string& path, const std::string& parent, const std::string& projectFolder) {
    FileInfo info;
    // A path that is empty or does not exist returns quietly; the warning is kept for existing
    // folders that are refused.
    if (path.empty() || !filesystem::fileInfo(path, info)) return false;
    if (parent.empty() || !isInsideFolder(parent, projectFolder) || !filesystem::isDirectChild(parent, path)) {
        std::cout << "Warning: not removing folder outside of the project: " << path << std::endl;
        return false;
    }
    return filesystem::removeFolder(path, parent);
}

bool removeDocumentFile(const std::string& path, const std::string& projectFolder) {
    FileInfo info;
    if (path.empty() || !filesystem::fileInfo(path, info)) return false;
    // isInsideFolder also accepts the folder itself, so the project folder has to be excluded
    // separately.
    if (!isInsideFolder(path, projectFolder) ||
        filesystem::canonicalPath(path) == filesystem::canonicalPath(projectFolder)) {
        std::cout << "Warning: not removing file outside of the project: " << path << std::endl;
        return false;
    }
    return filesystem::removeFile(path);
}
