// The tie point container "point_cloud.zip": reading its index, reading members on first use, and writing
// it back through a temporary file and the save commit.

#include <iostream>
#include <set>
#include <stdexcept>

#include "core/doc_node.h"
#include "core/document_version.h"
#include "core/exceptions.h"
#include "core/file_system.h"
#include "core/mutex_pool.h"
#include "core/text_forms.h"
#include "core/path_names.h"
#include "core/zip_reader.h"
#include "core/zip_writer.h"
#include "document/asset_container.h"
#include "document/asset_ply.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/component.h"
#include "document/frame.h"
#include "document/keypoint_block.h"
#include "document/save_commit.h"
#include "document/tie_points.h"
#include "image/metadata/project_info.h"

namespace {

// The letter tells owner and keypoint type apart in member names: type 1 of camera 7 becomes
// "p7.ply", type 2 of point cloud 3 "d3.ply". Several types can share "q" or "e", which
// writeContainer() resolves with a suffix.
std::string projectionPrefix(const ProjectionKey& key) {
    if (key.owner.type == object_type::Camera) return key.keypointType == 1 ? "p" : "q";
    if (key.owner.type == object_type::PointCloud) return key.keypointType == 2 ? "d" : "e";
    return "x";
}

// Negative keys come out as large numbers, -1 as 4294967295, so member names carry no minus sign.
std::string unsignedText(Object::key_t key) {
    return std::to_string(static_cast<std::uint32_t>(key));
}

// Notes where a member lies without reading its records. The state is stored last, so a thread
// that sees OnDisk also finds size, offset and count filled in.
template <class Payload>
void locate(Payload& payload, ZipReader& reader, const std::string& member, std::uint64_t count) {
    std::uint64_t size = 0, offset = 0;
    reader.stat(member, size, offset);
    payload.memberSize.store(size);
    payload.memberOffset.store(offset);
    payload.storedCount = count;
    payload.dataState.store(TiePoints::OnDisk);
}

struct MemberLocation {
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
};

// Points a payload at its place in the newly written container.
template <class Payload>
void adopt(Payload& payload, const MemberLocation& location) {
    payload.memberSize.store(location.size);
    payload.memberOffset.store(location.offset);
    int state = TiePoints::InMemory;
    // Only InMemory becomes Loaded, since its data now has a copy on disk. A payload that is still
    // OnDisk keeps that state and will be read from the new place.
    payload.dataState.compare_exchange_strong(state, TiePoints::Loaded);
}

}  // namespace

void TiePoints::ensureIndex() {
    // An asset without a path has no container, so there is nothing to read.
    if (!isLoaded() && !path().empty()) load(quietProgress());
}

void TiePoints::load(const ProgressCallback&) {
    if (isLoaded()) return;
    // A mutex from the pool is used because readIndex() takes the object's own mutex further down,
    // and locking that twice would deadlock. The second test catches a thread that waited while
    // another one loaded.
    std::lock_guard<std::mutex> guard(globalMutexPool().mutexFor(this));
    if (isLoaded()) return;
    readIndex(path(), frame());
}

// Reads only "doc.xml" and the place of each member; tracks, points and projections get payload
// objects without records. An exception leaves the asset not loaded, because the loaded mark is
// set at the very end.
void TiePoints::readIndex(const std::string& container, const std::shared_ptr<Frame>& owner) {
    ZipReader reader;
    const std::unique_ptr<DocNode> root =
        asset_container::readDocument(reader, container, "point_cloud", "Invalid document");
    SuspendedNotifications suspended(*this);
    if (const DocNode* params = root->findChild("params")) {
        if (const DocNode* type = params->findChild("dataType")) {
            DataType parsed = DT_UNDEFINED;
            parseDataTypeName(type->text(), parsed);
            setDataType(parsed);
        }
        if (const DocNode* names = params->findChild("bands")) {
            std::lock_guard<std::mutex> lock(mutex());
            bands_ = asset_container::readBands(*names);
        }
    }
    const std::shared_ptr<Chunk> owningChunk = owner ? owner->chunk() : nullptr;
    for (const DocNode* node : root->children()) {
        const std::string& name = node->name();
        if (name == "tracks") {
            const std::string member = node->attribute("path");
            if (member.empty()) continue;
            auto tracks = std::make_shared<Tracks>();
            locate(*tracks, reader, member, node->attributeVariant("count", Variant(0)).toUInt64());
            setTracks(tracks);
        } else if (name == "points") {
            // Entries with a group_id are passed over and do not reach the component sets.
            if (node->hasAttribute("group_id")) continue;
            key_t component = node->attributeVariant("component_id", Variant(-1)).toInt32();
            // An entry without component_id belongs to the chunk's current component. Without a
            // frame, chunk or component there is no key to file it under, and it is skipped.
            if (component == -1) {
                const std::shared_ptr<Component> active = owningChunk ? owningChunk->component() : nullptr;
                if (!active) continue;
                component = active->key();
            }
            const std::string member = node->attribute("path");
            if (member.empty()) continue;
            auto points = std::make_shared<Points>();
            locate(*points, reader, member, node->attributeVariant("count", Variant(0)).toUInt64());
            setComponentPoints(component, points);
        } else if (name == "projections") {
            const std::string member = node->attribute("path");
            if (member.empty()) continue;
            const int cameraId = node->attributeVariant("camera_id", Variant(-1)).toInt32();
            const int plane = node->attributeVariant("plane", Variant(-1)).toInt32();
            const int cloudId = node->attributeVariant("dense_cloud_id", Variant(-1)).toInt32();
            const int type = node->attributeVariant("keypoint_type", Variant(-1)).toInt32();
            ProjectionKey key;
            // camera_id takes precedence over dense_cloud_id; an entry with neither is skipped.
            if (cameraId >= 0) {
                key.owner = ObjectKey{object_type::Camera, cameraId};
                // As with thumbnails, a plane number selects the key of that plane's own camera.
                // An unknown plane ends the whole load with an exception instead of dropping one
                // entry.
                if (plane >= 0 && owner) {
                    const std::shared_ptr<Camera> camera = owner->cameraForPlane(cameraId, plane);
                    if (!camera) throw std::runtime_error("Invalid camera id");
                    key.owner.key = camera->key();
                }
                // A missing type, or one other than 1 and 2, counts as 1 for a camera and as 2 for
                // a point cloud. The writer leaves the attribute out for an owner's default type,
                // so these fallbacks have to agree with defaultKeypointType().
                key.keypointType = (type == 1 || type == 2) ? static_cast<std::uint32_t>(type) : 1u;
            } else if (cloudId >= 0) {
                key.owner = ObjectKey{object_type::PointCloud, cloudId};
                key.keypointType = (type == 1 || type == 2) ? static_cast<std::uint32_t>(type) : 2u;
            } else {
                continue;
            }
            auto projections = std::make_shared<Projections>();
            locate(*projections, reader, member, node->attributeVariant("count", Variant(0)).toUInt64());
            setProjections(key, projections);
        } else if (name == "keypoints") {
            for (const DocNode* block : node->findChildren("block"))
                addKeypointBlock(std::make_shared<KeypointBlock>(
                    asset_container::resolveInFolder(block->attribute("path"), container)));
        } else if (name == "meta") {
            setMeta(asset_container::readMeta(*node));
        }
    }
    // Both marks come after the setters, so a modified mark left by filling the asset does not
    // count as an edit. The qualified call goes straight to the base class, past any override in
    // TiePoints.
    setLoaded(true);
    Asset::setModified(false, 0);
}

void TiePoints::store(const ProgressCallback&) {
    const std::shared_ptr<Frame> owner = frame();
    if (!owner) throw null_frame();
    asset_container::storeContainer(*owner, path(), "point_cloud", "Can't create tie points folder",
                                    [&](const std::string& target) { storeAt(target, quietProgress()); });
}

// The frame is passed on because the index version depends on whether it has slave cameras.
void TiePoints::storeAt(const std::string& target, const ProgressCallback& progress) {
    writeContainer(target, frame(), progress);
}

// Stores the keypoint blocks first, then writes the payloads and the index into a temporary
// archive, and replaces the target once that is closed. The payloads learn their new places in the
// commit callback, which also sets the path, clears the modified mark if nothing changed
// meanwhile, and deletes the files of removed blocks.
void TiePoints::writeContainer(const std::string& target, const std::shared_ptr<Frame>& owner,
                               const ProgressCallback& progress) {
    // Edits wait until the store has written what it took; flag edits in place included.
    std::lock_guard<std::recursive_mutex> editLock(editMutex_);
    // Kept because the commit callback changes the path and still needs the previous folder
    // afterwards.
    const std::string current = path();
    const bool samePath = target == current;
    if (samePath) {
        bool changed = isModified();
        // A payload can be InMemory although the modified mark is clear, so the sets are searched
        // before the write is skipped. Another target path bypasses this and writes in any case.
        if (!changed && isLoaded()) {
            std::lock_guard<std::mutex> lock(mutex());
            changed = trackSet_ && trackSet_->state() == InMemory;
            for (const auto& entry : pointSets_)
                changed = changed || (entry.second && entry.second->state() == InMemory);
            for (const auto& entry : projectionSets_)
                changed = changed || (entry.second && entry.second->state() == InMemory);
        }
        if (!changed) return;
    }
    // An asset whose index was never read holds nothing yet: writing it would drop its data.
    ensureIndex();

    stampSaveInfo(*this);
    // Taken after the save stamp, so that only later changes make the number differ when the save
    // commits.
    const std::uint64_t stamped = generation_.load();
    const std::string folder = filesystem::parentPath(target);
    filesystem::createDirectory(folder);
    const std::vector<std::shared_ptr<KeypointBlock>> blocks = loadedKeypointBlocks();

    // Keypoint blocks: the modified ones, and every block that does not lie in the target's folder yet, so
    // that the index only ever names files inside the asset's folder.
    std::vector<std::string> blockPaths(blocks.size());
    std::vector<bool> rewrite(blocks.size(), false);
    std::set<std::string> usedNames;
    double total = 0;
    for (std::size_t j = 0; j < blocks.size(); ++j) {
        const std::string own = blocks[j]->path();
        rewrite[j] = blocks[j]->isModified() || own.empty() || filesystem::parentPath(own) != folder;
        // A rewritten block keeps its file name unless an earlier block has used it. With
        // "a/points0.zip" and "b/points0.zip" both moving to folder f, the first becomes
        // "f/points0.zip" and the second, at index 1, "f/points1.zip".
        std::string name = own.empty() ? std::string() : filesystem::fileName(own);
        if (rewrite[j] && (name.empty() || usedNames.count(name))) name = "points" + std::to_string(j) + ".zip";
        // Names of blocks that stay in place are noted too, so a later rewritten block does not
        // take over their file.
        usedNames.insert(name);
        blockPaths[j] = rewrite[j] ? folder + "/" + name : own;
        if (rewrite[j]) total += static_cast<double>(blocks[j]->dataSize());
    }
    double done = 0;
    for (std::size_t j = 0; j < blocks.size(); ++j) {
        if (!rewrite[j]) continue;
        const double size = static_cast<double>(blocks[j]->dataSize());
        // Progress is shared out by data size: blocks of 30 and 10 bytes get 0 to 75 and 75 to
        // 100. If the sizes add up to zero, each block runs from 0 to 100, which avoids a division
        // by zero.
        const double from = total > 0 ? done * 100 / total : 0;
        const double to = total > 0 ? (done + size) * 100 / total : 100;
        ProgressAdaptor part(progress, from, to);
        blocks[j]->store(blockPaths[j], part);
        progress.progress(to);
        done += size;
    }

    const std::string temporary = target + ".tmp";
    filesystem::RemovalList cleanup;
    cleanup.addFile(temporary);
    ZipWriter writer;
    writer.setCompressionLevel(0);
    writer.open(temporary);

    struct WrittenPoints {
        key_t key;
        std::string member;
        PointsPtr payload;
        std::uint64_t count;
    };
    struct WrittenProjections {
        ProjectionKey key;
        std::string member;
        ProjectionsPtr payload;
        std::uint64_t count;
    };
    // This pointer also identifies the written payload later: the callback adopts the new place
    // only if the asset still holds the same object.
    const TracksPtr tracks = this->tracks();
    std::uint64_t trackTotal = 0;
    if (tracks) {
        std::ostream& out = writer.createFile("tracks.ply", true);
        tracks_export_ply(tracks.get(), quietProgress(), out);
        writer.closeMember();
        trackTotal = tracks->trackCount();
    }
    std::vector<WrittenPoints> pointTable;
    for (key_t key : componentKeys()) {
        const PointsPtr points = componentPoints(key);
        // Throwing here leaves the container at the target as it was, because so far only the
        // temporary archive has been written.
        if (!points) throw null_tie_point_points();
        // The count in the index is the number of valid points, not the size of the set.
        WrittenPoints entry{key, "points" + unsignedText(key) + ".ply", points, points->countValid()};
        std::ostream& out = writer.createFile(entry.member, true);
        points_export_ply(points.get(), quietProgress(), out);
        writer.closeMember();
        pointTable.push_back(std::move(entry));
    }
    const bool withKeypoints = !blocks.empty();
    bool otherKeypointTypes = false;
    std::vector<WrittenProjections> projectionTable;
    std::set<std::string> members;
    ZipReader source;
    for (const ProjectionKey& key : projectionKeys()) {
        // Read through one shared reader and without keeping the result, so that a save does not
        // leave all projections in memory.
        const ProjectionsPtr projections = this->projections(key, false, &source);
        if (!projections) throw null_tie_point_projections();
        // For camera 5 with types 2 and 3, in that order, the members are "q5.ply" and "q5_3.ply".
        std::string member = projectionPrefix(key) + unsignedText(key.owner.key) + ".ply";
        // Two sets of one owner in keypoint types other than the default would share the letter.
        if (members.count(member))
            member =
                projectionPrefix(key) + unsignedText(key.owner.key) + "_" + std::to_string(key.keypointType) + ".ply";
        members.insert(member);
        if (key.keypointType != defaultKeypointType(key.owner.type)) otherKeypointTypes = true;
        std::ostream& out = writer.createFile(member, true);
        projections_export_ply(projections.get(), out, withKeypoints);
        writer.closeMember();
        // Only the asset's own entry takes the new place; a private copy read for writing is dropped.
        const ProjectionsPtr held = projectionsUnloaded(key);
        // The count comes from the records just written, since the held entry may not have its
        // records in memory. That entry can also be null, which the callback has to allow for.
        projectionTable.push_back({key, member, held, projections->records.size()});
    }

    // The version rises with what the index contains: 1.2.0 at first, 1.4.0 with slave cameras,
    // 1.7.0 with several point sets or a single one whose key is not 0. A keypoint type other than
    // the default overrides these with 2.3.0.
    int minor = 2;
    if (owner && owner->chunkCameraCount(camera_filter::Slave) > 0) minor = 4;
    if (pointTable.size() > 1 || (pointTable.size() == 1 && pointTable.front().key != 0)) minor = 7;
    int major = 1;
    if (otherKeypointTypes) {
        major = 2;
        minor = 3;
    }
    auto root = makeDocNode("point_cloud");
    root->setAttribute("version", asset_container::versionText(major, minor, 0));
    DocNode* params = root->addChild("params");
    params->addChild("dataType", Variant(formatDataTypeName(dataType())));
    asset_container::writeBands(*params->addChild("bands"), bands());
    if (tracks) {
        DocNode* node = root->addChild("tracks");
        node->setAttribute("path", "tracks.ply");
        node->setAttribute("count", std::to_string(trackTotal));
    }
    for (const WrittenPoints& entry : pointTable) {
        DocNode* node = root->addChild("points");
        node->setAttribute("component_id", std::to_string(entry.key));
        node->setAttribute("path", entry.member);
        node->setAttribute("count", std::to_string(entry.count));
    }
    for (const WrittenProjections& entry : projectionTable) {
        // The index can name an owner only by camera_id or dense_cloud_id, so sets of other owner
        // types are not listed.
        if (entry.key.owner.type != object_type::Camera && entry.key.owner.type != object_type::PointCloud) continue;
        DocNode* node = root->addChild("projections");
        node->setAttribute(entry.key.owner.type == object_type::Camera ? "camera_id" : "dense_cloud_id",
                           std::to_string(entry.key.owner.key));
        node->setAttribute("path", entry.member);
        node->setAttribute("count", std::to_string(entry.count));
        if (entry.key.keypointType != defaultKeypointType(entry.key.owner.type))
            node->setAttribute("keypoint_type", std::to_string(entry.key.keypointType));
    }
    // Block paths are written relative to the asset's folder, and readIndex() resolves them
    // against the container again, so the folder can be moved as a whole.
    if (!blocks.empty()) {
        DocNode* list = root->addChild("keypoints");
        for (const std::string& blockPath : blockPaths)
            list->addChild("block")->setAttribute("path", filesystem::relativePath(blockPath, folder, true));
    }
    asset_container::writeMeta(*root, meta());
    // Added last because counts and member names are known only after the payloads have been
    // written.
    writer.addFile("doc.xml", writeXml(*root), true);
    writer.close();

    MemberLocation trackLocation;
    if (tracks) writer.stat("tracks.ply", trackLocation.size, trackLocation.offset);
    // Each location vector runs parallel to its table; the callback pairs them by index.
    std::vector<MemberLocation> pointLocations(pointTable.size());
    for (std::size_t i = 0; i < pointTable.size(); ++i)
        writer.stat(pointTable[i].member, pointLocations[i].size, pointLocations[i].offset);
    std::vector<MemberLocation> projectionLocations(projectionTable.size());
    for (std::size_t i = 0; i < projectionTable.size(); ++i)
        writer.stat(projectionTable[i].member, projectionLocations[i].size, projectionLocations[i].offset);

    // Until this call the previous container stays complete at the target. Afterwards the
    // temporary name is taken off the removal list.
    asset_container::replaceFile(target, temporary);
    cleanup.clear();

    const std::shared_ptr<TiePoints> self = sharedAs<TiePoints>();
    const std::string previousFolder = filesystem::parentPath(current);
    // The captured pointers keep the asset and the written payloads alive until the commit. A
    // payload created meanwhile therefore cannot sit at the address of a written one and be
    // mistaken for it.
    SaveCommit::runAfterCommit([self, target, stamped, tracks, trackLocation, pointTable, pointLocations,
                                projectionTable, projectionLocations, folder, previousFolder]() {
        std::vector<std::string> removed;
        {
            std::lock_guard<std::mutex> lock(self->mutex());
            // Only the payloads that were written take the new places; one replaced meanwhile stays as it is.
            if (tracks && self->trackSet_ == tracks) adopt(*tracks, trackLocation);
            for (std::size_t i = 0; i < pointTable.size(); ++i) {
                const auto it = self->pointSets_.find(pointTable[i].key);
                if (it != self->pointSets_.end() && it->second == pointTable[i].payload)
                    adopt(*it->second, pointLocations[i]);
            }
            // The extra null test matters here: an empty entry and a null held pointer compare
            // equal, and adopt() would then dereference null.
            for (std::size_t i = 0; i < projectionTable.size(); ++i) {
                const auto it = self->projectionSets_.find(projectionTable[i].key);
                if (it != self->projectionSets_.end() && it->second && it->second == projectionTable[i].payload)
                    adopt(*it->second, projectionLocations[i]);
            }
            self->setPath(target);
            // The list is emptied under the lock and worked through after it is released, so file
            // operations do not hold up other users of the asset.
            removed.swap(self->removedKeypointFiles_);
        }
        // If the generation has moved on, something changed after the stamp; the modified mark
        // then stays set and the next save writes again.
        if (self->generation_.load() == stamped) self->Asset::setModified(false, 0);
        for (const std::string& file : removed) {
            // Only block files of this asset's folders are ever removed, whatever a document named.
            const bool ours =
                isInsideFolder(file, folder) || (!previousFolder.empty() && isInsideFolder(file, previousFolder));
            if (!ours) {
                std::cerr << "Warning: not removing file outside of the asset folder: " << file << std::endl;
                continue;
            }
            filesystem::removeFile(file);
        }
    });
}
