#include "document/photo.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "core/exceptions.h"
#include "core/path_names.h"
#include "core/utf8_fstream.h"
#include "document/processing_settings.h"
#include "image/formats/image_reader.h"
#include "image/formats/image_tags.h"
#include "image/formats/scan_image_pages.h"
#include "image/metadata/photo_tags.h"
#include "image/resampling/fit_image.h"

namespace {

std::string forwardSlashes(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

ProgressFunction progressFunction(const ProgressCallback& progress) {
    return [&progress](double percent) { progress.progress(percent); };
}

// The file as a binary stream, or null when it cannot be opened.
std::unique_ptr<utf8::ifstream> openFile(const std::string& path) {
    try {
        auto stream = std::make_unique<utf8::ifstream>(path, std::ios_base::in | std::ios_base::binary);
        if (stream->is_open()) return stream;
    } catch (const file_io_error&) {
    }
    return nullptr;
}

typed_image<float> floatPage(const any_image& page) {
    if (page.empty()) return typed_image<float>();
    typed_image<float> result(page);
    if (result.channels != 1) throw std::bad_cast();
    return result;
}

}  // namespace

bool readPhotoHeader(const std::string& path, std::uint64_t layer, ImageInfo& header) {
    const auto stream = openFile(path);
    try {
        return stream && readImageInfo(*stream, ImageFormatNone, layer, header);
    } catch (const std::exception&) {
        // A damaged header is an unreadable file here, not an error of the caller.
        return false;
    }
}

Photo::Photo(const std::string& path, std::uint64_t layer) : path_(forwardSlashes(path)), layer_(layer) {}

std::shared_ptr<Photo> Photo::clone() const {
    auto result = std::make_shared<Photo>();
    std::lock_guard<std::mutex> lock(mutex_);
    result->path_ = path_;
    result->cloudPath_ = cloudPath_;
    result->layer_ = layer_;
    result->meta_ = meta_;
    return result;
}

std::string Photo::path() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return path_;
}

void Photo::setPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = forwardSlashes(path);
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
    const bool cloud = processingSettings().cloudMode;
    std::lock_guard<std::mutex> lock(mutex_);
    return cloud && !cloudPath_.empty() ? cloudPath_ : path_;
}

std::uint64_t Photo::layer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return layer_;
}

void Photo::setLayer(std::uint64_t layer) {
    std::lock_guard<std::mutex> lock(mutex_);
    layer_ = layer;
}

std::string Photo::label() const {
    std::string path;
    std::uint64_t layer = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        path = path_;
        layer = layer_;
    }
    std::string name = filesystem::fileName(path);
    if (layer != 0) name += " [" + std::to_string(layer + 1) + "]";
    return name;
}

MetaData Photo::meta() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return meta_;
}

void Photo::setMeta(const MetaData& meta) {
    std::lock_guard<std::mutex> lock(mutex_);
    meta_ = meta;
}

bool Photo::open(const std::string& path, std::uint64_t layer, const ImageInfo* info, const FileInfo* status) {
    const std::string absolute =
        forwardSlashes(filesystem::isAbsolute(path) ? path : filesystem::canonicalPath(path));
    // Everything is read before anything changes, so a failed open leaves the record as it was.
    ImageInfo header;
    if (info && (info->width != 0 || info->height != 0)) {
        header = *info;
    } else if (!readPhotoHeader(absolute, layer, header)) {
        return false;
    }
    FileInfo fileStatus;
    if (status && status->size != 0) {
        fileStatus = *status;
    } else if (!filesystem::fileInfo(absolute, fileStatus)) {
        return false;
    }
    MetaData merged = meta();
    merged.setImageInfo(header, false);
    merged.setFileInfo(fileStatus);
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = absolute;
    layer_ = layer;
    meta_ = merged;
    return true;
}

void Photo::mergeImageMeta(const ImageTagMap& entries) {
    MetaData merged = meta();
    applyImageTags(merged, entries, false);
    setMeta(merged);
}

void Photo::mergeFileMeta(const FileInfo& status) {
    MetaData merged = meta();
    merged.setFileInfo(status);
    setMeta(merged);
}

std::uint64_t Photo::width() const {
    return photoImageWidth(meta());
}

std::uint64_t Photo::height() const {
    return photoImageHeight(meta());
}

int Photo::orientation() const {
    return parseIntOrBool(meta().value("Exif/Orientation", "0"));
}

double Photo::focalLength() const {
    return photoFocalLength(meta());
}

std::pair<double, double> Photo::pixelSize() const {
    return photoPixelSize(meta());
}

bool Photo::hasFocalData() const {
    return hasFocalLengthInfo(meta());
}

InitialCalibration Photo::initialCalibration() const {
    return ::initialCalibration(meta());
}

any_image Photo::image(const ImageRegion& region, const ChannelLayout& layout, DataType type,
                       const ProgressCallback& progress) const {
    const auto stream = openFile(filePath());
    if (!stream) return any_image();
    ImageTagMap metadata;
    return readImage(*stream, ImageFormatNone, region, layout, type, layer(), metadata, progressFunction(progress));
}

any_image Photo::alpha() const {
    return image(ImageRegion(), ChannelLayout::fromFormat(ChannelLayout::Alpha), DT_UINT8);
}

// A file that cannot be opened has no such page, as for the photo's own pixels.
typed_image<float> Photo::depthImage(const ImageRegion& region, const ProgressCallback& progress) const {
    const std::string file = filePath();
    if (!openFile(file)) return typed_image<float>();
    return floatPage(readScanPage(file, scan_image_kind::Depth, region, progressFunction(progress)));
}

typed_image<float> Photo::intensityImage(const ImageRegion& region, const ProgressCallback& progress) const {
    const std::string file = filePath();
    if (!openFile(file)) return typed_image<float>();
    return floatPage(readScanPage(file, scan_image_kind::Intensity, region, progressFunction(progress)));
}

ImageInfo Photo::depthImageInfo() const {
    const std::string file = filePath();
    return openFile(file) ? readScanPageInfo(file, scan_image_kind::Depth) : ImageInfo();
}

ImageInfo Photo::intensityImageInfo() const {
    const std::string file = filePath();
    return openFile(file) ? readScanPageInfo(file, scan_image_kind::Intensity) : ImageInfo();
}

ImageInfo Photo::imageInfo() const {
    ImageInfo info;
    if (!readPhotoHeader(filePath(), layer(), info)) return ImageInfo();
    return info;
}

ImageTagMap Photo::imageEntries() const {
    return imageInfo().tags;
}

MetaData Photo::imageMeta(int flags) const {
    ImageInfo info;
    if (!readPhotoHeader(filePath(), layer(), info)) throw std::runtime_error("Can't load image: " + path());
    MetaData result;
    result.setImageInfo(info, (flags & 1) != 0);
    return result;
}

bool Photo::isColorPage(const ImageTagMap& entries) {
    if (!entries.count(ImageTag::Xmp)) return true;
    const int kind = scanPageKind(entries);
    return kind != scan_image_kind::Depth && kind != scan_image_kind::Intensity;
}

any_image Photo::thumbnail(std::uint64_t width, std::uint64_t height, const ProgressCallback& progress) const {
    const std::string file = filePath();
    const std::uint64_t page = layer();
    try {
        const auto opened = openFile(file);
        if (!opened) return any_image();
        std::istream& stream = *opened;
        const std::streampos start = stream.tellg();
        const ImageFormat format = detectImageFormat(stream);
        stream.clear();
        stream.seekg(start);
        std::unique_ptr<ImageReader> reader = createImageReader(format);
        // Scale denominator 8: a JPEG decodes at an eighth of its size, which is plenty for a preview.
        ImageTagMap options;
        options[ImageTag::ScaleDenominator] = Variant::fromInt(8);
        if (!reader || !reader->open(stream, options) || !reader->selectFrame(page)) return any_image();
        const ImageInfo pageInfo = reader->info;

        if (processingSettings().loadExifThumbnails) {
            const auto embedded = pageInfo.tags.find(ImageTag::Thumbnail);
            if (embedded != pageInfo.tags.end()) {
                const std::string bytes = tagBytes(embedded->second);
                ImageTagMap ignored;
                const any_image preview =
                    decompressImage(shared_buffer(bytes), ChannelLayout(), DT_UNDEFINED, ignored);
                if (!preview.empty() && preview.type == pageInfo.type && preview.channels == pageInfo.channels)
                    return thumbnailImage(fitImage(preview, width, height));
            }
        }

        std::uint64_t chosen = page;
        std::uint64_t w0 = pageInfo.width, h0 = pageInfo.height;
        if (page == 0) {
            const ChannelLayout firstLayout = pageInfo.layout();
            for (std::uint64_t next = 1; w0 > 2 * width && h0 > 2 * height; ++next) {
                if (!reader->selectFrame(next)) break;
                const ImageInfo& info = reader->info;
                if (!isColorPage(info.tags) || info.layout() != firstLayout) continue;
                const auto within = [](std::uint64_t half, std::uint64_t full) {
                    const std::int64_t d = static_cast<std::int64_t>(2 * half) - static_cast<std::int64_t>(full);
                    return d >= -1 && d <= 1;
                };
                if (!within(info.width, w0) || !within(info.height, h0)) break;
                chosen = next;
                w0 = info.width;
                h0 = info.height;
            }
        }
        if (!reader->selectFrame(chosen)) return any_image();
        const any_image full = readImage(reader.get(), ChannelLayout(), DT_UNDEFINED, progressFunction(progress));
        return thumbnailImage(fitImage(full, width, height));
    } catch (const aborted&) {
        throw;
    } catch (const std::exception&) {
        return any_image();
    }
}
