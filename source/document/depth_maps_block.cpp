/*
 * Keeps encoded depth and confidence images per camera and level, in memory or in a zip archive.
 * load reads the directory alone and leaves sizes and positions in the records; depthMap later
 * fetches a record's bytes through loadData, and the image getters decode them on request. write
 * copies the records one by one into a new archive and returns a block that refers to it. store
 * runs write on a temporary file, puts that file in the target's place and switches the entries
 * over after the commit. One mutex shared by all blocks guards entries and flags, while mutexes
 * from a pool serialise the slow reads.
 */
#include "document/depth_maps_block.h"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <typeinfo>

#include "core/doc_node.h"
#include "core/exceptions.h"
#include "core/file_system.h"
#include "core/mutex_pool.h"
#include "core/path_names.h"
#include "core/zip_reader.h"
#include "core/zip_writer.h"
#include "document/asset_container.h"
#include "document/doc_xml_common.h"
#include "document/save_commit.h"
#include "image/formats/image_tags.h"
#include "image/image_format.h"

namespace {

// The entries of every block: held only for single map operations, never while an archive is read or written.
std::mutex& blockMutex() {
    // The mutex is not recursive: code that holds it must use the fields directly, since accessors
    // such as path() or isLoaded() would lock it again and hang.
    static std::mutex mutex;
    return mutex;
}

// Depths closer to 1 than a float's resolution are copied as stored.
constexpr double kScaleTolerance = 1.1920928955078125e-7;

// An image without bytes and a region without width or height both give an empty image, before any
// decoding. A whole region skips the size test.
any_image decode(const std::string& bytes, const ImageRegion& region, DataType type) {
    if (bytes.empty()) return any_image();
    if (!region.whole() && (region.x1 == region.x0 || region.y1 == region.y0)) return any_image();
    ImageTagMap metadata;
    return decompressImage(shared_buffer(bytes), region, ChannelLayout(), type, metadata);
}

// An empty string means the encoder failed; the setters then keep the bytes they had.
std::string encode(const any_image& image, ImageFormat format, const ImageTagMap& options) {
    std::ostringstream out;
    if (!writeImageToStream(out, format, image, options)) return std::string();
    return out.str();
}

// Tiles let a region be read without unpacking the full image, which suits the region argument of
// the getters.
ImageTagMap tileOptions() {
    ImageTagMap options;
    options[ImageTag::TileWidth] = Variant(static_cast<short>(128));
    options[ImageTag::TileHeight] = Variant(static_cast<short>(128));
    return options;
}

// Member name of an image: the format's extension, the PNM family stored as PFM.
std::string memberName(char prefix, std::uint32_t camera, std::uint64_t level, bool usesLevels,
                       const std::string& bytes, bool depth) {
    // The format is detected from the bytes, because stored images are copied as they are and need
    // not be in the format the setters write.
    const ImageFormat format = detectImageFormat(shared_buffer(bytes));
    const std::string extension = depth && format == ImageFormatPNM ? std::string(".pfm") : imageFormatExtension(format);
    // With prefix 'd', camera 7 and a PNM depth the name is "d7.pfm"; when the archive uses
    // levels, level 2 makes it "2/d7.pfm".
    std::string name = prefix + std::to_string(camera) + extension;
    if (usesLevels) name = std::to_string(level) + "/" + name;
    return name;
}

// The stream belongs to the writer and serves one member, so it has to be closed before the next
// one is created.
void writeMember(ZipWriter& writer, const std::string& name, const std::string& bytes) {
    std::ostream& out = writer.createFile(name, false);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!writer.closeMember()) throw file_io_error("Can't create file: " + name);
}

// A copy of the record with every depth times the scale; a zero (no depth) stays zero.
std::shared_ptr<DepthMap> rescaled(const DepthMap& record, double scale) {
    // The work is done on a clone because the record passed in may be the one the block itself
    // holds.
    std::shared_ptr<DepthMap> copy = record.clone();
    typed_image<float> depth(copy->depthImage().clone());
    // A record without depth ends here, so callers test depthData before they ask for a rescale.
    if (depth.empty()) throw empty_image("Empty image");
    for (std::uint64_t y = 0; y < depth.height; ++y) {
        float* row = depth.row(y);
        for (std::uint64_t x = 0; x < depth.width; ++x) row[x] = static_cast<float>(row[x] * scale);
    }
    // This encodes the depths again with a lossy compression, which is why a scale of practically
    // 1 never comes this way.
    copy->setDepthImage(depth);
    return copy;
}

bool isFisheye(const Calibration& calibration) {
    return calibration.type == static_cast<std::int32_t>(SensorType::EquidistantFisheye) ||
           calibration.type == static_cast<std::int32_t>(SensorType::EquisolidFisheye);
}

}  // namespace

// The tests run from the newest requirement to the oldest, so the first match covers the rest:
// levels with confidence but no fisheye give "1.6.3", levels alone "1.5.0".
std::string depthMapsArchiveVersion(bool usesLevels, bool hasConfidence, bool hasFisheye) {
    if (hasFisheye) return "2.3.0";
    if (hasConfidence) return "1.6.3";
    if (usesLevels) return "1.5.0";
    return "1.2.0";
}

// ---- DepthMap.

bool DepthMap::loadData(const std::string& archivePath, ZipReader* reader) {
    if (loaded) return true;
    std::lock_guard<std::mutex> guard(globalMutexPool().mutexFor(this));
    // Tested again under the lock: a thread that waited while another one read this record returns
    // without reading it twice.
    if (loaded) return true;
    ZipReader own;
    // A caller that walks a block passes one reader for all its records; a single request uses the
    // local one.
    ZipReader& archive = reader ? *reader : own;
    archive.open(archivePath, false);
    std::string depth, confidence;
    // Size zero stands for an image the record does not have. The stored position leads straight
    // to the member, with no lookup by name.
    if (depthSize != 0) {
        archive.openMemberAt(depthPosition);
        archive.readString(depth, depthSize);
        archive.closeMember();
    }
    if (confidenceSize != 0) {
        archive.openMemberAt(confidencePosition);
        archive.readString(confidence, confidenceSize);
        archive.closeMember();
    }
    // Both images are read into locals first, so an exception in either read leaves the record
    // unloaded and its bytes unchanged. The flag is set last for the same reason.
    depthData.swap(depth);
    confidenceData.swap(confidence);
    loaded = true;
    return true;
}

typed_image<float> DepthMap::depthImage(const ImageRegion& region) const {
    if (depthData.empty()) return typed_image<float>();
    // Returning early for an empty region means that an empty image after decoding can only be a
    // failure, which then throws.
    if (!region.whole() && (region.x1 == region.x0 || region.y1 == region.y0)) return typed_image<float>();
    const any_image image = decode(depthData, region, DT_FLOAT32);
    if (image.empty()) throw memory_failure("Can't decompress depth", "depth");
    if (image.channels != 1) throw std::runtime_error("Unexpected channel count");
    return typed_image<float>(image);
}

// Takes the same steps as depthImage but asks the decoder for 8-bit values. A missing confidence
// image is a normal empty result, while bytes that do not decode throw.
typed_image<unsigned char> DepthMap::confidenceImage(const ImageRegion& region) const {
    if (confidenceData.empty()) return typed_image<unsigned char>();
    if (!region.whole() && (region.x1 == region.x0 || region.y1 == region.y0)) return typed_image<unsigned char>();
    const any_image image = decode(confidenceData, region, DT_UINT8);
    if (image.empty()) throw std::runtime_error("Can't decompress confidence");
    if (image.channels != 1) throw std::runtime_error("Unexpected channel count");
    return typed_image<unsigned char>(image);
}

void DepthMap::setDepthImage(const any_image& image) {
    // DT_UNDEFINED is let through so that an image without data can reach the branch that clears
    // the depth.
    if (image.type != DT_FLOAT32 && image.type != DT_UNDEFINED) throw std::bad_cast();
    if (image.empty()) {
        depthData.clear();
        return;
    }
    if (image.channels != 1) throw std::runtime_error("Unexpected channel count");
    // The roles are changed on a local copy. All are unset with -1 and Z is then given channel 0,
    // so the file names its channel as depth whatever roles the image came with.
    any_image depth = image;
    for (int role = 0; role < kChannelRoleCount; ++role) depth.roles[role] = -1;
    depth.role(ChannelRole::Z) = 0;
    ImageTagMap options = tileOptions();
    // PXR24 rounds 32-bit floats to 24 bits, so depths read back can differ slightly from those
    // set.
    options[ImageTag::Compression] = Variant(std::string("pxr24"));
    std::string bytes = encode(depth, ImageFormatEXR, options);
    if (!bytes.empty()) depthData.swap(bytes);
}

// Neither element type nor channel count is tested here; confidenceImage requires one channel when
// it reads the bytes back. No compression option is given, so the TIFF writer's own default
// applies.
void DepthMap::setConfidenceImage(const any_image& image) {
    if (image.empty()) {
        confidenceData.clear();
        return;
    }
    std::string bytes = encode(image, ImageFormatTIFF, tileOptions());
    if (!bytes.empty()) confidenceData.swap(bytes);
}

// Sizes and positions are left at zero and the flags at their defaults, so the copy has no tie to
// an archive. The source must have its bytes loaded, or the copy holds no images.
std::shared_ptr<DepthMap> DepthMap::clone() const {
    auto copy = std::make_shared<DepthMap>();
    copy->depthData = depthData;
    copy->confidenceData = confidenceData;
    copy->calibration = calibration;
    return copy;
}

// ---- DepthMapsBlock.

DepthMapsBlock::DepthMapsBlock() = default;

// Nothing is opened here; a path that cannot be read shows up at the first load.
DepthMapsBlock::DepthMapsBlock(const std::string& path) : path_(path), loaded_(false), modified_(false) {}

// Returned by value under the lock, because a commit may replace path_ while other threads ask for
// it.
std::string DepthMapsBlock::path() const {
    std::lock_guard<std::mutex> lock(blockMutex());
    return path_;
}

std::string DepthMapsBlock::folder() const {
    return filesystem::parentPath(path());
}

bool DepthMapsBlock::isLoaded() const {
    std::lock_guard<std::mutex> lock(blockMutex());
    return loaded_;
}

bool DepthMapsBlock::isModified() const {
    std::lock_guard<std::mutex> lock(blockMutex());
    return modified_;
}

void DepthMapsBlock::setModified(bool modified) {
    std::lock_guard<std::mutex> lock(blockMutex());
    modified_ = modified;
}

void DepthMapsBlock::load(const ProgressCallback&) {
    if (isLoaded()) return;
    // The pooled mutex is taken first and the block mutex only briefly inside it. Keep that order,
    // as the reverse elsewhere could deadlock.
    std::lock_guard<std::mutex> guard(globalMutexPool().mutexFor(this));
    if (isLoaded()) return;
    const std::string archive = path();
    ZipReader reader;
    const std::unique_ptr<DocNode> root =
        asset_container::readDocument(reader, archive, "depth_maps", "Invalid document");
    // Records gather in a local map, so a document that fails halfway leaves the block unloaded
    // and its entries untouched.
    Entries entries;
    for (const DocNode* node : root->findChildren("depth_map")) {
        const std::int64_t camera = doc_xml::intAttribute(*node, "camera_id", -1);
        const std::int64_t level = doc_xml::intAttribute(*node, "level", 0);
        const std::string member = node->attribute("path");
        // A node without a camera or a path is skipped, even if its level is invalid. Other
        // numbers out of range reject the whole document: camera_id -2 throws, 4294967295 is
        // accepted.
        if (camera == -1 || member.empty()) continue;
        if (camera < -1 || camera > 0xFFFFFFFFll || level < 0) throw std::runtime_error("Invalid document");
        auto record = std::make_shared<DepthMap>();
        record->loaded = false;
        record->modified = false;
        // Throws "Can't find file: " for a member the archive does not have.
        reader.stat(member, record->depthSize, record->depthPosition);
        // Confidence is optional; without it the size stays zero and loadData reads nothing for
        // it.
        if (const DocNode* confidence = node->findChild("confidence")) {
            const std::string name = confidence->attribute("path");
            if (!name.empty()) reader.stat(name, record->confidenceSize, record->confidencePosition);
        }
        if (const DocNode* calibration = node->findChild("calibration"))
            record->calibration = doc_xml::readCalibration(calibration);
        // If two nodes name the same camera and level, the later one wins.
        entries[Key{static_cast<std::uint32_t>(camera), static_cast<std::uint64_t>(level)}] = record;
    }
    // Entries and flag change under one lock, so other threads see either an unloaded block or a
    // complete one. The swap discards whatever the map held before, so load has to come before any
    // edit.
    std::lock_guard<std::mutex> lock(blockMutex());
    entries_.swap(entries);
    loaded_ = true;
}

// Null means an absent key or a key set to null. The shared pointer keeps the record alive even if
// it is removed from the block meanwhile.
std::shared_ptr<DepthMap> DepthMapsBlock::find(std::uint32_t cameraKey, std::uint64_t level) const {
    std::lock_guard<std::mutex> lock(blockMutex());
    const auto it = entries_.find(Key{cameraKey, level});
    return it == entries_.end() ? nullptr : it->second;
}

bool DepthMapsBlock::contains(std::uint32_t cameraKey, std::uint64_t level) const {
    std::lock_guard<std::mutex> lock(blockMutex());
    return entries_.count(Key{cameraKey, level}) != 0;
}

void DepthMapsBlock::setDepthMap(std::uint32_t cameraKey, std::uint64_t level,
                                 const std::shared_ptr<DepthMap>& depthMap) {
    std::lock_guard<std::mutex> lock(blockMutex());
    // An existing record is replaced, not altered, so holders of the old pointer keep the old data
    // and store can notice the change by comparing pointers.
    entries_[Key{cameraKey, level}] = depthMap;
}

// modified_ is left alone here: after a removal the caller has to use setModified, since
// needsWrite finds no trace of a record that is gone.
bool DepthMapsBlock::removeCameras(const KeySet& keys) {
    std::lock_guard<std::mutex> lock(blockMutex());
    bool removed = false;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (keys.count(static_cast<Object::key_t>(it->first.camera))) {
            it = entries_.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    return removed;
}

// The copy lets write and copyInMemory walk the block without holding the mutex during archive
// reads. A key removed in the meantime comes back from depthMap as null and is skipped.
std::set<DepthMapsBlock::Key> DepthMapsBlock::keys() const {
    std::lock_guard<std::mutex> lock(blockMutex());
    std::set<Key> out;
    for (const auto& item : entries_) out.insert(item.first);
    return out;
}

std::set<std::uint32_t> DepthMapsBlock::cameraKeys() const {
    std::lock_guard<std::mutex> lock(blockMutex());
    std::set<std::uint32_t> out;
    for (const auto& item : entries_) out.insert(item.first.camera);
    return out;
}

std::uint64_t DepthMapsBlock::levelCount() const {
    std::lock_guard<std::mutex> lock(blockMutex());
    std::uint64_t count = 1;
    // This is the highest level plus one, not the number of different levels: levels 0 and 3 give
    // 4, and an empty block gives 1.
    for (const auto& item : entries_) count = std::max(count, item.first.level + 1);
    return count;
}

// Calibrations come with the directory, so no image bytes are read; an unknown key gives a default
// one.
Calibration DepthMapsBlock::calibration(std::uint32_t cameraKey, std::uint64_t level) const {
    const auto record = find(cameraKey, level);
    return record ? record->calibration : Calibration();
}

std::uint64_t DepthMapsBlock::dataSize() const {
    std::lock_guard<std::mutex> lock(blockMutex());
    std::uint64_t total = 0;
    for (const auto& [key, record] : entries_) {
        if (!record) continue;
        // Bytes in memory take precedence over the size in the archive. An unloaded depth of 4000
        // bytes with 500 bytes of confidence in memory counts as 4500.
        total += record->depthData.empty() ? record->depthSize : record->depthData.size();
        total += record->confidenceData.empty() ? record->confidenceSize : record->confidenceData.size();
    }
    return total;
}

std::shared_ptr<DepthMap> DepthMapsBlock::depthMap(std::uint32_t cameraKey, std::uint64_t level, bool inPlace,
                                                   ZipReader* reader) {
    std::shared_ptr<DepthMap> record = find(cameraKey, level);
    // A loaded record is returned as held, even without inPlace, so a caller that wants to change
    // it must clone it first.
    if (!record || record->loaded) return record;
    if (!inPlace) {
        // Just the calibration and the place in the archive are copied. The flags must be cleared
        // by hand: a new record counts as loaded, and loadData would return at once without
        // reading.
        auto copy = std::make_shared<DepthMap>();
        copy->calibration = record->calibration;
        copy->depthSize = record->depthSize;
        copy->depthPosition = record->depthPosition;
        copy->confidenceSize = record->confidenceSize;
        copy->confidencePosition = record->confidencePosition;
        copy->loaded = false;
        copy->modified = false;
        record = copy;
    }
    const std::string archive = path();
    if (!record->loadData(archive, reader)) throw project_io_error("Can't read project: " + archive);
    return record;
}

bool DepthMapsBlock::needsWrite(const std::string& target) const {
    std::lock_guard<std::mutex> lock(blockMutex());
    // Another target always needs a full archive. For the block's own path, a change of the block
    // or of one loaded record is enough, and a block that was never read has nothing to write.
    if (target != path_) return true;
    if (modified_) return true;
    if (!loaded_) return false;
    for (const auto& item : entries_)
        if (item.second && item.second->loaded && item.second->modified) return true;
    return false;
}

void DepthMapsBlock::store(const std::string& target, const ProgressCallback& progress) {
    if (!needsWrite(target)) return;
    // A block that was never read has no records in memory: read them first, so that the archive written
    // holds them rather than nothing.
    if (!isLoaded()) load(progress);
    filesystem::createDirectories(filesystem::parentPath(target));
    const std::string temporary = SaveCommit::temporaryPath(target);
    // The temporary file is listed for removal before write creates it and taken off after the
    // replacement, so an exception in between still leaves it listed.
    filesystem::RemovalList cleanup;
    cleanup.addFile(temporary);
    // This snapshot also keeps the old records alive, so a new record can't reuse the address of
    // an old one and pass for it in the comparison after the commit.
    const Entries before = [this] {
        std::lock_guard<std::mutex> lock(blockMutex());
        return entries_;
    }();
    // No camera map and a scale of 1 keep the keys and copy the encoded bytes unchanged.
    const std::shared_ptr<DepthMapsBlock> fresh = write(temporary, nullptr, progress, 1.0);
    SaveCommit::replace(target, temporary);
    cleanup.clear();
    // The block must already be owned by a shared_ptr, or this throws; the pointer then keeps it
    // alive until the commit step has run.
    const std::shared_ptr<DepthMapsBlock> self = shared_from_this();
    // The records refer to the new archive only once it has taken its place; one replaced or added while the
    // archive was written stays in memory, to be written next time.
    SaveCommit::runAfterCommit([self, fresh, before, target] {
        std::lock_guard<std::mutex> lock(blockMutex());
        bool pending = false;
        for (auto& [key, record] : self->entries_) {
            const auto old = before.find(key);
            const auto stored = fresh->entries_.find(key);
            // The pointer is unchanged unless setDepthMap put another record there. An unchanged
            // one gives way to its unloaded counterpart, which frees the bytes in memory; its
            // positions hold for the target because the temporary file became the target.
            if (old != before.end() && old->second == record && stored != fresh->entries_.end())
                record = stored->second;
            else if (record && record->modified)
                pending = true;
        }
        self->path_ = target;
        self->modified_ = pending;
        self->loaded_ = true;
    });
}

std::shared_ptr<DepthMapsBlock> DepthMapsBlock::write(const std::string& target, const CameraMap* cameraMap,
                                                      const ProgressCallback& progress, double scale) {
    if (target.empty()) return copyInMemory(cameraMap, progress, scale);
    if (!isLoaded()) load(progress);
    ZipWriter writer;
    writer.open(target);
    const std::set<Key> all = keys();
    const std::size_t n = all.size();
    bool usesLevels = false;
    // Settled before the first member is named, because one level other than 0 puts the names of
    // all members under level folders.
    for (const Key& key : all) usesLevels = usesLevels || key.level != 0;
    // A scale of 1.0000001 is within the tolerance and the bytes are copied; 1.001 decodes and
    // encodes every depth again.
    const bool reencode = std::fabs(scale - 1.0) > kScaleTolerance;
    // Keeps names and calibration but no bytes, so memory use does not grow with the images
    // already written.
    struct Written {
        std::string depth;
        std::string confidence;
        Calibration calibration;
    };
    std::map<Key, Written> written;
    ZipReader reader;
    std::size_t handled = 0;
    for (const Key& key : all) {
        std::uint32_t camera = key.camera;
        // With a map, cameras it does not list are left out; the others take their new number and
        // keep their level. Mapping 3 to 8 turns key (3, 1) into (8, 1).
        if (cameraMap) {
            const auto it = cameraMap->find(static_cast<std::int32_t>(key.camera));
            if (it == cameraMap->end()) continue;
            camera = static_cast<std::uint32_t>(it->second);
        }
        // Asking for a private copy leaves the block's own unloaded records unloaded, so their
        // bytes are released after each turn of the loop.
        std::shared_ptr<DepthMap> record = depthMap(key.camera, key.level, false, &reader);
        if (!record) continue;
        progress.checkAbort();
        if (reencode && !record->depthData.empty()) record = rescaled(*record, scale);
        const Key target2{camera, key.level};
        Written& item = written[target2];
        // The entry may already exist when the map sends two cameras to one number; clearing it
        // stops the later record from inheriting names it has no images for.
        item.depth.clear();
        item.confidence.clear();
        if (!record->depthData.empty()) {
            item.depth = memberName('d', camera, key.level, usesLevels, record->depthData, true);
            writeMember(writer, item.depth, record->depthData);
        }
        if (!record->confidenceData.empty()) {
            item.confidence = memberName('c', camera, key.level, usesLevels, record->confidenceData, false);
            writeMember(writer, item.confidence, record->confidenceData);
        }
        item.calibration = record->calibration;
        ++handled;
        progress.progress(static_cast<double>(handled) * 100.0 / static_cast<double>(n));
    }
    bool hasConfidence = false, hasFisheye = false;
    for (const auto& [key, item] : written) {
        // Records without depth get no node in the document, so they must not raise its version
        // either.
        if (item.depth.empty()) continue;
        hasConfidence = hasConfidence || !item.confidence.empty();
        hasFisheye = hasFisheye || isFisheye(item.calibration);
    }
    const std::string versionText = depthMapsArchiveVersion(usesLevels, hasConfidence, hasFisheye);
    // The calibrations are written for the same version the root declares, so the two have to come
    // from one string.
    VersionNumber format;
    parseVersion(versionText, format);
    auto root = makeDocNode("depth_maps");
    root->setAttribute("version", versionText);
    for (const auto& [key, item] : written) {
        if (item.depth.empty()) continue;
        DocNode* node = root->addChild("depth_map");
        node->setAttribute("camera_id", std::to_string(key.camera));
        // load takes a missing level as 0, so archives with that level alone can omit the
        // attribute.
        if (usesLevels) node->setAttribute("level", std::to_string(key.level));
        node->setAttribute("path", item.depth);
        if (!item.confidence.empty()) node->addChild("confidence")->setAttribute("path", item.confidence);
        doc_xml::writeCalibration(*node, item.calibration, format);
    }
    // The document goes in last because its version and paths are known only once all images are
    // written.
    if (!writer.addFile("doc.xml", writeXml(*root), true)) throw file_io_error("Can't create file: doc.xml");
    writer.close();
    auto result = std::make_shared<DepthMapsBlock>(target);
    Entries entries;
    for (const auto& [key, item] : written) {
        if (item.depth.empty()) continue;
        auto record = std::make_shared<DepthMap>();
        record->calibration = item.calibration;
        // Sizes and positions come from the writer, so the new block is complete without reading
        // the archive back.
        writer.stat(item.depth, record->depthSize, record->depthPosition);
        if (!item.confidence.empty()) writer.stat(item.confidence, record->confidenceSize, record->confidencePosition);
        record->loaded = false;
        record->modified = false;
        entries[key] = record;
    }
    // No lock is needed, as no other thread can know this block yet.
    result->entries_.swap(entries);
    result->loaded_ = true;
    return result;
}

std::shared_ptr<DepthMapsBlock> DepthMapsBlock::copyInMemory(const CameraMap* cameraMap,
                                                             const ProgressCallback& progress, double scale) {
    if (!isLoaded()) load(progress);
    // A default block counts as loaded and modified, so a later store writes it out.
    auto result = std::make_shared<DepthMapsBlock>();
    const std::set<Key> all = keys();
    const std::size_t n = all.size();
    const bool reencode = std::fabs(scale - 1.0) > kScaleTolerance;
    ZipReader reader;
    std::size_t i = 0;
    for (const Key& key : all) {
        // Reported before the work on each key, skipped ones included: four keys give 0, 25, 50
        // and 75.
        progress.progress(static_cast<double>(i++) * 100.0 / static_cast<double>(n));
        std::uint32_t camera = key.camera;
        if (cameraMap) {
            const auto it = cameraMap->find(static_cast<std::int32_t>(key.camera));
            if (it == cameraMap->end()) continue;
            camera = static_cast<std::uint32_t>(it->second);
        }
        const std::shared_ptr<DepthMap> record = depthMap(key.camera, key.level, false, &reader);
        if (!record) continue;
        // The clone is needed because depthMap may hand out the block's own record; it also drops
        // the old archive's positions, which mean nothing in the new block.
        result->entries_[Key{camera, key.level}] =
            reencode && !record->depthData.empty() ? rescaled(*record, scale) : record->clone();
    }
    return result;
}
