/*
 * Brings a caller's image into the layout of a format writer and feeds it on as tiles or rows,
 * depending on whether the writer's info has a tile size. An image that already matches in type,
 * channels and extent goes straight to writeAll; otherwise PixelConverter converts it piece by
 * piece. The factory functions at the end share one registry guarded by a mutex, where installed
 * classes take precedence over the built-in ones.
 */
#include "image/formats/image_writer.h"

#include "image/formats/builtin_formats.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "image/pixel_converter.h"

namespace {

struct WriterRegistry {
    std::mutex mutex;
    std::map<int32_t, ImageWriterFactory> factories;
};

// The static is constructed on first use, so registration works even from initialisers of other
// static objects.
WriterRegistry& writerRegistry() {
    static WriterRegistry registry;
    return registry;
}

// Returns false on overflow. Callers may pass the same variable as operand and result, because the
// operands are taken by value.
bool product(uint64_t a, uint64_t b, uint64_t& result) {
    return !__builtin_mul_overflow(a, b, &result);
}

}  // namespace

ImageWriter::~ImageWriter() = default;

bool ImageWriter::writeTile(uint64_t, uint64_t, const void*) {
    return false;
}

bool ImageWriter::writeAll(const void* buffer, uint64_t rowBytes, const ProgressFunction& progress) {
    const uint8_t* rows = static_cast<const uint8_t*>(buffer);
    if (!(info.tileWidth && info.tileHeight)) {
        for (uint64_t r = 0; r < info.height; ++r) {
            if (!writeScanline(r, rows + r * rowBytes))
                return false;
            if (progress)
                progress(100.0 * double(r) / double(info.height));
        }
        return true;
    }
    const uint64_t tw = info.tileWidth;
    const uint64_t th = info.tileHeight;
    const uint64_t pixelBytes = info.channels * DataTypeInfo(info.type).size;
    uint64_t tileBytes;
    // A wrapped product would give a buffer too small for the copies below, so overflow ends the
    // write.
    if (!product(tw, th, tileBytes) || !product(tileBytes, pixelBytes, tileBytes))
        return false;
    std::vector<uint8_t> tile(tileBytes);
    const double total = double(info.width) * double(info.height);
    uint64_t done = 0;
    for (uint64_t ty = 0; ty < info.height; ty += th) {
        for (uint64_t tx = 0; tx < info.width; tx += tw) {
            // Tiles at the right and bottom edges are cut to the image: with width 100 and tile
            // width 64, the second tile starts at 64 and has 36 columns.
            const uint64_t tileRows = std::min(th, info.height - ty);
            const uint64_t cols = std::min(tw, info.width - tx);
            // The buffer is reused, so without clearing, the unused part of an edge tile would
            // hold pixels of the previous tile.
            if (tileRows < th || cols < tw)
                std::fill(tile.begin(), tile.end(), 0);
            for (uint64_t r = 0; r < tileRows; ++r)
                std::memcpy(tile.data() + r * tw * pixelBytes, rows + (ty + r) * rowBytes + tx * pixelBytes,
                            cols * pixelBytes);
            if (!writeTile(tx, ty, tile.data()))
                return false;
            done += tileRows * cols;
            if (progress)
                progress(double(done) * 100.0 / total);
        }
    }
    return true;
}

// Stops at the first row or tile the writer refuses; what was passed on before stays written.
bool ImageWriter::write(uint64_t x, uint64_t y, const any_image& source, const ProgressFunction& progress) {
    const uint64_t W = source.width;
    const uint64_t H = source.height;
    const PixelConverter converter(source.layout(), info.layout());
    // Direct means the source bytes can be used as they are. The whole-image shortcut also
    // requires the source to cover the file exactly from (0, 0).
    const bool direct = source.type == info.type && converter.isIdentity();
    if (direct && x == 0 && y == 0 && W == info.width && H == info.height)
        return writeAll(source.data, source.stride * source.elem_size, progress);

    const uint64_t pixelBytes = info.channels * DataTypeInfo(info.type).size;
    const uint64_t sourcePixelBytes = source.channels * source.elem_size;
    if (info.tileWidth && info.tileHeight) {
        const uint64_t tw = info.tileWidth;
        const uint64_t th = info.tileHeight;
        uint64_t tileBytes;
        if (!product(tw, th, tileBytes) || !product(tileBytes, pixelBytes, tileBytes))
            return false;
        std::vector<uint8_t> tile(tileBytes);
        const double total = double(W) * double(H);
        uint64_t done = 0;
        for (uint64_t ty = 0; ty < H; ty += th) {
            for (uint64_t tx = 0; tx < W; tx += tw) {
                const uint64_t rows = std::min(th, H - ty);
                const uint64_t cols = std::min(tw, W - tx);
                if (rows < th || cols < tw)
                    std::fill(tile.begin(), tile.end(), 0);
                for (uint64_t r = 0; r < rows; ++r) {
                    const uint8_t* in =
                        static_cast<const uint8_t*>(source.rowAddress(ty + r)) + tx * sourcePixelBytes;
                    converter.convertRow(source.type, in, info.type, tile.data() + r * tw * pixelBytes, cols, true);
                }
                // The tile grid starts at the source's own corner, and (x, y) is added here. With
                // x = 128 and tile width 64, the tiles go to 128, 192 and so on.
                if (!writeTile(x + tx, y + ty, tile.data()))
                    return false;
                done += rows * cols;
                if (progress)
                    progress(double(done) * 100.0 / total);
            }
        }
        return true;
    }

    uint64_t rowBytes;
    // writeScanline takes whole rows, so a source that is narrower or shifted sideways is refused.
    // y may be non-zero, which lets an image be passed in horizontal strips.
    if (x != 0 || W != info.width || !product(info.width, pixelBytes, rowBytes) || rowBytes == 0)
        return false;
    // Stays empty in the direct case, where the source rows are handed over without a copy.
    std::vector<uint8_t> row(direct ? 0 : rowBytes);
    for (uint64_t i = 0; i < H; ++i) {
        const void* in = source.rowAddress(i);
        if (!direct) {
            converter.convertRow(source.type, in, info.type, row.data(), W, true);
            in = row.data();
        }
        if (!writeScanline(y + i, in))
            return false;
        if (progress)
            progress(100.0 * double(i) / double(H));
    }
    return true;
}

std::unique_ptr<ImageWriter> createImageWriter(ImageFormat format) {
    ImageWriterFactory factory;
    {
        // The factory is copied under the lock and called after its release, so a factory may
        // itself use the registry without deadlock.
        WriterRegistry& registry = writerRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto found = registry.factories.find(int32_t(format));
        if (found != registry.factories.end())
            factory = found->second;
    }
    // A registered class stands in for the built-in one of its format until it is removed again.
    return factory ? factory() : createBuiltinImageWriter(format);
}

// Writers created earlier are unaffected, since the registry holds factories and not the writers
// they made.
void registerImageWriter(ImageFormat format, ImageWriterFactory factory) {
    WriterRegistry& registry = writerRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (factory)
        registry.factories[int32_t(format)] = std::move(factory);
    else
        registry.factories.erase(int32_t(format));
}
