/*
 * Finds a page of a multi-page image by the type its metadata names and returns its header or its
 * pixels. walkPages opens the file, selects the frames in order and hands each one with its kind
 * to a visitor, which ends the walk by returning false. The two read functions are such visitors:
 * the first match wins, and the depth page ends the search whether it matched or not.
 */
#include "image/formats/scan_image_pages.h"

#include <functional>
#include <memory>
#include <stdexcept>

#include "core/exceptions.h"
#include "core/utf8_fstream.h"
#include "image/formats/image_reader.h"
#include "image/formats/image_tags.h"
#include "image/metadata/meta_data.h"
#include "image/metadata/photo_tags.h"

namespace {

// Walks the pages of the file until `visit` returns false or the pages run out.
void walkPages(const std::string& path, const std::function<bool(ImageReader&, int)>& visit) {
    utf8::ifstream stream(path, std::ios_base::in | std::ios_base::binary);
    if (!stream.is_open()) throw std::runtime_error("Can't load laser scan: " + path);
    const std::streampos start = stream.tellg();
    const ImageFormat format = detectImageFormat(stream);
    // Detection reads from the stream; the state is cleared before the seek because seekg does
    // nothing while failbit is set.
    stream.clear();
    stream.seekg(start);
    std::unique_ptr<ImageReader> reader = createImageReader(format);
    if (!reader || !reader->open(stream, ImageTagMap())) throw std::runtime_error("Can't load laser scan: " + path);
    for (uint64_t page = 0; reader->selectFrame(page); ++page)
        if (!visit(*reader, scanPageKind(reader->info.tags))) break;
    reader->close();
}

}  // namespace

int scanPageKind(const ImageTagMap& tags) {
    MetaData meta;
    applyImageTags(meta, tags, true);
    const std::string type = meta.value("Camera/ImageType");
    if (type == "color") return scan_image_kind::Color;
    if (type == "intensity") return scan_image_kind::Intensity;
    if (type == "depth") return scan_image_kind::Depth;
    return 0;
}

ImageInfo readScanPageInfo(const std::string& path, int kind) {
    ImageInfo result;
    walkPages(path, [&](ImageReader& reader, int pageKind) {
        // Depth is tested before the requested kind, so a search for another kind stops here with
        // the default header.
        if (pageKind == scan_image_kind::Depth) {
            if (kind == scan_image_kind::Depth) result = reader.info;
            return false;
        }
        if (pageKind != kind) return true;
        result = reader.info;
        return false;
    });
    return result;
}

any_image readScanPage(const std::string& path, int kind, const ImageRegion& region, const ProgressFunction& progress) {
    any_image result;
    walkPages(path, [&](ImageReader& reader, int pageKind) {
        // Kind 0 is excluded, so a request for an untyped page gives the empty image.
        if (pageKind == kind && kind != 0) {
            result = readImage(&reader, region, ChannelLayout(), DT_UNDEFINED, progress);
            if (result.empty()) throw empty_image();
            return false;
        }
        return pageKind != scan_image_kind::Depth;
    });
    return result;
}
