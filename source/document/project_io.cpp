/*
 * Picks a format from the lower-case extension, or from the caller's flag when the extension is
 * unknown, and passes the work to the document itself or to an archive or calibration reader or
 * writer. Loading fills the document first and binds it to the absolute path only after the reader
 * returned without throwing. Saving makes the path absolute, settles the format and creates the
 * folder before anything is written. Archives go through a temporary file that replaces the target
 * as the last step.
 */
#include "document/project_io.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "core/exceptions.h"
#include "core/file_system.h"
#include "core/path_names.h"
#include "document/calibration_project.h"
#include "document/chunk.h"
#include "document/project_archive.h"
#include "document/project_archive_elements.h"
#include "document/save_commit.h"
#include "document/workspace.h"

std::string normalizeProjectPath(const std::string& path) {
    std::string result = path;
    std::replace(result.begin(), result.end(), '\\', '/');
    return result;
}

std::string projectExtension(const std::string& path) {
    std::string extension = filesystem::extension(normalizeProjectPath(path));
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes of non-ASCII names can be where char is signed.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

ProjectFormat projectFormatForLoad(const std::string& path, bool archive) {
    // A known extension wins over the flag: "scan.QLZ" gives ".qlz" and loads as an archive even
    // with `archive` false, while "scan.dat" follows the flag.
    const std::string extension = projectExtension(path);
    if (extension == ".qlx") return ProjectFormat::ProjectFile;
    if (extension == ".qlz") return ProjectFormat::Archive;
    if (extension == ".opz") return ProjectFormat::CalibrationProject;
    return archive ? ProjectFormat::Archive : ProjectFormat::ProjectFile;
}

ProjectFormat projectFormatForSave(const std::string& path, bool archive) {
    const std::string extension = projectExtension(path);
    // Tested before the flag is looked at, so `archive` cannot turn an ".opz" target into an
    // archive under that name.
    if (extension == ".opz") throw file_io_error("Can't save calibration tool project");
    if (extension == ".qlx") return ProjectFormat::ProjectFile;
    if (extension == ".qlz") return ProjectFormat::Archive;
    return archive ? ProjectFormat::Archive : ProjectFormat::ProjectFile;
}

namespace {

std::string absoluteProjectPath(const std::string& path) {
    std::string result = normalizeProjectPath(path);
    // With the current folder "/work", "a\b.qlz" becomes "a/b.qlz" and then "/work/a/b.qlz". The
    // result is normalized again because the current folder may bring in separators of its own.
    if (filesystem::isRelative(result)) result = filesystem::absolutePath(result, filesystem::currentPath(), true);
    return normalizeProjectPath(result);
}

}  // namespace

ProjectLoadResult loadProject(const std::shared_ptr<Workspace>& document, const std::string& path,
                              const ProjectLoadOptions& options, const ProgressCallback& progress) {
    if (!document) throw std::invalid_argument("Null document");
    ProjectLoadResult result;
    result.format = projectFormatForLoad(path, options.archive);
    result.path = absoluteProjectPath(path);
    progress.status("Loading project...");
    switch (result.format) {
        case ProjectFormat::ProjectFile: {
            if (!document->openProject(result.path)) throw std::runtime_error("Invalid project file");
            // A project another process holds opens read-only, without an error.
            if (!options.readOnly) document->lock(false);
            break;
        }
        case ProjectFormat::Archive: {
            ProjectArchiveReader reader(document);
            reader.read(result.path, progress);
            result.needsCompletion = true;
            break;
        }
        case ProjectFormat::CalibrationProject: {
            CalibrationProjectReader reader(document);
            reader.read(result.path);
            // Saving refuses ".opz", so the imported document cannot be written back to the path
            // it is bound to below.
            document->setReadOnly(true);
            result.needsCompletion = true;
            break;
        }
    }
    // Reached only when no reader threw, so a failed archive or calibration read does not get as
    // far as changing the path or the modified flag here.
    document->setPath(result.path);
    document->setModified(false, true);
    progress.progress(100);
    return result;
}

void saveProjectArchive(const std::shared_ptr<Workspace>& document, const std::string& path,
                        const ProjectSaveOptions& options, const ProgressCallback& progress) {
    const std::string target = normalizeProjectPath(path);
    // The temporary file sits beside the target, which keeps the replacement below a rename within
    // one folder.
    const std::string temporary = target + ".tmp";
    ProjectArchiveWriter writer;
    // An unaccepted version text keeps the newest version, as the save task promises.
    writer.setVersion(options.version);
    writer.setCompressionLevel(options.compressionLevel);
    writer.setAbsolutePaths(options.absolutePaths);
    writer.setMarkerFlag(options.markers);
    writer.setChunkKeys(options.chunks);
    bool written = false;
    try {
        written = writer.write(document, temporary, progress);
        // The data must reach the disk before the rename; otherwise a crash could leave the
        // target's name on an incomplete archive. A throw from the sync also ends in the cleanup
        // below.
        if (written) syncFile(temporary);
    } catch (...) {
        filesystem::removeFile(temporary);
        throw;
    }
    // The writer can also give up by returning false instead of throwing; that case gets the same
    // cleanup and is turned into an exception here.
    if (!written) {
        filesystem::removeFile(temporary);
        throw file_io_error("Can't save project");
    }
    archive::runSaveTestHook(archive::SaveStage::BeforeRename);
    filesystem::replace(target, temporary);
    // The rename is an entry in the folder, so the folder is synced as well to make the
    // replacement survive a crash.
    syncFolder(filesystem::parentPath(target));
    archive::runSaveTestHook(archive::SaveStage::AfterRename);
}

ProjectFormat saveProject(const std::shared_ptr<Workspace>& document, const std::string& path,
                          const ProjectSaveOptions& options, const ProgressCallback& progress) {
    if (!document) throw std::invalid_argument("Null document");
    progress.status("Saving project...");
    const std::string target = absoluteProjectPath(path);
    const ProjectFormat format = projectFormatForSave(target, options.archive);
    const std::string folder = filesystem::parentPath(target);
    if (!folder.empty()) filesystem::createDirectories(folder);
    if (format == ProjectFormat::ProjectFile) {
        // A plain text comparison. It matches for a document loaded here because loadProject binds
        // it to a path built by the same absoluteProjectPath.
        if (target != document->path()) {
            // Writing a copy as another project is the document's own operation; it is not reachable from
            // here until the document library provides it.
            throw file_io_error("Can't save project: copying a project to another project file is not supported");
        }
        document->save(progress);
        return format;
    }
    saveProjectArchive(document, target, options, progress);
    // Only a save of all chunks rebinds the document, since an archive of selected chunks does not
    // hold everything. A document with a files folder stays bound to its project.
    if (options.chunks.empty() && document->filesPath().empty()) document->setPath(target);
    return format;
}
