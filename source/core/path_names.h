#pragma once

// Taking UTF-8 path texts apart and putting them together. '/' is the separator; the functions that say so
// first turn backslashes (paths stored on another operating system) into '/'. Only canonicalPath and
// currentPath look at the file system.

#include <string>
#include <vector>

namespace filesystem {

// Begins with "http://" or "https://" (case-sensitive).
bool isHttpUrl(const std::string& path);

// The current working folder; empty when it cannot be determined.
std::string currentPath();

// False for a URL; true for an empty path or one that does not begin with '/'. Backslashes are kept.
bool isRelative(const std::string& path);
bool isAbsolute(const std::string& path);

// The text before the last '/' (backslashes turned into '/'); empty when there is none or it is the first
// character.
std::string parentPath(const std::string& path);
// The text after the last '/' (backslashes turned into '/').
std::string fileName(const std::string& path);
// The file name up to its last '.'; the whole name when it has none.
std::string stem(const std::string& path);
// The file name from its last '.' (included); empty when it has none.
std::string extension(const std::string& path);
std::string stemLower(const std::string& path);
std::string extensionLower(const std::string& path);

// Replaces the extension of the last component, or appends one when it has none. `extension` carries its
// dot (".prj").
std::string replaceExtension(const std::string& path, const std::string& extension);

// The non-empty components between '/' characters.
std::vector<std::string> splitPath(const std::string& path);

// `path` resolved against `base`: the folder itself when baseIsFolder, else the folder holding it.
std::string absolutePath(const std::string& path, const std::string& base, bool baseIsFolder);

// The path with ".", "..", repeated separators and symbolic links resolved; a URL unchanged. A path that
// does not exist comes back absolute but otherwise as given.
std::string canonicalPath(const std::string& path);

// `path` relative to the folder named by `base` (see absolutePath); empty for that folder itself.
std::string relativePath(const std::string& path, const std::string& base, bool baseIsFolder);

// True only when `path` names an entry directly inside `parent`, after resolving both. This guards every
// recursive removal, so a path with "." or ".." components, or one that leads elsewhere through a symbolic
// link, is never a direct child.
bool isDirectChild(const std::string& parent, const std::string& path);

// "file://" + path for an absolute path, "file:" + path otherwise, percent-encoded with '/' kept.
std::string toFileUrl(const std::string& path);

}  // namespace filesystem
