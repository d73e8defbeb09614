#pragma once

// Lexical path tests for paths that peers send: project paths relative to the shared storage root, and
// storage roots a server asks a worker to use. Nothing here looks at the file system.

#include <string>

namespace network {

// Backslashes as "/", "." components and repeated separators removed, ".." taken back against the
// component before it (kept when there is none). "a//b/./c" gives "a/b/c"; a leading "/" stays.
std::string normalizePath(const std::string& path);

// Not empty, not absolute (no leading "/" or "\", no drive letter) and without a ".." component.
bool isSafeRelativePath(const std::string& path);

// `path` is `root` itself or lies below it, after normalising both; never for an empty root.
bool isInsideRoot(const std::string& path, const std::string& root);

}  // namespace network
