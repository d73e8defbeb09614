/*
 * Keeps a map from camera key to encoded image and moves its entries between three states. load()
 * fills it with archive places, thumbnail() turns a place into bytes on request, and
 * setThumbnail() puts new bytes in memory. Saving writes a complete new archive under a temporary
 * name, replaces the target and, once the save commits, gives the entries their new places. The
 * map is guarded by the object's mutex, which is not held while an image is read from the archive.
 */
#include "document/thumbnails.h"

#include <stdexcept>
#include <vector>

#include "core/doc_node.h"
#include "core/document_version.h"
#include "core/exceptions.h"
#include "core/file_system.h"
#include "core/mutex_pool.h"
#include "core/path_names.h"
#include "core/zip_reader.h"
#include "core/zip_writer.h"
#include "document/asset_container.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/frame.h"
#include "document/save_commit.h"
#include "image/image_format.h"
#include "image/image_io.h"

namespace {

// Every role among the first `channels` channels of the image.
bool rolesWithin(const any_image& image, std::initializer_list<ChannelRole> roles, std::uint64_t channels) {
    // The cast turns a negative index into a huge number, so it fails the comparison just as an
    // index past the last channel does.
    for (ChannelRole role : roles)
        if (static_cast<std::uint64_t>(image.role(role)) >= channels) return false;
    return true;
}

}  // namespace

Thumbnails::Thumbnails() : Asset(object_type::Thumbnails) {
    // There is no container to read, so the asset counts as loaded at once; the modified mark
    // makes the first save write it.
    setLoaded(true);
    setModified(true, 0);
}

Thumbnails::Thumbnails(const std::string& path) : Asset(object_type::Thumbnails) {
    setPath(path);
}

Thumbnails::~Thumbnails() = default;

bool Thumbnails::hasThumbnail(key_t cameraKey) const {
    std::lock_guard<std::mutex> lock(mutex());
    return thumbnails_.count(cameraKey) != 0;
}

ThumbnailEntry Thumbnails::entry(key_t cameraKey) const {
    std::lock_guard<std::mutex> lock(mutex());
    const auto it = thumbnails_.find(cameraKey);
    return it == thumbnails_.end() ? ThumbnailEntry() : it->second;
}

shared_buffer Thumbnails::thumbnail(key_t cameraKey, bool keep, ZipReader* reader) {
    ThumbnailEntry current = entry(cameraKey);
    // A camera without an image also leaves here: entry() gives it a default entry, whose state is
    // InMemory and whose buffer is empty.
    if (current.state != ThumbnailEntry::Stored) return current.data;
    // The entry stays Stored, so a save or copy that walks through the images does not pile them
    // up in memory.
    if (!keep) return readStored(current, reader);
    // One mutex per image place: different images are read in parallel, the same image once.
    std::lock_guard<std::mutex> guard(globalMutexPool().mutexFor(reinterpret_cast<const char*>(this) + current.offset));
    // Looked up again because another thread may have read the image, or it may have been
    // replaced, while this one waited for the mutex.
    current = entry(cameraKey);
    if (current.state != ThumbnailEntry::Stored) return current.data;
    const shared_buffer bytes = readStored(current, reader);
    cacheRead(cameraKey, bytes);
    return bytes;
}

void Thumbnails::setThumbnail(key_t cameraKey, const shared_buffer& encoded) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        ThumbnailEntry& target = thumbnails_[cameraKey];
        // Resetting the entry first drops the old archive place and puts the state back to
        // InMemory, which marks the image as not yet written.
        target = ThumbnailEntry();
        target.data = encoded;
    }
    setModified(true, 0);
}

KeySet Thumbnails::cameraKeys() const {
    std::lock_guard<std::mutex> lock(mutex());
    KeySet keys;
    for (const auto& item : thumbnails_) keys.insert(item.first);
    return keys;
}

void Thumbnails::removeCamera(key_t cameraKey) {
    removeCameras(KeySet{cameraKey}, quietProgress());
}

shared_buffer Thumbnails::encodeImage(const any_image& image) {
    if (image.width == 0 || image.height == 0 || image.channels == 0 || image.elem_size == 0) return shared_buffer();
    // TIFF is the fallback for other element types, for more than four channels and for channel
    // roles that do not fit. Four 8-bit channels become PNG only if R, G, B and A all lie at
    // indices below 4.
    ImageFormat format = ImageFormatTIFF;
    if (image.type == DT_UINT8) {
        using R = ChannelRole;
        switch (image.channels) {
            case 1:
                format = ImageFormatJPEG;
                break;
            case 2:
                format = rolesWithin(image, {R::A}, 2) ? ImageFormatPNG : ImageFormatTIFF;
                break;
            case 3:
                format = rolesWithin(image, {R::R, R::G, R::B}, 3) ? ImageFormatJPEG : ImageFormatTIFF;
                break;
            case 4:
                format = rolesWithin(image, {R::R, R::G, R::B, R::A}, 4) ? ImageFormatPNG : ImageFormatTIFF;
                break;
            default:
                break;
        }
    }
    return compressImage(image, format);
}

shared_buffer Thumbnails::readStored(const ThumbnailEntry& stored, ZipReader* reader) const {
    // An empty member needs no archive access.
    if (stored.size == 0) return shared_buffer();
    ZipReader own;
    // A caller that reads many images passes one reader for them all; otherwise a local one serves
    // this single read.
    ZipReader& archive = reader ? *reader : own;
    archive.open(path(), false);
    // The offset belongs to the file at path(). Path and offsets therefore have to change
    // together, as the commit callback in writeContainer() does.
    archive.openMemberAt(stored.offset);
    std::string bytes;
    archive.readString(bytes, stored.size);
    return shared_buffer(bytes);
}

void Thumbnails::cacheRead(key_t cameraKey, const shared_buffer& bytes) {
    std::lock_guard<std::mutex> lock(mutex());
    const auto it = thumbnails_.find(cameraKey);
    // An image removed or replaced during the read is left alone, so old bytes from the archive
    // cannot overwrite a newer image.
    if (it != thumbnails_.end() && it->second.state == ThumbnailEntry::Stored) {
        it->second.data = bytes;
        it->second.state = ThumbnailEntry::Read;
    }
}

void Thumbnails::load(const ProgressCallback&) {
    if (isLoaded()) return;
    std::lock_guard<std::mutex> guard(globalMutexPool().mutexFor(this));
    // Tested again under the mutex, since a thread that waited here may find the work done.
    // setLoaded(true) comes after the map is filled for the same reason: the unlocked test above
    // must not see a half-read asset.
    if (isLoaded()) return;
    SuspendedNotifications suspended(*this);
    const std::shared_ptr<Frame> owner = frame();
    const std::string container = path();
    ZipReader reader;
    const std::unique_ptr<DocNode> root =
        asset_container::readDocument(reader, container, "thumbnails", "Invalid thumbnails document");
    // Collected apart and swapped in at the end, so an exception on the way leaves the current map
    // as it was.
    std::map<key_t, ThumbnailEntry, KeyLess> entries;
    for (const DocNode* node : root->findChildren("thumbnail")) {
        key_t camera = node->attributeVariant("camera_id", Variant(-1)).toInt32();
        const std::string member = node->attribute("path");
        if (camera == -1 || member.empty()) continue;
        ThumbnailEntry stored;
        stored.state = ThumbnailEntry::Stored;
        reader.stat(member, stored.size, stored.offset);
        const int plane = node->attributeVariant("plane", Variant(-1)).toInt32();
        // With a plane number the entry is filed under the key of that plane's own camera. Without
        // a plane, or without a frame to ask, camera_id is used as it stands.
        if (plane >= 0 && owner) {
            const std::shared_ptr<Camera> planeCamera = owner->cameraForPlane(camera, plane);
            if (!planeCamera) throw std::runtime_error("Invalid camera id");
            camera = planeCamera->key();
        }
        entries[camera] = stored;
    }
    {
        std::lock_guard<std::mutex> lock(mutex());
        thumbnails_.swap(entries);
    }
    setLoaded(true);
    setModified(false, 0);
}

void Thumbnails::store(const ProgressCallback&) {
    const std::shared_ptr<Frame> owner = frame();
    if (!owner) throw null_frame();
    asset_container::storeContainer(*owner, path(), "thumbnails", "Can't create thumbnails folder",
                                    [&](const std::string& target) { saveTo(target, quietProgress()); });
}

void Thumbnails::saveTo(const std::string& target, const ProgressCallback& progress) {
    if (target == path()) {
        bool changed = isModified();
        // The flag alone is not enough: the commit callback clears it even when an image was
        // replaced during the write. Such an image is still InMemory and is found here. Saving to
        // another path skips these tests and writes.
        if (!changed && isLoaded()) {
            std::lock_guard<std::mutex> lock(mutex());
            for (const auto& item : thumbnails_) changed = changed || item.second.state == ThumbnailEntry::InMemory;
        }
        if (!changed) return;
    }
    writeContainer(target, progress);
}

void Thumbnails::writeContainer(const std::string& target, const ProgressCallback& progress) {
    const std::string temporary = target + ".tmp";
    filesystem::RemovalList cleanup;
    // Listed for removal until the file has taken the target's place; clear() below takes it off
    // the list again.
    cleanup.addFile(temporary);
    filesystem::createDirectory(filesystem::parentPath(target));
    ZipWriter writer;
    writer.open(temporary);
    const KeySet keys = cameraKeys();
    struct Written {
        key_t camera;
        std::string member;
        shared_buffer data;
    };
    std::vector<Written> written;
    std::size_t handled = 0;
    ZipReader source;
    for (key_t camera : keys) {
        ++handled;
        const shared_buffer data = thumbnail(camera, false, &source);
        // A camera with an empty image gets neither a member nor an index entry.
        if (data.empty()) continue;
        // The name uses the key as an unsigned number, so key 7 gives "c7" and key -2 gives
        // "c4294967294"; the extension follows from the bytes themselves.
        const std::string member =
            "c" + std::to_string(static_cast<std::uint32_t>(camera)) + imageFormatExtension(detectImageFormat(data));
        writer.createFile(member, false);
        writer.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        writer.closeMember();
        written.push_back({camera, member, data});
        progress.progress(static_cast<double>(handled) * 100.0 / static_cast<double>(keys.size()));
    }
    auto root = makeDocNode("thumbnails");
    const std::shared_ptr<Frame> owner = frame();
    const bool planes = owner && owner->chunkCameraCount(camera_filter::Slave) > 0;
    root->setAttribute("version", planes ? "1.4.0" : "1.2.0");
    for (const Written& item : written) {
        DocNode* node = root->addChild("thumbnail");
        // The map key is written without a plane attribute, so load() takes it back unchanged.
        node->setAttribute("camera_id", std::to_string(item.camera));
        node->setAttribute("path", item.member);
    }
    writer.addFile("doc.xml", writeXml(*root), true);
    writer.close();
    // places[i] belongs to written[i]; the callback below relies on the two running in parallel.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> places;
    for (const Written& item : written) {
        std::uint64_t size = 0, offset = 0;
        writer.stat(item.member, size, offset);
        places.emplace_back(size, offset);
    }
    asset_container::replaceFile(target, temporary);
    cleanup.clear();
    const std::shared_ptr<Thumbnails> self = sharedAs<Thumbnails>();
    // Sizes and offsets are valid just for the file they were taken from, so the entries keep
    // their old ones until the path changes too. Holding `self` keeps the asset alive until the
    // callback has run.
    SaveCommit::runAfterCommit([self, target, written, places]() {
        {
            std::lock_guard<std::mutex> lock(self->mutex());
            for (std::size_t i = 0; i < written.size(); ++i) {
                const auto it = self->thumbnails_.find(written[i].camera);
                if (it == self->thumbnails_.end()) continue;
                ThumbnailEntry& e = it->second;
                // An entry in any state takes the new place, since a Stored one will be read from
                // the new file. The state test below compares buffer addresses; `written` still
                // holds the buffers, so an address cannot have passed to another image meanwhile.
                e.size = places[i].first;
                e.offset = places[i].second;
                // An image replaced while the container was written stays to be written next time.
                if (e.state == ThumbnailEntry::InMemory && e.data.data() == written[i].data.data())
                    e.state = ThumbnailEntry::Read;
            }
        }
        self->setPath(target);
        self->setModified(false, 0);
    });
}

std::shared_ptr<Asset> Thumbnails::copy(const std::shared_ptr<Frame>& target, key_t key,
                                        const ProgressCallback& progress) {
    const matrix4x4<double> identity = matrix4x4<double>::identity();
    // No key map means that each image keeps its camera key.
    return copyTransformed(target, key, nullptr, &identity, progress);
}

std::shared_ptr<Asset> Thumbnails::copyTransformed(const std::shared_ptr<Frame>& target, key_t,
                                                   const KeyMap* cameraKeys, const matrix4x4<double>*,
                                                   const ProgressCallback& progress) {
    if (!target) throw null_frame();
    auto copied = std::make_shared<Thumbnails>();
    copied->copyMetaFrom(*this);
    asset_container::copyIntoNewFolder(*target, "thumbnails", [&](const std::string& container) {
        const KeySet keys = this->cameraKeys();
        ZipReader reader;
        std::size_t handled = 0;
        for (key_t camera : keys) {
            ++handled;
            key_t mapped = camera;
            // With a map, cameras missing from it are left out: {3 to 10} files image 3 under 10
            // and drops image 4.
            if (cameraKeys) {
                const auto it = cameraKeys->find(camera);
                if (it == cameraKeys->end()) continue;
                mapped = it->second;
            }
            const shared_buffer data = thumbnail(camera, false, &reader);
            if (!data.empty()) {
                std::lock_guard<std::mutex> lock(mutex());
                ThumbnailEntry& item = copied->thumbnails_[mapped];
                item = ThumbnailEntry();
                item.data = data;
            }
            // Gathering the images takes the first 80 percent, so 4 of 8 cameras report 40;
            // writing the container takes the rest.
            progress.progress(static_cast<double>(handled) * 80.0 / static_cast<double>(keys.size()));
        }
        // Without a container path the copy stays in memory. Otherwise the result is a second
        // object that knows only the places in the new file, instead of the one holding the image
        // bytes.
        if (!container.empty()) {
            ProgressAdaptor part(progress, 80, 100);
            copied->writeContainer(container, part);
            copied = std::make_shared<Thumbnails>(container);
            copied->load(quietProgress());
        }
    });
    target->setThumbnails(copied);
    progress.progress(100);
    return copied;
}

std::uint64_t Thumbnails::dataSize() const {
    std::lock_guard<std::mutex> lock(mutex());
    // A Stored image of 4000 bytes and one of 1500 bytes in memory give 5500, without opening the
    // archive.
    std::uint64_t total = 0;
    for (const auto& item : thumbnails_)
        total += item.second.state == ThumbnailEntry::Stored ? item.second.size : item.second.data.size();
    return total;
}

std::uint64_t Thumbnails::unsavedSize() const {
    // All or nothing, because a save rewrites the whole container even for one changed image.
    return isModified() ? dataSize() : 0;
}

void Thumbnails::removeCameras(const KeySet& cameraKeys, const ProgressCallback&) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        for (key_t key : cameraKeys) thumbnails_.erase(key);
    }
    setModified(true, 0);
}

void Thumbnails::remapCameras(const KeyMap& cameraKeys) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        // Built in a separate map so that exchanged keys, such as 1 to 2 and 2 to 1, do not
        // overwrite each other. Cameras without a new key are dropped; the others keep their state
        // and archive place, as the file itself has not changed.
        std::map<key_t, ThumbnailEntry, KeyLess> renamed;
        for (const auto& [key, item] : thumbnails_) {
            const auto it = cameraKeys.find(key);
            if (it != cameraKeys.end()) renamed[it->second] = item;
        }
        thumbnails_.swap(renamed);
    }
    setModified(true, 0);
}
