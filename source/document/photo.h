#pragma once

// The photo of a per-frame camera: the image file, the layer (page) inside a multi-page file and the
// photo's metadata (Exif, XMP and file information), and the way from a camera to its pixels: the image,
// its alpha, its embedded depth and intensity pages and a thumbnail that walks the file's reduced-resolution
// pyramid instead of decoding the full image.
//
// Files are read on the calling thread and no file is kept open between calls. The metadata is replaced
// as a whole, never edited in place, so a reader always sees one consistent record.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/file_system.h"
#include "core/progress_callback.h"
#include "image/any_image.h"
#include "image/formats/image_info.h"
#include "image/image_io.h"
#include "image/metadata/meta_data.h"
#include "image/metadata/photo_geometry.h"

class Photo {
public:
    Photo() = default;
    explicit Photo(const std::string& path, std::uint64_t layer = 0);
    Photo(const Photo&) = delete;
    Photo& operator=(const Photo&) = delete;

    // A new record with the same path, cloud path and layer, sharing the metadata.
    std::shared_ptr<Photo> clone() const;

    std::string path() const;
    // Backslashes become '/'.
    void setPath(const std::string& path);
    std::string cloudPath() const;
    void setCloudPath(const std::string& path);
    // The cloud path when the processing settings select cloud paths and there is one, else the path.
    std::string filePath() const;
    std::uint64_t layer() const;
    void setLayer(std::uint64_t layer);
    // The file name, with " [n]" (n = layer + 1) for a layer other than the first.
    std::string label() const;

    MetaData meta() const;
    void setMeta(const MetaData& meta);

    // Reads the header of the layer (unless `info` is given with a size) and the file status (unless
    // `status` has a size), then rebuilds the metadata. False, with the record unchanged, when either
    // cannot be read.
    bool open(const std::string& path, std::uint64_t layer = 0, const ImageInfo* info = nullptr,
              const FileInfo* status = nullptr);
    // The metadata plus what the entries of an image header yield.
    void mergeImageMeta(const ImageTagMap& entries);
    // The metadata plus the file size and modification date.
    void mergeFileMeta(const FileInfo& status);

    // Answers from the metadata; 0 (or false) when a value is missing.
    std::uint64_t width() const;
    std::uint64_t height() const;
    int orientation() const;
    double focalLength() const;
    std::pair<double, double> pixelSize() const;
    bool hasFocalData() const;
    InitialCalibration initialCalibration() const;

    // The pixels of the layer; a layout of count 0 and DT_UNDEFINED keep the file's. A file that cannot be
    // opened gives an empty image; the readers' own errors pass through.
    any_image image(const ImageRegion& region = ImageRegion(), const ChannelLayout& layout = ChannelLayout(),
                    DataType type = DT_UNDEFINED, const ProgressCallback& progress = ProgressCallback()) const;
    // The alpha channel as 8-bit samples.
    any_image alpha() const;
    // The embedded depth or intensity page as one-channel 32-bit floats; empty when the file has none,
    // std::bad_cast when the page is stored in another type.
    typed_image<float> depthImage(const ImageRegion& region = ImageRegion(),
                                  const ProgressCallback& progress = ProgressCallback()) const;
    typed_image<float> intensityImage(const ImageRegion& region = ImageRegion(),
                                      const ProgressCallback& progress = ProgressCallback()) const;
    ImageInfo depthImageInfo() const;
    ImageInfo intensityImageInfo() const;
    // The header of the layer; the default header when it cannot be read.
    ImageInfo imageInfo() const;
    ImageTagMap imageEntries() const;
    // The metadata the header yields (flags 1: every known tag and XMP property); throws
    // std::runtime_error "Can't load image: " and the path when the header cannot be read.
    MetaData imageMeta(int flags) const;
    // A preview that fits width x height in the thumbnail pixel form: the embedded preview when the
    // settings allow it and it matches the page, else the smallest pyramid page still more than twice
    // the size. Never throws for an unreadable file: the result is then empty.
    any_image thumbnail(std::uint64_t width, std::uint64_t height, const ProgressCallback& progress) const;

    // False when the page's XMP names it a depth or intensity page.
    static bool isColorPage(const ImageTagMap& entries);

private:
    mutable std::mutex mutex_;
    std::string path_;
    std::string cloudPath_;
    std::uint64_t layer_ = 0;
    MetaData meta_;
};

// The header of one layer of an image file; false when the file cannot be opened or read.
bool readPhotoHeader(const std::string& path, std::uint64_t layer, ImageInfo& header);
