/*
 * Writes TIFF files through libtiff into a C++ stream. `open` adapts the image description to what
 * the chosen compression can store, sets the directory fields and writes a first directory; after
 * it, pixels arrive as scanlines, as tiles or as a whole image, and `finish` writes the final
 * directory and closes the handle. `writeAll` first offers the image to `parallelDeflate`, which
 * compresses tiles in several threads, and otherwise uses the base class. Library failures pass
 * through `failLibrary`, so that an exception kept by the stream reaches the caller.
 */
#include "image/formats/image_writer_tiff.h"

#include <algorithm>
#include <iostream>
#include <istream>
#include <string>
#include <vector>

#include <omp.h>

#include "core/omp_toggle.h"
#include "core/parallel_exception_holder.h"
#include "image/formats/tiff_compressor.h"
#include "image/formats/tiff_tags.h"

namespace {

const Variant* tagOf(const ImageTagMap& tags, int code) {
    auto it = tags.find(code);
    return it == tags.end() ? nullptr : &it->second;
}

// The value is cut to 16 bits, the width of the fields it is used for; a missing tag gives the
// fallback.
uint16_t tag16(const ImageTagMap& tags, int code, uint16_t fallback) {
    const Variant* v = tagOf(tags, code);
    return v ? uint16_t(v->toUInt32()) : fallback;
}

}  // namespace

ImageWriterTIFF::ImageWriterTIFF() = default;

// `finish` clears the handle when it succeeds, so the cleanup at the end runs only after it has
// failed or thrown.
ImageWriterTIFF::~ImageWriterTIFF() {
    try {
        finish();
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
    }
    // A file that could not be finished still gives its handle back.
    if (tiff_)
        TIFFCleanup(tiff_);
}

// Rethrows an exception that the stream kept during a library callback; if there is none, the
// failure is reported as false. The handle stays open, and the destructor releases it.
bool ImageWriterTIFF::failLibrary() {
    stream_.rethrowError();
    return false;
}

// Quality and colour mode are settings of the codec rather than fields of the file, so they exist
// only once the compression has been set. `open` calls this a second time after it has gone back
// to the directory.
void ImageWriterTIFF::setCodecSettings(uint16_t compression, uint16_t photometric) {
    const Variant* quality = tagOf(info.tags, ImageTag::Quality);
    if (compression == COMPRESSION_JPEG) {
        if (quality)
            TIFFSetField(tiff_, TIFFTAG_JPEGQUALITY, quality->toInt32());
        if (photometric == PHOTOMETRIC_YCBCR)
            TIFFSetField(tiff_, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    } else if (compression == COMPRESSION_WEBP && quality) {
        TIFFSetField(tiff_, TIFFTAG_WEBP_LEVEL, quality->toInt32());
    }
}

bool ImageWriterTIFF::open(std::ostream& stream, const ImageInfo& description) {
    info = description;
    if (info.width == 0 || info.height == 0) {
        std::cerr << "Zero image size" << std::endl;
        return false;
    }
    // Width and length are passed to libtiff as 32-bit values, so a larger image is refused rather
    // than cut.
    if (info.width > 0xFFFFFFFFull || info.height > 0xFFFFFFFFull)
        return false;
    ensureTiffHandlers();
    // A stream that can also be read is attached both ways: going back to directory 0 further down
    // reads from the file.
    if (auto* both = dynamic_cast<std::iostream*>(&stream))
        stream_.attachInOut(*both);
    else
        stream_.attachOutput(stream);
    tiff_ = stream_.open("");
    if (!tiff_) {
        finish();
        return false;
    }

    // The general metadata goes in first, so that the fields set below win wherever both give the
    // same tag.
    writeTiffMetadata(tiff_, info.tags, 1);
    TIFFSetField(tiff_, TIFFTAG_IMAGEWIDTH, uint32_t(info.width));
    TIFFSetField(tiff_, TIFFTAG_IMAGELENGTH, uint32_t(info.height));
    const Variant* tw = tagOf(info.tags, ImageTag::TileWidth);
    const Variant* th = tagOf(info.tags, ImageTag::TileHeight);
    const uint32_t tileWidth = tw ? tw->toUInt32() : 0;
    const uint32_t tileHeight = th ? th->toUInt32() : 0;
    // Tiles need both sizes; if one is missing or zero, the image is stored in strips. With 32
    // rows a strip, 100 rows give three full strips and one of 4.
    if (tileWidth != 0 && tileHeight != 0) {
        TIFFSetField(tiff_, TIFFTAG_TILEWIDTH, tileWidth);
        TIFFSetField(tiff_, TIFFTAG_TILELENGTH, tileHeight);
        info.tileWidth = tileWidth;
        info.tileHeight = tileHeight;
    } else {
        TIFFSetField(tiff_, TIFFTAG_ROWSPERSTRIP, 32);
        info.tileWidth = info.tileHeight = 0;
    }
    const uint16_t orientation = tag16(info.tags, ImageTag::Orientation, 1);
    const uint16_t compression = tag16(info.tags, ImageTag::Compression, COMPRESSION_LZW);

    auto hasRole = [&](ChannelRole r) { return info.roles[int(r)] >= 0 && uint64_t(info.roles[int(r)]) < info.channels; };
    // These two codecs take 8-bit samples in fixed layouts here, so the channels, roles and type
    // are replaced in `info`. JPEG becomes RGB or grey, WebP becomes RGBA or RGB. The rows handed
    // over later must have this new form.
    if (compression == COMPRESSION_JPEG || compression == COMPRESSION_WEBP) {
        ChannelLayout layout;
        if (compression == COMPRESSION_JPEG)
            layout = ChannelLayout::fromFormat(hasRole(ChannelRole::R) && hasRole(ChannelRole::G) && hasRole(ChannelRole::B)
                                                   ? ChannelLayout::RGB
                                                   : ChannelLayout::Gray);
        else
            layout = ChannelLayout::fromFormat(hasRole(ChannelRole::A) ? ChannelLayout::RGBA : ChannelLayout::RGB);
        info.channels = layout.count;
        info.setRoles(layout);
        info.type = DT_UINT8;
    }
    // A role that points past the last channel is dropped, so the index into `extra` below stays
    // within its bounds.
    for (int64_t& r : info.roles)
        if (r >= int64_t(info.channels))
            r = -1;
    if (info.channels == 0 || info.channels > 0xFFFF) {
        finish();
        return false;
    }
    TIFFSetField(tiff_, TIFFTAG_SAMPLESPERPIXEL, uint16_t(info.channels));

    uint16_t bits = 0, format = 0;
    switch (info.type) {
    case DT_INT8: bits = 8; format = SAMPLEFORMAT_INT; break;
    case DT_UINT8: bits = 8; format = SAMPLEFORMAT_UINT; break;
    case DT_INT16: bits = 16; format = SAMPLEFORMAT_INT; break;
    case DT_UINT16: bits = 16; format = SAMPLEFORMAT_UINT; break;
    case DT_FLOAT16: bits = 16; format = SAMPLEFORMAT_IEEEFP; break;
    case DT_INT32: bits = 32; format = SAMPLEFORMAT_INT; break;
    case DT_UINT32: bits = 32; format = SAMPLEFORMAT_UINT; break;
    case DT_FLOAT32: bits = 32; format = SAMPLEFORMAT_IEEEFP; break;
    case DT_FLOAT64: bits = 64; format = SAMPLEFORMAT_IEEEFP; break;
    default:
        finish();
        return false;
    }

    // RGB is declared only if red, green and blue are channels 0, 1 and 2, because the file has no
    // field for another order. Otherwise channel 0 is grey and the rest are extra samples.
    const bool rgb = info.channels > 2 && info.roles[int(ChannelRole::R)] == 0 && info.roles[int(ChannelRole::G)] == 1 &&
                     info.roles[int(ChannelRole::B)] == 2;
    uint16_t photometric = rgb ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    const uint64_t colourChannels = rgb ? 3 : 1;
    // Each channel beyond the colour ones needs an entry. For RGBA, 4 - 3 leaves one entry, and
    // alpha at channel 3 marks entry 3 - 3 = 0 as unassociated alpha; for five channels in grey
    // there are four entries.
    std::vector<uint16_t> extra(info.channels - colourChannels, EXTRASAMPLE_UNSPECIFIED);
    const int64_t alpha = info.roles[int(ChannelRole::A)];
    if (alpha >= int64_t(colourChannels))
        extra[size_t(alpha) - colourChannels] = EXTRASAMPLE_UNASSALPHA;
    if (!extra.empty())
        TIFFSetField(tiff_, TIFFTAG_EXTRASAMPLES, uint16_t(extra.size()), extra.data());
    // JPEG stores colour as YCbCr. The caller still supplies RGB, since `setCodecSettings` asks
    // the codec to convert it.
    if (compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_RGB && extra.empty())
        photometric = PHOTOMETRIC_YCBCR;

    TIFFSetField(tiff_, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tiff_, TIFFTAG_SAMPLEFORMAT, format);
    TIFFSetField(tiff_, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tiff_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff_, TIFFTAG_ORIENTATION, orientation);
    TIFFSetField(tiff_, TIFFTAG_COMPRESSION, compression);
    // This and the predictor must follow the compression field, because libtiff knows such tags
    // only while the codec that defines them is selected.
    setCodecSettings(compression, photometric);
    if (const Variant* predictor = tagOf(info.tags, ImageTag::Predictor))
        TIFFSetField(tiff_, TIFFTAG_PREDICTOR, uint16_t(predictor->toUInt32()));
    if (const Variant* v = tagOf(info.tags, ImageTag::SMinSampleValue))
        TIFFSetField(tiff_, TIFFTAG_SMINSAMPLEVALUE, v->toDouble());
    if (const Variant* v = tagOf(info.tags, ImageTag::SMaxSampleValue))
        TIFFSetField(tiff_, TIFFTAG_SMAXSAMPLEVALUE, v->toDouble());
    if (compression == COMPRESSION_JPEG)
        prepareJpegTables(tiff_);

    // The sub-directories are written now, and the main directory is then loaded again so that the
    // pixels go into it. Without such tags a checkpoint is enough to put a directory in the file
    // before any pixels.
    if (hasExifOrGpsTags(info.tags)) {
        if (TIFFWriteCheck(tiff_, TIFFIsTiled(tiff_), "open") != 1 || !writeExifAndGpsDirectories(tiff_, info.tags, 0) ||
            TIFFSetDirectory(tiff_, 0) != 1)
            return failLibrary();
        // The codec settings are not kept in the directory that was read back.
        setCodecSettings(compression, photometric);
    } else if (TIFFCheckpointDirectory(tiff_) != 1) {
        return failLibrary();
    }
    return true;
}

// Does nothing when no file is open, so a second call is harmless. The handle is cleared only
// after the directory has been written and flushed; on failure it is left for the destructor.
bool ImageWriterTIFF::finish() {
    if (!tiff_)
        return true;
    if (TIFFWriteDirectory(tiff_) != 1 || TIFFFlush(tiff_) != 1)
        return failLibrary();
    TIFFClose(tiff_);
    tiff_ = nullptr;
    return true;
}

// A directory is saved after rows 0, 16, 32 and so on, besides the one that `finish` writes.
bool ImageWriterTIFF::writeScanline(uint64_t row, const void* buffer) {
    if (!tiff_)
        return false;
    if (TIFFWriteScanline(tiff_, const_cast<void*>(buffer), uint32_t(row), 0) != 1)
        return failLibrary();
    // Checkpoints keep a readable directory in a file that is cut short.
    if (row % 16 == 0 && TIFFCheckpointDirectory(tiff_) != 1)
        return failLibrary();
    return true;
}

// `x` and `y` are pixel positions inside the image, not tile numbers; libtiff finds the tile that
// contains them.
bool ImageWriterTIFF::writeTile(uint64_t x, uint64_t y, const void* buffer) {
    if (!tiff_)
        return false;
    if (TIFFWriteTile(tiff_, const_cast<void*>(buffer), uint32_t(x), uint32_t(y), 0, 0) == -1)
        return failLibrary();
    return true;
}

// Returns true with `handled` false when the image does not suit this path, and nothing has been
// written then. Once `handled` is true, the result is final and `writeAll` must not write the
// image again.
bool ImageWriterTIFF::parallelDeflate(const void* buffer, uint64_t rowBytes, bool& handled) {
    handled = false;
    const uint16_t compression = tag16(info.tags, ImageTag::Compression, COMPRESSION_LZW);
    const uint16_t predictor = tag16(info.tags, ImageTag::Predictor, 1);
    if (compression != COMPRESSION_ADOBE_DEFLATE && compression != COMPRESSION_DEFLATE)
        return true;
    const bool integerType = info.type == DT_UINT8 || info.type == DT_UINT16 || info.type == DT_UINT32 || info.type == DT_UINT64;
    // Predictor 1 means none, 2 is the difference between neighbouring integers and 3 is the
    // floating-point form. Other pairs of type and predictor are left to libtiff.
    if (!((integerType && (predictor == 1 || predictor == 2)) || (info.type == DT_FLOAT32 && (predictor == 1 || predictor == 3))))
        return true;
    const uint64_t tw = info.tileWidth, th = info.tileHeight;
    // At least two full tiles are needed in each direction: with tiles of 256, a width of 512
    // qualifies and 511 does not.
    if (tw == 0 || th == 0 || info.width < 2 * tw || info.height < 2 * th)
        return true;
    handled = true;

    std::vector<std::pair<uint64_t, uint64_t>> origins;
    for (uint64_t y = 0; y < info.height; y += th)
        for (uint64_t x = 0; x < info.width; x += tw)
            origins.emplace_back(x, y);
    const size_t element = DataTypeInfo(info.type).size;
    const any_image whole(info.type, const_cast<void*>(buffer), info.width, info.height, info.channels, rowBytes / element);
    std::vector<std::string> compressed(origins.size());

    int threads = 1;
    // Inside an outer parallel region the threads are shared out: 16 available threads and an
    // outer team of 4 give 4 here.
    if (OMPToggle::use_omp_)
        threads = std::max(1, omp_get_max_threads() / std::max(1, omp_get_num_threads()));
    ParallelExceptionHolder holder;
#pragma omp parallel num_threads(threads)
    {
        // Each thread has its own compressor, and each tile its own slot in `compressed`, so the
        // threads need no lock.
        TiffCompressor compressor;
        compressor.setTileSize(tw, th);
        compressor.setPredictor(predictor);
#pragma omp for schedule(dynamic, 1)
        for (int64_t i = 0; i < int64_t(origins.size()); ++i) {
            // An OpenMP loop cannot be left early, so after a failure the remaining tiles are
            // skipped one by one. Exceptions must not leave the parallel region either; they are
            // captured and rethrown behind it.
            if (holder.failed())
                continue;
            try {
                const auto [x, y] = origins[size_t(i)];
                // Tiles at the right and bottom edges cover only what is left: for width 1000 and
                // tiles of 256, the last column starts at 768 and is 232 wide.
                const uint64_t w = std::min(tw, info.width - x);
                const uint64_t h = std::min(th, info.height - y);
                const any_image region(info.type, static_cast<uint8_t*>(whole.rowAddress(y)) + x * info.channels * element,
                                       w, h, info.channels, whole.stride);
                compressed[size_t(i)] = compressor.compress(region);
            } catch (...) {
                holder.capture(std::current_exception());
            }
        }
    }
    holder.rethrowIfFailed();
    // The handle is used by one thread only, in tile order. Raw writing bypasses libtiff's codec,
    // so the predictor used above has to match the one stored by `open`. Each buffer is freed as
    // soon as it is written.
    for (size_t i = 0; i < origins.size(); ++i) {
        const uint32_t tile = TIFFComputeTile(tiff_, uint32_t(origins[i].first), uint32_t(origins[i].second), 0, 0);
        if (TIFFWriteRawTile(tiff_, tile, compressed[i].data(), tmsize_t(compressed[i].size())) == -1)
            return failLibrary();
        std::string().swap(compressed[i]);
    }
    return true;
}

bool ImageWriterTIFF::writeAll(const void* buffer, uint64_t rowBytes, const ProgressFunction& progress) {
    if (!tiff_)
        return false;
    bool handled = false;
    const bool ok = parallelDeflate(buffer, rowBytes, handled);
    if (handled)
        return ok;
    return ImageWriter::writeAll(buffer, rowBytes, progress);
}
