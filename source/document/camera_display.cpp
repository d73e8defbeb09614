/*
 * Turns a camera's image into 8-bit pixels for display and packs a reduced copy into an encoded
 * thumbnail buffer. displayImage starts from the full image and displayThumbnail from the
 * thumbnail, both fetched with the Display flag, and toDisplay converts either one. makeThumbnail
 * runs apart from them, on the photo's path or on its stored bytes. A missing chunk, photo or
 * image gives an empty result.
 */
#include <algorithm>

#include "document/camera.h"
#include "document/chunk.h"
#include "document/photo.h"
#include "document/sensor.h"
#include "document/thumbnails.h"
#include "image/formats/image_tags.h"
#include "image/kernels/tone_mapping.h"
#include "image/resampling/fit_image.h"

namespace {

// The decoder's reduction (1/n, n up to 8) that still leaves at least the pixels the box keeps, so that a
// small stored image keeps its size.
int previewReduction(const ImageInfo& info, std::uint64_t maxWidth, std::uint64_t maxHeight) {
    if (info.width == 0 || info.height == 0) return 1;
    const double scale = std::min({double(maxWidth) / double(info.width), double(maxHeight) / double(info.height), 1.0});
    // Halves from 8 until the decoded image is no smaller than the fitted one. For 4000x3000 in a
    // 512x512 box the scale is 0.128: 8 * 0.128 = 1.024 is too much, 4 * 0.128 = 0.512 passes, so
    // n = 4 decodes 1000x750.
    int n = 8;
    while (n > 1 && double(n) * scale > 1.0) n /= 2;
    return n;
}

typed_image<uint8_t> emptyDisplay() {
    return typed_image<uint8_t>();
}

// Steps shared by the photo and the thumbnail: the chunk's own display for single-layer cameras, else
// the camera's primary channel, brightness and contrast and the gamma of float samples.
typed_image<uint8_t> toDisplay(const Camera& camera, const Chunk& chunk, any_image image, const ChannelLayout& layout,
                               bool chunkDisplay, bool brightness, bool requireConverted) {
    // A single-layer camera returns from this branch, so the brightness argument has no effect on
    // it.
    if (chunkDisplay && camera.rigLayerIndices().size() == 1) {
        image = chunk.displayImage(image);
        return typed_image<uint8_t>(image.convertTo(layout, DT_UINT8));
    }
    const std::shared_ptr<CameraBase> base = camera.cameraBase();
    const std::shared_ptr<Sensor> sensor = base ? base->sensor() : nullptr;
    if (!sensor) return emptyDisplay();
    ChannelLayout wanted = layout;
    if (layout.count != 0) {
        const std::pair<int, int> primary = sensor->primaryChannelPlane(chunk.primaryChannel());
        if (camera.layerIndex() == primary.first) wanted.sourceOverride(ChannelRole::I) = primary.second;
    }
    // Keeps the sample type, so brightness and gamma work on the original samples before they are
    // rounded to 8 bits.
    image = image.convertTo(wanted, image.type);
    if (requireConverted && image.empty()) return emptyDisplay();
    if (brightness) image = adjustBrightnessContrast(image, chunk.imageBrightness(), chunk.imageContrast(), 0.5);
    // Integer samples skip the gamma step and are only converted below.
    if (image.type == DT_FLOAT32 || image.type == DT_FLOAT64) image = gammaEncodeToUint8(image, 2.2, 0.5);
    return typed_image<uint8_t>(image.convertTo(layout, DT_UINT8));
}

}  // namespace

typed_image<uint8_t> Camera::displayImage(const ChannelLayout& layout, bool useChunkSettings,
                                          const ProgressCallback& progress) const {
    const std::shared_ptr<Chunk> owner = chunk();
    if (!owner) return emptyDisplay();
    const any_image image = fullImage(radiometric_flags::Display, progress);
    if (image.empty()) return emptyDisplay();
    return toDisplay(*this, *owner, image, layout, useChunkSettings, useChunkSettings, true);
}

typed_image<uint8_t> Camera::displayThumbnail(const ChannelLayout& layout) const {
    const std::shared_ptr<Chunk> owner = chunk();
    if (!owner) return emptyDisplay();
    const any_image image = thumbnail(radiometric_flags::Display);
    if (image.empty()) return emptyDisplay();
    return toDisplay(*this, *owner, image, layout, true, true, false);
}

shared_buffer Camera::makeThumbnail(std::uint64_t maxWidth, std::uint64_t maxHeight,
                                    const ProgressCallback& progress) const {
    const std::shared_ptr<Photo> p = photo();
    if (!p) return shared_buffer();
    any_image image;
    if (!p->path().empty()) {
        image = p->thumbnail(maxWidth, maxHeight, progress);
    } else {
        const shared_buffer stored = storedImage();
        if (stored.empty()) return shared_buffer();
        // Checked before decoding, as a zero side would make the scale 0 and decode at 1/8 for
        // nothing.
        if (maxWidth == 0 || maxHeight == 0) return shared_buffer();
        ImageTagMap options;
        options[ImageTag::ScaleDenominator] = Variant(previewReduction(readImageInfo(stored), maxWidth, maxHeight));
        image = decompressImage(stored, ChannelLayout(), DT_UNDEFINED, options);
    }
    if (image.empty()) return shared_buffer();
    // The decoder reduces only by powers of two, so the exact fit is made here.
    image = fitImage(image, maxWidth, maxHeight);
    if (image.empty()) return shared_buffer();
    return Thumbnails::encodeImage(image);
}
