/*
 * Delivers a named file to a map, an archive or a folder, chosen by which pointer the constructor
 * set; the folder is used when both are null.
 */
#include "image/geometry/memory_files.h"

namespace geometry {

bool addMemoryFile(MemoryFileSet& files, const std::string& name, const std::string& contents) {
    return files.try_emplace(name, contents).second;
}

}  // namespace geometry

#include <sstream>

#include "core/utf8_fstream.h"
#include "core/zip_writer.h"

namespace geometry {

namespace {

bool safeRelativeName(const std::string& name) {
    if (name.empty() || name[0] == '/' || name[0] == '\\' || name.find(':') != std::string::npos) return false;
    std::string part;
    std::istringstream parts(name);
    // Splitting at '/' leaves backslashes inside a part, hence the extra tests: "a/../b" and
    // "a\..\b" are refused, "a..b" passes.
    while (std::getline(parts, part, '/'))
        if (part == ".." || part.find("\\..") != std::string::npos || part.rfind("..\\", 0) == 0) return false;
    return true;
}

}  // namespace

bool ModelFileDestination::addFile(const std::string& name, const std::string& contents) {
    if (memory_) return addMemoryFile(*memory_, name, contents);
    // The name is checked before it is recorded, so a refused name does not occupy the set.
    if (!safeRelativeName(name) || !written_.insert(name).second) return false;
    if (zip_) return zip_->addFile(name, contents);
    utf8::ofstream out(folder_ + "/" + name, std::ios_base::out | std::ios_base::binary);
    out.write(contents.data(), std::streamsize(contents.size()));
    out.close();
    return true;
}

}  // namespace geometry
