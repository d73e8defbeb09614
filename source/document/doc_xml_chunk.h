#pragma once

// The "chunk" element: its sensors, components, cameras with their groups, markers, scale bars, the
// chunk-level asset lists, the frames list and the chunk's settings (transform, coordinate systems, angle
// convention, region, accuracies, metadata). The same element is the body of camera and marker documents,
// which restrict the kinds through the dump's filter.

#include <memory>
#include <string>

#include "core/doc_node.h"

class Chunk;
class ProjectDump;

namespace doc_xml {

// `basePath` is the container the element will be stored in; frame paths are written relative to its folder
// (none for an empty base path).
bool writeChunkContents(ProjectDump& dump, DocNode& element, const std::shared_ptr<Chunk>& chunk,
                        const std::string& basePath);
// Frame paths resolve against the folder of `basePath` and must lie inside `projectFolder` (any place when it
// is empty).
bool readChunkContents(ProjectDump& dump, const DocNode& element, const std::shared_ptr<Chunk>& chunk,
                       const std::string& basePath, const std::string& projectFolder);

// Gives every aligned regular camera without a component the active one (created once when there is none).
void assignAlignedCamerasToComponent(Chunk& chunk);

}  // namespace doc_xml
