/*
 * Reads TIFF and DNG images through libtiff, one directory per frame, and hands out rows or tiles
 * of interleaved samples widened to whole 8, 16, 32 or 64 bit elements. open and selectFrame both
 * end in readDirectory, which fills info and the layout fields (photometric_, planarConfig_,
 * bitsPerSample_ and so on) that the later reads depend on. readScanline serves stripped images
 * and raw DNG frames, readTile serves tiled ones, and each turns away the other kind. Both then
 * choose between palette expansion, separate planes, packed samples and a direct read. nextRow_
 * and planeBlockRow_ remember decoding progress within the current directory, so they have to be
 * reset whenever the directory changes.
 */
#include "image/formats/image_reader_tiff.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>

#include "core/text_utils.h"
#include "geom/number_format.h"
#include "image/formats/tiff_tags.h"

namespace {

// DNG's linear raw photometric interpretation, which the library does not name.
constexpr uint32_t kPhotometricLinearRaw = 34892;

// The sample type of a directory; DT_UNDEFINED for a combination that cannot be read.
DataType sampleType(uint32_t format, uint32_t bits) {
    // Odd widths are rounded up to the next type that can hold them: a 24-bit float becomes a
    // 32-bit one and a 12-bit integer a 16-bit one. unpackSamples does the matching conversion, so
    // the two have to agree on each width.
    if (format == SAMPLEFORMAT_IEEEFP) {
        if (bits == 16)
            return DT_FLOAT16;
        if (bits == 24 || bits == 32)
            return DT_FLOAT32;
        if (bits == 64)
            return DT_FLOAT64;
        return DT_UNDEFINED;
    }
    // Any format other than float or signed integer is taken as unsigned.
    const bool signedInt = format == SAMPLEFORMAT_INT;
    if (bits >= 1 && bits <= 8)
        return signedInt ? DT_INT8 : DT_UINT8;
    if (bits >= 9 && bits <= 16)
        return signedInt ? DT_INT16 : DT_UINT16;
    // Integers between 17 and 31 bits, or between 33 and 63, match no case and end as
    // DT_UNDEFINED, which makes readDirectory refuse the frame.
    if (bits == 32)
        return signedInt ? DT_INT32 : DT_UINT32;
    if (bits == 64)
        return signedInt ? DT_INT64 : DT_UINT64;
    return DT_UNDEFINED;
}

// Reads `bits`-wide values, most significant bit first, from a packed row.
class BitReader {
public:
    BitReader(const uint8_t* data, int bits) : data_(data), bits_(bits) {}
    // Builds the value bit by bit, so a sample may straddle bytes. With 12-bit samples, index 1
    // starts at bit 12: it takes the low four bits of byte 1 and then all of byte 2. The result
    // has room for 32 bits, and the index is not checked against the length of the row.
    uint32_t at(uint64_t index) const {
        const uint64_t first = index * uint64_t(bits_);
        uint32_t value = 0;
        for (int b = 0; b < bits_; ++b) {
            const uint64_t bit = first + uint64_t(b);
            value = value << 1 | ((data_[bit >> 3] >> (7 - (bit & 7))) & 1u);
        }
        return value;
    }

private:
    // Borrowed, not owned: the packed row has to outlive the reader.
    const uint8_t* data_;
    int bits_;
};

// Rounds up to whole bytes, because each packed row starts on a byte boundary: three 12-bit
// samples are 36 bits and take (36 + 7) / 8 = 5 bytes.
uint64_t packedRowBytes(uint64_t samples, uint32_t bits) { return (samples * bits + 7) / 8; }

// The most bytes that one byte of strip or tile data can decode to: the known bounds of the simple codecs
// (a PackBits run, deflate's 1032, a 12-bit LZW code of 4096 bytes) and a generous one for the others.
uint64_t largestExpansion(uint16_t compression) {
    switch (compression) {
    case COMPRESSION_NONE: return 1;
    case COMPRESSION_PACKBITS: return 64;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return 1032;
    case COMPRESSION_LZW: return 4096;
    default: return 65536;
    }
}

// A strip or tile that its file cannot hold, even at its codec's best ratio: refused before the reader or
// its caller allocates a buffer of the size that the header alone declares.
bool blockFitsInFile(TIFF* tiff, uint16_t compression) {
    // Without a size callback there is nothing to compare with, so the block is let through.
    const TIFFSizeProc sizeProc = TIFFGetSizeProc(tiff);
    if (!sizeProc)
        return true;
    const uint64_t fileBytes = uint64_t(sizeProc(TIFFClientdata(tiff)));
    const uint64_t block = TIFFIsTiled(tiff) ? uint64_t(TIFFTileSize64(tiff)) : uint64_t(TIFFStripSize64(tiff));
    const uint64_t ratio = largestExpansion(compression);
    // The division comes first so that fileBytes * ratio + 4096 cannot wrap round; a file size too
    // large for it is refused. For a deflate file of 100 bytes the limit is 100 * 1032 + 4096 =
    // 107296 bytes, where the added 4096 gives very small files some slack.
    return fileBytes <= (std::numeric_limits<uint64_t>::max() - 4096) / ratio && block <= fileBytes * ratio + 4096;
}

// A GDAL no-data text as one sample of the directory's type.
Variant noDataValue(const std::string& text, DataType type) {
    const std::string t = toLower(trim(text));
    // NaN is recognised by its text and built directly, for the float types only; the sign of
    // "-nan" is dropped.
    if ((type == DT_FLOAT16 || type == DT_FLOAT32 || type == DT_FLOAT64) && (t == "nan" || t == "-nan")) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return Variant::convert(Variant(std::vector<double>{nan}), Variant::arrayTypeOf(type));
    }
    const Variant converted = Variant::convert(Variant(text), Variant::arrayTypeOf(type));
    // Text that yields no number gives an invalid Variant, which fill() takes as "use zeros". A
    // valid result therefore holds at least one element, and fill() relies on that when it copies
    // from it.
    return converted.count() >= 1 ? converted : Variant();
}

}  // namespace

ImageReaderTIFF::ImageReaderTIFF() = default;

ImageReaderTIFF::~ImageReaderTIFF() {
    // An exception leaving a destructor would end the program, so it is only printed here.
    try {
        close();
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
    }
}

bool ImageReaderTIFF::open(std::istream& stream, const ImageTagMap&) {
    ensureTiffHandlers();
    // Comes before the state is set up again, because close() puts frame_ to -1 and would undo the
    // assignment below.
    close();
    stream_.attachInput(stream);
    frame_ = 0;
    nextRow_ = 0;
    planeBlockRow_ = -1;
    info = ImageInfo();
    tiff_ = stream_.open("");
    if (!tiff_)
        return false;
    return readDirectory();
}

bool ImageReaderTIFF::close() {
    if (tiff_)
        TIFFClose(tiff_);
    tiff_ = nullptr;
    frame_ = -1;
    palette_.clear();
    developed_.clear();
    // clear() alone keeps the capacity; this asks for the memory to be given back too.
    developed_.shrink_to_fit();
    return true;
}

// With no frame selected this is the largest 64-bit value, which selectFrame can never accept as a
// frame number.
uint64_t ImageReaderTIFF::currentFrame() const { return frame_ < 0 ? ~uint64_t(0) : uint64_t(frame_); }

// Used after a libtiff call has failed. An error that the stream wrapper raises here reaches the
// caller as an exception; otherwise the failure is reported as plain false.
bool ImageReaderTIFF::failLibrary() {
    stream_.rethrowError();
    return false;
}

bool ImageReaderTIFF::selectFrame(uint64_t frame) {
    if (!tiff_)
        return false;
    if (frame_ >= 0 && uint64_t(frame_) == frame)
        return true;
    // Keeps the cast to tdir_t below lossless even where that type has 16 bits: frame 65536 would
    // otherwise wrap to 0 and select the wrong image.
    if (frame > 0xFFFF) {
        frame_ = -1;
        return false;
    }
    const bool ok = (frame_ >= 0 && frame == uint64_t(frame_) + 1) ? TIFFReadDirectory(tiff_) == 1
                                                                    : TIFFSetDirectory(tiff_, tdir_t(frame)) == 1;
    if (!ok) {
        // The library's position is no longer known to match a frame. With -1 the reads refuse to
        // run, and the next selectFrame goes by absolute number instead of stepping on from here.
        frame_ = -1;
        return failLibrary();
    }
    frame_ = int64_t(frame);
    // Both values describe strips of the directory just left; kept, they would make readRows skip
    // rows or readScanline serve cached planes of another image.
    nextRow_ = 0;
    planeBlockRow_ = -1;
    return readDirectory();
}

// Decides by photometric_ alone, not by the DNG version, so it is meaningful only once
// readDirectory has set that field for the current directory.
bool ImageReaderTIFF::isDngRaw() const {
    return photometric_ == PHOTOMETRIC_CFA || photometric_ == kPhotometricLinearRaw;
}

bool ImageReaderTIFF::readDirectory() {
    developed_.clear();
    dng_ = DngInfo();
    readDngProfile(dng_);

    // Collected before the possible move into a subdirectory below, so that the tags come from the
    // frame's own directory even when its pixels do not.
    ImageTagMap metadata;
    if (!readTiffMetadata(tiff_, metadata, 255, &stream_))
        return failLibrary();

    if (dng_.version != 0) {
        uint32_t subfileType = 0;
        TIFFGetField(tiff_, TIFFTAG_SUBFILETYPE, &subfileType);
        uint16_t subCount = 0;
        uint64_t* subOffsets = nullptr;
        // Subfile type 1 marks a reduced-size image. In such a DNG directory the first SubIFD is
        // made current instead, and every field read from here on, including the image size,
        // belongs to it.
        if (subfileType == 1 && TIFFGetField(tiff_, TIFFTAG_SUBIFD, &subCount, &subOffsets) == 1 && subCount >= 1 &&
            subOffsets) {
            if (TIFFSetSubDirectory(tiff_, subOffsets[0]) != 1)
                return failLibrary();
        }
    }

    uint32_t width = 0, height = 0;
    if (TIFFGetField(tiff_, TIFFTAG_IMAGEWIDTH, &width) != 1 || TIFFGetField(tiff_, TIFFTAG_IMAGELENGTH, &height) != 1)
        return false;
    uint16_t spp = 1, bits = 1, compression = 1, format = 1, planar = 1, photometric = 1;
    TIFFGetFieldDefaulted(tiff_, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tiff_, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff_, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tiff_, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tiff_, TIFFTAG_PLANARCONFIG, &planar);
    uint16_t extraCount = 0;
    uint16_t* extraValues = nullptr;
    TIFFGetField(tiff_, TIFFTAG_EXTRASAMPLES, &extraCount, &extraValues);
    // The photometric tag has no default in the library, so a file without it is treated as grey
    // with black at zero.
    if (TIFFGetField(tiff_, TIFFTAG_PHOTOMETRIC, &photometric) != 1)
        photometric = PHOTOMETRIC_MINISBLACK;
    uint32_t tileWidth = 0, tileHeight = 0, rowsPerStrip = 0;
    const bool tiled = TIFFIsTiled(tiff_);
    if (tiled) {
        TIFFGetField(tiff_, TIFFTAG_TILEWIDTH, &tileWidth);
        TIFFGetField(tiff_, TIFFTAG_TILELENGTH, &tileHeight);
        if (tileWidth == 0 || tileHeight == 0)
            return false;
    } else {
        TIFFGetFieldDefaulted(tiff_, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
        if (rowsPerStrip == 0)
            rowsPerStrip = height;
    }
    if (spp == 0)
        return false;

    // (Raw DNG directories are read by the DNG code, which checks its own blocks.)
    const bool raw = photometric == PHOTOMETRIC_CFA || photometric == kPhotometricLinearRaw;
    if (!raw && !blockFitsInFile(tiff_, compression)) {
        std::cerr << "TIFF error: the declared image size exceeds what the file can hold" << std::endl;
        return false;
    }

    photometric_ = photometric;
    // Has to be done before any scanline or tile size is asked for, since the colour mode changes
    // what the library delivers. photometric_ becomes RGB even for a one-channel JPEG; the sample
    // count test further down keeps such an image from getting colour roles.
    if (!isDngRaw() && compression == COMPRESSION_JPEG) {
        // The library turns YCbCr into RGB.
        TIFFSetField(tiff_, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        photometric_ = PHOTOMETRIC_RGB;
    }
    palette_.clear();
    if (photometric_ == PHOTOMETRIC_PALETTE) {
        // Bounds the table at 256 entries per colour; expandPalette writes 8-bit channels only.
        if (bits > 8)
            return false;
        uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
        if (TIFFGetField(tiff_, TIFFTAG_COLORMAP, &red, &green, &blue) != 1 || !red || !green || !blue)
            return false;
        const size_t n = size_t(1) << bits;
        // The three colours lie one after the other, and the values are copied because the library
        // owns the arrays. With 4-bit indices n is 16, so index 5 has its red at 5, its green at
        // 21 and its blue at 37.
        palette_.resize(3 * n);
        std::copy(red, red + n, palette_.begin());
        std::copy(green, green + n, palette_.begin() + n);
        std::copy(blue, blue + n, palette_.begin() + 2 * n);
    }

    rowsPerStrip_ = rowsPerStrip;
    planarConfig_ = planar;
    samplesPerPixel_ = spp;
    bitsPerSample_ = bits;
    sampleFormat_ = format;
    compression_ = compression;

    info = ImageInfo();
    info.width = width;
    info.height = height;
    info.tileWidth = tileWidth;
    info.tileHeight = tileHeight;
    // A file that does not state its rows per strip gets the largest 32-bit value, meaning one
    // strip for the whole image, hence the limit to the height. rowsPerStrip_ keeps the unlimited
    // value.
    info.stripHeight = tiled ? 0 : std::min<uint64_t>(rowsPerStrip, height);
    info.type = sampleType(format, bits);
    if (info.type == DT_UNDEFINED)
        return false;

    if (isDngRaw()) {
        readDngRaw(dng_);
        info.channels = 3;
        info.setRoles(ChannelLayout::fromFormat(ChannelLayout::RGB));
    } else if (photometric_ == PHOTOMETRIC_PALETTE) {
        // The index sample turns into three colour channels and the other samples follow them, so
        // an index with one extra sample gives 2 + 2 = 4 channels.
        info.channels = uint64_t(spp) + 2;
        info.roles[int(ChannelRole::R)] = 0;
        info.roles[int(ChannelRole::G)] = 1;
        info.roles[int(ChannelRole::B)] = 2;
    } else {
        info.channels = spp;
        // Asks for at least three samples besides the extra ones: RGB passes with 3 > 2 and RGBA
        // with 4 > 3, while a grey JPEG marked as RGB above fails with 1 > 2.
        if (spp > uint32_t(extraCount) + 2 && photometric_ == PHOTOMETRIC_RGB) {
            info.roles[int(ChannelRole::R)] = 0;
            info.roles[int(ChannelRole::G)] = 1;
            info.roles[int(ChannelRole::B)] = 2;
        }
        // Extra samples come last in a pixel, so for RGBA the alpha index is 4 - 1 + 0 = 3. If
        // several are marked as alpha, the last one wins.
        for (uint16_t i = 0; i < extraCount && extraValues; ++i)
            if (extraValues[i] == EXTRASAMPLE_ASSOCALPHA || extraValues[i] == EXTRASAMPLE_UNASSALPHA)
                info.roles[int(ChannelRole::A)] = int64_t(spp) - extraCount + i;
    }
    // No role may point past the last channel, whatever the file's sample counts claim.
    for (int64_t& r : info.roles)
        if (r >= int64_t(info.channels))
            r = -1;

    info.tags[ImageTag::Compression] = Variant::fromInt(compression);
    // The value range that raster writers record (elevation tiles carry it).
    double sampleValue = 0.0;
    if (TIFFGetField(tiff_, TIFFTAG_SMINSAMPLEVALUE, &sampleValue) == 1)
        info.tags[ImageTag::SMinSampleValue] = Variant(sampleValue);
    if (TIFFGetField(tiff_, TIFFTAG_SMAXSAMPLEVALUE, &sampleValue) == 1)
        info.tags[ImageTag::SMaxSampleValue] = Variant(sampleValue);
    // Runs last, so a value from the metadata replaces one set just above under the same code.
    for (const auto& [code, value] : metadata)
        info.tags[code] = value;

    if (isDngRaw()) {
        if (!dngGeometryPlausible())
            return false;
        // The frame is presented at its crop size. Tile and strip sizes are zeroed because raw
        // frames are served row by row through readDngRow, and readTile refuses them.
        info.width = dng_.cropSize[0];
        info.height = dng_.cropSize[1];
        info.tileWidth = info.tileHeight = 0;
        info.stripHeight = 0;
    }

    // Cleared first so that the no-data value of an earlier frame cannot carry over. The
    // conversion needs info.type and the merged tags, so it stays at the end.
    fillValue_ = Variant();
    const auto noData = info.tags.find(ImageTag::GdalNodata);
    if (noData != info.tags.end())
        fillValue_ = noDataValue(noData->second.toString(), info.type);
    return true;
}

// Leaves the wanted row in `buffer`, which must hold a full library scanline. Compressed strips
// decode only in order, so earlier rows of the strip are read into the same buffer and
// overwritten. With 16 rows per strip, row 37 starts at 32; if nextRow_ is already 35, only 35, 36
// and 37 are read. Uncompressed rows are read directly.
bool ImageReaderTIFF::readRows(void* buffer, uint64_t row, uint16_t sample) {
    uint64_t start = row;
    if (compression_ != COMPRESSION_NONE && rowsPerStrip_ > 0)
        start = uint64_t(rowsPerStrip_) * (row / rowsPerStrip_);
    // Going back, or asking for the same row again, restarts from the beginning of the strip: zero
    // is raised to `start` just below.
    if (row < nextRow_)
        nextRow_ = 0;
    if (nextRow_ < start)
        nextRow_ = start;
    while (nextRow_ <= row) {
        if (TIFFReadScanline(tiff_, buffer, uint32_t(nextRow_), sample) < 0)
            return failLibrary();
        ++nextRow_;
    }
    return true;
}

// Stands in for a strip or tile that the file leaves out. The no-data value, or zero without one,
// goes into every channel of every pixel.
void ImageReaderTIFF::fill(void* buffer, uint64_t pixels) const {
    const uint64_t samples = pixels * info.channels;
    const size_t element = DataTypeInfo(info.type).size;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    if (!fillValue_.isValid()) {
        std::memset(out, 0, samples * element);
        return;
    }
    for (uint64_t i = 0; i < samples; ++i)
        std::memcpy(out + i * element, fillValue_.data(), element);
}

void ImageReaderTIFF::expandPalette(const uint8_t* packed, uint64_t pixels, uint8_t* out) const {
    const BitReader bits(packed, int(bitsPerSample_));
    const uint64_t n = uint64_t(1) << bitsPerSample_;
    const uint32_t maximum = uint32_t(n - 1);
    for (uint64_t i = 0; i < pixels; ++i) {
        const uint32_t index = bits.at(i * samplesPerPixel_);
        uint8_t* pixel = out + i * info.channels;
        // Colour map entries have 16 bits, and 65535 / 257 = 255 maps their full range exactly
        // onto 8 bits. The index is always below n, so it stays inside its colour's part of the
        // table.
        pixel[0] = uint8_t(palette_[index] / 257);
        pixel[1] = uint8_t(palette_[n + index] / 257);
        pixel[2] = uint8_t(palette_[2 * n + index] / 257);
        // Extra samples are not looked up but stretched to the full 8-bit range: a 4-bit 9 becomes
        // 9 * 255 / 15 = 153.
        for (uint32_t s = 1; s < samplesPerPixel_; ++s)
            pixel[2 + s] = uint8_t(bits.at(i * samplesPerPixel_ + s) * 255 / std::max<uint32_t>(1, maximum));
    }
}

// Widens packed rows to the element type that sampleType chose; `out` needs rowCount *
// samplesPerRow elements of it. Input rows start on byte boundaries, while output rows follow each
// other without gaps.
void ImageReaderTIFF::unpackSamples(const uint8_t* packed, uint64_t rowCount, uint64_t samplesPerRow,
                                    void* out) const {
    const uint32_t bits = bitsPerSample_;
    const uint64_t inRow = packedRowBytes(samplesPerRow, bits);
    for (uint64_t r = 0; r < rowCount; ++r) {
        const uint8_t* in = packed + r * inRow;
        if (sampleFormat_ == SAMPLEFORMAT_IEEEFP && bits == 24) {
            float* o = static_cast<float*>(out) + r * samplesPerRow;
            for (uint64_t i = 0; i < samplesPerRow; ++i) {
                const uint8_t* p = in + 3 * i;
                // The three bytes are joined with the lowest first, then the 24-bit pattern is
                // turned into the bits of a 32-bit float.
                const uint32_t value = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
                const uint32_t floatBits = geom::float24BitsToFloatBits(value);
                std::memcpy(o + i, &floatBits, 4);
            }
        } else if (bits > 8) {
            // Samples of 9 to 15 bits are moved to the top of the 16-bit element, so a 12-bit
            // 0xFFF becomes 0xFFF0.
            const BitReader reader(in, int(bits));
            uint16_t* o = static_cast<uint16_t*>(out) + r * samplesPerRow;
            for (uint64_t i = 0; i < samplesPerRow; ++i)
                o[i] = uint16_t(reader.at(i) << (16 - bits));
        } else {
            const BitReader reader(in, int(bits));
            uint8_t* o = static_cast<uint8_t*>(out) + r * samplesPerRow;
            const uint32_t maximum = (1u << bits) - 1;
            // Widths of 1, 2 and 4 bits are scaled so that their maximum reaches 255: a 2-bit 2
            // gives 2 * 255 / 3 = 170. The other widths are only shifted up, so a 6-bit 63 gives
            // 252.
            const bool scale = bits == 1 || bits == 2 || bits == 4;
            for (uint64_t i = 0; i < samplesPerRow; ++i) {
                const uint32_t v = reader.at(i);
                o[i] = uint8_t(scale ? v * 255 / maximum : v << (8 - bits));
            }
        }
    }
}

// Works on samples that are already unpacked, so the readers call it last. Signed, 32-bit, 64-bit
// and float samples are left as they are.
void ImageReaderTIFF::invertIfMinIsWhite(void* buffer, uint64_t samples) const {
    if (photometric_ != PHOTOMETRIC_MINISWHITE)
        return;
    // White is zero in these files; unsigned samples are turned round so that zero is black.
    if (info.type == DT_UINT8) {
        uint8_t* p = static_cast<uint8_t*>(buffer);
        for (uint64_t i = 0; i < samples; ++i)
            p[i] = uint8_t(~p[i]);
    } else if (info.type == DT_UINT16) {
        uint16_t* p = static_cast<uint16_t*>(buffer);
        for (uint64_t i = 0; i < samples; ++i)
            p[i] = uint16_t(~p[i]);
    }
}

bool ImageReaderTIFF::readScanline(uint64_t row, void* buffer) {
    if (!tiff_ || frame_ < 0 || row >= info.height)
        return false;
    if (isDngRaw())
        return readDngRow(row, buffer);
    if (TIFFIsTiled(tiff_))
        return false;
    const uint32_t strip = TIFFComputeStrip(tiff_, uint32_t(row), 0);
    // A strip with neither offset nor length was never written, as in sparse files, so it is
    // filled instead of being handed to the decoder.
    if (TIFFGetStrileByteCount(tiff_, strip) == 0 && TIFFGetStrileOffset(tiff_, strip) == 0) {
        fill(buffer, info.width);
        return true;
    }
    const size_t element = DataTypeInfo(info.type).size;
    const tmsize_t scanline = TIFFScanlineSize(tiff_);
    if (scanline <= 0)
        return failLibrary();

    if (photometric_ == PHOTOMETRIC_PALETTE) {
        lineBuffer_.resize(size_t(scanline));
        if (!readRows(lineBuffer_.data(), row, 0))
            return false;
        expandPalette(lineBuffer_.data(), info.width, static_cast<uint8_t*>(buffer));
        return true;
    }
    // True when the file's sample width differs from the element's, as with 12 bits in a 16-bit
    // element or a 24-bit float in a 32-bit one.
    const bool packed = bitsPerSample_ != 8 * element;
    if (planarConfig_ == PLANARCONFIG_SEPARATE && info.channels > 1) {
        // The rows of one strip are decoded for all planes together and kept, so that reading on
        // through the strip needs no more decoding. With 16 rows per strip and a height of 40, row
        // 37 gives blockRow 32 and min(16, 40 - 32) = 8 rows.
        const uint64_t blockRow = uint64_t(rowsPerStrip_) * (row / rowsPerStrip_);
        const uint64_t rows = std::min<uint64_t>(rowsPerStrip_, info.height - blockRow);
        const uint64_t planeElements = rows * info.width;
        if (int64_t(blockRow) != planeBlockRow_) {
            planeBuffer_.resize(planeElements * info.channels * element);
            lineBuffer_.resize(size_t(scanline));
            for (uint64_t s = 0; s < info.channels; ++s) {
                // nextRow_ does not know about planes: without this reset, the position left by
                // the previous plane would count as progress in this one.
                nextRow_ = 0;
                for (uint64_t r = 0; r < rows; ++r) {
                    uint8_t* target = planeBuffer_.data() + (s * planeElements + r * info.width) * element;
                    if (packed) {
                        if (!readRows(lineBuffer_.data(), blockRow + r, uint16_t(s)))
                            return false;
                        unpackSamples(lineBuffer_.data(), 1, info.width, target);
                    } else if (!readRows(target, blockRow + r, uint16_t(s))) {
                        return false;
                    }
                }
            }
            planeBlockRow_ = int64_t(blockRow);
        }
        const uint64_t offset = (row - blockRow) * info.width;
        uint8_t* out = static_cast<uint8_t*>(buffer);
        // Interleaves the planes: channel c of pixel i goes to element i * channels + c, so with
        // three channels the second channel of pixel 2 lands at 7.
        for (uint64_t c = 0; c < info.channels; ++c) {
            const uint8_t* plane = planeBuffer_.data() + (c * planeElements + offset) * element;
            for (uint64_t i = 0; i < info.width; ++i)
                std::memcpy(out + (i * info.channels + c) * element, plane + i * element, element);
        }
    } else if (packed) {
        lineBuffer_.resize(size_t(scanline));
        if (!readRows(lineBuffer_.data(), row, 0))
            return false;
        unpackSamples(lineBuffer_.data(), 1, info.width * info.channels, buffer);
    } else if (!readRows(buffer, row, 0)) {
        return false;
    }
    invertIfMinIsWhite(buffer, info.width * info.channels);
    return true;
}

// x and y are pixel coordinates inside the wanted tile, not tile numbers. The buffer must hold a
// full tile of tileWidth * tileHeight pixels, even at the right and bottom edges of the image.
bool ImageReaderTIFF::readTile(uint64_t x, uint64_t y, void* buffer) {
    if (!tiff_ || frame_ < 0 || !TIFFIsTiled(tiff_) || isDngRaw())
        return false;
    const uint64_t pixels = info.tileWidth * info.tileHeight;
    const uint32_t tile = TIFFComputeTile(tiff_, uint32_t(x), uint32_t(y), 0, 0);
    if (TIFFGetStrileByteCount(tiff_, tile) == 0 && TIFFGetStrileOffset(tiff_, tile) == 0) {
        fill(buffer, pixels);
        return true;
    }
    const size_t element = DataTypeInfo(info.type).size;
    const tmsize_t tileSize = TIFFTileSize(tiff_);
    if (tileSize <= 0)
        return failLibrary();
    const bool packed = bitsPerSample_ != 8 * element;

    if (photometric_ == PHOTOMETRIC_PALETTE) {
        lineBuffer_.resize(size_t(tileSize));
        if (TIFFReadTile(tiff_, lineBuffer_.data(), uint32_t(x), uint32_t(y), 0, 0) < 0)
            return failLibrary();
        // Every row of a tile is packed on its own bytes.
        const uint64_t inRow = packedRowBytes(info.tileWidth * samplesPerPixel_, bitsPerSample_);
        for (uint64_t r = 0; r < info.tileHeight; ++r)
            expandPalette(lineBuffer_.data() + r * inRow, info.tileWidth,
                          static_cast<uint8_t*>(buffer) + r * info.tileWidth * info.channels);
        return true;
    }
    if (planarConfig_ == PLANARCONFIG_SEPARATE && info.channels > 1) {
        lineBuffer_.resize(size_t(tileSize));
        // Planes are stored one after the other, `pixels` elements each, and interleaved once all
        // are read. Unlike the strips in readScanline they are not reused: each call reads every
        // plane again.
        planeBuffer_.resize(pixels * info.channels * element);
        for (uint64_t s = 0; s < info.channels; ++s) {
            if (TIFFReadTile(tiff_, lineBuffer_.data(), uint32_t(x), uint32_t(y), 0, uint16_t(s)) < 0)
                return failLibrary();
            uint8_t* plane = planeBuffer_.data() + s * pixels * element;
            if (packed)
                unpackSamples(lineBuffer_.data(), info.tileHeight, info.tileWidth, plane);
            else
                std::memcpy(plane, lineBuffer_.data(), pixels * element);
        }
        uint8_t* out = static_cast<uint8_t*>(buffer);
        for (uint64_t c = 0; c < info.channels; ++c)
            for (uint64_t i = 0; i < pixels; ++i)
                std::memcpy(out + (i * info.channels + c) * element, planeBuffer_.data() + (c * pixels + i) * element,
                            element);
    } else if (packed) {
        lineBuffer_.resize(size_t(tileSize));
        if (TIFFReadTile(tiff_, lineBuffer_.data(), uint32_t(x), uint32_t(y), 0, 0) < 0)
            return failLibrary();
        // The whole tile is unpacked in one call, with the tile's width, not the image's, setting
        // the length of each packed row.
        unpackSamples(lineBuffer_.data(), info.tileHeight, info.tileWidth * info.channels, buffer);
    } else if (TIFFReadTile(tiff_, buffer, uint32_t(x), uint32_t(y), 0, 0) < 0) {
        return failLibrary();
    }
    invertIfMinIsWhite(buffer, pixels * info.channels);
    return true;
}
