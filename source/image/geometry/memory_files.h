#pragma once

// The in-memory destination of the model writers: named files kept in an ordered map.

#include <map>
#include <string>

namespace geometry {

using MemoryFileSet = std::map<std::string, std::string>;

// Stores the contents under the name unless the name is taken: the first file of a name wins (false).
bool addMemoryFile(MemoryFileSet& files, const std::string& name, const std::string& contents);

}  // namespace geometry
