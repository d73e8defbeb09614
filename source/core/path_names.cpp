/*
 * Takes path texts apart by their separators and resolves them against folders and the file
 * system. Absolute and relative forms go to the codec from utf8::codec() when there is one, and
 * otherwise to the code here. In that code absolutePath joins the texts and hands the result to
 * canonicalPath, which calls absolutePath in turn when realpath fails, so a change to either must
 * keep that exchange finite. Texts are UTF-8 inside the program and are converted around the
 * system calls.
 */
#include "core/path_names.h"

#include "core/text_utils.h"
#include "core/utf8_codec.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <unistd.h>

namespace filesystem {

namespace {

std::string withSlashes(std::string path) {
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

void join(std::string& result, const std::string& part) {
    if (!result.empty() && result.back() != '/') result.push_back('/');
    result += part;
}

}  // namespace

bool isHttpUrl(const std::string& path) {
    // compare looks at no more characters than the path has, so a path shorter than the prefix is
    // simply unequal.
    return path.compare(0, 7, "http://") == 0 || path.compare(0, 8, "https://") == 0;
}

std::string currentPath() {
    std::size_t size = 4096;
    for (;;) {
        std::unique_ptr<char[]> buffer(new char[size]);
        if (::getcwd(buffer.get(), size)) return utf8::fromLocal(buffer.get());
        // ERANGE means that the buffer was too small, the one failure a larger buffer can cure.
        // Sizes double from 4096 up to 1 MiB, then the search gives up.
        if (errno != ERANGE || size >= (std::size_t(1) << 20)) return std::string();
        size *= 2;
    }
}

bool isRelative(const std::string& path) {
    if (isHttpUrl(path)) return false;
    return path.empty() || path[0] != '/';
}

bool isAbsolute(const std::string& path) { return !isRelative(path); }

std::string parentPath(const std::string& path) {
    std::string p = withSlashes(path);
    std::size_t slash = p.rfind('/');
    // A trailing separator counts as the last one: "a/b/" gives "a/b", and fileName gives an empty
    // text for it.
    if (slash == std::string::npos || slash == 0) return std::string();
    return p.substr(0, slash);
}

std::string fileName(const std::string& path) {
    std::string p = withSlashes(path);
    std::size_t slash = p.rfind('/');
    if (slash == std::string::npos) return p;
    return p.substr(slash + 1);
}

std::string stem(const std::string& path) {
    std::string name = fileName(path);
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return name;
    // Only the last dot divides the name: "a.tar.gz" has the stem "a.tar" and the extension ".gz".
    // A name such as ".profile" has an empty stem and is all extension.
    return name.substr(0, dot);
}

std::string extension(const std::string& path) {
    std::string name = fileName(path);
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return std::string();
    return name.substr(dot);
}

std::string stemLower(const std::string& path) { return utf8::toLower(stem(path)); }

std::string extensionLower(const std::string& path) { return utf8::toLower(extension(path)); }

std::string replaceExtension(const std::string& path, const std::string& extension) {
    // One search for separators and dots finds whichever comes last. In "a.b/c" that is the slash,
    // so the dot belongs to a folder and ".prj" is appended, giving "a.b/c.prj".
    std::size_t found = path.find_last_of("/\\.");
    if (found != std::string::npos && path[found] == '.') return path.substr(0, found) + extension;
    return path + extension;
}

std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The end of the text acts as a final separator, and start then moves past the size, which
    // ends the loop. "/a//b/" gives "a" and "b"; the leading slash leaves no trace, so callers
    // must know whether the path was absolute.
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

std::string absolutePath(const std::string& path, const std::string& base, bool baseIsFolder) {
    // URLs bypass the codec: an absolute one is returned as it stands, and one used as base is
    // joined as text.
    if (!isHttpUrl(path) && !isHttpUrl(base)) {
        if (utf8::Codec* c = utf8::codec()) return c->absolutePath(path, base, baseIsFolder ? 1 : 0);
    }
    if (!isRelative(path)) return path;
    std::string p = withSlashes(path);
    std::string b = withSlashes(base);
    // A base that names a file is cut back to its folder: "/data/run.txt" becomes "/data". Without
    // a slash nothing is left, and the current folder takes its place below.
    if (!baseIsFolder) {
        std::size_t slash = b.rfind('/');
        if (slash == std::string::npos) b.clear();
        else if (slash == 0) b = "/";  // a file directly in the root folder
        else b.resize(slash);
    }
    std::string result;
    // An absolute base starts from an empty result, to which join adds no separator.
    if (isRelative(b)) result = currentPath();
    if (!b.empty() && b != ".") join(result, b);
    if (!p.empty()) join(result, p);
    return withSlashes(canonicalPath(result));
}

std::string canonicalPath(const std::string& path) {
    if (isHttpUrl(path)) return path;
    std::string local = utf8::toLocal(path);
    // realpath succeeds only for an existing path. Given a null buffer it allocates the result,
    // which has to be released with free after it has been copied.
    if (char* resolved = ::realpath(local.c_str(), nullptr)) {
        std::string result = utf8::fromLocal(resolved);
        std::free(resolved);
        return result;
    }
    std::string current = currentPath();
    // Without a current folder a relative path has nothing to be anchored to; resolving it against an
    // empty base would come straight back here.
    if (isRelative(path) && current.empty()) return path;
    // This ends after at most one more round: an absolute path is returned at once, and a relative
    // one comes back here joined to the current folder and therefore absolute.
    return absolutePath(path, current, true);
}

std::string relativePath(const std::string& path, const std::string& base, bool baseIsFolder) {
    if (utf8::Codec* c = utf8::codec()) return c->relativePath(path, base, baseIsFolder ? 1 : 0);
    if (path.empty()) return std::string();
    std::string p = withSlashes(canonicalPath(path));
    std::string b = withSlashes(canonicalPath(base));
    if (!baseIsFolder) {
        std::size_t slash = b.rfind('/');
        if (slash != std::string::npos) b.resize(slash);
    }
    std::vector<std::string> baseParts = splitPath(b);
    std::vector<std::string> pathParts = splitPath(p);
    // The common leading components are dropped, each remaining base component becomes "..", and
    // the rest of the path follows. "/a/b/c" against the folder "/a/x" shares "a" and gives
    // "../b/c".
    std::size_t common = 0;
    while (common < baseParts.size() && common < pathParts.size() && baseParts[common] == pathParts[common])
        ++common;
    std::string result;
    for (std::size_t i = common; i < baseParts.size(); ++i) join(result, "..");
    for (std::size_t i = common; i < pathParts.size(); ++i) join(result, pathParts[i]);
    return result;
}

bool isDirectChild(const std::string& parent, const std::string& path) {
    if (parent.empty() || path.empty()) return false;
    std::string p = withSlashes(path);
    for (const std::string& part : splitPath(p))
        if (part == "." || part == "..") return false;
    std::string name = fileName(p);
    if (name.empty()) return false;

    // Compare the resolved forms component by component, so that neither a symbolic link nor a textual
    // prefix ("/x/yz" against "/x/y") can make a foreign folder look like a child.
    std::vector<std::string> resolvedPath = splitPath(withSlashes(canonicalPath(p)));
    std::vector<std::string> resolvedParent = splitPath(withSlashes(canonicalPath(parent)));
    if (resolvedPath.size() != resolvedParent.size() + 1) return false;
    for (std::size_t i = 0; i < resolvedParent.size(); ++i)
        if (resolvedPath[i] != resolvedParent[i]) return false;
    // A link to a sibling passes the folder comparison, but its resolved name differs: with
    // "/x/link" leading to "/x/real", the last component is "real" and not "link".
    return resolvedPath.back() == name;
}

std::string toFileUrl(const std::string& path) {
    // A leading backslash counts as absolute too, since it is a slash by the time it is encoded;
    // isRelative would not see it that way.
    bool absolute = !path.empty() && (path[0] == '/' || path[0] == '\\');
    return (absolute ? "file://" : "file:") + urlEncode(withSlashes(path), "/", "");
}

}  // namespace filesystem
