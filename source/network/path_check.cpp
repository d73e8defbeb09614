/*
 * Splits paths at either kind of slash and judges the resulting components one by one. Both
 * normalizePath() and isSafeRelativePath() work on that list, while isInsideRoot() compares two
 * normalised strings, so spelling differences such as doubled slashes do not change its answer.
 */
#include "network/path_check.h"

#include <vector>

namespace network {

namespace {

std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : path) {
        if (c == '/' || c == '\\') {
            if (!current.empty())
                parts.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty())
        parts.push_back(current);
    return parts;
}

}  // namespace

std::string normalizePath(const std::string& path) {
    std::vector<std::string> kept;
    for (const std::string& part : components(path)) {
        if (part == ".")
            continue;
        // A ".." may only cancel a real name, not an earlier "..": "a/../../b" drops "a", keeps
        // the second ".." and gives "../b".
        if (part == ".." && !kept.empty() && kept.back() != "..") {
            kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    std::string out = !path.empty() && (path[0] == '/' || path[0] == '\\') ? "/" : "";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i)
            out += "/";
        out += kept[i];
    }
    return out;
}

bool isSafeRelativePath(const std::string& path) {
    if (path.empty() || path[0] == '/' || path[0] == '\\')
        return false;
    if (path.size() >= 2 && path[1] == ':')
        return false;
    for (const std::string& part : components(path))
        if (part == "..")
            return false;
    return true;
}

bool isInsideRoot(const std::string& path, const std::string& root) {
    if (root.empty())
        return false;
    const std::string base = normalizePath(root);
    const std::string candidate = normalizePath(path);
    for (const std::string& part : components(candidate))
        if (part == "..")
            return false;
    if (candidate == base)
        return true;
    // The closing slash makes the match end at a component boundary, so root "/data" does not
    // admit "/database". Root "/" already ends in one, and "//" would match no normalised path.
    const std::string prefix = base == "/" ? base : base + "/";
    return candidate.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace network
