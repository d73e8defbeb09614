/*
 * Turns a photo into the 8-bit image that is shown, using the chunk's colour settings, and keeps
 * those settings. displayImage applies the infrared calibration first; an enabled raster transform
 * then gives the final result, and otherwise brightness, contrast and gamma are applied. The
 * transform arithmetic comes from one process-wide implementation, which must be installed before
 * an enabled transform is used. That pointer has its own mutex, while the chunk's transform
 * pointers are guarded by the chunk mutex.
 */
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "core/exceptions.h"
#include "document/chunk.h"
#include "document/chunk_display_transforms.h"
#include "document/color_transform.h"
#include "image/kernels/tone_mapping.h"

namespace {

// A function-local static is built on first use, so the mutex is ready even if an implementation
// is installed during static initialisation.
std::mutex& transformsMutex() {
    static std::mutex mutex;
    return mutex;
}

// Returns a reference to the shared pointer itself, so callers must hold transformsMutex() while
// they use it.
std::shared_ptr<const ChunkDisplayTransforms>& installedTransforms() {
    static std::shared_ptr<const ChunkDisplayTransforms> transforms;
    return transforms;
}

// Returns a copy of the pointer. The implementation thus stays alive for the caller after the lock
// is released, even if another is installed meanwhile.
std::shared_ptr<const ChunkDisplayTransforms> requireTransforms() {
    std::lock_guard<std::mutex> lock(transformsMutex());
    if (!installedTransforms()) throw std::logic_error("Raster transforms are not registered");
    return installedTransforms();
}

// Pixel by pixel, the first image's channels followed by the second's.
any_image joinChannels(const any_image& a, const any_image& b) {
    // Both images must be 8-bit and of equal size, since the first one's width and height drive
    // the loops. With 3 and 1 channels, each output pixel takes 4 bytes: 3 from the first image,
    // then 1 from the second.
    any_image result(a.width, a.height, a.channels + b.channels, DT_UINT8);
    for (uint64_t y = 0; y < a.height; ++y) {
        const uint8_t* pa = static_cast<const uint8_t*>(a.rowAddress(y));
        const uint8_t* pb = static_cast<const uint8_t*>(b.rowAddress(y));
        uint8_t* out = static_cast<uint8_t*>(result.rowAddress(y));
        for (uint64_t x = 0; x < a.width; ++x) {
            std::memcpy(out, pa + x * a.channels, a.channels);
            std::memcpy(out + a.channels, pb + x * b.channels, b.channels);
            out += result.channels;
        }
    }
    ChannelLayout layout = a.layout();
    layout.append(b.layout());
    result.setLayout(layout);
    return result;
}

}  // namespace

std::pair<double, double> Chunk::imageBrightnessRange() const {
    const double b = imageBrightness(), c = imageContrast();
    // A zero brightness or contrast has no range to show: 0, never infinities.
    if (!(b * c != 0.0) || !std::isfinite(b * c)) return {0.0, 0.0};
    // These are the values v at which c * (b * v - 0.5) + 0.5 reaches 0 and 1. Brightness 1 and
    // contrast 2 give 0.25 and 0.75; brightness 1 and contrast 1 give 0 and 1.
    return {(c - 1) * 0.5 / (b * c), 0.5 * (c + 1) / (b * c)};
}

// The inverse of imageBrightnessRange: 0.25 and 0.75 give brightness 1 / 1 = 1 and contrast 1 /
// 0.5 = 2. The checks come before both stores, so a rejected range changes nothing, and a NaN
// limit fails the first test.
void Chunk::setImageBrightnessRange(double min, double max) {
    const double sum = min + max;
    // An empty range, or one centred on 0, would store an infinite contrast or brightness.
    if (!(max > min) || sum == 0.0 || !std::isfinite(min) || !std::isfinite(max))
        throw invalid_parameter("Invalid brightness range");
    setImageBrightness(1 / sum);
    setImageContrast(sum / (max - min));
}

std::shared_ptr<const ColorTransform> Chunk::rasterTransform() const {
    std::lock_guard<std::mutex> lock(mutex());
    return rasterTransform_;
}

void Chunk::setRasterTransform(const std::shared_ptr<const ColorTransform>& transform) {
    {
        // The inner scope releases the mutex before setModified runs. A std::mutex is not
        // recursive, so code reached from there could not lock it again.
        std::lock_guard<std::mutex> lock(mutex());
        rasterTransform_ = transform;
    }
    setModified(true, chunk_flags::ColorTransform);
}

std::shared_ptr<const CirCalibration> Chunk::cirTransform() const {
    std::lock_guard<std::mutex> lock(mutex());
    return cirTransform_;
}

void Chunk::setCirTransform(const std::shared_ptr<const CirCalibration>& calibration) {
    {
        std::lock_guard<std::mutex> lock(mutex());
        cirTransform_ = calibration;
    }
    setModified(true, chunk_flags::ColorTransform);
}

void setChunkDisplayTransforms(std::shared_ptr<const ChunkDisplayTransforms> transforms) {
    std::lock_guard<std::mutex> lock(transformsMutex());
    installedTransforms() = std::move(transforms);
}

any_image Chunk::displayImage(const any_image& source) const {
    if (source.empty()) return any_image(0, 0, 0, DT_UINT8);
    any_image image = source;
    if (image.type == DT_FLOAT16) image = image.convertTo(image.layout(), DT_FLOAT32);
    // The local pointer keeps the calibration alive during the call even if a setter replaces it.
    // With nothing installed, an enabled calibration throws.
    if (const auto cir = cirTransform(); cir && cir->enabled) image = requireTransforms()->applyCir(*cir, image);
    // The raster result is returned as it is: brightness, contrast, gamma and the RGB conversion
    // below do not touch it.
    if (const auto raster = rasterTransform(); raster && raster->enabled)
        return requireTransforms()->applyRaster(*raster, image);
    ChannelLayout target = ChannelLayout::fromFormat(ChannelLayout::RGB);
    target.sourceOverride(ChannelRole::I) = primaryChannel();
    image = adjustBrightnessContrast(image, imageBrightness(), imageContrast(), 0.5);
    // The gamma step takes 32-bit floats only, so doubles are narrowed first. Integer images skip
    // gamma and go straight to the final conversion.
    if (image.type == DT_FLOAT64) image = image.convertTo(image.layout(), DT_FLOAT32);
    if (image.type == DT_FLOAT32) image = gammaEncodeToUint8(image, 2.2, 0.5);
    return image.convertTo(target, DT_UINT8);
}

// Alpha is taken from the untouched source, because the display steps may drop it. joinChannels
// needs equal sizes, so a mismatch or an empty part gives an empty image.
any_image Chunk::displayImageWithAlpha(const any_image& source) const {
    const any_image alpha = source.convertTo(ChannelLayout::fromFormat(ChannelLayout::Alpha), DT_UINT8);
    const any_image shown = displayImage(source);
    if (alpha.empty() || shown.empty() || alpha.width != shown.width || alpha.height != shown.height)
        return any_image(0, 0, 0, DT_UINT8);
    return joinChannels(shown, alpha);
}
