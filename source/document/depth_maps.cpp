/*
 * Keeps an ordered list of block archives and finds the record of a camera and level by walking
 * the list from the back, so the block added last wins. Reading is lazy and has two steps: load()
 * turns the container into a list of block paths, and loadedBlocks() then loads the blocks before
 * a query looks into them. New depth maps go to a block without a path, which write() places in an
 * archive before it writes the container that lists it. The list is guarded by mutex(), so methods
 * work on the snapshot from blocks() and hold no list lock while blocks read or write files.
 */
#include "document/depth_maps.h"

#include <cmath>
#include <map>
#include <stdexcept>

#include "core/doc_node.h"
#include "core/exceptions.h"
#include "core/file_system.h"
#include "core/mutex_pool.h"
#include "core/path_names.h"
#include "core/zip_reader.h"
#include "core/zip_writer.h"
#include "document/asset_container.h"
#include "document/camera.h"
#include "document/frame.h"
#include "document/save_commit.h"
#include "image/metadata/project_info.h"

DepthMaps::DepthMaps() : Asset(object_type::DepthMaps) {
    setLoaded(true);
    setModified(true, 0);
}

DepthMaps::DepthMaps(const std::string& path) : Asset(object_type::DepthMaps) {
    setPath(path);
}

DepthMaps::~DepthMaps() = default;

void DepthMaps::markForSave() {
    setModified(true, 0);
    // A project save reaches the asset only through a frame that knows it changed.
    if (const auto owner = frame()) owner->setModifiedSilently(true);
}

void DepthMaps::load(const ProgressCallback&) {
    if (isLoaded()) return;
    std::lock_guard<std::mutex> guard(globalMutexPool().mutexFor(this));
    // Checked again under the lock: a thread that waited here while another one loaded must not
    // read the container twice.
    if (isLoaded()) return;
    SuspendedNotifications suspended(*this);
    const std::string container = path();
    ZipReader reader;
    const std::unique_ptr<DocNode> root =
        asset_container::readDocument(reader, container, "depth_maps", "Invalid document");
    // Filled aside and swapped in at the end, so a container that fails to parse leaves blocks_ as
    // it was, and mutex() is not held during file reading.
    std::vector<std::shared_ptr<DepthMapsBlock>> blocks;
    if (const DocNode* list = root->findChild("blocks"))
        for (const DocNode* block : list->findChildren("block")) {
            const std::string member = block->attribute("path");
            if (member.empty()) continue;
            blocks.push_back(std::make_shared<DepthMapsBlock>(asset_container::resolveInFolder(member, container)));
        }
    {
        std::lock_guard<std::mutex> lock(mutex());
        blocks_.swap(blocks);
    }
    if (const DocNode* meta = root->findChild("meta")) setMeta(asset_container::readMeta(*meta));
    // Set only after the blocks and metadata are in place, because other threads test isLoaded()
    // without taking the lock.
    setLoaded(true);
    setModified(false, 0);
}

void DepthMaps::store(const ProgressCallback&) {
    const std::shared_ptr<Frame> owner = frame();
    if (!owner) throw null_frame();
    asset_container::storeContainer(*owner, path(), "depth_maps", "Can't create depth maps folder",
                                    [&](const std::string& target) { write(target, quietProgress()); });
}

// Works in two stages, blocks first and then the container, because the container needs the final
// path of each block.
void DepthMaps::write(const std::string& target, const ProgressCallback& progress) {
    const auto list = blocks();
    const std::string folder = filesystem::parentPath(target);
    // Collected before any name is given out, so a new archive cannot take the name of a block
    // that comes later in the list.
    std::set<std::string> taken;
    for (const auto& block : list)
        if (!block->path().empty()) taken.insert(block->path());
    std::vector<std::string> places;
    for (std::size_t i = 0; i < list.size(); ++i) {
        std::string place = list[i]->path();
        // The container names its blocks inside its own folder (others are refused when it is read): a block
        // held in memory or kept elsewhere gets an archive there, under a name no other block uses.
        const bool moved = place.empty() || !isInsideFolder(place, folder);
        if (moved) {
            // With data0.zip, data2.zip and an in-memory block at index 2, n starts at 2, finds
            // data2.zip taken and settles on data3.zip.
            for (std::size_t n = i;; ++n) {
                place = folder + "/data" + std::to_string(n) + ".zip";
                if (!taken.count(place)) break;
            }
            taken.insert(place);
        }
        // A moved block needs an archive at its new place, and a loaded one may hold edits. A
        // block that is neither is only listed.
        if (moved || list[i]->isLoaded()) list[i]->store(place, progress);
        // Kept in list order, since the order in the container decides which block shadows which
        // after the next load.
        places.push_back(place);
    }
    // Tested after the loop so that changes held by the blocks are stored even when the container
    // itself needs no rewriting.
    if (target == path() && !isModified()) return;
    {
        // The flag is raised just around the stamp and then returned to its former value, so a
        // caller that had already raised it keeps it raised.
        const bool previous = setFlag(true);
        stampSaveInfo(*this);
        setFlag(previous);
    }
    auto root = makeDocNode("depth_maps");
    root->setAttribute("version", "1.2.0");
    // Without blocks the element is left out, which load() reads back as an empty list.
    if (!list.empty()) {
        DocNode* element = root->addChild("blocks");
        for (const std::string& place : places) {
            const std::string relative = asset_container::relativeTo(place, folder);
            element->addChild("block")->setAttribute("path", relative);
        }
    }
    asset_container::writeMeta(*root, meta());
    asset_container::writeDocumentContainer(target, *root, true);
    std::weak_ptr<DepthMaps> weak = sharedAs<DepthMaps>();
    // Until the commit the asset keeps its old path and stays modified. The weak pointer lets the
    // asset be destroyed in the meantime, in which case nothing is updated.
    SaveCommit::runAfterCommit([weak, target] {
        if (const auto self = weak.lock()) {
            self->setPath(target);
            self->setModified(false, 0);
        }
    });
}

std::shared_ptr<Asset> DepthMaps::copy(const std::shared_ptr<Frame>& target, key_t key,
                                       const ProgressCallback& progress) {
    // The identity gives a scale of 1, and the null camera map passed with it keeps all cameras.
    const matrix4x4<double> identity = matrix4x4<double>::identity();
    return copyTransformed(target, key, nullptr, &identity, progress);
}

std::shared_ptr<Asset> DepthMaps::copyTransformed(const std::shared_ptr<Frame>& target, key_t key,
                                                  const KeyMap* cameraKeys, const matrix4x4<double>* matrix,
                                                  const ProgressCallback& progress) {
    if (!target) throw null_frame();
    if (!isLoaded()) load(quietProgress());
    auto copied = std::make_shared<DepthMaps>();
    copied->copyMetaFrom(*this);
    double scale = 1.0;
    if (matrix) {
        // The scale is the root of the mean squared row length. A uniform scale of 2 gives 4 + 4 +
        // 4 = 12, 12 / 3 = 4 and a result of 2; a rotation leaves the sum unchanged. A zero or NaN
        // sum yields 0.
        double sum = 0.0;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) sum += (*matrix)(r, c) * (*matrix)(r, c);
        scale = sum / 3.0 > 0.0 ? std::sqrt(sum / 3.0) : 0.0;
    }
    // The pointer, not this map, tells the cases apart: null cameraKeys keeps every camera, while
    // an empty map matches none and skips every block.
    DepthMapsBlock::CameraMap map;
    if (cameraKeys)
        for (const auto& [from, to] : *cameraKeys) map[from] = to;
    asset_container::copyIntoNewFolder(*target, "depth_maps", [&](const std::string& container) {
        const std::string folder = filesystem::parentPath(container);
        // Files are registered before they are written, so a failure part way can remove them. The
        // clear() at the end gives up that claim once the copy is complete.
        filesystem::RemovalList cleanup;
        const auto list = loadedBlocks();
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (cameraKeys) {
                bool any = false;
                for (std::uint32_t camera : list[i]->cameraKeys()) any = any || map.count(static_cast<key_t>(camera));
                if (!any) continue;
            }
            // Each block gets an equal share of the range: with four blocks, index 1 covers 25 to
            // 50. A skipped block reports nothing.
            ProgressAdaptor part(progress, double(i) * 100.0 / double(list.size()),
                                 double(i + 1) * 100.0 / double(list.size()));
            std::string place;
            if (!container.empty()) {
                // Numbered by the blocks copied so far, not by i, so skipped blocks leave no gaps:
                // if the first is skipped, the second becomes data0.zip.
                place = folder + "/data" + std::to_string(copied->blocks_.size()) + ".zip";
                cleanup.addFile(place);
            }
            copied->addBlock(list[i]->write(place, cameraKeys ? &map : nullptr, part, scale));
            part.progress(100);
        }
        if (!container.empty()) {
            cleanup.addFile(container);
            copied->write(container, quietProgress());
        }
        cleanup.clear();
    });
    // The target receives the copy only now, so an exception during copying leaves its current
    // asset in place.
    if (key == kNoKey)
        target->setAsset(object_type::DepthMaps, copied);
    else
        target->setAssetByKey(object_type::DepthMaps, key, copied);
    progress.progress(100);
    return copied;
}

std::uint64_t DepthMaps::dataSize() const {
    // The asset itself counts as 1, so the total is 1 even without blocks.
    std::uint64_t total = 1;
    for (const auto& block : loadedBlocks()) total += block->dataSize();
    return total;
}

std::uint64_t DepthMaps::modifiedDataSize() const {
    std::uint64_t total = isModified() ? 1 : 0;
    for (const auto& block : loadedBlocks()) total += block->modifiedDataSize();
    return total;
}

std::set<std::string> DepthMaps::files() const {
    std::set<std::string> out;
    if (!path().empty()) out.insert(path());
    for (const auto& block : loadedBlocks())
        if (!block->path().empty()) out.insert(block->path());
    return out;
}

// Goes through every block, because a record left in an older one would become visible again once
// the newer one is gone.
void DepthMaps::removeCameras(const KeySet& cameraKeys, const ProgressCallback&) {
    if (!isLoaded()) load(quietProgress());
    bool removed = false;
    const auto list = loadedBlocks();
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if ((*it)->removeCameras(cameraKeys)) {
            // The archive still holds the records: the next store writes the block again without them.
            (*it)->setModified(true);
            removed = true;
        }
    if (removed) markForSave();
}

// Reads all records before removing any, so that keys can be swapped: with 1 to 2 and 2 to 1,
// neither overwrites the other. If two cameras map to the same key, the one visited last wins.
void DepthMaps::remapCameras(const KeyMap& cameraKeys) {
    const KeySet keys = this->cameraKeys();
    std::map<key_t, std::shared_ptr<DepthMap>, KeyLess> renamed;
    for (key_t key : keys) {
        const auto to = cameraKeys.find(key);
        if (to == cameraKeys.end()) continue;
        if (auto record = depthMap(key, 0, false, nullptr)) renamed[to->second] = record;
    }
    removeCameras(keys, quietProgress());
    for (const auto& [key, record] : renamed) setDepthMap(key, 0, record->clone());
}

std::vector<std::shared_ptr<DepthMapsBlock>> DepthMaps::blocks() const {
    std::lock_guard<std::mutex> lock(mutex());
    return blocks_;
}

std::vector<std::shared_ptr<DepthMapsBlock>> DepthMaps::loadedBlocks() const {
    if (!isLoaded()) const_cast<DepthMaps*>(this)->load(quietProgress());
    auto list = blocks();
    for (const auto& block : list) block->load(quietProgress());
    return list;
}

void DepthMaps::addBlock(const std::shared_ptr<DepthMapsBlock>& block) {
    std::lock_guard<std::mutex> lock(mutex());
    blocks_.push_back(block);
}

void DepthMaps::addBlock(const std::string& path) {
    addBlock(std::make_shared<DepthMapsBlock>(path));
}

bool DepthMaps::hasDepthMap(key_t cameraKey) const {
    // Only level 0 is tested, so a camera that has nothing but higher levels counts as having no
    // depth map.
    for (const auto& block : loadedBlocks())
        if (block->contains(static_cast<std::uint32_t>(cameraKey), 0)) return true;
    return false;
}

std::shared_ptr<DepthMap> DepthMaps::depthMap(key_t cameraKey, std::uint64_t level, bool inPlace,
                                              ZipReader* reader) const {
    const auto list = loadedBlocks();
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if (auto record = (*it)->depthMap(static_cast<std::uint32_t>(cameraKey), level, inPlace, reader))
            return record;
    return nullptr;
}

// Each level is looked up on its own, so the result can mix blocks: if the newest holds only level
// 0 and an older one holds 0 and 1, level 1 comes from the older.
std::vector<std::shared_ptr<DepthMap>> DepthMaps::depthMapLevels(key_t cameraKey, bool inPlace) const {
    std::vector<std::shared_ptr<DepthMap>> levels;
    for (std::uint64_t level = 0;; ++level) {
        auto record = depthMap(cameraKey, level, inPlace, nullptr);
        if (!record) break;
        levels.push_back(std::move(record));
    }
    return levels;
}

Calibration DepthMaps::calibration(key_t cameraKey, std::uint64_t level) const {
    const auto list = loadedBlocks();
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        const auto record = (*it)->find(static_cast<std::uint32_t>(cameraKey), level);
        // A record with f equal to 0 is passed over, so the calibration can come from an older
        // block than the images depthMap() returns.
        if (record && record->calibration.f != 0.0) return record->calibration;
    }
    return Calibration();
}

KeySet DepthMaps::cameraKeys() const {
    KeySet keys;
    for (const auto& block : loadedBlocks())
        for (std::uint32_t camera : block->cameraKeys()) keys.insert(static_cast<key_t>(camera));
    return keys;
}

std::uint64_t DepthMaps::levelCount() const {
    std::uint64_t count = 1;
    for (const auto& block : loadedBlocks()) count = std::max(count, block->levelCount());
    return count;
}

void DepthMaps::setDepthMap(key_t cameraKey, std::uint64_t level, const std::shared_ptr<DepthMap>& depthMap) {
    if (!isLoaded()) load(quietProgress());
    std::shared_ptr<DepthMapsBlock> memory;
    bool created = false;
    {
        // Search and creation share one lock, so two threads cannot each add an in-memory block.
        std::lock_guard<std::mutex> lock(mutex());
        for (const auto& block : blocks_)
            if (block->path().empty()) {
                memory = block;
                break;
            }
        if (!memory) {
            memory = std::make_shared<DepthMapsBlock>();
            blocks_.push_back(memory);
            created = true;
        }
    }
    // Done after the lock is released, since it calls into the owning frame.
    if (created) markForSave();
    memory->setDepthMap(static_cast<std::uint32_t>(cameraKey), level, depthMap);
}

void DepthMaps::setDepthMapLevels(key_t cameraKey, const std::vector<std::shared_ptr<DepthMap>>& levels) {
    // Clears the old levels first. If a camera had levels 0 to 2 and receives 0 and 1, the old
    // level 2 would otherwise still be found. A null entry leaves a gap, at which depthMapLevels()
    // stops.
    removeCamera(cameraKey);
    for (std::size_t i = 0; i < levels.size(); ++i)
        if (levels[i]) setDepthMap(cameraKey, i, levels[i]);
}

void DepthMaps::removeCamera(key_t cameraKey) {
    removeCameras(KeySet{cameraKey}, quietProgress());
}

MetaData DepthMaps::migratedMeta() const {
    MetaData result = meta();
    result.renameKey("depth/depth_downscale", "BuildDepthMaps/downscale");
    result.renameKey("depth/depth_filter_mode", "BuildDepthMaps/filter_mode");
    result.renameKey("depth/duration", "BuildDepthMaps/duration");
    return result;
}
