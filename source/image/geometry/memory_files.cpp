#include "image/geometry/memory_files.h"

namespace geometry {

bool addMemoryFile(MemoryFileSet& files, const std::string& name, const std::string& contents) {
    return files.try_emplace(name, contents).second;
}

}  // namespace geometry
