// The project containers: project.zip with the document's chunk list, <chunk>/chunk.zip with the chunk element
// and <chunk>/<frame>/frame.zip with the frame's contents, each one doc.xml written through the running save
// commit and read back with the version check.

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include "core/doc_node.h"
#include "core/exceptions.h"
#include "core/document_version.h"
#include "core/file_system.h"
#include "core/path_names.h"
#include "core/zip_reader.h"
#include "core/zip_writer.h"
#include "crs/coordinate_operation_context.h"
#include "crs/geodetic_grid.h"
#include "document/asset.h"
#include "document/asset_base.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/camera_group.h"
#include "document/chunk.h"
#include "document/component.h"
#include "document/doc_xml_chunk.h"
#include "document/doc_xml_common.h"
#include "document/doc_xml_frame.h"
#include "document/document_xml.h"
#include "document/frame.h"
#include "document/marker.h"
#include "document/marker_base.h"
#include "document/marker_group.h"
#include "document/point_cloud.h"
#include "document/project_dump.h"
#include "document/save_commit.h"
#include "document/scalebar_base.h"
#include "document/sensor.h"
#include "document/workspace.h"
#include "image/metadata/project_info.h"

namespace {

// Keys are written as unsigned numbers, so a key of -2 becomes 4294967294; readKey reverses this.
std::string keyText(Object::key_t key) { return std::to_string(static_cast<std::uint32_t>(key)); }

// A key attribute: decimal digits of an unsigned 32-bit number, anything else refused.
Object::key_t readKey(const DocNode& node, const std::string& name) {
    const std::string text = node.attribute(name);
    // The digits test must come before strtoull, which would accept leading blanks and signs and
    // turn "-1" into a huge number.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        throw std::runtime_error("Invalid " + node.name() + "." + name + ": " + text);
    // strtoull sets errno on overflow but does not clear it on success, so a leftover value would
    // look like an error. Numbers that fit 64 bits but not 32, such as 4294967296, are caught by
    // the second test.
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || value > 0xFFFFFFFFull)
        throw std::runtime_error("Invalid " + node.name() + "." + name + ": " + text);
    return static_cast<Object::key_t>(static_cast<std::uint32_t>(value));
}

// Writes doc.xml into a new container beside the target and hands it to the running save.
void writeContainer(const DocNode& root, const std::string& path) {
    // If writing the new file throws, replace is not reached and the target is not handed over.
    // The inner block ends the writer's life before the file is passed on.
    const std::string temporary = SaveCommit::temporaryPath(path);
    {
        ZipWriter writer;
        writer.open(temporary);
        writer.addFile("doc.xml", writeXml(root));
        writer.close();
    }
    SaveCommit::replace(path, temporary);
}

// The root of a container with the version check; the version read becomes the dump's target version.
std::unique_ptr<DocNode> readContainer(ProjectDump& dump, const std::string& path, const std::string& rootName) {
    ZipReader reader;
    reader.open(path);
    std::string text;
    reader.readMember("doc.xml", text);
    std::unique_ptr<DocNode> root = parseXml(text);
    // Keeps one kind of container from being read as another, for example a frame.zip where a
    // chunk.zip is expected.
    if (root->name() != rootName) throw std::runtime_error("Invalid document");
    VersionNumber version;
    parseVersion(root->attribute("version"), version);
    requireSupportedVersion(version);
    dump.setTargetVersion(version);
    return root;
}

// A fresh root with the required version reset; the contents writers raise it.
std::unique_ptr<DocNode> startRoot(ProjectDump& dump, const std::string& name) {
    // Has to come before the first requireVersion call for this root, because it drops what
    // earlier writers asked for.
    dump.usedVersion = VersionNumber();
    return makeDocNode(name);
}

// Must be called after the contents are written, when usedVersion has its final value. By then a
// frame with a timed projection, for instance, has asked for 2.3.0.
void finishRoot(ProjectDump& dump, DocNode& root) {
    root.setAttribute("version", formatVersion(dump.usedVersion, 3));
}

std::string relativeTo(const std::string& path, const std::string& folder) {
    return filesystem::relativePath(path, folder, true);
}

// The geoid grids registered with the document, by file; constant geoids have no file and are not listed.
void writeGeoids(ProjectDump& dump, DocNode& root, const Workspace& document, const std::string& folder) {
    const std::shared_ptr<CoordinateOperationContext> context = document.geoids();
    // Without grids the element is left out and 2.2.0 is not asked for, so the version stays at
    // what the rest of the document needs.
    if (!context || context->grids.empty()) return;
    doc_xml::requireVersion(dump, 2, 2, 0);
    DocNode* list = root.addChild("geoids");
    for (const auto& grid : context->grids)
        if (grid && !grid->path.empty()) list->addChild("geoid")->setAttribute("path", relativeTo(grid->path, folder));
}

void readGeoids(const DocNode& list, Workspace& document, const std::string& folder) {
    auto context = std::make_shared<CoordinateOperationContext>();
    for (const DocNode* node : list.findChildren("geoid")) {
        const std::string text = node->attribute("path");
        if (text.empty()) continue;
        const std::string path =
            std::filesystem::path(filesystem::absolutePath(text, folder, true)).lexically_normal().generic_string();
        if (context->loadGrid(path)) continue;
        // The entry stays registered, so that saving again does not drop it while the file is away.
        std::cout << "Warning: can't load geoid: " << path << std::endl;
        // writeGeoids looks at nothing but the path, so this placeholder is enough to carry the
        // entry through the next save.
        auto missing = std::make_shared<GeodeticGrid>();
        missing->path = path;
        context->addGrid(missing);
    }
    document.setGeoids(context);
}

}  // namespace

// ---- Document.

void saveDocumentXml(ProjectDump& dump, const std::shared_ptr<Workspace>& document, const std::string& path,
                     const ProgressCallback& progress) {
    // Chunks are handled before the document's own file, because the list below needs the paths
    // that new chunks receive in the first loop. A document that is not loaded is not written.
    if (!document->isLoaded()) return;
    const std::string folder = filesystem::parentPath(path);
    filesystem::createDirectories(folder);
    const auto chunks = document->chunkList();
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const auto& chunk = chunks[i];
        if (!chunk->isLoaded()) continue;
        if (chunk->path().empty()) {
            const std::string chunkFolder = folder + "/" + keyText(chunk->key());
            // A new chunk with key 3 goes to 3/chunk.zip below the project folder. The folder is
            // noted for removal on discard just when createDirectory returns true.
            if (filesystem::createDirectory(chunkFolder)) document->addFolderToRemoveOnDiscard(chunkFolder);
            chunk->setPath(chunkFolder + "/chunk.zip");
        }
        if (chunk->isModified(true)) {
            // Progress is split evenly by position: with four chunks, the second covers 25 to 50
            // percent, even if the first was skipped.
            ProgressAdaptor share(progress, 100.0 * static_cast<double>(i) / static_cast<double>(chunks.size()),
                                  100.0 * static_cast<double>(i + 1) / static_cast<double>(chunks.size()));
            chunk->saveDocument(chunk->path(), share);
        }
    }
    {
        // The flag is raised while the save info is stamped, then put back to what it was instead
        // of being cleared, in case the caller had it raised.
        const bool previous = document->setFlag(true);
        stampSaveInfo(*document);
        document->setFlag(previous);
    }
    auto root = startRoot(dump, "document");
    doc_xml::requireVersion(dump, 1, 2, 0);
    DocNode* list = root->addChild("chunks");
    // The counter itself is stored, not derived from the chunks present, so the key of a removed
    // chunk is not handed out again after loading.
    list->setAttribute("next_id", std::to_string(document->nextChunkKey()));
    if (document->activeChunkKey() != kNoKey) list->setAttribute("active_id", keyText(document->activeChunkKey()));
    for (const auto& chunk : chunks) {
        DocNode* node = list->addChild("chunk");
        node->setAttribute("id", keyText(chunk->key()));
        node->setAttribute("path", relativeTo(chunk->path(), folder));
    }
    writeGeoids(dump, *root, *document, folder);
    doc_xml::writeMeta(*root, document->meta());
    finishRoot(dump, *root);
    writeContainer(*root, path);
    // The weak pointer neither keeps a closed document alive nor touches one that is gone. The
    // modified mark is cleared in the callback, so a save that fails before the commit leaves the
    // document marked as modified.
    std::weak_ptr<Workspace> weak = document;
    SaveCommit::runAfterCommit([weak, path] {
        if (const auto self = weak.lock()) {
            if (self->filesPath() != path) self->setFilesPath(path);
            self->setModified(false, false);
        }
    });
}

void loadDocumentXml(ProjectDump& dump, const std::shared_ptr<Workspace>& document, const std::string& path,
                     const ProgressCallback&) {
    // Reads the chunk list, meta and geoids; the chunks stay unloaded, with a path from which they
    // can be read later.
    const std::unique_ptr<DocNode> root = readContainer(dump, path, "document");
    const std::string folder = filesystem::parentPath(path);
    std::vector<std::shared_ptr<Chunk>> chunks;
    std::uint32_t nextKey = 0;
    Object::key_t activeKey = kNoKey;
    if (const DocNode* list = root->findChild("chunks")) {
        const std::int64_t next = doc_xml::intAttribute(*list, "next_id", -1);
        if (next >= 0 && next <= 0xFFFFFFFFll) nextKey = static_cast<std::uint32_t>(next);
        activeKey = doc_xml::keyAttribute(*list, "active_id");
        for (const DocNode* node : list->findChildren("chunk")) {
            // A chunk without an id takes its key from the counter: with next_id 5, two such
            // chunks become 5 and 6.
            const Object::key_t key =
                node->hasAttribute("id") ? readKey(*node, "id")
                                         : static_cast<Object::key_t>(std::max<std::uint32_t>(
                                               nextKey, static_cast<std::uint32_t>(chunks.size())));
            const auto chunk = Chunk::create(document, key);
            // A chunk that names a container outside the project folder is refused before anything uses it.
            chunk->setPath(resolveInsideProject(node->attribute("path"), folder, folder));
            chunk->setLoaded(false);
            chunk->setModifiedDeep(false, false);
            chunks.push_back(chunk);
            if (static_cast<std::uint32_t>(key) >= nextKey) nextKey = static_cast<std::uint32_t>(key) + 1;
        }
    }
    // Duplicates are looked for across the whole list before the first insert, so a repeated key
    // leaves the document's chunks as they were.
    KeySet keys;
    for (const auto& chunk : chunks)
        if (!keys.insert(chunk->key()).second) throw std::runtime_error("Duplicate element keys not allowed");
    for (const auto& chunk : chunks) document->insertChunk(chunk);
    document->setNextChunkKey(std::max(nextKey, document->nextChunkKey()));
    document->setActiveChunkKey(activeKey);
    const bool previous = document->setFlag(true);
    if (const DocNode* meta = root->findChild("meta")) document->setMeta(doc_xml::readMeta(meta));
    if (const DocNode* geoids = root->findChild("geoids")) readGeoids(*geoids, *document, folder);
    document->setFlag(previous);
    document->setLoaded(true);
    document->setModified(false, false);
}

// ---- Chunk.

void saveChunkXml(ProjectDump& dump, const std::shared_ptr<Chunk>& chunk, const std::string& path,
                  const ChunkWriteOptions&, const ProgressCallback& progress) {
    if (!chunk->isLoaded()) return;
    const std::string folder = filesystem::parentPath(path);
    filesystem::createDirectories(folder);
    // Loaded frames are saved along with the chunk when the filter is empty or has key 0;
    // otherwise just the chunk's own container is written.
    const bool withFrames = dump.keyFilter.empty() || dump.hasKey(0);
    const auto frameList = chunk->frameList();
    for (std::size_t i = 0; i < frameList.size(); ++i) {
        const auto& frame = frameList[i];
        std::string framePath = frame->path();
        // Frames get a path even when they are not saved now, since the chunk element written
        // below refers to them. The frame with key 0 goes to 0/frame.zip below the chunk's folder.
        if (framePath.empty()) {
            const std::string frameFolder = folder + "/" + keyText(frame->key());
            if (filesystem::createDirectory(frameFolder)) chunk->addPendingNewPath(frameFolder);
            framePath = frameFolder + "/frame.zip";
            frame->setPath(framePath);
        }
        if (withFrames && frame->isLoaded()) {
            ProgressAdaptor share(progress, 100.0 * static_cast<double>(i) / static_cast<double>(frameList.size()),
                                  100.0 * static_cast<double>(i + 1) / static_cast<double>(frameList.size()));
            frame->saveTo(framePath, share);
        }
    }
    {
        const bool previous = chunk->setFlag(true);
        stampSaveInfo(*chunk);
        chunk->setFlag(previous);
    }
    // The chunk element names its frames; their contents are in their own containers.
    const std::set<Object::key_t> filter = dump.keyFilter;
    // Key 0 is swapped for 1 while the chunk element is written; a filter without 0, the empty one
    // included, is used unchanged. The dump belongs to the caller, so the copy is put back on
    // success and on failure alike.
    if (dump.keyFilter.erase(0)) dump.keyFilter.insert(1);
    auto root = startRoot(dump, "chunk");
    try {
        doc_xml::writeChunkContents(dump, *root, chunk, path);
    } catch (...) {
        dump.keyFilter = filter;
        throw;
    }
    dump.keyFilter = filter;
    finishRoot(dump, *root);
    writeContainer(*root, path);
    std::weak_ptr<Chunk> weak = chunk;
    SaveCommit::runAfterCommit([weak, path] {
        if (const auto self = weak.lock()) {
            self->setPath(path);
            self->setModifiedDeep(false, false);
        }
    });
}

void loadChunkXml(ProjectDump& dump, const std::shared_ptr<Chunk>& chunk, const std::string& path,
                  const ProgressCallback&) {
    if (chunk->isLoaded()) return;
    const std::unique_ptr<DocNode> root = readContainer(dump, path, "chunk");
    // The fallback goes two levels up from the container: /p/3/chunk.zip gives /p.
    const std::string project =
        chunk->projectFolder().empty() ? filesystem::parentPath(filesystem::parentPath(path)) : chunk->projectFolder();
    const VersionNumber version = dump.targetVersion;
    // A trial read into a scratch chunk finds every dangling id, repeated key and foreign path first, so a
    // failed read leaves the chunk empty and the next access can read again.
    {
        // The trial gets its own dump with the same version and filter, so the caller's dump is
        // not affected by the first read. The scratch chunk is dropped at the end of the block.
        ProjectDump trial;
        trial.setTargetVersion(version);
        trial.keyFilter = dump.keyFilter;
        const auto scratch = Chunk::createDetached();
        doc_xml::readChunkContents(trial, *root, scratch, path, project);
    }
    const bool previous = chunk->setFlag(true);
    try {
        doc_xml::readChunkContents(dump, *root, chunk, path, project);
        // Keyframes of projects saved before 1.6 had their y and z axes the other way round. Only the
        // project's own chunk containers know which program saved them.
        VersionNumber saved;
        // This uses the chunk's meta, so it has to follow the read. A version text that cannot be
        // parsed counts as the default version and does not fail the load.
        if (!parseVersion(chunk->meta().value("Info/LastSavedSoftwareVersion"), saved)) saved = VersionNumber();
        convertLegacyCameraAxes(saved, *chunk);
    } catch (...) {
        // The flag is restored before the exception goes on. The chunk is not marked as loaded, so
        // a later call does not return early.
        chunk->setFlag(previous);
        throw;
    }
    chunk->setFlag(previous);
    chunk->setLoaded(true);
    chunk->setModifiedDeep(false, false);
}

// ---- Frame.

void saveFrameXml(const std::shared_ptr<Frame>& frame, const std::string& path, const ProgressCallback& progress) {
    if (!frame->isLoaded()) return;
    filesystem::createDirectories(filesystem::parentPath(path));
    // Containers stored for the first time take their paths at the commit; the frame's document names them
    // by the places they were registered for.
    std::map<const Asset*, std::string> staged;
    for (const auto& asset : frame->allAssetsUnloaded()) {
        if (!asset->isLoaded()) continue;
        SaveCommit* commit = SaveCommit::current();
        // Comparing the counts shows whether store registered a new target. With 4 before and 5
        // after, the last one is the asset's container. Without this note writeFrameContents would
        // find no path and leave the asset out.
        const std::size_t before = commit ? commit->targets().size() : 0;
        asset->store(progress);
        if (commit && asset->path().empty()) {
            const auto targets = commit->targets();
            if (targets.size() > before) staged[asset.get()] = targets.back();
        }
    }
    FileInfo info;
    // The frame's document is rewritten when the frame has changed or its file is missing; the
    // assets above are stored in either case.
    if (frame->isModified() || !filesystem::fileInfo(path, info)) {
        {
            const bool previous = frame->setFlag(true);
            stampSaveInfo(*frame);
            frame->setFlag(previous);
        }
        ProjectDump dump;
        auto root = startRoot(dump, "frame");
        doc_xml::writeFrameContents(dump, *root, frame, path, staged);
        doc_xml::writeMeta(*root, frame->meta());
        finishRoot(dump, *root);
        writeContainer(*root, path);
    }
    std::weak_ptr<Frame> weak = frame;
    SaveCommit::runAfterCommit([weak, path] {
        if (const auto self = weak.lock()) {
            self->setPath(path);
            self->setModifiedSilently(false);
        }
    });
}

void loadFrameXml(const std::shared_ptr<Frame>& frame, const std::string& path, const ProgressCallback&) {
    if (frame->isLoaded()) return;
    ProjectDump dump;
    const std::unique_ptr<DocNode> root = readContainer(dump, path, "frame");
    const auto chunk = frame->chunk();
    if (!chunk) throw null_chunk();
    const std::string frameFolder = filesystem::parentPath(path);
    // With no project folder known, assets are confined to the frame's own folder, a tighter limit
    // than the fallback in loadChunkXml.
    const std::string project = chunk->projectFolder().empty() ? frameFolder : chunk->projectFolder();
    const bool previous = frame->setFlag(true);
    try {
        // The callback runs before the values read are applied, so the objects they belong to
        // exist by then. Cameras and markers the frame already has are kept.
        doc_xml::readFrameContents(dump, *root, frame, path, project, [&] {
            // The per-frame objects of the chunk's cameras, markers and scale bars, made once the
            // document is known to be sound.
            for (const auto& camera : chunk->cameras(0))
                if (!frame->camera(camera->key())) frame->addCamera(camera);
            for (const auto& marker : chunk->markers(0))
                if (!frame->marker(marker->key())) frame->addMarker(marker);
            // Scale bars come last because they refer to the markers or cameras added just above.
            // A marker pair is preferred to a camera pair, and a bar with neither pair complete
            // gets no frame object.
            for (const auto& bar : chunk->scalebars(0)) {
                if (bar->marker1() && bar->marker2())
                    frame->addScalebarBetweenMarkers(bar, bar->marker1(), bar->marker2());
                else if (bar->camera1() && bar->camera2())
                    frame->addScalebarBetweenCameras(bar, bar->camera1(), bar->camera2());
            }
        });
        if (const DocNode* meta = root->findChild("meta")) frame->setMeta(doc_xml::readMeta(meta));
    } catch (...) {
        frame->setFlag(previous);
        throw;
    }
    frame->setFlag(previous);
    // The containers were there before this read: nothing of them is the frame's to delete on discard.
    frame->forgetFolders(true, true);
    // Reached just when the read succeeded; after an exception the frame still counts as unloaded,
    // so the next call reads it again.
    frame->setLoaded(true);
    frame->setModifiedSilently(false);
}
