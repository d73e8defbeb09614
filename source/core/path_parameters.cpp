/*
 * Moves path parameters between their local form and the form stored in a parameter map. Single
 * paths, lists and groups all pass through readOne and writeOne, which decide from the flags and
 * the path's beginning whether it is converted against the network storage root. Writers compare
 * with the default before converting, so both sides of that comparison are local forms. Groups are
 * stored as one flat list with their sizes beside it and are cut apart again on reading.
 */
#include "core/path_parameters.h"

#include "core/exceptions.h"
#include "core/network_root.h"
#include "core/path_names.h"
#include "core/text_utils.h"

namespace {

// Whether the ".." steps of a relative path climb above the folder it is taken against.
bool climbsAbove(const std::string& path) {
    // The depth is tested after every step, not just at the end: "../a" finishes at 0 but has
    // already left the folder at -1. "a/../b" goes 1, 0, 1 and stays inside.
    int depth = 0;
    for (const std::string& part : filesystem::splitPath(replaceAllCopy(path, "\\", "/"))) {
        if (part == ".")
            continue;
        depth += part == ".." ? -1 : 1;
        if (depth < 0)
            return true;
    }
    return false;
}

std::string fromStorageRoot(const std::string& key, const std::string& path) {
    // The check has to come before absolutePath, because the ".." steps may be resolved away
    // there. Absolute paths are not refused, as toStorageRoot writes them for files outside the
    // root.
    if (filesystem::isRelative(path) && climbsAbove(path))
        throw invalid_parameter("Invalid parameter: " + key + " leaves the network storage root: " + path);
    return filesystem::absolutePath(path, networkRootPath(), true);
}

std::string toStorageRoot(const std::string& path) {
    // With the root "/srv/store", "/srv/store/p/a" becomes "p/a", while "/data/a" would need
    // "../../data/a" and so travels as an absolute path.
    const std::string relative = filesystem::relativePath(path, networkRootPath(), true);
    // Outside the root the absolute path travels as it is; the reader refuses relative paths that climb out.
    if (climbsAbove(relative))
        return filesystem::absolutePath(path, filesystem::currentPath(), true);
    // The root itself: an empty text would read back as no path at all.
    return relative.empty() ? "." : relative;
}

std::string readOne(const std::string& key, const std::string& path, const ParamCodecOptions& flags) {
    return flags.portablePaths && isRelocatablePath(path) ? fromStorageRoot(key, path) : path;
}

std::string writeOne(const std::string& path, const ParamCodecOptions& flags) {
    return flags.portablePaths && isRelocatablePath(path) ? toStorageRoot(path) : path;
}

}  // namespace

bool isRelocatablePath(const std::string& path) {
    if (path.empty())
        return false;
    // An opening brace alone does not exempt a path; only the three placeholders below do.
    if (path[0] != '{')
        return true;
    return !startsWith(path, "{projectpath}") && !startsWith(path, "{projectfolder}") &&
           !startsWith(path, "{imagefolder}");
}

void readProjectPath(const ParamMap& map, const std::string& key, std::string& path, const ParamCodecOptions& flags) {
    // An absent key keeps the current value as it is; it is a local path already.
    const auto it = map.find(key);
    if (it != map.end())
        path = readOne(key, it->second.toString(), flags);
}

void writeProjectPath(ParamMap& map, const std::string& key, const std::string& path,
                      const std::string& defaultPath, const ParamCodecOptions& flags) {
    if (!flags.includeDefaults && path == defaultPath)
        return;
    map[key] = Variant(writeOne(path, flags));
}

void readProjectPathList(const ParamMap& map, const std::string& key, std::vector<std::string>& paths,
                         const ParamCodecOptions& flags) {
    // A path refused further down throws out of the loop and leaves the list holding the paths
    // read before it.
    paths.clear();
    const auto it = map.find(key);
    if (it == map.end())
        return;
    for (const std::string& path : it->second.toStringList())
        paths.push_back(readOne(key, path, flags));
}

void writeProjectPathList(ParamMap& map, const std::string& key, const std::vector<std::string>& paths,
                          const std::vector<std::string>& defaultPaths, const ParamCodecOptions& flags) {
    if (!flags.includeDefaults && paths == defaultPaths)
        return;
    std::vector<std::string> stored;
    stored.reserve(paths.size());
    for (const std::string& path : paths)
        stored.push_back(writeOne(path, flags));
    map[key] = Variant(stored);
}

void readProjectPathGroups(const ParamMap& map, const std::string& key,
                           std::vector<std::vector<std::string>>& groups, const ParamCodecOptions& flags) {
    // The groups are filled only after all checks have passed, so an exception leaves them empty
    // rather than half read.
    groups.clear();
    std::vector<std::string> paths;
    const auto pathsEntry = map.find(key + ".paths");
    if (pathsEntry == map.end())
        return;
    readProjectPathList(map, key + ".paths", paths, flags);
    const auto sizesEntry = map.find(key + ".groups");
    // The writer stores sizes only for two or more groups, so a list without sizes is read as one
    // group.
    if (sizesEntry == map.end()) {
        groups.push_back(std::move(paths));
        return;
    }
    const std::vector<int32_t> sizes = sizesEntry->second.toVector<int32_t>();
    uint64_t total = 0;
    for (int32_t size : sizes) {
        // The sign is tested before the cast, which would turn a negative size into a huge number.
        // The total is checked after each addition: for five paths, sizes 2 and 3 pass, but 2 and
        // 4 reach 6 and throw.
        if (size < 0 || (total += static_cast<uint64_t>(size)) > paths.size())
            throw invalid_parameter("Invalid parameter: " + key + ".groups does not match " + key + ".paths");
    }
    size_t next = 0;
    for (int32_t size : sizes) {
        // The check above keeps both iterators within the list. Sizes 2 and 1 over a, b, c give
        // the groups (a, b) and (c); a size of 0 gives an empty group.
        groups.emplace_back(paths.begin() + next, paths.begin() + next + size);
        next += size;
    }
}

void writeProjectPathGroups(ParamMap& map, const std::string& key,
                            const std::vector<std::vector<std::string>>& groups,
                            const std::vector<std::vector<std::string>>& defaultGroups,
                            const ParamCodecOptions& flags) {
    if (!flags.includeDefaults && groups == defaultGroups)
        return;
    std::vector<std::string> paths;
    std::vector<int32_t> sizes;
    for (const auto& group : groups) {
        // Paths are appended group by group, and the reader relies on this order to cut the list
        // by sizes alone.
        for (const std::string& path : group)
            paths.push_back(writeOne(path, flags));
        sizes.push_back(static_cast<int32_t>(group.size()));
    }
    map[key + ".paths"] = Variant(paths);
    if (groups.size() >= 2)
        map[key + ".groups"] = Variant(sizes);
}

std::string enumName(int32_t value, const EnumNameEntry* table) {
    if (!table)
        return std::string();
    // The loop stops only at a match or at the row with a null name, so a table must end with such
    // a row.
    for (const EnumNameEntry* row = table; row->name; ++row)
        if (row->value == value)
            return row->name;
    return std::to_string(value);
}
