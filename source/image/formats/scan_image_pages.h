#pragma once

// The pages of a multi-page image file by their kind: laser scan files and depth-capable photos carry a
// colour, an intensity and a depth page, each named in its XMP packet by "Camera/ImageType" ("color",
// "intensity", "depth"). The depth page is the last one: nothing after it is looked at.

#include <cstdint>
#include <string>

#include "image/any_image.h"
#include "image/formats/image_info.h"
#include "image/image_io.h"

namespace scan_image_kind {
constexpr int Color = 1;
constexpr int Intensity = 2;
constexpr int Depth = 4;
}  // namespace scan_image_kind

// The kind of a page from its reader tags: 1, 2 or 4, 0 for a page without a known image type.
int scanPageKind(const ImageTagMap& tags);

// The header of the first page of that kind (kind 0: the first page without a known type); the default
// header when there is none. Throws std::runtime_error "Can't load laser scan: " and the path when the file
// cannot be opened as an image.
ImageInfo readScanPageInfo(const std::string& path, int kind);

// The pixels of that page over the region, in the file's layout and element type; the empty image when
// the file has no such page. Opening fails as readScanPageInfo does, a page that reads as empty throws
// empty_image.
any_image readScanPage(const std::string& path, int kind, const ImageRegion& region = ImageRegion(),
                       const ProgressFunction& progress = {});
