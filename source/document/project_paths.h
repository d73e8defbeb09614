#pragma once

// Paths named by document state are confined to the project folder (the ".files" folder): paths read from a
// project are resolved inside it and refused otherwise, and nothing outside it is ever removed.

#include <string>

// True when `path` lies inside `folder` (or is it), both resolved (links and ".." components included).
bool isInsideFolder(const std::string& path, const std::string& folder);

// `path` resolved against `base` (relative paths) and required to lie inside `projectFolder`; throws
// std::runtime_error "Path outside of the project folder: " and the path otherwise.
std::string resolveInsideProject(const std::string& path, const std::string& base, const std::string& projectFolder);

// Removes a folder named by document state: it must lie directly in `parent`, and `parent` inside the
// project folder. Anything else is left alone with a "Warning: " line. False when nothing was removed.
bool removeDocumentFolder(const std::string& path, const std::string& parent, const std::string& projectFolder);
// The same for a file inside the project folder.
bool removeDocumentFile(const std::string& path, const std::string& projectFolder);
