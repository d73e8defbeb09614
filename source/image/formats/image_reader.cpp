/*
 * Turns the raw rows or tiles of a format class into region reads in the caller's element type and
 * channel layout, and keeps the table of installed reader factories. read() takes one of three
 * paths: tile by tile when info has a tile size, straight into the destination through readAll
 * when nothing needs converting, or else row by row through a one-row buffer. It relies on info
 * and on the destination's layout being set beforehand. createImageReader and registerImageReader
 * share one map keyed by format code and guarded by a mutex.
 */
#include "image/formats/image_reader.h"

#include "image/formats/builtin_formats.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "image/pixel_converter.h"

namespace {

// Byte count of a buffer of `count` samples of `type`; false when it does not fit, as for a header that
// claims an impossible size.
bool bufferBytes(uint64_t count, DataType type, uint64_t& bytes) {
    const uint64_t size = DataTypeInfo(type).size;
    return !__builtin_mul_overflow(count, size, &bytes);
}

bool product(uint64_t a, uint64_t b, uint64_t& result) {
    return !__builtin_mul_overflow(a, b, &result);
}

struct ReaderRegistry {
    std::mutex mutex;
    std::map<int32_t, ImageReaderFactory> factories;
};

ReaderRegistry& readerRegistry() {
    // Being local to the function, the registry is built on first use, so registerImageReader also
    // works from static initialisers in other source files.
    static ReaderRegistry registry;
    return registry;
}

}  // namespace

ImageReader::~ImageReader() = default;

uint64_t ImageReader::currentFrame() const {
    return 0;
}

bool ImageReader::selectFrame(uint64_t frame) {
    return frame == currentFrame();
}

bool ImageReader::readScanline(uint64_t, void*) {
    return false;
}

void ImageReader::setRoles(const ChannelLayout& layout) {
    if (layout.count == info.channels)
        info.setRoles(layout);
}

bool ImageReader::readAll(void* buffer, uint64_t rowBytes, const ProgressFunction& progress) {
    uint8_t* rows = static_cast<uint8_t*>(buffer);
    for (uint64_t r = 0; r < info.height; ++r) {
        if (!readScanline(r, rows + r * rowBytes))
            return false;
        // The share is computed before row r is counted as done: 4 rows report 0, 25, 50 and 75.
        if (progress)
            progress(100.0 * double(r) / double(info.height));
    }
    return true;
}

bool ImageReader::read(uint64_t x, uint64_t y, any_image& destination, const ProgressFunction& progress) {
    const uint64_t W = destination.width;
    const uint64_t H = destination.height;
    if (W == 0 || H == 0)
        return true;
    const PixelConverter converter(info.layout(), destination.layout());
    const uint64_t dch = destination.channels;
    uint64_t pixelBytes;
    if (!bufferBytes(info.channels, info.type, pixelBytes))
        return false;

    if (info.tileWidth && info.tileHeight) {
        const uint64_t tw = info.tileWidth;
        const uint64_t th = info.tileHeight;
        uint64_t tilePixels, tileBytes;
        // The second product reuses tilePixels, which from then on counts samples: 256 x 256 x 3
        // gives 196608.
        if (!product(tw, th, tilePixels) || !product(tilePixels, info.channels, tilePixels) ||
            !bufferBytes(tilePixels, info.type, tileBytes))
            return false;
        std::vector<uint8_t> tile(tileBytes, 0);
        const double total = double(W) * double(H);
        uint64_t done = 0;
        // Both loops start at the tile corner at or before the region's own. With y = 300, H = 100
        // and th = 256 the only ty is 256, and the tile's rows from r0 = 44 up to, but not
        // including, r1 = 144 are used.
        for (uint64_t ty = th * (y / th); ty < y + H; ty += th) {
            for (uint64_t tx = tw * (x / tw); tx < x + W; tx += tw) {
                if (!readTile(tx, ty, tile.data()))
                    return false;
                const uint64_t r0 = y > ty ? y - ty : 0;
                const uint64_t r1 = std::min(th, y + H - ty);
                const uint64_t c0 = x > tx ? x - tx : 0;
                const uint64_t c1 = std::min(tw, x + W - tx);
                for (uint64_t r = r0; r < r1; ++r) {
                    // Tile rows lie tw pixels apart even where the tile reaches past the frame,
                    // because readTile fills whole tiles.
                    const uint8_t* in = tile.data() + (r * tw + c0) * pixelBytes;
                    uint8_t* out = static_cast<uint8_t*>(destination.rowAddress(ty + r - y)) +
                                   (tx + c0 - x) * dch * destination.elem_size;
                    converter.convertRow(info.type, in, destination.type, out, c1 - c0, true);
                }
                done += (c1 - c0) * (r1 > r0 ? r1 - r0 : 0);
                if (progress)
                    progress(double(done) * 100.0 / total);
            }
        }
        return true;
    }

    // The region must be the whole frame here, since readAll takes no offset. The stride counts
    // elements and is scaled to bytes.
    if (destination.type == info.type && converter.isIdentity() && x == 0 && y == 0 && W == info.width &&
        H == info.height)
        return readAll(destination.data, destination.stride * destination.elem_size, progress);

    uint64_t rowBytes;
    if (!product(info.width, pixelBytes, rowBytes))
        return false;
    std::vector<uint8_t> row(rowBytes, 0);
    for (uint64_t i = 0; i < H; ++i) {
        // The full frame width is read for each row; the conversion then picks W pixels starting
        // at x.
        if (!readScanline(y + i, row.data()))
            return false;
        converter.convertRow(info.type, row.data() + x * pixelBytes, destination.type, destination.rowAddress(i), W,
                             true);
        if (progress)
            progress(100.0 * double(i) / double(H));
    }
    return true;
}

std::unique_ptr<ImageReader> createImageReader(ImageFormat format) {
    // The factory is copied under the lock but called after its release, so a factory may itself
    // register readers without a deadlock.
    ImageReaderFactory factory;
    {
        ReaderRegistry& registry = readerRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto found = registry.factories.find(int32_t(format));
        if (found != registry.factories.end())
            factory = found->second;
    }
    // A registered class stands in for the built-in one of its format until it is removed again.
    return factory ? factory() : createBuiltinImageReader(format);
}

void registerImageReader(ImageFormat format, ImageReaderFactory factory) {
    ReaderRegistry& registry = readerRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (factory)
        registry.factories[int32_t(format)] = std::move(factory);
    else
        registry.factories.erase(int32_t(format));
}
