/*
 * Ties a photo record to the image file behind it. The record's fields sit behind one mutex, while
 * headers and pixels are read from the file anew at each request. Readers take the path and the
 * layer through the locking getters and then open a stream of their own, so no lock is held during
 * file access. Intensity and depth images are found by searching the XMP of the file's layers
 * instead of using the stored layer.
 */
#include "document/photo.h"

#include <vector>

#include "core/exceptions.h"
#include "core/path_names.h"
#include "core/utf8_fstream.h"
#include "document/processing_settings.h"
#include "image/formats/image_tags.h"
#include "image/metadata/photo_tags.h"

namespace {

// Works on its own copy of the argument, so the caller's string stays as it was: "a\b.tif" comes
// back as "a/b.tif".
std::string forwardSlashes(std::string path) {
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

// The file as a binary stream, or null when it cannot be opened.
std::unique_ptr<utf8::ifstream> openFile(const std::string& path) {
    try {
        auto stream = std::make_unique<utf8::ifstream>(path, std::ios::in | std::ios::binary);
        // A stream that did not open and a file_io_error thrown while opening both end in the null
        // below; other exceptions pass through.
        if (stream->is_open()) return stream;
    } catch (const file_io_error&) {
    }
    return nullptr;
}

ProgressFunction progressFunction(const ProgressCallback& progress) {
    // The returned function holds a reference to the callback, so it must not outlive it. Here it
    // is handed straight to one readImage call.
    return [&progress](double percent) { progress.progress(percent); };
}

// The layer whose XMP names this image type ("intensity" or "depth"), or -1.
long typedPage(const std::string& path, const std::string& imageType, ImageInfo* header) {
    const auto stream = openFile(path);
    if (!stream) return -1;
    std::vector<ImageInfo> pages;
    if (!readImageInfos(*stream, ImageFormatNone, pages)) return -1;
    // The first matching layer wins, and its position in the list is the page number later given
    // to readImage.
    for (size_t i = 0; i < pages.size(); ++i) {
        const auto xmp = pages[i].tags.find(ImageTag::Xmp);
        if (xmp == pages[i].tags.end()) continue;
        // A fresh record per layer keeps the type named by an earlier layer from matching here.
        MetaData meta;
        applyXmpPacket(meta, xmp->second.toString(), true);
        if (meta.value("Camera/ImageType") == imageType) {
            // Written only on a match, so after -1 the caller's header still holds what it held
            // before.
            if (header) *header = pages[i];
            return static_cast<long>(i);
        }
    }
    return -1;
}

typed_image<float> typedPageImage(const std::string& path, const std::string& imageType, const ImageRegion& region,
                                  const ProgressCallback& progress) {
    const long page = typedPage(path, imageType, nullptr);
    if (page < 0) return typed_image<float>();
    // The search used up a stream of its own; the pixels are read from a new one that starts at
    // the beginning of the file.
    const auto stream = openFile(path);
    if (!stream) return typed_image<float>();
    ImageTagMap tags;
    // No data type is asked for here; the float type comes from the typed_image built from the
    // result.
    const any_image image = readImage(*stream, ImageFormatNone, region, ChannelLayout::fromFormat(ChannelLayout::Gray),
                                      DT_UNDEFINED, static_cast<uint64_t>(page), tags, progressFunction(progress));
    return typed_image<float>(image);
}

}  // namespace

bool readPhotoHeader(const std::string& path, std::uint64_t layer, ImageInfo& header) {
    const auto stream = openFile(path);
    return stream && readImageInfo(*stream, ImageFormatNone, layer, header);
}

std::string Photo::path() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return path_;
}

void Photo::setPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the separators are changed; unlike open(), this does not make the path absolute.
    path_ = forwardSlashes(path);
}

int Photo::layer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return layer_;
}

MetaData Photo::meta() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return meta_;
}

void Photo::setMeta(const MetaData& meta) {
    std::lock_guard<std::mutex> lock(mutex_);
    meta_ = meta;
}

std::shared_ptr<Photo> Photo::copy() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The source stays locked for the whole copy, so path, layer and metadata belong together. The
    // new record is not yet visible to others and needs no lock.
    auto result = std::make_shared<Photo>(path_, layer_);
    result->cloudPath_ = cloudPath_;
    result->meta_ = meta_;
    return result;
}

std::string Photo::cloudPath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cloudPath_;
}

void Photo::setCloudPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    cloudPath_ = forwardSlashes(path);
}

std::string Photo::filePath() const {
    // Read before the lock is taken, so the settings are never queried while this mutex is held.
    const bool cloud = processingSettings().cloudMode;
    std::lock_guard<std::mutex> lock(mutex_);
    return cloud && !cloudPath_.empty() ? cloudPath_ : path_;
}

std::uint64_t Photo::width() const {
    return parseUInt64(meta().value("File/ImageWidth", "0"));
}

std::uint64_t Photo::height() const {
    return parseUInt64(meta().value("File/ImageHeight", "0"));
}

bool Photo::open(const std::string& path, std::uint64_t layer, const ImageInfo* info, const FileInfo* status) {
    const std::string absolute = forwardSlashes(filesystem::absolutePath(path, filesystem::currentPath(), true));
    ImageInfo header;
    // A given header counts as filled only when it has a pixel type; otherwise the file is read.
    if (info && info->type != DT_UNDEFINED) {
        header = *info;
    } else if (!readPhotoHeader(absolute, layer, header)) {
        return false;
    }
    FileInfo file;
    // A size of 0 counts as not filled, and the status is then taken from the disk.
    if (status && status->size != 0)
        file = *status;
    else if (!filesystem::fileInfo(absolute, file))
        return false;
    // Starts from the present metadata, which the image and file values are then added to. meta()
    // locks the mutex itself, so it has to run before the lock below: std::mutex cannot be locked
    // twice by one thread.
    MetaData data = meta();
    data.setImageInfo(header, false);
    data.setFileInfo(file);
    // Everything that can return false is behind us; the lock covers just the assignments, so
    // other threads see the old record or the new one.
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = absolute;
    layer_ = static_cast<int>(layer);
    meta_ = data;
    return true;
}

ImageInfo Photo::imageInfo() const {
    ImageInfo header;
    if (!readPhotoHeader(filePath(), static_cast<uint64_t>(layer()), header)) return ImageInfo();
    return header;
}

any_image Photo::image(const ImageRegion& region, const ChannelLayout& layout, DataType type,
                       const ProgressCallback& progress) const {
    const auto stream = openFile(filePath());
    if (!stream) return any_image();
    ImageTagMap tags;
    return readImage(*stream, ImageFormatNone, region, layout, type, static_cast<uint64_t>(layer()), tags,
                     progressFunction(progress));
}

typed_image<float> Photo::intensityImage(const ImageRegion& region, const ProgressCallback& progress) const {
    return typedPageImage(filePath(), "intensity", region, progress);
}

typed_image<float> Photo::depthImage(const ImageRegion& region, const ProgressCallback& progress) const {
    return typedPageImage(filePath(), "depth", region, progress);
}

ImageInfo Photo::intensityImageInfo() const {
    ImageInfo header;
    // The page number is not needed: without a match the header keeps its default state, which is
    // the empty answer.
    typedPage(filePath(), "intensity", &header);
    return header;
}

ImageInfo Photo::depthImageInfo() const {
    ImageInfo header;
    typedPage(filePath(), "depth", &header);
    return header;
}
