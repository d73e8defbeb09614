#include "document/images.h"

#include <mutex>
#include <stdexcept>

#include "core/doc_node.h"
#include "core/document_version.h"
#include "core/exceptions.h"
#include "core/file_system.h"
#include "core/mutex_pool.h"
#include "core/path_names.h"
#include "core/zip_reader.h"
#include "core/zip_writer.h"
#include "document/frame.h"
#include "document/project_paths.h"
#include "document/save_commit.h"
#include "document/xml_elements.h"
#include "image/metadata/project_info.h"

namespace {

// Guards the entries and keys of every block.
std::mutex& blockMutex() {
    static std::mutex mutex;
    return mutex;
}



}  // namespace

// ---- Blocks.

ImagesBlock::ImagesBlock() = default;

ImagesBlock::ImagesBlock(const std::string& path, const KeySet& keys) : keys_(keys), path_(path) {
    loaded_.store(false);
    dirty_.store(false);
}

bool ImagesBlock::contains(Object::key_t key) const {
    std::lock_guard<std::mutex> lock(blockMutex());
    return keys_.count(key) != 0;
}

KeySet ImagesBlock::keys() const {
    std::lock_guard<std::mutex> lock(blockMutex());
    return keys_;
}

ImageEntry ImagesBlock::entry(Object::key_t key) const {
    std::lock_guard<std::mutex> lock(blockMutex());
    const auto found = entries_.find(key);
    return found == entries_.end() ? ImageEntry() : found->second;
}

ImageEntries ImagesBlock::entries() const {
    std::lock_guard<std::mutex> lock(blockMutex());
    return entries_;
}

std::string ImagesBlock::path() const {
    std::lock_guard<std::mutex> lock(blockMutex());
    return path_;
}

shared_buffer ImagesBlock::image(Object::key_t key, ZipReader* reader) const {
    const ImageEntry found = entry(key);
    if (found.state != ImageEntry::Stored) return found.data;
    return readStored(found, reader);
}

shared_buffer ImagesBlock::readStored(const ImageEntry& entry, ZipReader* reader) const {
    return image_container::readStored(path(), entry, reader);
}

void ImagesBlock::setImage(Object::key_t key, const shared_buffer& bytes) {
    if (!isLoaded()) load(ProgressCallback());
    ImageEntry entry;
    entry.data = bytes;
    std::lock_guard<std::mutex> lock(blockMutex());
    entries_[key] = entry;
    keys_.insert(key);
}

void ImagesBlock::removeKeys(const KeySet& keys) {
    std::lock_guard<std::mutex> lock(blockMutex());
    for (Object::key_t key : keys) {
        entries_.erase(key);
        keys_.erase(key);
    }
}

void ImagesBlock::remapKeys(const KeyMap& map) {
    std::lock_guard<std::mutex> lock(blockMutex());
    ImageEntries entries;
    for (const auto& [key, entry] : entries_) {
        const auto found = map.find(key);
        if (found != map.end()) entries[found->second] = entry;
    }
    KeySet keys;
    for (Object::key_t key : keys_) {
        const auto found = map.find(key);
        if (found != map.end()) keys.insert(found->second);
    }
    entries_.swap(entries);
    keys_.swap(keys);
}

std::int64_t ImagesBlock::byteSize() const {
    std::lock_guard<std::mutex> lock(blockMutex());
    std::int64_t total = 0;
    for (const auto& entry : entries_) total += entry.second.weight();
    return total;
}

void ImagesBlock::swapEntries(ImagesBlock& other) {
    std::lock_guard<std::mutex> lock(blockMutex());
    entries_.swap(other.entries_);
}

bool ImagesBlock::needsWriting() const {
    if (isDirty()) return true;
    if (!isLoaded()) return false;
    std::lock_guard<std::mutex> lock(blockMutex());
    for (Object::key_t key : keys_) {
        const auto found = entries_.find(key);
        if (found != entries_.end() && found->second.state == ImageEntry::Unsaved) return true;
    }
    return false;
}

void ImagesBlock::load(const ProgressCallback&) {
    if (isLoaded()) return;
    std::lock_guard<std::mutex> guard(globalMutexPool().mutexFor(this));
    if (isLoaded()) return;
    image_container::Document document = image_container::read(path(), "images", "image");
    {
        std::lock_guard<std::mutex> lock(blockMutex());
        entries_.swap(document.entries);
    }
    loaded_.store(true);
    dirty_.store(false);
}

void ImagesBlock::save(const std::string& target, const ProgressCallback& progress) {
    if (target == path() && !needsWriting()) return;
    const std::string temporary = SaveCommit::temporaryPath(target);
    filesystem::RemovalList rollback;
    rollback.addFile(temporary);
    const ImageEntries written = entries();
    const std::shared_ptr<ImagesBlock> stored = writeTo(temporary, nullptr, progress);
    SaveCommit::replace(target, temporary);
    rollback.clear();
    // The block takes the new file only once it is in place; an entry changed since the write stays held.
    std::shared_ptr<ImagesBlock> self = shared_from_this();
    SaveCommit::runAfterCommit([self, stored, written, target] {
        std::lock_guard<std::mutex> lock(blockMutex());
        ImageEntries adopted;
        bool unsaved = false;
        for (const auto& [key, entry] : self->entries_) {
            const auto before = written.find(key);
            if (before != written.end() && entry.sameAs(before->second)) {
                const auto after = stored->entries_.find(key);
                if (after != stored->entries_.end()) adopted[key] = after->second;
                continue;
            }
            adopted[key] = entry;
            if (entry.state == ImageEntry::Unsaved && self->keys_.count(key)) unsaved = true;
        }
        self->entries_.swap(adopted);
        self->path_ = target;
        self->dirty_.store(unsaved);
    });
}

void ImagesBlock::markDirty() {
    dirty_.store(true);
}

std::shared_ptr<ImagesBlock> ImagesBlock::writeTo(const std::string& path, const KeyMap* keyMap,
                                                  const ProgressCallback& progress) const {
    if (path.empty()) return copyInMemory(keyMap, progress);
    ZipReader reader;
    image_container::WriteRequest request;
    request.rootName = "images";
    request.childName = "image";
    request.version = [] { return std::string("1.4.0"); };
    request.keys = keys();
    request.bytes = [this, &reader](Object::key_t key) { return image(key, &reader); };
    request.keyMap = keyMap;
    const auto members = image_container::write(path, request, progress);
    auto block = std::make_shared<ImagesBlock>(path, KeySet());
    for (Object::key_t key : request.keys) {
        if (keyMap && !keyMap->count(key)) continue;
        block->keys_.insert(keyMap ? keyMap->at(key) : key);
    }
    for (const auto& [key, member] : members)
        block->entries_[key] = ImageEntry{shared_buffer(), member.size, member.offset, ImageEntry::Stored};
    block->loaded_.store(true);
    block->dirty_.store(false);
    return block;
}

std::shared_ptr<ImagesBlock> ImagesBlock::copyInMemory(const KeyMap* keyMap, const ProgressCallback& progress) const {
    auto block = std::make_shared<ImagesBlock>();
    ZipReader reader;
    const KeySet all = keys();
    std::size_t done = 0;
    for (Object::key_t key : all) {
        if (keyMap && !keyMap->count(key)) continue;
        const shared_buffer bytes = image(key, &reader);
        if (!bytes.empty()) {
            const Object::key_t target = keyMap ? keyMap->at(key) : key;
            ImageEntry entry;
            entry.data = bytes;
            block->entries_[target] = entry;
            block->keys_.insert(target);
        }
        ++done;
        progress.progress(double(done) * 100.0 / double(all.size()));
    }
    return block;
}

// ---- The asset.

Images::Images() : Asset(object_type::Images) {
    setLoaded(true);
    Asset::setModified(true, 0);
}

Images::Images(const std::string& path) : Asset(object_type::Images) {
    setPath(path);
}

Images::~Images() = default;

void Images::setModified(bool modified, int flags) {
    if (modified) edits_.count();
    Asset::setModified(modified, flags);
}

std::vector<std::shared_ptr<ImagesBlock>> Images::blocks() const {
    std::lock_guard<std::mutex> lock(mutex());
    return blocks_;
}

bool Images::hasImage(key_t key) const {
    for (const auto& block : blocks())
        if (block->contains(key)) return true;
    return false;
}

shared_buffer Images::image(key_t key, ZipReader* reader) const {
    for (const auto& block : blocks())
        if (block->contains(key)) {
            if (!block->isLoaded()) block->load(ProgressCallback());
            return block->image(key, reader);
        }
    return shared_buffer();
}

void Images::setImage(key_t key, const shared_buffer& bytes) {
    const auto edit = edits_.lock();
    std::shared_ptr<ImagesBlock> target;
    bool added = false;
    {
        std::lock_guard<std::mutex> lock(mutex());
        for (const auto& block : blocks_) block->removeKeys(KeySet{key});
        for (const auto& block : blocks_)
            if (block->path().empty()) {
                target = block;
                break;
            }
        if (!target) {
            target = std::make_shared<ImagesBlock>();
            blocks_.push_back(target);
            added = true;
        }
    }
    if (added) setModified(true, 0);
    target->setImage(key, bytes);
    setModified(true, 0);
}

void Images::removeImage(key_t key) {
    removeCameras(KeySet{key}, ProgressCallback());
}

void Images::removeCameras(const KeySet& cameraKeys, const ProgressCallback&) {
    if (!isLoaded()) load(ProgressCallback());
    const auto edit = edits_.lock();
    for (const auto& block : blocks()) block->removeKeys(cameraKeys);
    setModified(true, 0);
}

void Images::remapCameras(const KeyMap& cameraKeys) {
    if (!isLoaded()) load(ProgressCallback());
    const auto edit = edits_.lock();
    const auto all = blocks();
    // The block files name their members by the old keys: every block is read now and written again
    // under its own name by the next save, so that a reopened project finds the images under the new keys.
    for (const auto& block : all)
        if (!block->isLoaded()) block->load(ProgressCallback());
    for (const auto& block : all) {
        block->remapKeys(cameraKeys);
        block->markDirty();
    }
    setModified(true, 0);
}

std::int64_t Images::fileCount() const {
    std::int64_t total = 1;
    for (const auto& block : blocks()) total += block->byteSize();
    return total;
}

std::int64_t Images::modifiedCount() const {
    std::int64_t total = isModified() ? 1 : 0;
    for (const auto& block : blocks())
        if (block->isDirty()) total += block->byteSize();
    return total;
}

std::set<std::string> Images::files() const {
    std::set<std::string> result = Asset::files();
    for (const auto& block : blocks()) {
        const std::string blockPath = block->path();
        if (!blockPath.empty()) result.insert(blockPath);
    }
    return result;
}

void Images::load(const ProgressCallback&) {
    if (isLoaded()) return;
    std::lock_guard<std::mutex> guard(globalMutexPool().mutexFor(this));
    if (isLoaded()) return;
    const std::string container = path();
    ZipReader reader;
    reader.open(container, true);
    std::string text;
    reader.readMember("doc.xml", text);
    const std::unique_ptr<DocNode> root = parseXml(text);
    if (root->name() != "images") throw std::runtime_error("Invalid document");
    checkDocumentVersion(root->attribute("version"));
    // Everything is read first: a failed load leaves the asset as it was.
    const std::string folder = filesystem::parentPath(container);
    std::vector<std::shared_ptr<ImagesBlock>> loaded;
    if (const DocNode* list = root->findChild("blocks"))
        for (const DocNode* node : list->findChildren("block")) {
            const std::string blockPath = node->attribute("path");
            if (blockPath.empty()) continue;
            // Block files live in the asset's folder; a document naming any other file is refused.
            const std::string resolved = resolveInsideProject(blockPath, folder, folder);
            KeySet keys;
            for (const DocNode* image : node->findChildren("image")) {
                const int key = image->attributeVariant("camera_id", Variant::fromInt(-1)).toInt32();
                if (key >= 0) keys.insert(key);
            }
            loaded.push_back(std::make_shared<ImagesBlock>(resolved, keys));
        }
    MetaData meta;
    if (const DocNode* element = root->findChild("meta")) meta = asset_xml::readMetaElement(*element);
    {
        std::lock_guard<std::mutex> lock(mutex());
        blocks_.swap(loaded);
    }
    const bool previous = setFlag(true);
    setMeta(meta);
    setFlag(previous);
    setLoaded(true);
    Asset::setModified(false, 0);
}

void Images::store(const ProgressCallback&) {
    const auto owner = frame();
    if (!owner) throw null_frame();
    std::string container = path();
    if (container.empty()) {
        const std::string folder = owner->createFolder("images");
        if (folder.empty()) throw file_io_error("Can't create images folder");
        container = folder + "/images.zip";
        owner->setModifiedSilently(true);
    }
    storeAs(container, ProgressCallback());
}

void Images::storeAs(const std::string& target, const ProgressCallback&) {
    // An asset that was never read would write an index without its blocks.
    if (!isLoaded()) load(ProgressCallback());
    const auto edit = edits_.lock();
    const auto all = blocks();
    const std::string folder = filesystem::parentPath(target);
    std::vector<std::string> blockPaths(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        blockPaths[i] = all[i]->path();
        if (!all[i]->isLoaded()) continue;
        if (blockPaths[i].empty()) blockPaths[i] = folder + "/data" + std::to_string(i) + ".zip";
        all[i]->save(blockPaths[i], ProgressCallback());
    }
    if (target == path() && !isModified()) return;
    {
        const bool previous = setFlag(true);
        stampSaveInfo(*this);
        setFlag(previous);
    }
    const std::uint64_t editsAtWrite = edits_.counted();
    auto root = makeDocNode("images");
    root->setAttribute("version", "1.2.0");
    if (!all.empty()) {
        DocNode* list = root->addChild("blocks");
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (blockPaths[i].empty()) continue;
            DocNode* node = list->addChild("block");
            node->setAttribute("path", filesystem::relativePath(blockPaths[i], folder, true));
            for (key_t key : all[i]->keys()) node->addChild("image")->setAttribute("camera_id", Variant::fromInt(key));
        }
    }
    asset_xml::writeMetaElement(*root, meta());
    const std::string temporary = SaveCommit::temporaryPath(target);
    filesystem::RemovalList rollback;
    rollback.addFile(temporary);
    {
        ZipWriter writer;
        writer.open(temporary);
        if (!writer.addFile("doc.xml", writeXml(*root), true)) throw file_io_error("Can't pack file: doc.xml");
        writer.close();
    }
    SaveCommit::replace(target, temporary);
    rollback.clear();
    // The frame document names the container from this save on.
    setPath(target);
    std::weak_ptr<Images> weak = sharedAs<Images>();
    SaveCommit::runAfterCommit([weak, editsAtWrite] {
        if (const auto self = weak.lock())
            if (self->edits_.counted() == editsAtWrite) self->Asset::setModified(false, 0);
    });
}

std::shared_ptr<Asset> Images::copy(const std::shared_ptr<Frame>& target, key_t key, const ProgressCallback& progress) {
    const matrix4x4<double> identity = matrix4x4<double>::identity();
    return copyTransformed(target, key, nullptr, &identity, progress);
}

std::shared_ptr<Asset> Images::copyTransformed(const std::shared_ptr<Frame>& target, key_t, const KeyMap* cameraKeys,
                                               const matrix4x4<double>*, const ProgressCallback& progress) {
    if (!target) throw null_frame();
    if (!isLoaded()) load(ProgressCallback());
    auto result = std::make_shared<Images>();
    result->copyMetaFrom(*this);
    const std::string folder = target->createFolder("images");
    filesystem::RemovalList rollback;
    if (!folder.empty()) rollback.addFolder(folder);
    const auto all = blocks();
    const std::size_t n = all.size();
    for (std::size_t i = 0; i < n; ++i) {
        ProgressAdaptor share(progress, double(i) * 100.0 / double(n), double(i + 1) * 100.0 / double(n));
        const auto& block = all[i];
        if (cameraKeys) {
            bool any = false;
            for (key_t key : block->keys()) any = any || cameraKeys->count(key) != 0;
            if (!any) continue;
        }
        if (!block->isLoaded()) block->load(ProgressCallback());
        const std::string blockPath =
            folder.empty() ? std::string() : folder + "/data" + std::to_string(result->blocks_.size()) + ".zip";
        if (!blockPath.empty()) rollback.addFile(blockPath);
        result->blocks_.push_back(block->writeTo(blockPath, cameraKeys, share));
        share.progress(100);
    }
    if (!folder.empty()) {
        rollback.addFile(folder + "/images.zip");
        result->storeAs(folder + "/images.zip", ProgressCallback());
    }
    target->setAsset(object_type::Images, result);
    rollback.clear();
    if (!folder.empty()) target->addCreatedFolder(folder);
    progress.progress(100);
    return result;
}
