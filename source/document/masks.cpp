#include "document/masks.h"

#include <mutex>
#include <stdexcept>

#include "core/exceptions.h"
#include "core/file_system.h"
#include "core/mutex_pool.h"
#include "core/path_names.h"
#include "core/zip_reader.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/save_commit.h"
#include "image/image_io.h"

Masks::Masks() : Asset(object_type::Masks) {
    setLoaded(true);
    Asset::setModified(true, 0);
}

Masks::Masks(const std::string& path) : Asset(object_type::Masks) {
    setPath(path);
}

Masks::~Masks() = default;

void Masks::setModified(bool modified, int flags) {
    if (modified) edits_.count();
    Asset::setModified(modified, flags);
}

ImageEntry Masks::entry(key_t key) const {
    std::lock_guard<std::mutex> lock(mutex());
    const auto found = entries_.find(key);
    return found == entries_.end() ? ImageEntry() : found->second;
}

bool Masks::hasMask(key_t key) const {
    std::lock_guard<std::mutex> lock(mutex());
    return entries_.count(key) != 0;
}

shared_buffer Masks::mask(key_t key, ZipReader* reader) const {
    const ImageEntry found = entry(key);
    if (found.state != ImageEntry::Stored) return found.data;
    return image_container::readStored(path(), found, reader);
}

void Masks::setMask(key_t key, const shared_buffer& bytes) {
    const auto edit = edits_.lock();
    {
        std::lock_guard<std::mutex> lock(mutex());
        ImageEntry entry;
        entry.data = bytes;
        entries_[key] = entry;
    }
    setModified(true, 0);
}

void Masks::removeMask(key_t key) {
    removeCameras(KeySet{key}, ProgressCallback());
}

KeySet Masks::keys() const {
    KeySet result;
    std::lock_guard<std::mutex> lock(mutex());
    for (const auto& entry : entries_) result.insert(entry.first);
    return result;
}

typed_image<std::uint8_t> Masks::maskImage(key_t key) const {
    return decodeMask(mask(key));
}

std::int64_t Masks::fileCount() const {
    std::lock_guard<std::mutex> lock(mutex());
    std::int64_t total = 0;
    for (const auto& entry : entries_) total += entry.second.weight();
    return total;
}

std::int64_t Masks::modifiedCount() const {
    return isModified() ? fileCount() : 0;
}

void Masks::removeCameras(const KeySet& cameraKeys, const ProgressCallback&) {
    if (!isLoaded()) load(ProgressCallback());
    const auto edit = edits_.lock();
    {
        std::lock_guard<std::mutex> lock(mutex());
        for (key_t key : cameraKeys) entries_.erase(key);
    }
    setModified(true, 0);
}

void Masks::remapCameras(const KeyMap& cameraKeys) {
    if (!isLoaded()) load(ProgressCallback());
    const auto edit = edits_.lock();
    {
        std::lock_guard<std::mutex> lock(mutex());
        ImageEntries renumbered;
        for (const auto& [key, entry] : entries_) {
            const auto found = cameraKeys.find(key);
            if (found != cameraKeys.end()) renumbered[found->second] = entry;
        }
        entries_.swap(renumbered);
    }
    setModified(true, 0);
}

void Masks::load(const ProgressCallback&) {
    if (isLoaded()) return;
    std::lock_guard<std::mutex> guard(globalMutexPool().mutexFor(this));
    if (isLoaded()) return;
    const bool previous = setFlag(true);
    try {
        const auto owner = frame();
        // A mask of a multi-plane camera may be filed under the rig's camera and its plane.
        auto keyOf = [&owner](key_t camera, std::int32_t plane) -> key_t {
            if (plane < 0 || !owner) return camera;
            const auto planeCamera = owner->cameraForPlane(camera, plane);
            if (!planeCamera) throw std::runtime_error("Invalid camera id");
            return planeCamera->key();
        };
        image_container::Document document = image_container::read(path(), "masks", "mask", keyOf);
        {
            std::lock_guard<std::mutex> lock(mutex());
            entries_.swap(document.entries);
        }
        if (document.meta.size() != 0) setMeta(document.meta);
    } catch (...) {
        setFlag(previous);
        throw;
    }
    setFlag(previous);
    setLoaded(true);
    Asset::setModified(false, 0);
}

void Masks::store(const ProgressCallback&) {
    std::string container = path();
    if (container.empty()) {
        const auto owner = frame();
        if (!owner) throw null_frame();
        const std::string folder = owner->createFolder("masks");
        if (folder.empty()) throw file_io_error("Can't create masks folder");
        container = folder + "/masks.zip";
        owner->setModifiedSilently(true);
    }
    storeAs(container, ProgressCallback());
}

void Masks::storeAs(const std::string& target, const ProgressCallback& progress) {
    // An asset that was never read would write a container without its masks.
    if (!isLoaded()) load(ProgressCallback());
    const auto edit = edits_.lock();
    const ImageEntries written = [this] {
        std::lock_guard<std::mutex> lock(mutex());
        return entries_;
    }();
    bool write = target != path() || isModified();
    for (const auto& entry : written) write = write || entry.second.state == ImageEntry::Unsaved;
    if (!write) return;
    filesystem::createDirectory(filesystem::parentPath(target));
    const auto owner = frame();
    const std::string temporary = SaveCommit::temporaryPath(target);
    filesystem::RemovalList rollback;
    rollback.addFile(temporary);
    const std::uint64_t editsAtWrite = edits_.counted();
    image_container::WriteRequest request;
    request.rootName = "masks";
    request.childName = "mask";
    request.version = [&owner] {
        const auto chunk = owner ? owner->chunk() : nullptr;
        // Masks filed under rig planes need readers that know the "plane" attribute.
        return chunk && chunk->cameraCount(camera_filter::Slave) != 0 ? std::string("1.4.0") : std::string("1.2.0");
    };
    for (const auto& entry : written) request.keys.insert(entry.first);
    request.bytes = [this](key_t key) { return mask(key); };
    request.meta = meta();
    const auto members = image_container::write(temporary, request, progress);
    SaveCommit::replace(target, temporary);
    rollback.clear();
    setPath(target);
    std::weak_ptr<Masks> weak = sharedAs<Masks>();
    SaveCommit::runAfterCommit([weak, written, members, editsAtWrite] {
        const auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard<std::mutex> lock(self->mutex());
            for (const auto& [key, member] : members) {
                const auto current = self->entries_.find(key);
                const auto before = written.find(key);
                // A mask replaced since the write keeps its bytes unsaved.
                if (current == self->entries_.end() || before == written.end() ||
                    !current->second.sameAs(before->second))
                    continue;
                current->second.size = member.size;
                current->second.offset = member.offset;
                if (current->second.state == ImageEntry::Unsaved) current->second.state = ImageEntry::Loaded;
            }
        }
        if (self->edits_.counted() == editsAtWrite) self->Asset::setModified(false, 0);
    });
}

std::shared_ptr<Asset> Masks::copy(const std::shared_ptr<Frame>& target, key_t key, const ProgressCallback& progress) {
    const matrix4x4<double> identity = matrix4x4<double>::identity();
    return copyTransformed(target, key, nullptr, &identity, progress);
}

std::shared_ptr<Asset> Masks::copyTransformed(const std::shared_ptr<Frame>& target, key_t key, const KeyMap* cameraKeys,
                                              const matrix4x4<double>*, const ProgressCallback& progress) {
    if (!target) throw null_frame();
    if (!isLoaded()) load(ProgressCallback());
    auto result = std::make_shared<Masks>();
    result->copyMetaFrom(*this);
    const std::string folder = target->createFolder("masks");
    filesystem::RemovalList rollback;
    if (!folder.empty()) rollback.addFolder(folder);
    const KeySet all = keys();
    ZipReader reader;
    std::size_t done = 0;
    for (key_t source : all) {
        if (cameraKeys && !cameraKeys->count(source)) continue;
        const shared_buffer bytes = mask(source, &reader);
        if (!bytes.empty()) {
            ImageEntry entry;
            entry.data = bytes;
            result->entries_[cameraKeys ? cameraKeys->at(source) : source] = entry;
        }
        ++done;
        progress.progress(double(done) * 80.0 / double(all.size()));
    }
    if (!folder.empty()) {
        const std::string container = folder + "/masks.zip";
        rollback.addFile(container);
        ProgressAdaptor share(progress, 80, 100);
        result->storeAs(container, share);
        // The copy reads its masks from its own container, like any stored asset.
        result = std::make_shared<Masks>(container);
        result->load(ProgressCallback());
    }
    if (key == kNoKey)
        target->setAsset(object_type::Masks, result);
    else
        target->setAssetByKey(object_type::Masks, key, result);
    rollback.clear();
    if (!folder.empty()) target->addCreatedFolder(folder);
    progress.progress(100);
    return result;
}

shared_buffer encodeMask(const any_image& image) {
    if (image.empty()) return shared_buffer();
    return compressImage(image, ImageFormatPNG);
}

typed_image<std::uint8_t> decodeMask(const shared_buffer& bytes) {
    if (bytes.empty()) return typed_image<std::uint8_t>();
    ImageTagMap metadata;
    const any_image image =
        decompressImage(bytes, ChannelLayout::fromFormat(ChannelLayout::Gray), DT_UINT8, metadata);
    return typed_image<std::uint8_t>(image);
}

shared_buffer invertMask(const shared_buffer& bytes) {
    typed_image<std::uint8_t> image = decodeMask(bytes);
    if (image.empty()) return shared_buffer();
    // The decoded image may share its samples with a cache of the decoder: invert a copy of its own.
    typed_image<std::uint8_t> inverted(image.clone());
    for (std::uint64_t y = 0; y < inverted.height; ++y) {
        std::uint8_t* row = inverted.row(y);
        for (std::uint64_t x = 0; x < inverted.width * inverted.channels; ++x) row[x] = static_cast<std::uint8_t>(255 - row[x]);
    }
    return encodeMask(inverted);
}
