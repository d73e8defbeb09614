#pragma once

// The photo of a per-frame camera: its file path, its layer in the file and its metadata, and the gateway
// from the camera to the file's pixels and headers.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/file_system.h"
#include "core/progress_callback.h"
#include "image/any_image.h"
#include "image/formats/image_info.h"
#include "image/image_io.h"
#include "image/metadata/meta_data.h"

class Photo {
public:
    Photo() = default;
    explicit Photo(const std::string& path, int layer = 0) : path_(path), layer_(layer) {}

    std::string path() const;
    void setPath(const std::string& path);
    int layer() const;
    MetaData meta() const;
    void setMeta(const MetaData& meta);
    // A new record with the same path and values, sharing the metadata.
    std::shared_ptr<Photo> copy() const;

    // The alternative location of the file, read instead of the path when the processing settings select it.
    std::string cloudPath() const;
    void setCloudPath(const std::string& path);
    std::string filePath() const;
    // "File/ImageWidth" and "File/ImageHeight", 0 when absent.
    std::uint64_t width() const;
    std::uint64_t height() const;

    // Reads the header of the layer (unless `info` is given and filled) and the file's status (unless
    // `status` is given with a size), and only then takes the absolute path, the layer and the metadata.
    // False, with the record unchanged, when either cannot be read.
    bool open(const std::string& path, std::uint64_t layer, const ImageInfo* info = nullptr,
              const FileInfo* status = nullptr);
    // The header of the photo's layer; an empty record when it cannot be read.
    ImageInfo imageInfo() const;
    // The pixels of a region of the photo's layer. A file that cannot be opened gives an empty image; the
    // readers' own errors pass through.
    any_image image(const ImageRegion& region, const ChannelLayout& layout, DataType type,
                    const ProgressCallback& progress) const;
    // The layer of the file tagged as its intensity or depth image, as one float channel; an empty image
    // when the file has none.
    typed_image<float> intensityImage(const ImageRegion& region, const ProgressCallback& progress) const;
    typed_image<float> depthImage(const ImageRegion& region, const ProgressCallback& progress) const;
    ImageInfo intensityImageInfo() const;
    ImageInfo depthImageInfo() const;

private:
    mutable std::mutex mutex_;
    std::string path_;
    std::string cloudPath_;
    int layer_ = 0;
    MetaData meta_;
};

// The header of one layer of an image file; false when the file cannot be opened or read.
bool readPhotoHeader(const std::string& path, std::uint64_t layer, ImageInfo& header);
