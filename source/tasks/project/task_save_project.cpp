/*
 * Saves a document to a target path in one of several ways. The path has its placeholders expanded
 * from the current project, is made absolute, and its folder is created before anything is
 * written. The extension, with the archive parameter as tie-breaker, then picks a project file or
 * an archive. A project file save goes in place, to a copy, or turns an unsaved document into a
 * new project; which one depends on the document's path, its files path and the chunk selection.
 */
#include "tasks/project/task_save_project.h"

#include "core/exceptions.h"
#include "core/file_system.h"
#include "core/path_names.h"
#include "document/processing_settings.h"
#include "document/project_io.h"
#include "document/workspace.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <stdexcept>

namespace {

std::string withSlashes(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// The search resumes behind the inserted text, so a replacement that itself contains the searched
// text is not expanded again and the loop ends. The searched text must not be empty.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The project placeholders of a save target, taken from the document's current project.
std::string expandProjectPlaceholders(std::string path, const std::string& projectPath) {
    replaceAll(path, "{projectpath}", projectPath);
    // With the project "/data/site.qlx", the target "{projectfolder}/{projectname}_v2.qlx" becomes
    // "/data/site_v2.qlx". For a document that has no path yet, the folder and the name expand to
    // nothing.
    replaceAll(path, "{projectfolder}", projectPath.empty() ? std::string() : filesystem::parentPath(projectPath));
    replaceAll(path, "{projectname}", projectPath.empty() ? std::string() : filesystem::stem(projectPath));
    replaceAll(path, "{filenum}", "0");
    return path;
}

}  // namespace

void TaskSaveProject::process(const std::shared_ptr<Workspace>& document, const ProgressCallback& progress) {
    if (!document) throw std::runtime_error("Null document");
    progress.status("Saving project...");
    std::string path = expandProjectPlaceholders(params_.path, document->path());
    if (path.empty()) throw std::runtime_error("Empty project path");
    // Made absolute with forward slashes before it is compared with the document's own path in
    // saveProjectFile; a relative spelling of the same file would otherwise not compare equal.
    path = withSlashes(filesystem::absolutePath(path, filesystem::currentPath(), true));
    const std::string folder = filesystem::parentPath(path);
    if (!folder.empty() && !filesystem::createDirectories(folder))
        throw file_io_error("Can't create folder: " + folder);
    const auto start = std::chrono::steady_clock::now();

    const std::string extension = filesystem::extensionLower(path);
    // The two known extensions decide by themselves, whatever the archive parameter says. Any
    // other one, such as "site.bak", becomes a project file when archive is off and an archive
    // when it is on.
    if (extension == ".qlx" || (extension != ".qlz" && !params_.archive))
        saveProjectFile(document, path, progress);
    else
        saveArchive(document, path, progress);

    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    std::cout << "saved project in " << std::max<double>(0.0, static_cast<double>(micros) / 1e6) << " sec" << std::endl;
}

void TaskSaveProject::saveProjectFile(const std::shared_ptr<Workspace>& document, const std::string& path,
                                      const ProgressCallback& progress) {
    if (path == document->path()) {
        document->save(progress);
        return;
    }
    // Either condition is enough: a document that already has its own data folder is copied, and
    // so is a selection of chunks from a document that was never saved.
    if (!document->filesPath().empty() || !params_.chunks.empty()) {
        // A copy as a new project; the document stays bound to its own project.
        const std::shared_ptr<Workspace> copy =
            params_.chunks.empty() ? document->saveProject(path, progress)
                                   : document->saveProject(path, KeySet(params_.chunks.begin(), params_.chunks.end()),
                                                           progress);
        if (!copy) throw file_io_error("Can't save project");
        return;
    }
    // A document that has never been saved becomes the new project: its data folder is "<name>.files"
    // beside the project file.
    const std::string files = filesystem::parentPath(path) + "/" + filesystem::stem(path) + ".files/project.zip";
    // The lock file lives in the data folder, so the folder comes first.
    if (!filesystem::createDirectories(filesystem::parentPath(files)))
        throw file_io_error("Can't create folder: " + filesystem::parentPath(files));
    // Both paths must be set before locking and saving, because neither of those calls is given a
    // path and they work on the document's own project.
    document->setFilesPath(files);
    document->setPath(path);
    if (!document->lock(false)) throw std::runtime_error("Can't lock project for writing.");
    document->save(progress);
    // Cleared only after the save has returned, so a save that throws does not mark the document
    // as unmodified.
    document->setModified(false, true);
}

void TaskSaveProject::saveArchive(const std::shared_ptr<Workspace>& document, const std::string& path,
                                  const ProgressCallback& progress) {
    ProjectSaveOptions options;
    options.version = params_.version;
    options.chunks = KeySet(params_.chunks.begin(), params_.chunks.end());
    options.archive = params_.archive;
    // Compression and absolute paths come from the application's processing settings, while
    // version, chunks and archive come from the task's parameters.
    const ProcessingSettings settings = processingSettings();
    options.compressionLevel = settings.projectCompression;
    options.absolutePaths = settings.projectAbsolutePaths;
    saveProjectArchive(document, path, options, progress);
    // A document without a project folder saved whole becomes the archive's document.
    if (params_.chunks.empty() && document->filesPath().empty()) document->setPath(path);
}
