// The first form of the project containers: the document's chunks, the chunk's sensors, cameras, markers,
// scale bars, groups, components and frames by key and label, and the frame's per-frame objects. It keeps
// projects of the document core readable and writable until the full element readers and writers replace it.

#include <cerrno>
#include <climits>
#include <cstdlib>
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
#include "document/asset.h"
#include "document/asset_base.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/camera_group.h"
#include "document/chunk.h"
#include "document/component.h"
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

// Written as the version attribute on the root of all three containers. On reading, readContainer
// passes the stored value to checkDocumentVersion, and loadChunkXml also hands a chunk's version
// to the context.
const char* const kVersion = "2.3.2";

// The cast to unsigned 32 bits keeps the text to digits only, which is all readKey accepts: a key
// with all 32 bits set is written as 4294967295, not as -1.
std::string keyText(Object::key_t key) {
    return std::to_string(static_cast<std::uint32_t>(key));
}

// A key attribute: decimal digits of an unsigned 32-bit number, anything else refused.
Object::key_t readKey(const DocNode& node, const std::string& name) {
    const std::string text = node.attribute(name);
    // This test has to come before strtoull, which would skip leading blanks, accept a sign and
    // stop quietly at the first foreign character. Without it " 7", "-1" and "7x" would all give a
    // number.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        throw std::runtime_error("Invalid " + node.name() + "." + name + ": " + text);
    // strtoull reports overflow through errno but does not clear it on success, so an old value
    // must be wiped first. A 30-digit text is caught by errno; 4294967296 still fits in 64 bits
    // and is caught by the comparison with 0xFFFFFFFF.
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || value > 0xFFFFFFFFull)
        throw std::runtime_error("Invalid " + node.name() + "." + name + ": " + text);
    return static_cast<Object::key_t>(static_cast<std::uint32_t>(value));
}

// A missing counter reads as 0, but one that is present and malformed still throws through
// readKey.
std::uint32_t readCounter(const DocNode& node, const std::string& name) {
    return node.hasAttribute(name) ? static_cast<std::uint32_t>(readKey(node, name)) : 0;
}

// The writers leave active_id out when nothing is active, and this turns the gap back into kNoKey.
// An attribute that is present must still be a valid key.
Object::key_t readOptionalKey(const DocNode& node, const std::string& name) {
    return node.hasAttribute(name) ? readKey(node, name) : kNoKey;
}

// Empty metadata leaves no element at all, and readMeta gives back an empty MetaData for that
// case.
void writeMeta(DocNode& parent, const MetaData& meta) {
    if (meta.size() == 0) return;
    DocNode* element = parent.addChild("meta");
    for (const auto& [name, value] : meta.data()) {
        DocNode* property = element->addChild("property");
        property->setAttribute("name", name);
        property->setAttribute("value", value);
    }
}

// Callers need no test of their own for a missing element: the result is then simply empty.
MetaData readMeta(const DocNode& parent) {
    MetaData meta;
    if (const DocNode* element = parent.findChild("meta"))
        for (const DocNode* property : element->findChildren("property"))
            meta.setValue(property->attribute("name"), property->attribute("value"));
    return meta;
}

// The two flags are written only when they differ from enabled and not selected, so a common
// object carries just id and label. readAttributes must assume the same defaults. Metadata is not
// included here; callers that store it add writeMeta themselves.
void writeAttributes(DocNode& node, const ChunkObject& object) {
    node.setAttribute("id", keyText(object.key()));
    node.setAttribute("label", object.label());
    if (!object.enabled()) node.setAttribute("enabled", "false");
    if (object.selected()) node.setAttribute("selected", "true");
}

// The id is not handled here: the caller has already read it to create or look up the object,
// since the key is fixed before the other attributes are applied.
void readAttributes(const DocNode& node, ChunkObject& object) {
    // The former value is kept and put back at the end, rather than a plain false, so a caller
    // that had already turned the flag on for this object still finds it on.
    const bool previous = object.setFlag(true);
    object.setLabel(node.attribute("label"));
    // The two comparisons differ on purpose of the defaults: a missing or unknown enabled text
    // counts as enabled, while selected needs the exact text "true".
    object.setEnabled(node.attribute("enabled") != "false");
    object.setSelected(node.attribute("selected") == "true");
    object.setMeta(readMeta(node));
    object.setFlag(previous);
}

// Writes doc.xml into a new container beside the target and hands it to the running save.
void writeContainer(const DocNode& root, const std::string& path) {
    const std::string temporary = SaveCommit::temporaryPath(path);
    {
        // The inner block ends the writer's life before the temporary file is handed on, so the
        // container is complete and closed when SaveCommit::replace gets it. An exception while
        // writing leaves before replace is called.
        ZipWriter writer;
        writer.open(temporary);
        writer.addFile("doc.xml", writeXml(root));
        writer.close();
    }
    SaveCommit::replace(path, temporary);
}

std::unique_ptr<DocNode> readContainer(const std::string& path, const std::string& rootName) {
    ZipReader reader;
    reader.open(path);
    std::string text;
    reader.readMember("doc.xml", text);
    std::unique_ptr<DocNode> root = parseXml(text);
    // The root name tells the three container kinds apart, as each keeps its content in a member
    // of the same name. A frame.zip given where a chunk is expected is refused here, before its
    // version is looked at.
    if (root->name() != rootName) throw std::runtime_error("Invalid document: " + path);
    checkDocumentVersion(root->attribute("version"));
    return root;
}

// Containers name each other relative to the folder of the one holding the reference, and the
// loaders resolve against that same folder. Chunk 3 of a project in /p is thus named from /p, and
// its frames from /p/3.
std::string relativeTo(const std::string& path, const std::string& folder) {
    return filesystem::relativePath(path, folder, true);
}

}  // namespace

// ---- Document.

void saveDocumentXml(ProjectDump&, const std::shared_ptr<Workspace>& document, const std::string& path,
                     const ProgressCallback& progress) {
    if (!document->isLoaded()) return;
    const std::string folder = filesystem::parentPath(path);
    filesystem::createDirectories(folder);
    const auto chunks = document->chunkList();
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const auto& chunk = chunks[i];
        // An unloaded chunk has no content in memory to write, so its container stays as it is. It
        // is still listed in the document below, with its key and path.
        if (!chunk->isLoaded()) continue;
        // A chunk without a path gets a folder named after its key: key 3 in a project folder /p
        // becomes /p/3/chunk.zip. This has to happen before the list is written, which needs a
        // path for every chunk.
        if (chunk->path().empty()) {
            const std::string chunkFolder = folder + "/" + keyText(chunk->key());
            // The folder is registered for removal only when createDirectory returns true, so a
            // discard is not told to delete a folder for which it returned false.
            if (filesystem::createDirectory(chunkFolder)) document->addFolderToRemoveOnDiscard(chunkFolder);
            chunk->setPath(chunkFolder + "/chunk.zip");
        }
        if (chunk->isModified(true)) {
            // Each chunk gets an equal slice of the range by its position: with four chunks, the
            // second (i = 1) reports between 25 and 50. Chunks that are skipped leave their slice
            // unreported.
            ProgressAdaptor share(progress, 100.0 * static_cast<double>(i) / static_cast<double>(chunks.size()),
                                  100.0 * static_cast<double>(i + 1) / static_cast<double>(chunks.size()));
            chunk->saveDocument(chunk->path(), share);
        }
    }
    {
        // The stamp is made before the root element is built, so whatever it changes in the
        // document's metadata goes into this same doc.xml.
        const bool previous = document->setFlag(true);
        stampSaveInfo(*document);
        document->setFlag(previous);
    }
    auto root = makeDocNode("document");
    root->setAttribute("version", kVersion);
    DocNode* list = root->addChild("chunks");
    // The counter is stored because the list cannot give it back: with chunks 0 and 2 left and the
    // counter at 5, the 5 would be lost on reload.
    list->setAttribute("next_id", std::to_string(document->nextChunkKey()));
    if (document->activeChunkKey() != kNoKey) list->setAttribute("active_id", keyText(document->activeChunkKey()));
    for (const auto& chunk : chunks) {
        DocNode* node = list->addChild("chunk");
        node->setAttribute("id", keyText(chunk->key()));
        node->setAttribute("path", relativeTo(chunk->path(), folder));
    }
    writeMeta(*root, document->meta());
    writeContainer(*root, path);
    // The action may run after the document is gone. A weak pointer lets it do nothing then, and
    // avoids keeping the document alive just for this.
    std::weak_ptr<Workspace> weak = document;
    // The new path and the cleared modified mark are applied in the deferred action, not here.
    // Until it runs, the document keeps its old path and still counts as modified.
    SaveCommit::runAfterCommit([weak, path] {
        if (const auto self = weak.lock()) {
            if (self->filesPath() != path) self->setFilesPath(path);
            self->setModified(false, false);
        }
    });
}

void loadDocumentXml(ProjectDump&, const std::shared_ptr<Workspace>& document, const std::string& path,
                     const ProgressCallback&) {
    const std::unique_ptr<DocNode> root = readContainer(path, "document");
    const std::string folder = filesystem::parentPath(path);
    // Chunks are gathered here and inserted only after all ids and paths have been read and the
    // keys compared, so a bad entry throws before insertChunk is called for the first of them.
    std::vector<std::shared_ptr<Chunk>> chunks;
    std::uint32_t nextKey = 0;
    Object::key_t activeKey = kNoKey;
    if (const DocNode* list = root->findChild("chunks")) {
        nextKey = readCounter(*list, "next_id");
        activeKey = readOptionalKey(*list, "active_id");
        for (const DocNode* node : list->findChildren("chunk")) {
            const auto chunk = Chunk::create(document, readKey(*node, "id"));
            // A chunk that names a container outside the project folder is refused before anything uses it.
            chunk->setPath(resolveInsideProject(node->attribute("path"), folder, folder));
            // Only key and path are known at this point; loadChunkXml fills in the rest later and
            // relies on this flag, as it returns at once for a loaded chunk. The modified mark is
            // cleared last so that setting the path does not count as an edit.
            chunk->setLoaded(false);
            chunk->setModifiedDeep(false, false);
            chunks.push_back(chunk);
        }
    }
    KeySet keys;
    // insert returns false in second for a key already in the set: ids 1, 2, 1 throw at the third
    // chunk, with none inserted yet.
    for (const auto& chunk : chunks)
        if (!keys.insert(chunk->key()).second) throw std::runtime_error("Duplicate element keys not allowed");
    for (const auto& chunk : chunks) document->insertChunk(chunk);
    // The counter is never lowered. If the file says 3 but the document already stands at 6 after
    // the inserts, 6 stays; a file without next_id reads as 0 and changes nothing.
    document->setNextChunkKey(std::max(nextKey, document->nextChunkKey()));
    document->setActiveChunkKey(activeKey);
    const bool previous = document->setFlag(true);
    document->setMeta(readMeta(*root));
    document->setFlag(previous);
    // Loaded and unmodified are set at the very end, after the setters above, so that reading a
    // project does not leave it marked as changed.
    document->setLoaded(true);
    document->setModified(false, false);
}

// ---- Chunk.

void saveChunkXml(ProjectDump&, const std::shared_ptr<Chunk>& chunk, const std::string& path, const ChunkWriteOptions&,
                  const ProgressCallback& progress) {
    if (!chunk->isLoaded()) return;
    const std::string folder = filesystem::parentPath(path);
    filesystem::createDirectories(folder);
    auto root = makeDocNode("chunk");
    root->setAttribute("version", kVersion);
    writeAttributes(*root, *chunk);
    // writeAttributes has just set the id, but a chunk's key is kept in the document's doc.xml,
    // where loadDocumentXml reads it. fillChunk takes no id from this root.
    root->removeAttribute("id");

    DocNode* sensors = root->addChild("sensors");
    sensors->setAttribute("next_id", std::to_string(chunk->nextKeys().sensors));
    for (const auto& sensor : chunk->sensorList(0)) {
        DocNode* node = sensors->addChild("sensor");
        writeAttributes(*node, *sensor);
        // A sensor that is its own master gets no attribute. Sensor 4 under master 2 is written
        // with master_id 2, and the loader links the two after all sensors exist. Cameras below
        // follow the same rule.
        if (sensor->masterKey() != sensor->key()) node->setAttribute("master_id", keyText(sensor->masterKey()));
        writeMeta(*node, sensor->meta());
    }
    DocNode* groups = root->addChild("camera_groups");
    groups->setAttribute("next_id", std::to_string(chunk->nextKeys().cameraGroups));
    for (const auto& group : chunk->cameraGroups(0)) {
        DocNode* node = groups->addChild("group");
        writeAttributes(*node, *group);
        node->setAttribute("type", std::to_string(group->type()));
    }
    DocNode* cameras = root->addChild("cameras");
    cameras->setAttribute("next_id", std::to_string(chunk->nextKeys().cameras));
    for (const auto& camera : chunk->cameras(0)) {
        DocNode* node = cameras->addChild("camera");
        writeAttributes(*node, *camera);
        if (const auto sensor = camera->sensor()) node->setAttribute("sensor_id", keyText(sensor->key()));
        if (const auto group = camera->group()) node->setAttribute("group_id", keyText(group->key()));
        if (camera->masterKey() != camera->key()) node->setAttribute("master_id", keyText(camera->masterKey()));
    }
    DocNode* markerGroups = root->addChild("marker_groups");
    markerGroups->setAttribute("next_id", std::to_string(chunk->nextKeys().markerGroups));
    for (const auto& group : chunk->markerGroups(0)) writeAttributes(*markerGroups->addChild("group"), *group);
    DocNode* markers = root->addChild("markers");
    markers->setAttribute("next_id", std::to_string(chunk->nextKeys().markers));
    for (const auto& marker : chunk->markers(0)) {
        DocNode* node = markers->addChild("marker");
        writeAttributes(*node, *marker);
        node->setAttribute("type", std::to_string(marker->type()));
        if (const auto group = marker->group()) node->setAttribute("group_id", keyText(group->key()));
    }
    DocNode* scalebars = root->addChild("scalebars");
    scalebars->setAttribute("next_id", std::to_string(chunk->nextKeys().scalebars));
    for (const auto& bar : chunk->scalebars(0)) {
        DocNode* node = scalebars->addChild("scalebar");
        writeAttributes(*node, *bar);
        // A bar joins two markers or two cameras, and a pair is written only when both ends exist.
        // The loader tells the kinds apart by the presence of marker1_id, so the two pairs must
        // not be mixed in one element.
        if (bar->marker1() && bar->marker2()) {
            node->setAttribute("marker1_id", keyText(bar->marker1()->key()));
            node->setAttribute("marker2_id", keyText(bar->marker2()->key()));
        } else if (bar->camera1() && bar->camera2()) {
            node->setAttribute("camera1_id", keyText(bar->camera1()->key()));
            node->setAttribute("camera2_id", keyText(bar->camera2()->key()));
        }
    }
    DocNode* components = root->addChild("components");
    components->setAttribute("next_id", std::to_string(chunk->nextKeys().components));
    if (chunk->activeComponentKey() != kNoKey)
        components->setAttribute("active_id", keyText(chunk->activeComponentKey()));
    for (const auto& component : chunk->components(0)) writeAttributes(*components->addChild("component"), *component);
    DocNode* pointClouds = root->addChild("point_clouds");
    pointClouds->setAttribute("next_id", std::to_string(chunk->nextAssetKey(object_type::PointCloud)));
    if (chunk->defaultAssetKey(object_type::PointCloud) != kNoKey)
        pointClouds->setAttribute("active_id", keyText(chunk->defaultAssetKey(object_type::PointCloud)));
    // The chunk holds only the key, label, flags and metadata of a point cloud. The path of its
    // data differs by frame and is written by saveFrameXml under the same key.
    for (const auto& entry : chunk->assetBases(object_type::PointCloud, 0)) {
        DocNode* node = pointClouds->addChild("point_cloud");
        writeAttributes(*node, *entry);
        writeMeta(*node, entry->meta());
    }

    DocNode* frames = root->addChild("frames");
    frames->setAttribute("next_id", std::to_string(chunk->nextKeys().frames));
    const auto frameList = chunk->frameList();
    const Object::key_t active = chunk->activeFrameKey();
    if (active != kNoKey) frames->setAttribute("active_id", keyText(active));
    for (std::size_t i = 0; i < frameList.size(); ++i) {
        const auto& frame = frameList[i];
        std::string framePath = frame->path();
        if (framePath.empty()) {
            // Frame folders lie inside the chunk folder and are named by key: frame 0 of a chunk
            // in /p/3 gets /p/3/0/frame.zip.
            const std::string frameFolder = folder + "/" + keyText(frame->key());
            if (filesystem::createDirectory(frameFolder)) chunk->addPendingNewPath(frameFolder);
            framePath = frameFolder + "/frame.zip";
            frame->setPath(framePath);
        }
        // Loaded frames are passed on whether modified or not. An unloaded one is not written but
        // is still listed below, so its container remains part of the chunk.
        if (frame->isLoaded()) {
            ProgressAdaptor share(progress, 100.0 * static_cast<double>(i) / static_cast<double>(frameList.size()),
                                  100.0 * static_cast<double>(i + 1) / static_cast<double>(frameList.size()));
            frame->saveTo(framePath, share);
        }
        DocNode* node = frames->addChild("frame");
        node->setAttribute("id", keyText(frame->key()));
        node->setAttribute("path", relativeTo(framePath, folder));
    }
    writeMeta(*root, chunk->meta());
    // The chunk's container comes after its frames: if saving one of them throws, this line is not
    // reached and no replacement for the chunk is handed over.
    writeContainer(*root, path);
    std::weak_ptr<Chunk> weak = chunk;
    // Path and modified marks change only when this deferred action runs, so the chunk still
    // counts as modified until then. The weak pointer covers a chunk that is gone by that time.
    SaveCommit::runAfterCommit([weak, path] {
        if (const auto self = weak.lock()) {
            self->setPath(path);
            self->setModifiedDeep(false, false);
        }
    });
}

namespace {

// The sections are read in order of dependency: sensors and camera groups before cameras, marker
// groups before markers, cameras and markers before scale bars. References are looked up in the
// chunk by key and throw when not found, so moving a section up would refuse valid files.
// loadChunkXml calls this twice on the same tree, which must therefore stay unchanged.
void fillChunk(const DocNode& root, const std::shared_ptr<Chunk>& chunk, const std::string& folder,
               const std::string& project) {
    const bool previous = chunk->setFlag(true);
    chunk->setLabel(root.attribute("label"));
    chunk->setEnabled(root.attribute("enabled") != "false");
    chunk->setMeta(readMeta(root));
    // The counters are collected section by section and applied once near the end, after all
    // objects have been added with their own keys.
    Chunk::NextKeys keys;

    if (const DocNode* list = root.findChild("sensors")) {
        keys.sensors = readCounter(*list, "next_id");
        for (const DocNode* node : list->findChildren("sensor"))
            readAttributes(*node, *chunk->addSensorWithKey(readKey(*node, "id"), nullptr));
        // Masters need a second pass because a master may stand later in the list: sensor 1 with
        // master_id 2 can be linked only after sensor 2 has been added.
        for (const DocNode* node : list->findChildren("sensor"))
            if (node->hasAttribute("master_id")) {
                const auto master = chunk->sensor(readKey(*node, "master_id"));
                if (!master) throw std::runtime_error("Invalid sensor.master_id: " + node->attribute("master_id"));
                chunk->sensor(readKey(*node, "id"))->setMaster(master);
            }
    }
    if (const DocNode* list = root.findChild("camera_groups")) {
        keys.cameraGroups = readCounter(*list, "next_id");
        for (const DocNode* node : list->findChildren("group")) {
            const auto group = chunk->addCameraGroupWithKey(readKey(*node, "id"), nullptr);
            readAttributes(*node, *group);
            // Only the exact text "1" gives a station; a missing or other type falls back to a
            // folder instead of being refused.
            group->setType(node->attribute("type") == "1" ? CameraGroup::Station : CameraGroup::Folder);
        }
    }
    if (const DocNode* list = root.findChild("cameras")) {
        keys.cameras = readCounter(*list, "next_id");
        for (const DocNode* node : list->findChildren("camera")) {
            const auto camera = chunk->addCameraWithKey(readKey(*node, "id"), nullptr);
            readAttributes(*node, *camera);
            if (node->hasAttribute("sensor_id")) {
                const auto sensor = chunk->sensor(readKey(*node, "sensor_id"));
                if (!sensor) throw std::runtime_error("Invalid camera.sensor_id: " + node->attribute("sensor_id"));
                camera->setSensor(sensor);
            }
            if (node->hasAttribute("group_id")) {
                const auto group = chunk->cameraGroup(readKey(*node, "group_id"));
                if (!group) throw std::runtime_error("Invalid camera.group_id: " + node->attribute("group_id"));
                camera->setGroup(group);
            }
        }
        // As with sensors, the links wait until all cameras exist, since a camera may name a
        // master that comes after it.
        for (const DocNode* node : list->findChildren("camera"))
            if (node->hasAttribute("master_id")) {
                const auto master = chunk->camera(readKey(*node, "master_id"));
                if (!master) throw std::runtime_error("Invalid camera.master_id: " + node->attribute("master_id"));
                chunk->camera(readKey(*node, "id"))->setMaster(master);
            }
    }
    if (const DocNode* list = root.findChild("marker_groups")) {
        keys.markerGroups = readCounter(*list, "next_id");
        for (const DocNode* node : list->findChildren("group"))
            readAttributes(*node, *chunk->addMarkerGroupWithKey(readKey(*node, "id"), nullptr));
    }
    if (const DocNode* list = root.findChild("markers")) {
        keys.markers = readCounter(*list, "next_id");
        for (const DocNode* node : list->findChildren("marker")) {
            const auto marker = chunk->addMarkerWithKey(readKey(*node, "id"), nullptr);
            readAttributes(*node, *marker);
            // Unlike a key, a bad type does not stop the read: atoi gives 0 for missing or
            // non-numeric text.
            marker->setType(std::atoi(node->attribute("type").c_str()));
            if (node->hasAttribute("group_id")) {
                const auto group = chunk->markerGroup(readKey(*node, "group_id"));
                if (!group) throw std::runtime_error("Invalid marker.group_id: " + node->attribute("group_id"));
                marker->setGroup(group);
            }
        }
    }
    if (const DocNode* list = root.findChild("scalebars")) {
        keys.scalebars = readCounter(*list, "next_id");
        for (const DocNode* node : list->findChildren("scalebar")) {
            std::shared_ptr<ScalebarBase> bar;
            if (node->hasAttribute("marker1_id")) {
                // Both ends are looked up and checked before the bar is created, because
                // addScalebarWithKey takes the two objects themselves and not their keys.
                const auto a = chunk->marker(readKey(*node, "marker1_id"));
                const auto b = chunk->marker(readKey(*node, "marker2_id"));
                if (!a || !b) throw std::runtime_error("Invalid scalebar marker id");
                bar = chunk->addScalebarWithKey(readKey(*node, "id"), a, b);
            } else {
                const auto a = chunk->camera(readKey(*node, "camera1_id"));
                const auto b = chunk->camera(readKey(*node, "camera2_id"));
                if (!a || !b) throw std::runtime_error("Invalid scalebar camera id");
                bar = chunk->addScalebarWithKey(readKey(*node, "id"), a, b);
            }
            readAttributes(*node, *bar);
        }
    }
    if (const DocNode* list = root.findChild("components")) {
        keys.components = readCounter(*list, "next_id");
        for (const DocNode* node : list->findChildren("component"))
            readAttributes(*node, *chunk->addComponentWithKey(readKey(*node, "id"), nullptr));
        // Set after the loop, when the component it names has already been added. Without the
        // attribute this passes kNoKey.
        chunk->setActiveComponent(readOptionalKey(*list, "active_id"));
    }
    if (const DocNode* list = root.findChild("point_clouds")) {
        for (const DocNode* node : list->findChildren("point_cloud"))
            readAttributes(*node, *chunk->addAssetWithKey(object_type::PointCloud, readKey(*node, "id"), nullptr));
        // Counter and default key of point clouds are held by the chunk per asset type, not in
        // NextKeys, so they are set here rather than with the others at the end.
        chunk->setNextAssetKey(object_type::PointCloud, readCounter(*list, "next_id"));
        chunk->setDefaultAssetKey(object_type::PointCloud, readOptionalKey(*list, "active_id"));
    }
    if (const DocNode* list = root.findChild("frames")) {
        keys.frames = readCounter(*list, "next_id");
        for (const DocNode* node : list->findChildren("frame")) {
            // The frame gets its path, unloaded state and cleared modified mark before
            // insertFrame, so the chunk never holds a half-prepared frame. Its content is read
            // later by loadFrameXml.
            const auto frame = std::make_shared<Frame>(chunk, readKey(*node, "id"));
            // A frame that names a container outside the project folder is refused before anything uses it.
            frame->setPath(resolveInsideProject(node->attribute("path"), folder, project));
            frame->setLoaded(false);
            frame->setModifiedSilently(false);
            chunk->insertFrame(frame);
        }
        chunk->setActiveFrameKey(readOptionalKey(*list, "active_id"));
    }
    chunk->setNextKeys(keys);
    chunk->setFlag(previous);
    chunk->setLoaded(true);
    // This comes last because the steps above fill the chunk through its ordinary setters;
    // clearing the marks earlier could leave a freshly read chunk modified.
    chunk->setModifiedDeep(false, false);
}

}  // namespace

void loadChunkXml(ProjectDump& context, const std::shared_ptr<Chunk>& chunk, const std::string& path,
                  const ProgressCallback&) {
    if (chunk->isLoaded()) return;
    const std::unique_ptr<DocNode> root = readContainer(path, "chunk");
    VersionNumber version;
    parseVersion(root->attribute("version"), version);
    // The version is known to be acceptable here, as readContainer has already checked it.
    context.setTargetVersion(version);
    const std::string folder = filesystem::parentPath(path);
    // Without a known project folder, the parent of the chunk folder is taken: for /p/3/chunk.zip
    // the folder is /p/3 and the project /p. Frame paths are resolved from the first and must stay
    // inside the second.
    const std::string project =
        chunk->projectFolder().empty() ? filesystem::parentPath(folder) : chunk->projectFolder();
    // A trial read into a scratch chunk finds every dangling id, repeated key and foreign path first, so a
    // failed read leaves the chunk empty and the next access can read again.
    fillChunk(*root, Chunk::createDetached(), folder, project);
    // The real read repeats the trial with the same tree and folders, so the same checks give the
    // same answers. A check added to fillChunk that depended on the state of the given chunk would
    // break this and could fail halfway.
    fillChunk(*root, chunk, folder, project);
}

// ---- Frame.

void saveFrameXml(const std::shared_ptr<Frame>& frame, const std::string& path, const ProgressCallback& progress) {
    if (!frame->isLoaded()) return;
    filesystem::createDirectories(filesystem::parentPath(path));
    // Assets are stored before the point cloud list is built below, so a path that changes during
    // store is the one written to doc.xml. Unloaded assets have nothing in memory to store.
    for (const auto& asset : frame->allAssetsUnloaded())
        if (asset->isLoaded()) asset->store(progress);
    FileInfo info;
    // An unmodified frame is still written when no container exists at the path, as when a project
    // is saved to a new place; otherwise the chunk would name a file that is not there.
    if (frame->isModified() || !filesystem::fileInfo(path, info)) {
        auto root = makeDocNode("frame");
        root->setAttribute("version", kVersion);
        DocNode* markers = root->addChild("markers");
        for (const auto& marker : frame->markers(0)) {
            const auto projections = marker->projections();
            if (projections.empty()) continue;
            DocNode* node = markers->addChild("marker");
            node->setAttribute("marker_id", keyText(marker->key()));
            for (const auto& [key, projection] : projections) {
                // Only projections keyed by a camera are stored, since the element has room for
                // nothing but a camera_id. A marker with only other kinds leaves an element
                // without locations, which the loader accepts.
                if (key.type != object_type::Camera) continue;
                DocNode* location = node->addChild("location");
                location->setAttribute("camera_id", keyText(key.key));
                location->setAttribute("pinned", projection.pinned ? "true" : "false");
                location->setAttribute("x", Variant(static_cast<double>(projection.x)));
                location->setAttribute("y", Variant(static_cast<double>(projection.y)));
            }
        }
        DocNode* pointClouds = root->addChild("point_clouds");
        for (const auto& cloud : frame->pointCloudsUnloaded()) {
            // A cloud without a path has no stored file to refer to, so it is left out of the
            // list.
            if (cloud->path().empty()) continue;
            DocNode* node = pointClouds->addChild("point_cloud");
            node->setAttribute("id", keyText(cloud->key()));
            node->setAttribute("path", relativeTo(cloud->path(), filesystem::parentPath(path)));
        }
        writeMeta(*root, frame->meta());
        writeContainer(*root, path);
    }
    std::weak_ptr<Frame> weak = frame;
    // Registered even when doc.xml was not rewritten, so the frame takes the given path in either
    // case.
    SaveCommit::runAfterCommit([weak, path] {
        if (const auto self = weak.lock()) {
            self->setPath(path);
            self->setModifiedSilently(false);
        }
    });
}

void loadFrameXml(const std::shared_ptr<Frame>& frame, const std::string& path, const ProgressCallback&) {
    if (frame->isLoaded()) return;
    const std::unique_ptr<DocNode> root = readContainer(path, "frame");
    const auto chunk = frame->chunk();
    if (!chunk) throw null_chunk();
    // Everything is read and checked before the frame changes, so a failed read leaves it empty.
    std::vector<std::tuple<Object::key_t, Object::key_t, Marker::Projection>> projections;
    if (const DocNode* markers = root->findChild("markers"))
        for (const DocNode* node : markers->findChildren("marker")) {
            const Object::key_t markerKey = readKey(*node, "marker_id");
            // The check protects the last step of the load, where frame->marker(markerKey) is used
            // without a test and exists only for markers of the chunk.
            if (!chunk->marker(markerKey))
                throw std::runtime_error("Invalid marker_id: " + node->attribute("marker_id"));
            for (const DocNode* location : node->findChildren("location")) {
                Marker::Projection projection;
                // Text that is not a number gives 0 here and does not throw, unlike the keys. The
                // writer widened a float to double, so narrowing back to float fits the field's
                // own precision.
                projection.x = static_cast<float>(std::strtod(location->attribute("x").c_str(), nullptr));
                projection.y = static_cast<float>(std::strtod(location->attribute("y").c_str(), nullptr));
                projection.pinned = location->attribute("pinned") == "true";
                // The file has no attribute for this; a location that is present counts as valid.
                projection.valid = true;
                projections.emplace_back(markerKey, readKey(*location, "camera_id"), projection);
            }
        }
    const std::string frameFolder = filesystem::parentPath(path);
    // With no known project folder the frame's own folder becomes the limit, so a cloud path must
    // then stay inside it.
    const std::string project = chunk->projectFolder().empty() ? frameFolder : chunk->projectFolder();
    std::vector<std::pair<Object::key_t, std::string>> pointClouds;
    if (const DocNode* list = root->findChild("point_clouds"))
        for (const DocNode* node : list->findChildren("point_cloud")) {
            const Object::key_t key = readKey(*node, "id");
            // A frame may only give data to a point cloud that the chunk has already listed under
            // the same key.
            if (!chunk->pointCloudBase(key))
                throw std::runtime_error("Invalid point_cloud id: " + node->attribute("id"));
            pointClouds.emplace_back(key, resolveInsideProject(node->attribute("path"), frameFolder, project));
        }
    const MetaData meta = readMeta(*root);
    // The frame's doc.xml lists only markers with projections, so the per-frame objects are made
    // from the chunk's full lists. They must exist before the projections below are set on them.
    for (const auto& camera : chunk->cameras(0)) frame->addCamera(camera);
    for (const auto& marker : chunk->markers(0)) frame->addMarker(marker);
    for (const auto& bar : chunk->scalebars(0)) {
        if (bar->marker1() && bar->marker2())
            frame->addScalebarBetweenMarkers(bar, bar->marker1(), bar->marker2());
        else if (bar->camera1() && bar->camera2())
            frame->addScalebarBetweenCameras(bar, bar->camera1(), bar->camera2());
    }
    // All marker keys were checked against the chunk and each of its markers was added above, so
    // the lookup finds its marker.
    for (const auto& [markerKey, cameraKey, projection] : projections)
        frame->marker(markerKey)->setProjection(ObjectKey{object_type::Camera, cameraKey}, projection);
    for (const auto& [key, cloudPath] : pointClouds)
        frame->setPointCloudByKey(key, std::make_shared<PointCloud>(cloudPath));
    // The containers were there before this read: nothing of them is the frame's to delete on discard.
    frame->forgetFolders(true, true);
    const bool previous = frame->setFlag(true);
    frame->setMeta(meta);
    frame->setFlag(previous);
    // From here on further calls return at once, so this is set only after everything has been
    // filled in. Clearing the modified mark comes last, so that the filling does not count as an
    // edit.
    frame->setLoaded(true);
    frame->setModifiedSilently(false);
}
