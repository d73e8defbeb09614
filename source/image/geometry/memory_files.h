#pragma once

// The in-memory destination of the model writers: named files kept in an ordered map.

#include <map>
#include <string>

namespace geometry {

using MemoryFileSet = std::map<std::string, std::string>;

// Stores the contents under the name unless the name is taken: the first file of a name wins (false).
bool addMemoryFile(MemoryFileSet& files, const std::string& name, const std::string& contents);

}  // namespace geometry

#include <set>

class ZipWriter;

namespace geometry {

// Where a model writer puts the files it produces: a ZIP archive, a folder on disk or an in-memory set.
// A name is written once whatever the destination: a second file of that name is refused (false), as the
// in-memory set does, so that no destination silently keeps two members of one name or overwrites the
// first file with the second. Names are relative: an absolute name or one with a ".." part is refused.
class ModelFileDestination {
public:
    explicit ModelFileDestination(MemoryFileSet& memory) : memory_(&memory) {}
    explicit ModelFileDestination(ZipWriter& zip) : zip_(&zip) {}
    explicit ModelFileDestination(const std::string& folder) : folder_(folder) {}

    // Disk and archive failures throw file_io_error.
    bool addFile(const std::string& name, const std::string& contents);

private:
    MemoryFileSet* memory_ = nullptr;
    ZipWriter* zip_ = nullptr;
    std::string folder_;
    std::set<std::string> written_;
};

}  // namespace geometry
