#pragma once

// The contents of a frame document: the frame's cameras with their photos, the marker projections, and one
// entry per product container (tie points, point clouds, models, ...).

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/doc_node.h"

class Asset;
class Frame;
class ProjectDump;

namespace doc_xml {

// `basePath` is the container the element is stored in; photo and asset paths are written relative to its
// folder (asset paths not at all for an empty base path).
// `staged` gives the containers of assets first stored in the running save, which take their paths only
// at the commit.
bool writeFrameContents(ProjectDump& dump, DocNode& element, const std::shared_ptr<Frame>& frame,
                        const std::string& basePath, const std::map<const Asset*, std::string>& staged = {});
// Asset containers must lie inside `projectFolder` (any place when it is empty). Nothing of the frame changes
// before the whole element has been checked; `beforeApply` runs between the check and the changes.
bool readFrameContents(ProjectDump& dump, const DocNode& element, const std::shared_ptr<Frame>& frame,
                       const std::string& basePath, const std::string& projectFolder,
                       const std::function<void()>& beforeApply = {});

}  // namespace doc_xml
