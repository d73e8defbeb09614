#pragma once

// The front of project loading and saving: the one place that turns a path given by a user, a script or a
// network job into the right reader or writer. ".qlx" is a project file with its "<name>.files" folder,
// ".qlz" a single-file project archive, ".opz" a lens calibration tool project (read only). Any other
// extension follows the `archive` flag. Backslashes in paths become "/" before anything is read or written.
//
// Loading never damages the caller's document: a reader fills staged chunks and the document takes them only
// when the whole read succeeded. Saving an archive writes "<path>.tmp", syncs it and renames it over the
// target, so the target is always either the old or the new archive.

#include <memory>
#include <string>

#include "core/progress_callback.h"
#include "document/object_key.h"

class Workspace;

enum class ProjectFormat {
    ProjectFile,         // ".qlx" with its "<name>.files" folder
    Archive,             // ".qlz" single-file archive
    CalibrationProject,  // ".opz", read only
};

// The path with every backslash turned into "/".
std::string normalizeProjectPath(const std::string& path);
// The extension of the file name from its last ".", lower case, dot included; empty without one.
std::string projectExtension(const std::string& path);
// The format a path is loaded in: ".qlx", ".qlz" and ".opz" ignore `archive`; anything else is an archive
// when `archive` is set, a project file otherwise.
ProjectFormat projectFormatForLoad(const std::string& path, bool archive);
// The format a path is saved in: ".qlx" or (not ".qlz" and not `archive`) is a project file, else an archive.
// ".opz" cannot be written and is refused ("Can't save calibration tool project").
ProjectFormat projectFormatForSave(const std::string& path, bool archive);

struct ProjectLoadOptions {
    // Take no project lock and leave the document read-only (".qlx" only; archives and calibration
    // projects have no lock).
    bool readOnly = false;
    // Override of the format for paths whose extension is neither ".qlx", ".qlz" nor ".opz".
    bool archive = true;
};

struct ProjectLoadResult {
    ProjectFormat format = ProjectFormat::ProjectFile;
    // The absolute path with "/" separators that the document was bound to.
    std::string path;
    // The archive and calibration readers ask for the photo completion pass of the load task.
    bool needsCompletion = false;
};

// Fills `document` from the project at `path` (progress 0..100 of `progress`). A ".qlx" project takes the
// project lock unless `readOnly` is set (a lock held elsewhere opens read-only, no error); a ".opz" import
// always ends read-only. On success the document's path is the absolute path and it is marked unmodified.
// Failures throw; the document keeps what it had for archives and calibration projects.
ProjectLoadResult loadProject(const std::shared_ptr<Workspace>& document, const std::string& path,
                              const ProjectLoadOptions& options, const ProgressCallback& progress);

struct ProjectSaveOptions {
    // Archive version text ("2.2.0" default); a text the writer does not accept keeps "2.2.0", no error.
    std::string version;
    // Chunks to write; empty means all.
    KeySet chunks;
    // Override of the format for paths whose extension is neither ".qlx" nor ".qlz".
    bool archive = true;
    // Archive settings: deflate level (0 stores every member), photo paths absolute, markers written.
    int compressionLevel = 6;
    bool absolutePaths = false;
    bool markers = true;
};

// Writes `document` to `path` (already expanded from templates by the caller). A ".qlx" path equal to the
// document's own path saves in place; another ".qlx" path writes a copy and leaves the document bound to its
// project. An archive is written through "<path>.tmp" (synced, renamed over the target); a failure removes
// the ".tmp" and throws file_io_error "Can't save project" (or passes the writer's exception on). A document
// without a project folder saved whole into an archive is bound to the new archive. Returns the format used.
ProjectFormat saveProject(const std::shared_ptr<Workspace>& document, const std::string& path,
                          const ProjectSaveOptions& options, const ProgressCallback& progress);

// The archive way alone: "<path>.tmp", sync, rename; used by saveProject and by callers that already chose.
void saveProjectArchive(const std::shared_ptr<Workspace>& document, const std::string& path,
                        const ProjectSaveOptions& options, const ProgressCallback& progress);
