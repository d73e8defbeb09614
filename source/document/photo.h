#pragma once

// The photo of a per-frame camera: its file path, its layer in the file and its metadata.

#include <memory>
#include <mutex>
#include <string>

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

private:
    mutable std::mutex mutex_;
    std::string path_;
    int layer_ = 0;
    MetaData meta_;
};
