#pragma once

// The checks a photo file passes before it becomes a camera: it has a status, opens, has at least one readable
// layer of a usable size, is not cut short (JPEG), and is not the same file, or the same contents, as a photo
// seen before in the same run. A folder of photos from a card often holds stray text files, files whose copy
// was interrupted and duplicates; each is left out with its reason rather than failing the whole run.

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <vector>

#include "core/file_system.h"
#include "image/formats/image_info.h"

// The smallest image side that can carry key points.
constexpr std::uint64_t kMinPhotoSide = 16;

// True when the JPEG stream reaches its end-of-image marker through complete segments.
bool jpegIsComplete(std::istream& stream);

class PhotoFileGuard {
public:
    // Fills `stat` and `layers`; returns the reason to skip the file, or an empty text.
    std::string check(const std::string& path, FileInfo& stat, std::vector<ImageInfo>& layers);

private:
    struct Seen {
        std::string path;
        std::string digest;  // computed when a second file of the size comes
    };
    std::map<std::string, std::string> canonical_;     // canonical path -> path as given
    std::multimap<std::int64_t, Seen> bySize_;
};
