#pragma once

// Path-valued task parameters in a ParamMap. When a task travels through network processing
// (ParamCodecOptions::portablePaths), plain paths are stored relative to the network storage root and made
// absolute again on the worker; paths that begin with a project placeholder are expanded later against the
// project's own location and are left alone.
//
// A relative path that arrives from the network is confined to the storage root: one whose ".." steps climb
// above the root is refused with invalid_parameter. A path outside the root is therefore written as the
// absolute path it is, never as a relative path that climbs out of the root.

#include <cstdint>
#include <string>
#include <vector>

#include "core/param_map.h"

// Not empty and not beginning with "{projectpath}", "{projectfolder}" or "{imagefolder}".
bool isRelocatablePath(const std::string& path);

// An absent key keeps the current value.
void readProjectPath(const ParamMap& map, const std::string& key, std::string& path, const ParamCodecOptions& flags);
// Nothing is written for a path equal to its default unless includeDefaults is set.
void writeProjectPath(ParamMap& map, const std::string& key, const std::string& path,
                      const std::string& defaultPath, const ParamCodecOptions& flags);
// The list is cleared first; an absent key leaves it empty.
void readProjectPathList(const ParamMap& map, const std::string& key, std::vector<std::string>& paths,
                         const ParamCodecOptions& flags);
void writeProjectPathList(ParamMap& map, const std::string& key, const std::vector<std::string>& paths,
                          const std::vector<std::string>& defaultPaths, const ParamCodecOptions& flags);
// Stored under key + ".paths" (all paths) and, for two or more groups, key + ".groups" (the group sizes).
// Reading throws invalid_parameter when the stored sizes are negative or add up to more than the paths.
void readProjectPathGroups(const ParamMap& map, const std::string& key,
                           std::vector<std::vector<std::string>>& groups, const ParamCodecOptions& flags);
void writeProjectPathGroups(ParamMap& map, const std::string& key,
                            const std::vector<std::vector<std::string>>& groups,
                            const std::vector<std::vector<std::string>>& defaultGroups, const ParamCodecOptions& flags);

// One row of an enumeration's name table; a row with a null name ends the table.
struct EnumNameEntry {
    int32_t value;
    const char* name;
};

// The name of the first row with the value; the value in decimal when no row has it; empty without a table.
std::string enumName(int32_t value, const EnumNameEntry* table);
