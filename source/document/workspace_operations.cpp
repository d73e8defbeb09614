// Operations on a document as a whole: copies, writing a new project, importing another document's chunks
// and geoids, and the user's selection applied in every chunk.

#include <iostream>
#include <stdexcept>

#include "core/exceptions.h"
#include "core/file_contents.h"
#include "core/file_system.h"
#include "core/path_names.h"
#include "crs/coordinate_operation_context.h"
#include "crs/geodetic_grid.h"
#include "document/asset_container.h"
#include "document/camera_base.h"
#include "document/camera_group.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/marker_base.h"
#include "document/processing_settings.h"
#include "document/scalebar_base.h"
#include "document/workspace.h"

namespace {

constexpr int kSelectedCameras = 68;  // selected regular cameras
constexpr int kSelectedMarkers = 17;  // selected regular markers
constexpr unsigned kSelectedClouds = 10;
constexpr unsigned kSelectedModels = 258;

// Cuts at the last dot, so "site.v2.qlx" gives "site.v2". A name whose only dot comes first, such
// as ".qlx", is kept whole and never becomes empty.
std::string stemOf(const std::string& name) {
    const auto dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// The counterpart of stemOf, with the dot included: the two results joined give the name back,
// which the numbering of geoid files depends on.
std::string extensionOf(const std::string& name) {
    const auto dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
}

// Tells whether a path is taken by whether its file information can be read; the contents aren't
// opened.
bool readable(const std::string& path) {
    FileInfo info;
    return filesystem::fileInfo(path, info);
}

}  // namespace

// The chunks keep their keys in the copy. It is given no path or project folder here, and its
// active chunk isn't set from this document.
std::shared_ptr<Workspace> Workspace::copy(const KeySet& keys) {
    auto result = Workspace::create();
    result->copyMetaFrom(*this);
    // Carried over because the copied chunks keep their keys: starting the count again could hand
    // out a key that is already in use.
    result->setNextChunkKey(nextChunkKey());
    for (const auto& chunk : chunksByKeys(keys)) chunk->copyTo(result, chunk->key(), quietProgress());
    return result;
}

std::shared_ptr<Workspace> Workspace::copy() {
    KeySet all;
    for (key_t key : chunkKeys()) all.insert(key);
    return copy(all);
}

// Writes the chosen chunks as a new project and returns the new document, leaving this one
// attached to its own project. For "site.qlx" the data goes into "site.files" beside it.
std::shared_ptr<Workspace> Workspace::saveProject(const std::string& path, const KeySet& keys,
                                                  const ProgressCallback& progress) {
    const std::string name = filesystem::fileName(path);
    const std::string folder = filesystem::parentPath(path) + "/" + stemOf(name) + ".files";
    // Must be asked before the folder is created, since the cleanup below deletes the whole folder
    // just when this call made it.
    const bool existed = filesystem::isDirectory(folder);
    filesystem::createDirectories(folder);
    try {
        auto result = Workspace::create();
        result->copyMetaFrom(*this);
        result->setNextChunkKey(nextChunkKey());
        // Set before any chunk is copied, because a chunk gets its folder on creation only when
        // the document already has a project folder.
        result->setFilesPath(folder + "/project.zip");
        result->setAbsolutePaths(processingSettings().projectAbsolutePaths);
        const auto chunks = chunksByKeys(keys);
        double total = 0.0;
        std::vector<double> weights;
        for (const auto& chunk : chunks) {
            // Each chunk's share of the progress follows its number of files. With 30 and 10 files
            // the first runs from 0 to 75 and the second from 75 to 100; with no files at all each
            // runs from 0 to 100.
            weights.push_back(double(chunk->fileCount()));
            total += weights.back();
        }
        double done = 0.0;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            ProgressAdaptor part(progress, total > 0 ? done * 100.0 / total : 0.0,
                                 total > 0 ? (done + weights[i]) * 100.0 / total : 100.0);
            chunks[i]->copyTo(result, chunks[i]->key(), part);
            part.progress(100);
            done += weights[i];
        }
        // The copies keep their keys, so this key still names the same chunk, provided that chunk
        // was among those copied.
        result->setActiveChunkKey(activeChunkKey());
        result->clearCloudLink();
        if (const auto context = geoids(); context && !context->grids.empty()) {
            const std::string geoidFolder = folder + "/geoids";
            filesystem::createDirectories(geoidFolder);
            auto copied = std::make_shared<CoordinateOperationContext>();
            for (const auto& grid : context->grids) {
                // A grid without a path has no file to copy, so it is left out of the new project.
                if (!grid || grid->path.empty()) continue;
                const std::string target = geoidFolder + "/" + filesystem::fileName(grid->path);
                // A project that names a geoid it does not hold would convert heights wrongly when reopened.
                if (!filesystem::copyFile(grid->path, target)) throw std::runtime_error("Can't save geoid: " + target);
                // Loaded from the copy, not from the source, so the new project refers to the grid
                // in its own folder.
                if (!copied->loadGrid(target)) throw std::runtime_error("Can't save geoid: " + target);
            }
            result->setGeoids(copied);
        }
        // The pointer file is the last thing written: a project without one is not there yet.
        result->setPath(path);
        result->save(progress);
        // Runs after save has returned: these removals may delete files that the project on disk
        // needs until the new state is written.
        result->commitPendingRemovals();
        return result;
    } catch (...) {
        // A folder made by this call goes with everything in it. One that was there before may
        // hold other data, so it is removed just when it is empty.
        if (!existed)
            filesystem::removeAll(folder);
        else
            filesystem::removeEmptyFolder(folder);
        throw;
    }
}

std::shared_ptr<Workspace> Workspace::saveProject(const std::string& path, const ProgressCallback& progress) {
    KeySet all;
    for (key_t key : chunkKeys()) all.insert(key);
    return saveProject(path, all, progress);
}

void Workspace::importChunks(const std::shared_ptr<Workspace>& source, const KeySet& keys,
                             const ProgressCallback& progress) {
    if (!source) throw null_document();
    // An empty key set means every chunk of the source, not none.
    std::vector<std::shared_ptr<Chunk>> chunks = keys.empty() ? source->chunks() : source->chunksByKeys(keys);
    double total = 0.0;
    std::vector<double> weights;
    for (const auto& chunk : chunks) {
        weights.push_back(double(chunk->fileCount()));
        total += weights.back();
    }
    // The copies need a shared pointer to this document, so it must already be held by one;
    // otherwise this throws.
    const std::shared_ptr<Workspace> self = sharedPtr();
    double done = 0.0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        ProgressAdaptor part(progress, total > 0 ? done * 100.0 / total : 0.0,
                             total > 0 ? (done + weights[i]) * 100.0 / total : 100.0);
        // The key is asked for anew for each chunk and the source's key is dropped, since this
        // document may already use it.
        chunks[i]->copyTo(self, static_cast<key_t>(nextChunkKey()), part);
        done += weights[i];
    }
    // Gives a document without an active chunk its first one; an existing choice is left alone.
    if (!chunk() && chunkCount() > 0) setActiveChunk(chunkAt(0));
    const auto theirs = source->geoids();
    // Grids are stored in the project folder, so a document without one takes over the chunks but
    // no geoids.
    if (geoidsPath().empty() || !theirs || theirs->grids.empty()) return;
    // The grids are gathered in a separate context and handed over at the end, so a failed copy or
    // an abort leaves the document's present geoids in place.
    auto merged = std::make_shared<CoordinateOperationContext>();
    if (const auto mine = geoids()) merged->grids = mine->grids;
    bool added = false;
    for (const auto& grid : theirs->grids) {
        progress.checkAbort();
        if (!grid || grid->path.empty()) continue;
        bool known = false;
        // Grids are matched by path, not by content: the same grid stored in another place counts
        // as new and is copied.
        for (const auto& existing : merged->grids) known = known || (existing && existing->path == grid->path);
        if (known) continue;
        const std::string folder = geoidsPath();
        const std::string fileName = filesystem::fileName(grid->path);
        std::string target = folder + "/" + fileName;
        // Looks for a free name so that no stored grid is overwritten: if "egm.tif" is taken it
        // tries "egm-2.tif", then "egm-3.tif".
        for (int n = 2; readable(target); ++n)
            target = folder + "/" + stemOf(fileName) + "-" + std::to_string(n) + extensionOf(fileName);
        if (fileName.empty()) throw std::runtime_error("Empty geoid path");
        filesystem::createDirectories(folder);
        if (!filesystem::copyFile(grid->path, target) || !merged->loadGrid(target))
            throw std::runtime_error("Can't save geoid: " + target);
        std::cout << "Geoid added: " << target << std::endl;
        added = true;
    }
    // Without a new grid the context isn't replaced, so an import that brings nothing new leaves
    // the geoids untouched.
    if (added) setGeoids(merged);
}

void Workspace::moveSelectedCameras(const std::shared_ptr<Chunk>& target, const std::shared_ptr<CameraGroup>& group) {
    for (const auto& chunk : chunks()) {
        const KeySet cameras = chunk->cameraKeys(kSelectedCameras);
        const KeySet groups = chunk->selectedCameraGroupKeys();
        if (cameras.empty() && groups.empty()) continue;
        // Within the target chunk nothing has to be copied: the selected cameras just change their
        // group, and selected groups stay as they are.
        if (chunk == target) {
            for (const auto& camera : chunk->camerasByKeys(cameras)) camera->setGroup(group);
            continue;
        }
        // Checked before the first copy, so a chunk without a frame is left unchanged. Chunks
        // handled earlier in the loop have already been moved.
        if (!chunk->frame()) throw null_frame();
        // A rig moves as a whole. Selecting slave 11 of master 10, which also has slave 12,
        // collects 10, 11 and 12; the set absorbs repeats when several cameras of one rig are
        // selected. A slave without a master is left where it is.
        KeySet rigs;
        for (const auto& camera : chunk->camerasByKeys(cameras)) {
            const auto master = camera->isSlave() ? camera->master() : camera;
            if (!master) continue;
            rigs.insert(master->key());
            for (key_t slave : master->slaveKeys()) rigs.insert(slave);
        }
        // Groups and cameras are each copied before they are removed, so a copy that throws
        // doesn't lose what it was copying.
        chunk->copyCameraGroupsTo(groups, target);
        chunk->removeCameraGroups(groups);
        chunk->copyCamerasTo(rigs, target, group);
        chunk->removeCameras(rigs, quietProgress());
    }
}

// Adds up all chunks, not just the active one. Getting the chunks loads them, so even a count may
// read the project, which is why these methods aren't const.
std::size_t Workspace::selectedCameraCount() {
    std::size_t n = 0;
    for (const auto& chunk : chunks()) n += chunk->cameraCount(kSelectedCameras);
    return n;
}

std::size_t Workspace::selectedMarkerCount() {
    std::size_t n = 0;
    for (const auto& chunk : chunks()) n += chunk->markerCount(kSelectedMarkers);
    return n;
}

std::size_t Workspace::selectedCameraGroupCount() {
    std::size_t n = 0;
    for (const auto& chunk : chunks()) n += chunk->cameraGroupCount(2);
    return n;
}

std::size_t Workspace::selectedScalebarCount() {
    std::size_t n = 0;
    for (const auto& chunk : chunks()) n += chunk->scalebarCount(1);
    return n;
}

std::size_t Workspace::pointCloudCount() {
    std::size_t n = 0;
    // Uses the same filter as setSelectedPointCloudsEnabled, so the result is the number of clouds
    // that call would act on, not of all clouds in the document.
    for (const auto& chunk : chunks()) n += chunk->assetBaseCount(object_type::PointCloud, kSelectedClouds);
    return n;
}

std::size_t Workspace::modelCount() {
    std::size_t n = 0;
    // Filtered like setSelectedModelsEnabled, so it counts the models that call would change.
    for (const auto& chunk : chunks()) n += chunk->assetBaseCount(object_type::MeshModel, kSelectedModels);
    return n;
}

void Workspace::setSelectedCamerasEnabled(bool enabled) {
    // With nothing selected in any chunk the method ends here and no chunk is called to change
    // anything.
    if (selectedCameraCount() == 0) return;
    for (const auto& chunk : chunks()) chunk->setCamerasEnabled(chunk->cameraKeys(kSelectedCameras), enabled);
}

void Workspace::setSelectedMarkersEnabled(bool enabled) {
    if (selectedMarkerCount() == 0) return;
    for (const auto& chunk : chunks()) chunk->setMarkersEnabled(chunk->markerKeys(kSelectedMarkers), enabled);
}

// Has no check for an empty selection, unlike the camera and marker versions: a chunk without
// matching clouds is called with an empty key set.
void Workspace::setSelectedPointCloudsEnabled(bool enabled) {
    for (const auto& chunk : chunks())
        chunk->setAssetsEnabled(object_type::PointCloud, chunk->assetBaseKeys(object_type::PointCloud, kSelectedClouds),
                                enabled);
}

void Workspace::setSelectedModelsEnabled(bool enabled) {
    for (const auto& chunk : chunks())
        chunk->setAssetsEnabled(object_type::MeshModel, chunk->assetBaseKeys(object_type::MeshModel, kSelectedModels),
                                enabled);
}

void Workspace::removeSelectedCameras(const ProgressCallback& progress) {
    for (const auto& chunk : chunks()) chunk->removeCameras(chunk->cameraKeys(kSelectedCameras), progress);
}

void Workspace::removeSelectedMarkers() {
    for (const auto& chunk : chunks()) chunk->removeMarkers(chunk->markerKeys(kSelectedMarkers));
}

void Workspace::removeSelectedScalebars() {
    for (const auto& chunk : chunks()) chunk->removeScalebars(chunk->scalebarKeys(1));
}

void Workspace::resetSelectedCameras(const ProgressCallback& progress) {
    // Chunks with selected cameras are collected first so that the progress can be split evenly
    // among them. With four of them the second covers 25 to 50, and chunks with nothing to reset
    // take no share.
    std::vector<std::shared_ptr<Chunk>> selected;
    for (const auto& chunk : chunks())
        if (chunk->cameraCount(kSelectedCameras) != 0) selected.push_back(chunk);
    for (std::size_t i = 0; i < selected.size(); ++i) {
        ProgressAdaptor part(progress, double(i) * 100.0 / double(selected.size()),
                             double(i + 1) * 100.0 / double(selected.size()));
        selected[i]->resetCameras(selected[i]->cameraKeys(kSelectedCameras), part);
    }
}

void Workspace::resetSelectedChunkTransforms() {
    // Goes by the selection of the chunk itself; selected cameras or markers inside it don't
    // matter.
    for (const auto& chunk : chunks())
        if (chunk->selected()) chunk->resetTransform();
}

void Workspace::moveSelectedMarkersToGroup(const std::shared_ptr<MarkerGroup>& group) {
    // Looks at the active chunk alone, so markers selected in other chunks keep their group.
    // Without an active chunk nothing happens.
    const auto active = chunk();
    if (!active) return;
    for (const auto& marker : active->markers(kSelectedMarkers)) marker->setGroup(group);
}

void Workspace::moveSelectedScalebarsToGroup(const std::shared_ptr<ScalebarGroup>& group) {
    // Limited to the active chunk in the same way as the markers above.
    const auto active = chunk();
    if (!active) return;
    for (const auto& bar : active->scalebars(1)) bar->setGroup(group);
}
