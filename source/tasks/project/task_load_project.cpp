/*
 * Opens a project into an existing document and reports progress and the time taken. The path is
 * made absolute first, then its format sends control either to the project file reader here or to
 * the document library's general loader. The project file branch validates the XML root before
 * opening, then takes the lock and can preload tie points chunk by chunk and frame by frame. Both
 * branches end in the same place, where the document gets its path and is marked unmodified.
 */
#include "tasks/project/task_load_project.h"

#include "core/doc_node.h"
#include "core/document_version.h"
#include "core/path_names.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/project_io.h"
#include "document/tie_points.h"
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

// The steady clock is unaffected by changes of the system time. The value is cut to whole
// microseconds first: 1,500,000 of them give 1.5.
double secondsSince(std::chrono::steady_clock::time_point start) {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    return std::max<double>(0.0, static_cast<double>(micros) / 1e6);
}

}  // namespace

void TaskLoadProject::process(const std::shared_ptr<Workspace>& document, const ProgressCallback& progress) {
    if (!document) throw std::runtime_error("Null document");
    progress.status("Loading project...");
    // The normalised path is written back into the parameters, so loadProjectFile and the format
    // check below see the same absolute path with forward slashes.
    params_.path = withSlashes(filesystem::absolutePath(params_.path, filesystem::currentPath(), true));
    const auto start = std::chrono::steady_clock::now();

    // Reading fills the bar only up to 95; the last step to 100 is reported once the document's
    // path and state are set.
    const ProgressAdaptor reading(progress, 0, 95);
    // The document library decides the format, so ".opz" stays a calibration import whatever `archive` says.
    if (projectFormatForLoad(params_.path, params_.archive) == ProjectFormat::ProjectFile) {
        loadProjectFile(document, reading);
    } else {
        ProjectLoadOptions options;
        options.readOnly = params_.read_only;
        options.archive = params_.archive;
        loadProject(document, params_.path, options, reading);
    }

    std::cout << "loaded project in " << secondsSince(start) << " sec" << std::endl;
    document->setPath(params_.path);
    document->setModified(false, true);
    progress.progress(100);
}

void TaskLoadProject::loadProjectFile(const std::shared_ptr<Workspace>& document, const ProgressCallback& progress) {
    // Everything that can refuse the file is checked before the document is touched.
    const std::unique_ptr<DocNode> root = parseXmlFile(params_.path);
    if (!root || root->name() != "document") throw std::runtime_error("Invalid project file");
    checkDocumentVersion(root->attribute("version"));
    if (root->attribute("path").empty()) throw std::runtime_error("Missing files folder path");

    if (!document->openProject(params_.path)) throw std::runtime_error("Invalid project file");
    // A document without a files path is neither locked nor preloaded.
    if (!document->filesPath().empty()) {
        // A project that another process holds opens read-only; that is not an error.
        if (!params_.read_only) document->lock(false);
        if (preload_assets) preload(document, progress);
    }
}

void TaskLoadProject::preload(const std::shared_ptr<Workspace>& document, const ProgressCallback& progress) {
    const KeyList keys = document->chunkKeys();
    const double count = static_cast<double>(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // Each chunk gets an equal share of the range: with 4 chunks, the one at index 1 covers 25
        // to 50. With no chunks the loop body never runs, so the division by zero is not reached.
        const ProgressAdaptor chunkRange(progress, i * 100.0 / count, (i + 1) * 100.0 / count);
        const std::shared_ptr<Chunk> chunk = document->findChunk(keys[i]);
        if (!chunk) continue;
        const KeyList frameKeys = chunk->frameKeysInOrder();
        for (std::size_t j = 0; j < frameKeys.size(); ++j) {
            const ProgressAdaptor frameRange(chunkRange, j * 100.0 / frameKeys.size(),
                                             (j + 1) * 100.0 / frameKeys.size());
            const auto frame = chunk->frameByKey(frameKeys[j]);
            if (!frame) continue;
            if (const std::shared_ptr<TiePoints> tiePoints = frame->tiePoints()) {
                // Tracks are loaded before points, and they take the frame's range from 5 to 50,
                // the points the rest.
                tiePoints->loadTracks(ProgressAdaptor(frameRange, 5, 50));
                tiePoints->loadAllPoints(ProgressAdaptor(frameRange, 50, 100));
            }
            // Reported for a frame without tie points too, so the bar moves on past it.
            frameRange.progress(100);
        }
        chunkRange.progress(100);
    }
}
