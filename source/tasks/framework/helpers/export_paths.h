#pragma once

// One export path per asset when several assets of a chunk are exported at once: each named after the
// asset's label (blanks as underscores, repeated names numbered), with a "{frame}" field when more than
// one frame is written.

#include <map>
#include <memory>
#include <set>
#include <string>

class Chunk;

struct PathTemplateParts {
    std::string folder;     // up to and including the last '/' or '\'
    std::string stem;
    std::string extension;  // from the last '.' of the file name on, dot included
};

PathTemplateParts splitPathTemplate(const std::string& path);
// The path with "{frame}" before its extension, unless it holds a frame field already.
std::string withFrameField(const std::string& path);
// Clears `paths`, then gives every asset of the type whose key is in `keys` its path; keys naming no asset
// are left out.
void assetExportPaths(const std::shared_ptr<Chunk>& chunk, int type, const std::set<int>& keys,
                      const std::string& path, std::map<int, std::string>& paths, bool addFrameField);
