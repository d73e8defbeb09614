// DNG raw development for the TIFF reader: raw decoding (lossless JPEG or through the library),
// linearisation, black and white levels with white-balance highlight clipping, demosaicing, the camera to
// sRGB transform from the DNG colour profile, the profile's hue/saturation/value map, the baseline exposure
// and the sRGB curve. The whole image is developed at the first row request of a directory.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>

#include <omp.h>

#include "core/omp_toggle.h"
#include "core/parallel_exception_holder.h"
#include "image/demosaic.h"
#include "image/formats/image_reader_tiff.h"
#include "image/formats/lossless_jpeg_decoder.h"
#include "image/formats/tiff_tags.h"

namespace {

using Matrix3 = std::array<double, 9>;

// Callers treat an empty or wrongly sized list as an absent tag and keep the defaults they already
// hold.
std::vector<double> fieldValues(TIFF* tiff, uint32_t tag) { return readTiffFieldValue(tiff, tag).toDoubleArray(); }

// Copies only when the tag holds exactly `count` values. Otherwise `out` keeps the DngInfo
// defaults: identity for the calibrations, ones for balance and neutral, zeros for the colour and
// forward matrices, which anyNonZero later reads as not given.
template <class T> void copyIfCount(TIFF* tiff, uint32_t tag, T* out, size_t count) {
    const std::vector<double> v = fieldValues(tiff, tag);
    if (v.size() == count)
        for (size_t i = 0; i < count; ++i)
            out[i] = T(v[i]);
}

// Matrices are stored row by row and applied to column vectors, so in multiply(a, b) it is b that
// acts on the vector first. The order of the nested products in decodeDng depends on this.
Matrix3 multiply(const Matrix3& a, const Matrix3& b) {
    Matrix3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k)
                r[3 * i + j] += a[3 * i + k] * b[3 * k + j];
    return r;
}

Matrix3 diagonal(double a, double b, double c) { return {a, 0, 0, 0, b, 0, 0, 0, c}; }

// A matrix with determinant exactly 0 has no inverse and stands for the zero matrix.
Matrix3 inverse(const Matrix3& m) {
    // Cofactors of the first row; they give the determinant and are used again as the first column
    // of the inverse. For diagonal(2, 4, 5), c00 is 20 and det is 40, so r[0] is 0.5.
    const double c00 = m[4] * m[8] - m[5] * m[7];
    const double c01 = m[5] * m[6] - m[3] * m[8];
    const double c02 = m[3] * m[7] - m[4] * m[6];
    const double det = m[0] * c00 + m[1] * c01 + m[2] * c02;
    if (det == 0)
        return Matrix3{};
    Matrix3 r;
    r[0] = c00 / det;
    r[1] = (m[2] * m[7] - m[1] * m[8]) / det;
    r[2] = (m[1] * m[5] - m[2] * m[4]) / det;
    r[3] = c01 / det;
    r[4] = (m[0] * m[8] - m[2] * m[6]) / det;
    r[5] = (m[2] * m[3] - m[0] * m[5]) / det;
    r[6] = c02 / det;
    r[7] = (m[1] * m[6] - m[0] * m[7]) / det;
    r[8] = (m[0] * m[4] - m[1] * m[3]) / det;
    return r;
}

// `out` must not be the same array as `v`: the first row's result is written before the later rows
// read `v`.
void apply(const Matrix3& m, const double v[3], double out[3]) {
    for (int i = 0; i < 3; ++i)
        out[i] = m[3 * i] * v[0] + m[3 * i + 1] * v[1] + m[3 * i + 2] * v[2];
}

// Reads nine floats. The forward matrices start as zeros, so a non-zero entry shows that the file
// supplied one.
bool anyNonZero(const float* m) {
    for (int i = 0; i < 9; ++i)
        if (m[i] != 0)
            return true;
    return false;
}

// Table from a linear 16-bit value to its sRGB-encoded 16-bit value: a straight line near black, a
// power curve above it. Entry 32768, half of full scale, comes out at about 48191.
std::vector<uint16_t> srgbCurve() {
    std::vector<uint16_t> curve(65536);
    for (int i = 0; i < 65535; ++i) {
        const double x = i / 65535.0;
        const double f = x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1 / 2.4) - 0.055;
        curve[size_t(i)] = uint16_t(std::floor(f * 65535));
    }
    // Set by hand because rounding in the power formula, followed by floor, could leave full white
    // one step short.
    curve[65535] = 65535;
    return curve;
}

// At least 1, as num_threads needs a positive count; with the toggle off the parallel loops run on
// one thread.
int threadCount() { return OMPToggle::use_omp_ ? std::max(1, omp_get_max_threads()) : 1; }

// A tag value as a 32-bit count: negative and not-a-number values give 0, larger ones the largest count.
uint32_t countOf(double value) {
    // The argument order matters: std::max(0.0, value) returns its first argument when the
    // comparison with a NaN is false. The limits are applied before the cast because converting an
    // out-of-range double to an integer is undefined.
    return uint32_t(std::min(std::max(0.0, value), 4294967295.0));
}

// Returns false so that a caller can report and fail in one return statement.
bool dngError(const std::string& message) {
    std::cerr << "DNG error: " << message << std::endl;
    return false;
}

// Samples packed most significant bit first, values left as they are.
void unpackRaw(const uint8_t* in, uint64_t count, uint32_t bits, uint16_t* out) {
    // Samples follow each other without padding, so sample i starts at bit i * bits. With 12 bits
    // the bytes AB CD EF give 0xABC and 0xDEF. Callers pass one row at a time, because each row
    // starts on a new byte, and keep `bits` between 1 and 16 so that the value fits the output.
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t first = i * bits;
        uint32_t v = 0;
        for (uint32_t b = 0; b < bits; ++b) {
            const uint64_t bit = first + b;
            v = v << 1 | ((in[bit >> 3] >> (7 - (bit & 7))) & 1u);
        }
        out[i] = uint16_t(v);
    }
}

}  // namespace

// Fills the colour part of `dng`; readDngRaw fills the levels and the geometry. Without a version
// of at least four values it sets version to 0 and leaves the other fields as they were.
void ImageReaderTIFF::readDngProfile(DngInfo& dng) {
    const std::vector<double> version = fieldValues(tiff_, 50706);
    if (version.size() < 4) {
        dng.version = 0;
        return;
    }
    // The first byte goes on top, so versions compare as plain numbers: 1, 4, 0, 0 becomes
    // 0x01040000.
    dng.version = uint32_t(version[0]) << 24 | uint32_t(version[1]) << 16 | uint32_t(version[2]) << 8 |
                  uint32_t(version[3]);
    const std::vector<double> illuminant = fieldValues(tiff_, 50779);
    if (!illuminant.empty())
        dng.illuminant2 = uint16_t(illuminant[0]);
    copyIfCount(tiff_, 50721, dng.colorMatrix1, 9);
    copyIfCount(tiff_, 50722, dng.colorMatrix2, 9);
    copyIfCount(tiff_, 50723, dng.cameraCalibration1, 9);
    copyIfCount(tiff_, 50724, dng.cameraCalibration2, 9);
    copyIfCount(tiff_, 50964, dng.forwardMatrix1, 9);
    copyIfCount(tiff_, 50965, dng.forwardMatrix2, 9);
    copyIfCount(tiff_, 50727, dng.analogBalance, 3);
    copyIfCount(tiff_, 50728, dng.asShotNeutral, 3);
    const std::vector<double> exposure = fieldValues(tiff_, 50730);
    if (!exposure.empty())
        dng.baselineExposure = float(exposure[0]);
    // With any other count the three divisions stay as they are, 0 by default, and decodeDng then
    // does no look-ups in the map.
    const std::vector<double> dims = fieldValues(tiff_, 50937);
    if (dims.size() == 3) {
        dng.hueDivisions = uint32_t(dims[0]);
        dng.satDivisions = uint32_t(dims[1]);
        dng.valDivisions = uint32_t(dims[2]);
    }
    // The tables are stored at whatever length the file gives; decodeDng compares the length with
    // the divisions before it indexes them.
    for (auto [tag, map] : {std::pair{50938u, &dng.hueSatMap1}, std::pair{50939u, &dng.hueSatMap2}}) {
        const std::vector<double> v = fieldValues(tiff_, tag);
        map->assign(v.begin(), v.end());
    }
}

// The order of the steps matters: the active area falls back to the image size, and the crop size
// falls back to what the active area and the crop origin leave. Nothing is rejected here;
// dngGeometryPlausible judges the result.
void ImageReaderTIFF::readDngRaw(DngInfo& dng) {
    const std::vector<double> cfa = fieldValues(tiff_, 33422);
    // Packs the 2 x 2 pattern with its top-left cell in the highest byte, so 0, 1, 1, 2 becomes
    // 0x00010102. colourOf in decodeDng unpacks it the same way.
    if (cfa.size() == 4)
        dng.cfaPattern = uint32_t(cfa[0]) << 24 | uint32_t(cfa[1]) << 16 | uint32_t(cfa[2]) << 8 | uint32_t(cfa[3]);
    const std::vector<double> black = fieldValues(tiff_, 50714);
    if (!black.empty())
        dng.blackLevel = float(black[0]);
    const std::vector<double> white = fieldValues(tiff_, 50717);
    if (!white.empty())
        dng.whiteLevel = countOf(white[0]);
    // A missing or zero white level becomes the largest value the sample depth can hold, 16383 for
    // 14 bits. Depths from 32 up are handled apart because shifting a 32-bit one by 32 is
    // undefined.
    if (dng.whiteLevel == 0) {
        uint16_t bits = 1;
        TIFFGetFieldDefaulted(tiff_, TIFFTAG_BITSPERSAMPLE, &bits);
        dng.whiteLevel = bits >= 32 ? 0xFFFFFFFFu : (uint32_t(1) << bits) - 1;
    }
    for (auto [tag, deltas] : {std::pair{50715u, &dng.blackDeltaH}, std::pair{50716u, &dng.blackDeltaV}}) {
        const std::vector<double> v = fieldValues(tiff_, tag);
        deltas->assign(v.begin(), v.end());
    }
    // libtiff leaves the variable untouched when a tag is absent, so a missing size stays 0 by
    // default and is refused by dngGeometryPlausible.
    TIFFGetField(tiff_, TIFFTAG_IMAGEWIDTH, &dng.imageWidth);
    TIFFGetField(tiff_, TIFFTAG_IMAGELENGTH, &dng.imageLength);
    const std::vector<double> area = fieldValues(tiff_, 50829);
    if (area.size() == 4) {
        for (int i = 0; i < 4; ++i)
            dng.activeArea[i] = countOf(area[i]);
    } else {
        // Without a usable area tag the whole frame is active. Bottom and right are exclusive
        // bounds, hence length and width rather than the last index.
        dng.activeArea[0] = 0;
        dng.activeArea[1] = 0;
        dng.activeArea[2] = dng.imageLength;
        dng.activeArea[3] = dng.imageWidth;
    }
    const std::vector<double> origin = fieldValues(tiff_, 50719);
    if (origin.size() == 2) {
        dng.cropOrigin[0] = countOf(origin[0]);
        dng.cropOrigin[1] = countOf(origin[1]);
    }
    const std::vector<double> size = fieldValues(tiff_, 50720);
    if (size.size() == 2) {
        dng.cropSize[0] = countOf(size[0]);
        dng.cropSize[1] = countOf(size[1]);
    }
    const uint32_t top = dng.activeArea[0], left = dng.activeArea[1], bottom = dng.activeArea[2],
                   right = dng.activeArea[3];
    // A crop size of 0 means the rest of the active area after the crop origin: left 8, right 6008
    // and origin 12 give a width of 5988. If the origin lies beyond the area, the size stays 0 and
    // dngGeometryPlausible refuses it.
    if (dng.cropSize[0] == 0 && right >= dng.cropOrigin[0] + left)
        dng.cropSize[0] = right - dng.cropOrigin[0] - left;
    if (dng.cropSize[1] == 0 && bottom >= dng.cropOrigin[1] + top)
        dng.cropSize[1] = bottom - dng.cropOrigin[1] - top;
    // May stay empty, in which case decodeDng uses the raw values as they are.
    const std::vector<double> table = fieldValues(tiff_, 50712);
    dng.linearization.assign(table.begin(), table.end());
}

bool ImageReaderTIFF::dngGeometryPlausible() const {
    const uint64_t W = dng_.imageWidth, H = dng_.imageLength, spp = samplesPerPixel_;
    // Asks the handle's own size callback, so the limit is the size of the stream behind it.
    const uint64_t streamSize = TIFFGetSizeProc(tiff_)(TIFFClientdata(tiff_));
    // The raw frame is sized from the header; the file must be able to carry it (a coded sample takes at
    // least one bit), so a crafted size cannot make it reserve memory without limit.
    // (Deflate, the strongest of the other codecs, shrinks data at most about 1032 times.)
    if (W == 0 || H == 0 || spp == 0 || W > 0xFFFFFFFFull / H)
        return dngError("the raw image is larger than the file can hold");
    // The test above keeps W * H within 32 bits, so the product with the 32-bit sample count
    // cannot overflow 64 bits.
    const uint64_t samples = W * H * spp;
    // Smallest file size that could hold the samples. For 6000 x 4000 pixels of one sample,
    // lossless JPEG needs at least 3,000,000 bytes, uncompressed 14-bit data 42,000,000 bytes, and
    // the other codecs 43,636 bytes.
    const uint64_t needed = compression_ == COMPRESSION_JPEG   ? (samples + 7) / 8
                            : compression_ == COMPRESSION_NONE ? (samples * bitsPerSample_ + 7) / 8
                                                               : samples * 2 / 1100;
    if (needed > streamSize)
        return dngError("the raw image is larger than the file can hold");
    const uint64_t top = dng_.activeArea[0], left = dng_.activeArea[1], bottom = dng_.activeArea[2],
                   right = dng_.activeArea[3];
    // Bottom and right may equal H and W because they are exclusive. decodeDng forms its row
    // pointers from these bounds.
    if (top >= bottom || left >= right || bottom > H || right > W)
        return dngError("the active area lies outside the raw image");
    // One operand is widened to 64 bits before the addition, so a huge origin cannot wrap round
    // and pass the test.
    if (dng_.cropSize[0] == 0 || dng_.cropSize[1] == 0 ||
        uint64_t(dng_.cropOrigin[0]) + dng_.cropSize[0] > right - left ||
        uint64_t(dng_.cropOrigin[1]) + dng_.cropSize[1] > bottom - top)
        return dngError("the default crop lies outside the active area");
    return true;
}

// Fills `raw` with the full frame, masked borders included, as W * H pixels with their samples
// side by side. JPEG blocks are fetched undecoded and go through LosslessJpegDecoder; for the
// other compressions libtiff decodes and the samples are widened to 16 bits here. A false result
// means that `raw` may be only partly filled.
bool ImageReaderTIFF::decodeDngRaw(std::vector<uint16_t>& raw) {
    const uint64_t W = dng_.imageWidth, H = dng_.imageLength, spp = samplesPerPixel_;
    const bool cfa = photometric_ == PHOTOMETRIC_CFA;
    const bool tiled = TIFFIsTiled(tiff_);
    const uint64_t streamSize = TIFFGetSizeProc(tiff_)(TIFFClientdata(tiff_));
    // Must come before the assign below, which reserves memory by the header's numbers alone.
    if (!dngGeometryPlausible())
        return false;
    const uint64_t samples = W * H * spp;
    raw.assign(samples, 0);

    // Places one decoded or read block of `blockWidth` x `blockHeight` pixels at (x0, y0), clipped.
    auto place = [&](const uint16_t* block, uint64_t blockWidth, uint64_t blockHeight, uint64_t x0, uint64_t y0) {
        // Blocks at the right and bottom edges are stored at full size with padding. Only the part
        // inside the frame is copied, while the source still advances by the full block width.
        // With W = 6000 and tiles 256 wide, the last tile starts at 5888 and gives 112 columns. x0
        // must be below W, or W - x0 would wrap.
        for (uint64_t r = 0; r < blockHeight && y0 + r < H; ++r) {
            const uint64_t columns = std::min<uint64_t>(blockWidth, W - x0);
            std::memcpy(&raw[((y0 + r) * W + x0) * spp], block + r * blockWidth * spp, columns * spp * 2);
        }
    };

    if (compression_ == COMPRESSION_JPEG) {
        uint32_t bw = 0, bh = 0;
        if (tiled) {
            TIFFGetField(tiff_, TIFFTAG_TILEWIDTH, &bw);
            TIFFGetField(tiff_, TIFFTAG_TILELENGTH, &bh);
        } else {
            bw = uint32_t(W);
            // The libtiff default for rows per strip is the largest 32-bit number, meaning one
            // strip for the whole image, so it is cut to the image height.
            TIFFGetFieldDefaulted(tiff_, TIFFTAG_ROWSPERSTRIP, &bh);
            bh = std::min<uint32_t>(bh, uint32_t(H));
        }
        if (bw == 0 || bh == 0)
            return dngError("missing tile or strip size");
        std::vector<uint8_t> compressed;
        std::vector<uint16_t> block;
        const uint32_t blocks = tiled ? TIFFNumberOfTiles(tiff_) : TIFFNumberOfStrips(tiff_);
        for (uint32_t index = 0; index < blocks; ++index) {
            uint64_t x0 = 0, y0 = 0;
            if (tiled) {
                // Tiles are numbered row by row, and the count per row is rounded up to include a
                // partial last tile. For W = 6000 and 256 x 256 tiles there are 24 across, so tile
                // 25 lies at x 256, y 256.
                const uint64_t across = (W + bw - 1) / bw;
                x0 = (index % across) * bw;
                y0 = (index / across) * bh;
            } else {
                y0 = uint64_t(index) * bh;
            }
            // A block that starts below the last row has nothing to add to the frame.
            if (y0 >= H)
                continue;
            // A declared byte count beyond the file is refused before anything is reserved for it.
            const uint64_t bytes = TIFFGetStrileByteCount(tiff_, index);
            if (bytes == 0 || bytes > streamSize)
                return dngError("raw block " + std::to_string(index) + " has an impossible size");
            compressed.resize(bytes);
            const tmsize_t got = tiled ? TIFFReadRawTile(tiff_, index, compressed.data(), tmsize_t(bytes))
                                       : TIFFReadRawStrip(tiff_, index, compressed.data(), tmsize_t(bytes));
            if (got <= 0)
                return failLibrary();
            // The decoder is given the number of bytes really read, which can be less than the
            // declared count.
            auto decoder = LosslessJpegDecoder::create(compressed.data(), size_t(got), false);
            if (!decoder)
                return dngError("raw block " + std::to_string(index) + " is not lossless JPEG");
            // The last strip may be coded with only the rows that remain; tiles always keep their
            // full height.
            const uint64_t rowsHere = tiled ? bh : std::min<uint64_t>(bh, H - y0);
            // The JPEG's own width and component count need not match the TIFF's, so only the
            // total is compared. A one-sample tile 256 wide may be coded as 128 columns of 2
            // components: both give 256 samples a row, and the flat order of the samples is the
            // same.
            const uint64_t decoded = uint64_t(decoder->width()) * uint64_t(decoder->components());
            const uint64_t samples = decoded * uint64_t(decoder->height());
            if (samples != uint64_t(bw) * bh * spp && samples != uint64_t(bw) * rowsHere * spp)
                return dngError("raw block " + std::to_string(index) + " decodes to the wrong size");
            block.resize(samples);
            for (int r = 0; r < decoder->height(); ++r) {
                const uint16_t* row = decoder->decodeRow(r);
                std::copy(row, row + decoded, block.begin() + int64_t(r) * int64_t(decoded));
            }
            // The row count is worked out from the sample total, because the height in the JPEG
            // need not be the number of image rows. A short last strip thus places just the rows
            // it holds.
            place(block.data(), bw, samples / (uint64_t(bw) * spp), x0, y0);
        }
        // decodeDng expects one sample per pixel for a colour filter array, so the first of each
        // pixel is kept. Working forwards in place is fine because the source index i * spp is
        // never below i.
        if (spp > 1 && cfa) {
            for (uint64_t i = 0; i < W * H; ++i)
                raw[i] = raw[i * spp];
            raw.resize(W * H);
        }
        return true;
    }

    // The output samples are 16 bits wide and unpackRaw would drop any higher bits.
    if (bitsPerSample_ < 1 || bitsPerSample_ > 16)
        return dngError("unsupported raw bit depth " + std::to_string(bitsPerSample_));
    if (!tiled) {
        const tmsize_t scanline = TIFFScanlineSize(tiff_);
        // The copy and the unpacking below read W * spp samples from this buffer, so a shorter
        // scanline is refused: 6000 samples of 14 bits need 10,500 bytes.
        if (scanline <= 0 || uint64_t(scanline) * 8 < W * spp * bitsPerSample_)
            return failLibrary();
        lineBuffer_.resize(size_t(scanline));
        for (uint64_t y = 0; y < H; ++y) {
            // Rows are read from the top down, as libtiff needs for compressed strips it cannot
            // enter in the middle.
            if (TIFFReadScanline(tiff_, lineBuffer_.data(), uint32_t(y), 0) < 0)
                return failLibrary();
            uint16_t* out = &raw[y * W * spp];
            // libtiff hands out 16-bit samples in the machine's byte order, so they can be copied
            // as they are; other depths arrive as packed bits.
            if (bitsPerSample_ == 16)
                std::memcpy(out, lineBuffer_.data(), W * spp * 2);
            else
                unpackRaw(lineBuffer_.data(), W * spp, bitsPerSample_, out);
        }
        return true;
    }
    uint32_t tw = 0, th = 0;
    TIFFGetField(tiff_, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tiff_, TIFFTAG_TILELENGTH, &th);
    const tmsize_t tileSize = TIFFTileSize(tiff_);
    if (tw == 0 || th == 0 || tileSize <= 0)
        return failLibrary();
    lineBuffer_.resize(size_t(tileSize));
    std::vector<uint16_t> block(uint64_t(tw) * th * spp);
    // Each row of a tile starts on a whole byte, so the row length is rounded up and the rows are
    // unpacked one by one.
    const uint64_t rowBytes = (uint64_t(tw) * spp * bitsPerSample_ + 7) / 8;
    for (uint64_t y0 = 0; y0 < H; y0 += th) {
        for (uint64_t x0 = 0; x0 < W; x0 += tw) {
            if (TIFFReadTile(tiff_, lineBuffer_.data(), uint32_t(x0), uint32_t(y0), 0, 0) < 0)
                return failLibrary();
            for (uint64_t r = 0; r < th; ++r) {
                if (bitsPerSample_ == 16)
                    std::memcpy(&block[r * tw * spp], lineBuffer_.data() + r * tw * spp * 2, uint64_t(tw) * spp * 2);
                else
                    unpackRaw(lineBuffer_.data() + r * rowBytes, uint64_t(tw) * spp, bitsPerSample_, &block[r * tw * spp]);
            }
            place(block.data(), tw, th, x0, y0);
        }
    }
    return true;
}

// Turns the raw frame into `developed_`, which spans the whole frame with three samples a pixel,
// so that readDngRow can address it with the frame width. Only the active area is levelled and
// colour-converted. Each false return leaves `developed_` empty when it was empty on entry, so the
// next row request tries again.
bool ImageReaderTIFF::decodeDng() {
    const uint64_t W = dng_.imageWidth, H = dng_.imageLength;
    const uint64_t top = dng_.activeArea[0], left = dng_.activeArea[1], bottom = dng_.activeArea[2],
                   right = dng_.activeArea[3];
    const bool cfa = photometric_ == PHOTOMETRIC_CFA;
    if (W == 0 || H == 0 || top >= bottom || left >= right || bottom > H || right > W)
        return dngError("the active area lies outside the raw image");

    std::vector<uint16_t> raw;
    if (!decodeDngRaw(raw))
        return false;
    // Must run before the levels, which are subtracted from linearised values. A sample past the
    // end of the table takes the last entry: with 4096 entries, 5000 is read as entry 4095.
    if (!dng_.linearization.empty()) {
        const size_t last = dng_.linearization.size() - 1;
        for (uint16_t& v : raw)
            v = dng_.linearization[std::min<size_t>(v, last)];
    }
    const uint64_t spp = cfa ? 1 : 3;
    // A colour filter array needs one sample per pixel, any other raw image exactly three, as the
    // loops below step by `spp`.
    if (raw.size() != W * H * spp)
        return dngError("the raw samples do not match the image size");

    // Levels: black and white level, with the white balance's highlight clip.
    float clip[3];
    // Each channel clips at its share of the largest neutral value, so a blown highlight keeps the
    // ratios of the neutral and turns out colourless after white balance. A neutral of 0.4, 0.8,
    // 0.6 gives the clips 0.5, 1 and 0.75. A maximum of 0 skips the division.
    const float m = std::max({dng_.asShotNeutral[0], dng_.asShotNeutral[1], dng_.asShotNeutral[2]});
    for (int k = 0; k < 3; ++k) {
        clip[k] = m != 0 ? dng_.asShotNeutral[k] / m : dng_.asShotNeutral[k];
        // Only a share of the white level can be a clip level.
        clip[k] = std::isfinite(clip[k]) ? std::clamp(clip[k], 0.0f, 1.0f) : 1.0f;
    }
    const uint64_t activeRows = bottom - top, activeColumns = right - left;
    // The deltas are indexed from the corner of the active area, so a list is used only if it has
    // exactly one entry for each active row or column; any other length is ignored.
    const bool rowDeltas = dng_.blackDeltaV.size() == activeRows;
    const bool columnDeltas = dng_.blackDeltaH.size() == activeColumns;
    auto rowBlack = [&](uint64_t r) { return dng_.blackLevel + (rowDeltas ? dng_.blackDeltaV[r] : 0.0f); };
    // A white level at or below a black level leaves no range to scale into.
    for (uint64_t r = 0; r < activeRows; ++r) {
        const double black = rowBlack(r);
        bool ok = std::isfinite(black);
        if (ok && columnDeltas) {
            // Checked apart from the maximum, since comparisons with a NaN could let
            // std::max_element return a wrong highest value.
            ok = std::all_of(dng_.blackDeltaH.begin(), dng_.blackDeltaH.end(), [](float d) { return std::isfinite(d); });
            const double highest = black + *std::max_element(dng_.blackDeltaH.begin(), dng_.blackDeltaH.end());
            ok = ok && double(dng_.whiteLevel) > highest;
        } else if (ok) {
            // The size test comes first because converting an out-of-range float to int64_t is
            // undefined. The difference is then taken on whole numbers, as in the level loop,
            // which divides by it.
            ok = std::fabs(black) < 4294967296.0 && int64_t(dng_.whiteLevel) - int64_t(black) > 0;
        }
        if (!ok)
            return dngError("the white level " + std::to_string(dng_.whiteLevel) +
                            " does not exceed the black level of row " + std::to_string(r));
    }
    auto colourOf = [&](uint64_t r, uint64_t c) {
        // Rows and columns count from the corner of the active area, not of the frame. For pattern
        // 0x00010102, row 1 and column 1 give p = 3, so the lowest byte is taken: colour 2.
        const int p = int(2 * (r & 1) + (c & 1));
        return int((dng_.cfaPattern >> (8 * (3 - p))) & 0xFF);
    };
    // `clip` and `thresholds` have three entries, so a colour index above 2 would read past them.
    if (cfa)
        for (uint64_t r = 0; r < 2; ++r)
            for (uint64_t c = 0; c < 2; ++c)
                if (colourOf(r, c) > 2)
                    return dngError("unsupported colour filter pattern");

    ParallelExceptionHolder holder;
    const int threads = threadCount();
#pragma omp parallel for schedule(dynamic, 16) num_threads(threads)
    // Each pass changes only its own row of `raw`, so the threads need no locking.
    for (int64_t r = 0; r < int64_t(activeRows); ++r) {
        if (holder.failed())
            continue;
        const float black = rowBlack(uint64_t(r));
        uint16_t* row = &raw[((top + uint64_t(r)) * W + left) * spp];
        if (columnDeltas) {
            for (uint64_t c = 0; c < activeColumns; ++c)
                for (uint64_t k = 0; k < spp; ++k) {
                    // With column deltas the black level changes from pixel to pixel, so the
                    // scaling is done in floating point. For black 100, white 1100 and a clip of
                    // 1, a value of 600 becomes 0.5 and is stored as 32767; with a clip of 0.25 it
                    // is held at 16383.
                    const float b = dng_.blackDeltaH[c] + black;
                    const float level = cfa ? clip[colourOf(uint64_t(r), c)] : clip[k];
                    uint16_t& v = row[c * spp + k];
                    const float scaled = std::min(level, std::max(0.0f, float(v) - b) / (float(dng_.whiteLevel) - b));
                    v = uint16_t(std::floor(scaled * 65535));
                }
        } else {
            // One black level for the whole row allows integer scaling: the range is stretched to
            // 32 bits and the top 16 are kept. For black 0 and white 4095 the scale is 1048832, so
            // 2048 becomes 32776 and 4095 becomes 65535. The cut at the threshold comes before the
            // multiplication and so also keeps the product within 32 bits.
            const int64_t b = int64_t(black);
            const uint32_t range = uint32_t(int64_t(dng_.whiteLevel) - b);
            const uint32_t scale = uint32_t(0xFFFFFFFFu / range);
            uint32_t thresholds[3];
            for (int k = 0; k < 3; ++k)
                thresholds[k] = uint32_t(int64_t(clip[k] * float(range)));
            for (uint64_t c = 0; c < activeColumns; ++c)
                for (uint64_t k = 0; k < spp; ++k) {
                    uint16_t& v = row[c * spp + k];
                    const int64_t d = int64_t(v) - b;
                    const uint32_t threshold = cfa ? thresholds[colourOf(uint64_t(r), c)] : thresholds[k];
                    v = d < 0 ? 0 : uint16_t((std::min(uint32_t(d), threshold) * scale) >> 16);
                }
        }
    }
    holder.rethrowIfFailed();

    if (cfa) {
        // Zero-filled first because the demosaicing is given only the active area; the masked
        // border stays black. Both pointers start at the active corner, where the filter pattern
        // also starts, and the strides are counted in samples.
        developed_.assign(W * H * 3, 0);
        if (!demosaicCfa(&raw[top * W + left], W, &developed_[(top * W + left) * 3], W * 3, activeColumns, activeRows,
                         dng_.cfaPattern)) {
            developed_.clear();
            return dngError("demosaicing refused the colour filter pattern");
        }
    } else {
        // These pixels already have three samples each, so the buffer is taken over without a
        // copy.
        developed_ = std::move(raw);
    }

    // Colour development.
    const bool average = dng_.illuminant2 != 0;
    // With a second illuminant the two profiles are mixed in equal parts, whatever the light of
    // the shot: entries of 0.6 and 0.8 give 0.7. Otherwise the first one is used alone.
    auto pick = [&](const float* a, const float* b) {
        Matrix3 r;
        for (int i = 0; i < 9; ++i)
            r[i] = average ? 0.5 * a[i] + 0.5 * b[i] : a[i];
        return r;
    };
    const Matrix3 CM = pick(dng_.colorMatrix1, dng_.colorMatrix2);
    const Matrix3 CC = pick(dng_.cameraCalibration1, dng_.cameraCalibration2);
    const Matrix3 FM = pick(dng_.forwardMatrix1, dng_.forwardMatrix2);
    std::vector<float> map = dng_.hueSatMap1;
    // Tables of different length cannot be mixed cell by cell, so the first is then used
    // unchanged.
    if (average && dng_.hueSatMap1.size() == dng_.hueSatMap2.size())
        for (size_t i = 0; i < map.size(); ++i)
            map[i] = 0.5f * dng_.hueSatMap1[i] + 0.5f * dng_.hueSatMap2[i];
    const Matrix3 AB = diagonal(dng_.analogBalance[0], dng_.analogBalance[1], dng_.analogBalance[2]);
    const double neutral[3] = {dng_.asShotNeutral[0], dng_.asShotNeutral[1], dng_.asShotNeutral[2]};
    Matrix3 camToXyz{};
    // A forward matrix leads straight from white-balanced camera values to XYZ and is preferred;
    // without one the colour matrix has to be inverted and the white adapted.
    if (anyNonZero(dng_.forwardMatrix1) || (average && anyNonZero(dng_.forwardMatrix2))) {
        const Matrix3 P = inverse(multiply(AB, CC));
        double r[3];
        apply(P, neutral, r);
        // Scales the channels so that the shot's neutral becomes 1, 1, 1. With identity
        // calibration and balance, a neutral of 0.5, 1, 0.8 gives the factors 2, 1 and 1.25. If
        // any component is 0 the zero matrix avoids the division, and the image comes out black.
        const Matrix3 D = r[0] * r[1] * r[2] == 0 ? Matrix3{} : diagonal(1 / r[0], 1 / r[1], 1 / r[2]);
        camToXyz = multiply(multiply(FM, D), P);
    } else {
        // The colour matrix leads from XYZ to the camera, so its inverse is needed; applied to the
        // neutral it gives the XYZ white of the shot, `w`.
        const Matrix3 C0 = inverse(multiply(multiply(AB, CC), CM));
        double w[3];
        apply(C0, neutral, w);
        const Matrix3 B = {0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296};
        const Matrix3 Binv = {0.9869929054667123,    -0.14705425642099013, 0.15996265166373125,
                              0.43230526972339456,   0.5183602715367776,   0.0492912282128556,
                              -0.008528664575177328, 0.04004282165408487,  0.9684866957875502};
        double cone[3];
        apply(B, w, cone);
        // Scales each cone response so that the shot's white lands on the fixed target triple. The
        // product below, read from right to left, goes from camera to XYZ, to cone space, through
        // the scaling and back to XYZ.
        const Matrix3 D = diagonal(0.99637379 / cone[0], 1.02036331 / cone[1], 0.81853423 / cone[2]);
        camToXyz = multiply(multiply(multiply(Binv, D), B), C0);
    }
    const Matrix3 S = {3.13399626684,  -1.6169305593, -0.49069810056, -0.97841323654, 1.91592118655,
                       0.03339828832,  0.07199587202, -0.22896190641, 1.40494730032};
    // Joined into one matrix so that each pixel needs a single multiplication. The result is still
    // linear; gain and curve follow later.
    const Matrix3 camToRgb = multiply(S, camToXyz);
    const std::vector<uint16_t> curve = srgbCurve();
    // Exposure is in powers of two with a constant half stop on top: a baseline of 0 gives a
    // factor of about 1.41, and 0.5 gives 2.
    const double gain = std::pow(2.0, double(dng_.baselineExposure) + 0.5);

    const uint32_t hd = dng_.hueDivisions, sd = dng_.satDivisions, vd = dng_.valDivisions;
    // A table that is present but cannot be indexed still sends the pixels through the hue and
    // saturation conversion, including its limit on the value; only the look-up is left out.
    const bool useMap = !map.empty();
    // The table must hold every cell it is indexed with; a short one is not used for look-ups.
    const bool lookUp = useMap && hd != 0 && sd > 1 && vd != 0 && uint64_t(hd) * sd * vd * 3 <= map.size();
    // Saturation runs fastest, then hue, then value, with three floats a cell: hue shift,
    // saturation factor, value factor. With 30 saturation steps, s = 1, h = 2, v = 0 starts at
    // float 183.
    auto entry = [&](uint64_t s, uint64_t h, uint64_t v) { return &map[3 * (s + sd * (h + uint64_t(hd) * v))]; };

#pragma omp parallel for schedule(dynamic, 16) num_threads(threads)
    for (int64_t r = int64_t(top); r < int64_t(bottom); ++r) {
        if (holder.failed())
            continue;
        uint16_t* row = &developed_[(uint64_t(r) * W + left) * 3];
        for (uint64_t c = 0; c < activeColumns; ++c) {
            uint16_t* px = row + 3 * c;
            // The pixel is copied first because the result is written back to the same place.
            const double in[3] = {double(px[0]), double(px[1]), double(px[2])};
            double rgb[3];
            apply(camToRgb, in, rgb);
            if (useMap) {
                // Hue is in degrees, saturation is a ratio, and value keeps the 16-bit scale. For
                // 40000, 20000, 30000 the spread K is 20000, S is 0.5 and H is -30 + 360 = 330.
                // Grey pixels have K = 0 and keep hue 0, which avoids the division.
                double V = std::max({rgb[0], rgb[1], rgb[2]});
                const double K = V - std::min({rgb[0], rgb[1], rgb[2]});
                double S = V > 0 ? K / V : 0;
                double H = 0;
                if (K != 0) {
                    if (V == rgb[0])
                        H = 60 * ((rgb[1] - rgb[2]) / K) + ((rgb[1] - rgb[2]) / K < 0 ? 360 : 0);
                    else if (V == rgb[1])
                        H = 60 * ((rgb[2] - rgb[0]) / K + 2);
                    else
                        H = 60 * ((rgb[0] - rgb[1]) / K + 4);
                }
                if (lookUp) {
                    const double s = (sd - 1) * std::clamp(S, 0.0, 1.0);
                    // The lower cell stops at sd - 2 so that its neighbour s0 + 1 exists. At full
                    // saturation fs becomes 1 and the last cell gets all the weight.
                    const uint64_t s0 = std::min<uint64_t>(sd - 2, uint64_t(std::floor(s)));
                    const double fs = s - double(s0);
                    const double h = hd * std::clamp(H, 0.0, 360.0) / 360;
                    const uint64_t h0 = uint64_t(std::floor(h));
                    const double fh = h - double(h0);
                    // Hue is a circle, so the last division blends with the first: with 90
                    // divisions, hue 358 gives h = 89.5, halfway between cells 89 and 0. A hue of
                    // exactly 360 wraps to cell 0.
                    const uint64_t ha = h0 % hd, hb = (h0 + 1) % hd;
                    double shift[3] = {0, 0, 0};
                    // Mixes the four cells around the pixel in one value plane and adds them to
                    // `shift` by weight, so two calls whose weights sum to 1 interpolate between
                    // planes.
                    auto blend = [&](uint64_t v, double weight) {
                        const float* e00 = entry(s0, ha, v);
                        const float* e10 = entry(s0 + 1, ha, v);
                        const float* e01 = entry(s0, hb, v);
                        const float* e11 = entry(s0 + 1, hb, v);
                        for (int k = 0; k < 3; ++k)
                            shift[k] += weight * ((1 - fh) * (1 - fs) * e00[k] + (1 - fh) * fs * e10[k] +
                                                  fh * (1 - fs) * e01[k] + fh * fs * e11[k]);
                    };
                    if (vd == 1) {
                        blend(0, 1);
                    } else {
                        // With 16 planes a value of 10922.5 gives v = 2.5, half from plane 2 and
                        // half from plane 3. The matrix can push V above 65535, so both plane
                        // numbers are held at the last plane.
                        const double v = std::max(0.0, (vd - 1) * V / 65535);
                        const uint64_t v0 = uint64_t(std::floor(v));
                        const double fv = v - double(v0);
                        blend(std::min<uint64_t>(v0, vd - 1), 1 - fv);
                        blend(std::min<uint64_t>(v0 + 1, vd - 1), fv);
                    }
                    // The first table entry is added in degrees, the other two multiply.
                    H += shift[0];
                    S *= shift[1];
                    V *= shift[2];
                }
                // Undoes one turn, so 350 shifted by 20 becomes 10.
                if (H < 0)
                    H += 360;
                if (H > 360)
                    H -= 360;
                const double f = H / 60;
                // Value and saturation are limited only after the table has acted, since its
                // factors can raise them past full scale.
                const double Vc = std::min(V, 65535.0);
                const double chroma = std::min(S, 1.0) * Vc;
                const double mm = Vc - chroma;
                // `f` is the position on the six-part hue circle and is not reduced to a fraction,
                // hence terms such as 2 - f. The pixel with H = 330 has f = 5.5 and takes the
                // default case, giving 40000, 20000, 30000 again. A hue of 360 also lands there,
                // with blue at the minimum, the same colour as hue 0.
                switch (int(std::floor(f))) {
                case 0: rgb[0] = Vc; rgb[1] = mm + f * chroma; rgb[2] = mm; break;
                case 1: rgb[0] = mm + (2 - f) * chroma; rgb[1] = Vc; rgb[2] = mm; break;
                case 2: rgb[0] = mm; rgb[1] = Vc; rgb[2] = mm + (f - 2) * chroma; break;
                case 3: rgb[0] = mm; rgb[1] = mm + (4 - f) * chroma; rgb[2] = Vc; break;
                case 4: rgb[0] = mm + (f - 4) * chroma; rgb[1] = mm; rgb[2] = Vc; break;
                default: rgb[0] = Vc; rgb[1] = mm; rgb[2] = mm + (6 - f) * chroma; break;
                }
            }
            for (int k = 0; k < 3; ++k) {
                const double scaled = rgb[k] * gain;
                // Limited before the cast because converting a huge double to an integer is
                // undefined; infinities and NaN become 0. The second clamp then keeps the index
                // inside the curve.
                const int64_t v = std::isfinite(scaled) ? int64_t(std::clamp(scaled, -1.0, 65536.0)) : 0;
                px[k] = curve[size_t(std::clamp<int64_t>(v, 0, 65535))];
            }
        }
    }
    holder.rethrowIfFailed();
    return true;
}

// Copies one row of the default crop, with `row` counted from the crop's top edge. An empty
// `developed_` marks a directory not yet developed, so the first call does all the work and later
// ones only copy.
bool ImageReaderTIFF::readDngRow(uint64_t row, void* buffer) {
    if (developed_.empty() && !decodeDng())
        return false;
    const uint64_t top = dng_.activeArea[0], left = dng_.activeArea[1];
    // Crop origin and active corner are both added, since the crop is relative to the active area
    // and the buffer spans the frame. With width 6000, top 16, left 4 and origin 12, 8, row 0
    // starts at (24 * 6000 + 16) * 3 = 432048.
    const uint64_t offset = ((row + dng_.cropOrigin[1] + top) * dng_.imageWidth + dng_.cropOrigin[0] + left) * 3;
    const uint64_t count = info.width * 3;
    // A crop reaching past the right edge would wrap into the next row: it is out of range too.
    if (offset + count > developed_.size() || dng_.cropOrigin[0] + left + info.width > dng_.imageWidth) {
        std::cerr << "Out of range DNG buffer access (size: " << developed_.size() << " offset: " << offset
                  << " count: " << count << ")" << std::endl;
        return false;
    }
    if (info.type == DT_UINT8) {
        uint8_t* out = static_cast<uint8_t*>(buffer);
        // Keeps the high byte, so 65535 becomes 255 and 32768 becomes 128.
        for (uint64_t i = 0; i < count; ++i)
            out[i] = uint8_t(developed_[offset + i] >> 8);
        return true;
    }
    if (info.type == DT_UINT16) {
        std::memcpy(buffer, &developed_[offset], count * 2);
        return true;
    }
    // Any other output type fails without a message and leaves the buffer untouched.
    return false;
}
