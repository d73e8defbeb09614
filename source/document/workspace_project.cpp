/*
 * Reads and writes the small XML pointer file that stands for a project and leads to its
 * container. Saving writes a version and a path template through a temporary file. Opening parses
 * and checks the pointer, turns the template into a real container path, and only then clears the
 * workspace, sets both paths and loads.
 */
#include <stdexcept>

#include "core/doc_node.h"
#include "core/document_version.h"
#include "core/path_names.h"
#include "core/text_utils.h"
#include "document/save_commit.h"
#include "document/workspace.h"
#include "image/metadata/lock_file.h"

namespace {

const char* const kPointerVersion = "1.2.0";
// Written literally, placeholder included, so the pointer holds no project name of its own;
// openProject puts in the stem of the pointer's current file name. A pointer with stem "site"
// leads to "site.files/project.zip" beside it.
const char* const kPointerPath = "{projectname}.files/project.zip";
const char* const kProjectName = "{projectname}";

std::string withSlashes(std::string path) {
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

}  // namespace

void Workspace::writePointerFile(const std::string& path) {
    auto root = makeDocNode("document");
    root->setAttribute("version", kPointerVersion);
    root->setAttribute("path", kPointerPath);
    writeFileSynced(path, writeXml(*root));
}

void Workspace::savePointerFile(const std::string& path) {
    const std::string temporary = SaveCommit::temporaryPath(path);
    // If this write throws, replace is not reached.
    writePointerFile(temporary);
    SaveCommit::replace(path, temporary);
}

bool Workspace::openProject(const std::string& path) {
    std::string pointer = path;
    if (!filesystem::isHttpUrl(pointer)) pointer = filesystem::canonicalPath(pointer);
    pointer = withSlashes(pointer);

    // Everything that can refuse the file happens before the document is touched.
    const std::unique_ptr<DocNode> root = parseXmlFile(pointer);
    if (root->name() != "document") return false;
    const std::string version = root->attribute("version");
    std::string container = root->attribute("path");
    if (version.empty() || container.empty()) return false;
    // The result is not used, so a version can be refused here only by an exception, unlike the
    // false returned above.
    checkDocumentVersion(version);

    const std::size_t placeholder = container.find(kProjectName);
    // Only the first placeholder is filled in; a path without one is taken as it is.
    if (placeholder != std::string::npos)
        container.replace(placeholder, std::string(kProjectName).size(), filesystem::stem(pointer));
    if (!filesystem::isHttpUrl(container) && filesystem::isRelative(container))
        container = filesystem::absolutePath(container, filesystem::parentPath(pointer), true);
    container = withSlashes(container);

    clear();
    setPath(pointer);
    setFilesPath(container);
    // A save killed after its commit point is finished before anything reads the project, unless a live
    // process still holds it (that process finishes its own save).
    const std::string folder = filesFolder();
    if (!folder.empty() && LockFile(lockFilePath()).isUnlocked()) SaveCommit::recover(folder);
    setLoaded(false);
    setModified(false, false);
    load(ProgressCallback());
    return true;
}
