/*
 * Reads little-endian CR2 raw files and develops them into 16-bit RGB with the sRGB tone curve.
 * open() only parses: it walks the TIFF directories, copies known tags into info, takes sensor
 * geometry, white balance and black levels from the maker note, and notes where the raw strip
 * lies. The first readScanline() then runs decodeCr2Raw(), which unpacks the lossless JPEG data,
 * scales it, demosaics it and converts its colours for the whole sensor. The result stays in
 * developed_, from which later rows are copied with the crop offset applied. File offsets are
 * absolute and pass through readBytes(), which checks them against the stream size.
 */
#include "image/formats/image_reader_cr2.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>

#include <omp.h>

#include "core/omp_toggle.h"
#include "core/parallel_exception_holder.h"
#include "image/demosaic.h"
#include "image/formats/lossless_jpeg_decoder.h"

namespace {

// The camera rows known here; models not listed develop with the defaults.
const ImageReaderCR2::CameraParameters kCameras[] = {
    {0x80000213, 0x00010102, 128, 3650,
     {0.7284, -0.1569, -0.0425, -0.6726, 1.4015, 0.2993, -0.0926, 0.1258, 0.7774}, {}, 0.25},
    {0x80000250, 0x01020001, 2047, 13600,
     {1.162, -0.635, 0.0005, -0.2558, 1.0146, 0.2813, 0.0024, 0.0858, 0.6926}, {}, -0.21},
    {0x03740000, 0x00010102, 2048, 16000,
     {0.6671, -0.1668, -0.0272, -0.3729, 1.0665, 0.3552, -0.0409, 0.1271, 0.6293}, {}, 0.25},
    {0x02230000, 0x00010102, 128, 4095,
     {0.8796, -0.377, 0.0311, -0.4148, 1.1362, 0.3197, -0.0598, 0.0982, 0.588}, {}, -0.6},
};

// Used for models without a row in kCameras. Its white level of 4095 less a black level of 128
// leaves a range of 3967 steps.
const ImageReaderCR2::CameraParameters kDefaultCamera = {
    0, 0x00010102, 128, 4095, {0.6347, -0.0479, -0.0972, -0.8297, 1.5954, 0.248, -0.1968, 0.2131, 0.7649}, {}, 0.0};

// Assembling the number from single bytes makes it independent of the host's byte order and of the
// pointer's alignment.
uint32_t readLe32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t readLe16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// Bytes per element of a TIFF field type, indexed by the type code. Unknown codes give 0, which
// makes readIfdProperties skip the entry.
size_t typeSize(uint16_t type) {
    static const size_t sizes[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    return type < 13 ? sizes[type] : 0;
}

int threadCount() { return OMPToggle::use_omp_ ? std::max(1, omp_get_max_threads()) : 1; }

bool cr2Error(const std::string& message) {
    std::cerr << "CR2 error: " << message << std::endl;
    return false;
}

}  // namespace

const ImageReaderCR2::CameraParameters* ImageReaderCR2::findCamera(uint32_t model) {
    for (const CameraParameters& c : kCameras)
        if (c.model == model)
            return &c;
    return nullptr;
}

const ImageReaderCR2::CameraParameters& ImageReaderCR2::defaultCamera() { return kDefaultCamera; }

bool ImageReaderCR2::readBytes(uint64_t offset, void* out, uint64_t size) {
    // The second test subtracts instead of adding, so a huge size cannot wrap around and pass.
    if (offset > streamSize_ || size > streamSize_ - offset)
        return false;
    // An earlier read that hit the end leaves eof and fail bits behind, and with the fail bit set
    // seekg and read would do nothing.
    stream_->clear();
    stream_->seekg(std::streamoff(offset));
    stream_->read(static_cast<char*>(out), std::streamsize(size));
    return uint64_t(stream_->gcount()) == size;
}

// Loads one TIFF directory: a 16-bit count, 12 bytes per entry and a closing 4-byte link to the
// next directory. The link is not followed, but it must be present in the file for the read to
// succeed. More than 512 entries are taken as a sign of bad data.
bool ImageReaderCR2::readTiffIfd(uint64_t offset, std::vector<Entry>& entries) {
    uint8_t countBytes[2];
    if (!readBytes(offset, countBytes, 2))
        return false;
    const uint16_t count = readLe16(countBytes);
    if (count > 512)
        return false;
    std::vector<uint8_t> raw(size_t(count) * 12 + 4);
    if (!readBytes(offset + 2, raw.data(), raw.size()))
        return false;
    entries.resize(count);
    for (uint16_t i = 0; i < count; ++i) {
        const uint8_t* p = raw.data() + 12 * size_t(i);
        // The last four bytes are kept undecoded: depending on type and count they hold the value
        // itself or its file offset.
        entries[i] = {readLe16(p), readLe16(p + 2), readLe32(p + 4), readLe32(p + 8)};
    }
    return true;
}

// Copies the entries named in the rows table into info.tags under the table's own code. An entry
// that cannot be used, be it of unknown type, empty or beyond the file, is skipped without failing
// the whole directory, so damaged metadata does not stop the image from opening.
void ImageReaderCR2::readIfdProperties(const std::vector<Entry>& entries, const PropertyRow* rows, size_t count) {
    for (const Entry& e : entries) {
        const PropertyRow* row = nullptr;
        for (size_t i = 0; i < count; ++i)
            if (rows[i].tag == e.tag)
                row = &rows[i];
        if (!row)
            continue;
        const size_t size = typeSize(e.type);
        const uint64_t bytes = uint64_t(e.count) * size;
        if (size == 0 || bytes == 0)
            continue;
        std::vector<uint8_t> data(bytes <= 4 ? 4 : 0);
        // TIFF stores values of up to four bytes in the entry itself: two 16-bit numbers fit,
        // three take 6 bytes and lie at an offset.
        if (bytes <= 4) {
            const uint32_t v = e.value;
            std::memcpy(data.data(), &v, 4);
        } else {
            // A value beyond the file is skipped before anything is reserved for it.
            if (e.value > streamSize_ || bytes > streamSize_ - e.value)
                continue;
            data.resize(bytes);
            if (!readBytes(e.value, data.data(), bytes))
                continue;
        }
        const uint32_t n = e.count;
        Variant value;
        switch (e.type) {
        case 1:
        case 7:
            value = Variant(data.data(), n);
            break;
        case 6:
            value = Variant(reinterpret_cast<const signed char*>(data.data()), n);
            break;
        case 2: {
            std::string text(data.begin(), data.begin() + n);
            // TIFF text is 7-bit ASCII, so the top bit of each byte is cleared.
            for (char& c : text)
                c = char(uint8_t(c) & 0x7F);
            value = Variant(text);
            break;
        }
        case 3:
        case 8:
        case 4:
        case 9:
        case 11:
        case 12: {
            // Indexed by the TIFF type code; only the codes listed in the case labels above reach
            // it, so the Invalid slots are not used.
            const Variant::Type kinds[13] = {Variant::Invalid,     Variant::Invalid, Variant::Invalid,
                                             Variant::UInt16Array, Variant::UInt32Array, Variant::Invalid,
                                             Variant::Invalid,     Variant::Invalid, Variant::Int16Array,
                                             Variant::Int32Array,  Variant::Invalid, Variant::FloatArray,
                                             Variant::DoubleArray};
            Variant array(kinds[e.type], n);
            std::memcpy(array.data(), data.data(), bytes);
            value = array;
            break;
        }
        case 5:
        case 10: {
            // Each fraction is 8 bytes, numerator first: 1 and 200 become 0.005.
            std::vector<double> v(n);
            bool ok = true;
            for (uint32_t i = 0; i < n; ++i) {
                const int32_t num = int32_t(readLe32(&data[8 * size_t(i)]));
                const int32_t den = int32_t(readLe32(&data[8 * size_t(i) + 4]));
                // One zero denominator rejects the whole array: value stays invalid and the tag is
                // not stored.
                if (den == 0) {
                    ok = false;
                    break;
                }
                v[i] = double(num) / double(den);
            }
            if (ok)
                value = Variant(v);
            break;
        }
        default:
            break;
        }
        if (value.isValid())
            info.tags[row->code] = value;
    }
}

// Collects what development needs from the maker's private directory. Entries are handled in file
// order, and that order matters: tag 41 uses the index set by tag 4, and tag 16385 uses the model
// set by tag 16. TIFF sorts entries by ascending tag, which gives this order. A malformed entry
// among the tags handled here fails the whole open().
bool ImageReaderCR2::parseCanonMakerNote(uint64_t offset) {
    std::vector<Entry> entries;
    if (!readTiffIfd(offset, entries))
        return false;
    for (const Entry& e : entries) {
        switch (e.tag) {
        case 4: {
            // Only the eighth 16-bit word of this array is needed, hence the offset of 14 bytes.
            uint8_t w[2];
            if (!readBytes(uint64_t(e.value) + 14, w, 2))
                return false;
            whiteBalanceIndex_ = readLe16(w);
            break;
        }
        case 16:
            if (e.type != 4 || e.count != 1)
                return false;
            model_ = e.value;
            break;
        case 41: {
            static const uint32_t kTable[18] = {0, 1, 2, 3, 4, 7, 8, 0, 0, 0, 0, 0, 0, 0, 5, 8, 9, 6};
            // The table turns the index into the number of a 32-byte record. Index 5 gives record
            // 7, so the levels are read at 7 x 32 + 8 = 232 bytes past the entry's offset; an
            // index above 17 falls back to record 0.
            const uint64_t l = whiteBalanceIndex_ <= 17 ? 32 * uint64_t(kTable[whiteBalanceIndex_]) : 0;
            uint8_t v[16];
            if (!readBytes(uint64_t(e.value) + l + 8, v, 16))
                return false;
            const uint32_t a = readLe32(v), b = readLe32(v + 4), c = readLe32(v + 8), d = readLe32(v + 12);
            // Neighbouring levels are swapped on the way in, so file order a, b, c, d is stored as
            // b, a, d, c. decodeCr2Raw indexes the array by position in the 2 x 2 filter cell and
            // depends on this order.
            whiteBalance_[0] = uint16_t(b);
            whiteBalance_[1] = uint16_t(a);
            whiteBalance_[2] = uint16_t(d);
            whiteBalance_[3] = uint16_t(c);
            break;
        }
        case 224: {
            if (e.type != 3 || e.count != 17)
                return false;
            uint8_t raw[34];
            if (!readBytes(e.value, raw, 34))
                return false;
            uint16_t s[17];
            for (int i = 0; i < 17; ++i)
                s[i] = readLe16(raw + 2 * i);
            // The crop and mask edges are stored as they come. open() checks the crop against the
            // sensor size, while the mask is checked only when decodeCr2Raw wants to use it.
            sensorWidth_ = s[1];
            sensorHeight_ = s[2];
            cropLeft_ = s[5];
            cropTop_ = s[6];
            cropRight_ = s[7];
            cropBottom_ = s[8];
            maskLeft_ = s[9];
            maskTop_ = s[10];
            maskRight_ = s[11];
            maskBottom_ = s[12];
            break;
        }
        case 16385: {
            if (e.type != 3 && e.type != 7)
                return false;
            const uint64_t count = e.count;
            // The array's length tells its layout: 582 and 653 have fixed positions, and other
            // lengths from 501 up carry a version in their first word.
            if (count != 582 && count != 653 && count < 501)
                return false;
            // Checked before the vector is allocated, so that a false count cannot demand more
            // memory than the file's own size.
            if (2 * count > streamSize_)
                return false;
            std::vector<uint8_t> raw(2 * count);
            if (!readBytes(e.value, raw.data(), raw.size()))
                return false;
            // Positions below count 16-bit words, not bytes: word 63 starts at byte 126.
            auto d = [&](uint64_t i) { return readLe16(&raw[2 * i]); };
            auto takeWhiteBalance = [&](uint64_t at) {
                for (int k = 0; k < 4; ++k)
                    whiteBalance_[k] = d(at + uint64_t(k));
            };
            auto takeBlack = [&](uint64_t at) {
                if (count >= at + 4)
                    for (int k = 0; k < 4; ++k)
                        channelBlack_[k] = d(at + uint64_t(k));
            };
            if (count == 582) {
                takeWhiteBalance(25);
            } else if (count == 653) {
                takeWhiteBalance(34);
            } else {
                // The version is signed, and negative ones keep the white balance at a different
                // place. This entry overwrites levels taken from tag 41 when it comes later.
                const int16_t version = int16_t(d(0));
                if (version >= 0 && count >= 67)
                    takeWhiteBalance(63);
                else if (version < 0 && count >= 75)
                    takeWhiteBalance(71);
                if (version == 1)
                    takeBlack(196);
                else if ((version >= 2 && version <= 7) || version == 9) {
                    // For the excluded model, and for versions without a branch here, the channel
                    // blacks stay 0, and decodeCr2Raw then finds the black level by other means.
                    if (model_ != 0x80000254)
                        takeBlack(231);
                } else if (version == 10)
                    takeBlack(model_ == 0x80000286 || model_ == 0x80000327 ? 251 : 276);
                else if (version == 11)
                    takeBlack(276);
                else if (version >= 12 && version <= 15)
                    takeBlack(326);
                else if (version == -4)
                    takeBlack(333);
                else if (version == -3)
                    takeBlack(264);
            }
            break;
        }
        default:
            break;
        }
    }
    return true;
}

bool ImageReaderCR2::open(std::istream& stream, const ImageTagMap&) {
    // Every field filled by parsing is reset from here on, because a tag absent from the file
    // leaves its field untouched and the later checks rely on 0 meaning absent.
    close();
    developed_.clear();
    decoded_ = false;
    stream_ = &stream;
    stream.clear();
    const std::streampos here = stream.tellg();
    stream.seekg(0, std::ios_base::end);
    const std::streamoff end = stream.tellg();
    stream.seekg(here);
    // A stream that cannot seek reports -1 here and is refused together with an empty one.
    if (end <= 0)
        return false;
    streamSize_ = uint64_t(end);
    info = ImageInfo();
    sensorWidth_ = sensorHeight_ = 0;
    cropLeft_ = cropTop_ = cropRight_ = cropBottom_ = 0;
    maskLeft_ = maskTop_ = maskRight_ = maskBottom_ = 0;
    model_ = 0;
    whiteBalanceIndex_ = 0;
    std::fill(std::begin(whiteBalance_), std::end(whiteBalance_), 0);
    std::fill(std::begin(channelBlack_), std::end(channelBlack_), 0);
    sliceCount_ = sliceWidth_ = lastSliceWidth_ = 0;
    rawOffset_ = rawBytes_ = 0;

    uint8_t header[16];
    // The TIFF mark is "II" and 42; the bytes "CR", 2, 0 tell CR2 from other TIFF files.
    if (!readBytes(0, header, 16) || header[0] != 'I' || header[1] != 'I' || readLe16(header + 2) != 42 ||
        header[8] != 'C' || header[9] != 'R' || header[10] != 2 || header[11] != 0)
        return false;
    const uint32_t ifd0 = readLe32(header + 4);
    const uint32_t rawIfd = readLe32(header + 12);

    // Each row pairs the code used as the key in info.tags with the TIFF tag it is filled from.
    static const PropertyRow ifd0Rows[] = {{10, 0x0103}, {11, 0x010D}, {12, 0x010E}, {13, 0x010F}, {14, 0x0110},
                                           {15, 0x0112}, {16, 0x011A}, {17, 0x011B}, {18, 0x011D}, {19, 0x0128},
                                           {20, 0x0129}, {21, 0x0131}, {22, 0x0132}, {23, 0x013B}, {25, 0x013C},
                                           {29, 0x0154}, {30, 0x0155}, {33, 0x02BC}};
    // Built once, on the first open(). Codes run on through each group in step with the tags, so
    // the order and length of these arrays fix the codes: the 21 tags of the second group take 59
    // to 79 and the 16 of the third take 80 to 95.
    static const std::vector<PropertyRow> exifRows = [] {
        std::vector<PropertyRow> rows;
        const uint16_t first[] = {0x829A, 0x829D, 0x8822, 0x8824, 0x8827, 0x8828};
        for (int i = 0; i < 6; ++i)
            rows.push_back({47 + i, first[i]});
        const uint16_t second[] = {0x9000, 0x9003, 0x9004, 0x9101, 0x9102, 0x9201, 0x9202, 0x9203, 0x9204, 0x9205, 0x9206,
                                   0x9207, 0x9208, 0x9209, 0x920A, 0x9214, 0x927C, 0x9286, 0x9290, 0x9291, 0x9292};
        for (int i = 0; i < 21; ++i)
            rows.push_back({59 + i, second[i]});
        const uint16_t third[] = {0xA000, 0xA001, 0xA002, 0xA003, 0xA004, 0xA20B, 0xA20C, 0xA20E,
                                  0xA20F, 0xA210, 0xA214, 0xA215, 0xA217, 0xA300, 0xA301, 0xA302};
        for (int i = 0; i < 16; ++i)
            rows.push_back({80 + i, third[i]});
        for (int i = 0; i < 12; ++i)
            rows.push_back({96 + i, uint16_t(0xA401 + i)});
        rows.push_back({108, 0xA420});
        return rows;
    }();
    static const std::vector<PropertyRow> gpsRows = [] {
        std::vector<PropertyRow> rows;
        for (int tag = 0; tag <= 0x1E; ++tag)
            rows.push_back({115 + tag, uint16_t(tag)});
        return rows;
    }();

    std::vector<Entry> entries;
    if (!readTiffIfd(ifd0, entries))
        return false;
    readIfdProperties(entries, ifd0Rows, sizeof ifd0Rows / sizeof ifd0Rows[0]);
    // Two entries of the main directory hold offsets of further directories, Exif (0x8769) and GPS
    // (0x8825). The maker note is reached through the Exif one.
    for (const Entry& e : entries) {
        if (e.tag == 0x8769) {
            std::vector<Entry> exif;
            if (!readTiffIfd(e.value, exif))
                return false;
            readIfdProperties(exif, exifRows.data(), exifRows.size());
            for (const Entry& x : exif)
                if (x.tag == 0x927C && !parseCanonMakerNote(x.value))
                    return false;
        } else if (e.tag == 0x8825) {
            std::vector<Entry> gps;
            if (!readTiffIfd(e.value, gps))
                return false;
            readIfdProperties(gps, gpsRows.data(), gpsRows.size());
        }
    }

    std::vector<Entry> raw;
    if (!readTiffIfd(rawIfd, raw))
        return false;
    // The directory of the raw image gives the strip's offset (273), its byte count (279) and the
    // slice layout (50752). Type 4 with count 1 means that the entry holds the number itself; the
    // three slice words need 6 bytes and so lie at an offset.
    for (const Entry& e : raw) {
        if (e.tag == 273) {
            if (e.type != 4 || e.count != 1)
                return false;
            rawOffset_ = e.value;
        } else if (e.tag == 279) {
            if (e.type != 4 || e.count != 1)
                return false;
            rawBytes_ = e.value;
        } else if (e.tag == 50752) {
            if (e.type != 3 || e.count != 3)
                return false;
            uint8_t s[6];
            if (!readBytes(e.value, s, 6))
                return false;
            sliceCount_ = readLe16(s);
            sliceWidth_ = readLe16(s + 2);
            lastSliceWidth_ = readLe16(s + 4);
        }
    }
    // The sensor size comes only from the maker note, so a file without that entry ends here.
    if (sensorWidth_ == 0 || sensorHeight_ == 0)
        return false;
    // Without slices the whole sensor width counts as the single last slice.
    if (sliceCount_ == 0)
        lastSliceWidth_ = sensorWidth_;
    // Slices must fill a sensor row exactly, as decodeCr2Raw writes them side by side without
    // further checks. Two slices of 1000 and a last one of 900 need a width of 2900.
    if (uint32_t(sensorWidth_) != uint32_t(sliceCount_) * sliceWidth_ + lastSliceWidth_)
        return false;
    // The visible area must lie inside the sensor frame.
    if (cropRight_ < cropLeft_ || cropBottom_ < cropTop_ || cropRight_ >= sensorWidth_ || cropBottom_ >= sensorHeight_)
        return false;
    camera_ = kDefaultCamera;
    if (const CameraParameters* row = findCamera(model_))
        camera_ = *row;

    // The crop edges are inclusive: left 100 and right 3099 make 3000 columns.
    info.width = uint64_t(cropRight_) - cropLeft_ + 1;
    info.height = uint64_t(cropBottom_) - cropTop_ + 1;
    info.channels = 3;
    info.type = DT_UINT16;
    info.roles[int(ChannelRole::R)] = 0;
    info.roles[int(ChannelRole::G)] = 1;
    info.roles[int(ChannelRole::B)] = 2;
    return true;
}

// Only the stream is dropped. An image already developed stays in memory, so its rows can still be
// read afterwards.
bool ImageReaderCR2::close() {
    stream_ = nullptr;
    return true;
}

bool ImageReaderCR2::readTile(uint64_t, uint64_t, void*) { return false; }

// Develops the full sensor frame into developed_, in order: unpack, subtract black and
// white-balance, demosaic, convert colours. Each failure returns false with decoded_ still unset,
// so the next readScanline() starts over.
bool ImageReaderCR2::decodeCr2Raw() {
    if (!stream_)
        return false;
    const uint64_t W = sensorWidth_, H = sensorHeight_;
    // The sum is taken in 64 bits, since two 32-bit numbers could wrap.
    if (rawBytes_ == 0 || uint64_t(rawOffset_) + rawBytes_ > streamSize_)
        return cr2Error("the raw data lies outside the file");
    std::vector<uint8_t> strip(rawBytes_);
    if (!readBytes(rawOffset_, strip.data(), strip.size()))
        return cr2Error("the raw data cannot be read");
    auto decoder = LosslessJpegDecoder::create(strip.data(), strip.size(), false);
    if (!decoder)
        return cr2Error("the raw data is not lossless JPEG");
    const uint64_t rowSamples = uint64_t(decoder->width()) * uint64_t(decoder->components());
    // The coded frame must carry every sensor sample; each takes at least one bit of the data.
    if (rowSamples * uint64_t(decoder->height()) < W * H || W * H > 8 * uint64_t(rawBytes_))
        return cr2Error("the coded frame is smaller than the sensor");

    std::vector<uint16_t> raw(W * H, 0);
    {
        int jpegRow = 0;
        const uint16_t* row = nullptr;
        // Starting with a used-up row makes the first call of next() fetch row 0.
        uint64_t used = rowSamples;
        auto next = [&]() -> uint16_t {
            if (used == rowSamples) {
                row = decoder->decodeRow(jpegRow++);
                used = 0;
            }
            return row[used++];
        };
        // Samples are one continuous run that fills the slices one after another, each from top to
        // bottom, regardless of where the coded rows end. With one slice of 3, a last one of 2 and
        // H = 2, samples 0-2 and 3-5 fill columns 0-2 of rows 0 and 1, then 6-7 and 8-9 fill
        // columns 3-4.
        for (uint64_t i = 0; i <= sliceCount_; ++i) {
            const uint64_t width = i == sliceCount_ ? lastSliceWidth_ : sliceWidth_;
            for (uint64_t r = 0; r < H; ++r) {
                uint16_t* out = &raw[r * W + i * sliceWidth_];
                for (uint64_t c = 0; c < width; ++c)
                    out[c] = next();
            }
        }
    }
    // The decoder was created over the bytes of strip, so it goes first. Both are released early
    // to keep peak memory down while the larger RGB buffer is built.
    decoder.reset();
    std::vector<uint8_t>().swap(strip);

    // Black level: the channels' own levels, the masked border's mean, or the camera's default.
    int64_t black = (int64_t(channelBlack_[0]) + channelBlack_[1] + channelBlack_[2] + channelBlack_[3]) / 4;
    // Unlike the crop, the mask's right and bottom edges are exclusive, so they may equal the
    // sensor size.
    if (black == 0 && maskRight_ > maskLeft_ && maskBottom_ > maskTop_ && maskRight_ <= W && maskBottom_ <= H) {
        uint64_t sum = 0;
        for (uint64_t r = maskTop_; r < maskBottom_; ++r)
            for (uint64_t c = maskLeft_; c < maskRight_; ++c)
                sum += raw[r * W + c];
        black = int64_t(sum / (uint64_t(maskBottom_ - maskTop_) * uint64_t(maskRight_ - maskLeft_)));
    }
    if (black == 0)
        black = camera_.black;
    // A range of 0 or less would leave no usable signal and break the clip values computed from
    // it.
    const int64_t range = int64_t(camera_.white) - black;
    if (range <= 0)
        return cr2Error("the white level " + std::to_string(camera_.white) + " does not exceed the black level " +
                        std::to_string(black));
    // The smallest level sets the common scale, and each level is a divisor below; testing the
    // minimum covers all four.
    const uint16_t m = *std::min_element(whiteBalance_, whiteBalance_ + 4);
    if (m == 0)
        return cr2Error("a white-balance level is 0");
    // Maps a position in the 2 x 2 filter cell to its white-balance entry. The levels are ordered
    // for pattern 0x00010102; the other patterns swap columns, rows or both.
    int k[4] = {0, 1, 2, 3};
    switch (camera_.pattern) {
    case 0x01000201: k[0] = 1; k[1] = 0; k[2] = 3; k[3] = 2; break;
    case 0x02010100: k[0] = 3; k[1] = 2; k[2] = 1; k[3] = 0; break;
    case 0x01020001: k[0] = 2; k[1] = 3; k[2] = 0; k[3] = 1; break;
    default: break;
    }
    uint32_t clip[4], scale[4];
    for (int p = 0; p < 4; ++p) {
        const uint32_t level = whiteBalance_[k[p]];
        // Sensor steps at which this position counts as full white. With m = 1000 and a range of
        // 3967, a level of 1000 clips at 3967 and one of 2000 at 1983. As both are stretched to
        // 65535, the second is amplified twice as much, which is the white balance.
        clip[p] = uint32_t(int64_t(m) * range / int64_t(level));
        // A clip value of 0 would divide by zero; it stands for a single step.
        scale[p] = 0xFFFFFFFFu / std::max<uint32_t>(1, clip[p]);
    }
    ParallelExceptionHolder holder;
    const int threads = threadCount();
#pragma omp parallel for schedule(dynamic, 16) num_threads(threads)
    for (int64_t r = 0; r < int64_t(H); ++r) {
        uint16_t* row = &raw[uint64_t(r) * W];
        for (uint64_t c = 0; c < W; ++c) {
            // Odd rows add 2 and odd columns add 1, so row 3, column 4 has p = 2. The position
            // counts from the sensor's corner, not from the crop's.
            const int p = int(2 * (r & 1) + (c & 1));
            const int64_t x = std::max<int64_t>(int64_t(row[c]) - black, 0);
            // The scale is a 32-bit fixed-point factor. For a clip of 1983 it is 2165893, and 1983
            // times that, shifted right by 16, gives exactly 65535. The product needs the 64-bit
            // cast because its factors are 32-bit.
            row[c] = uint16_t((uint64_t(std::min<int64_t>(clip[p], x)) * scale[p]) >> 16);
        }
    }

    // Three samples for every sensor pixel, borders included; strides are given in samples, not
    // bytes.
    developed_.assign(W * H * 3, 0);
    if (!demosaicCfa(raw.data(), W, developed_.data(), W * 3, W, H, camera_.pattern)) {
        developed_.clear();
        return cr2Error("demosaicing refused the colour filter pattern");
    }
    std::vector<uint16_t>().swap(raw);

    // Colour: K = M S normalised by its row sums maps sRGB to camera colours; its inverse the other way.
    static const double S[9] = {0.412453, 0.357580, 0.180423, 0.212671, 0.715160, 0.072169, 0.019334, 0.119193, 0.950227};
    double K[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            K[3 * i + j] = 0;
            for (int l = 0; l < 3; ++l)
                K[3 * i + j] += camera_.colorMatrix[3 * i + l] * S[3 * l + j];
        }
    // With row sums of 1, equal camera values map to equal RGB values. Grey must stay grey here,
    // because white balance has already been applied to the samples.
    for (int i = 0; i < 3; ++i) {
        const double sum = K[3 * i] + K[3 * i + 1] + K[3 * i + 2];
        if (sum == 0 || !std::isfinite(sum)) {
            developed_.clear();
            return cr2Error("the colour matrix cannot be normalised");
        }
        for (int j = 0; j < 3; ++j)
            K[3 * i + j] /= sum;
    }
    const double det = K[0] * (K[4] * K[8] - K[5] * K[7]) - K[1] * (K[3] * K[8] - K[5] * K[6]) +
                       K[2] * (K[3] * K[7] - K[4] * K[6]);
    double inverse[9] = {};
    // The inverse is the transposed cofactors over the determinant. A determinant of 0 leaves it
    // all zero, and the picture comes out black.
    if (det != 0) {
        inverse[0] = (K[4] * K[8] - K[5] * K[7]) / det;
        inverse[1] = (K[2] * K[7] - K[1] * K[8]) / det;
        inverse[2] = (K[1] * K[5] - K[2] * K[4]) / det;
        inverse[3] = (K[5] * K[6] - K[3] * K[8]) / det;
        inverse[4] = (K[0] * K[8] - K[2] * K[6]) / det;
        inverse[5] = (K[2] * K[3] - K[0] * K[5]) / det;
        inverse[6] = (K[3] * K[7] - K[4] * K[6]) / det;
        inverse[7] = (K[1] * K[6] - K[0] * K[7]) / det;
        inverse[8] = (K[0] * K[4] - K[1] * K[3]) / det;
    }
    // The sRGB curve tabulated for every 16-bit value: a straight line up to 0.00304, a power
    // curve above. An input at half of full scale comes out at about 0.735 of it.
    std::vector<uint16_t> gamma(65536);
    for (int i = 0; i < 65535; ++i) {
        const double x = i / 65535.0;
        gamma[size_t(i)] = uint16_t(x <= 0.00304 ? int(12.92 * x * 65535) : int((1.055 * std::pow(x, 1 / 2.4) - 0.055) * 65535));
    }
    // Set directly, as rounding in the formula followed by truncation could yield 65534 for full
    // white.
    gamma[65535] = 65535;
    // Brightness in powers of two: a shift of 0 gives a gain of about 1.41, and 0.25 gives about
    // 1.68.
    const double gain = std::pow(2.0, 0.5 + camera_.exposureShift);
#pragma omp parallel for schedule(dynamic, 16) num_threads(threads)
    for (int64_t r = 0; r < int64_t(H); ++r) {
        uint16_t* px = &developed_[uint64_t(r) * W * 3];
        for (uint64_t c = 0; c < W; ++c, px += 3) {
            // The three inputs are copied first because the loop below overwrites the same pixel
            // in place.
            const double in[3] = {double(px[0]), double(px[1]), double(px[2])};
            for (int i = 0; i < 3; ++i) {
                const double o = gain * (inverse[3 * i] * in[0] + inverse[3 * i + 1] * in[1] + inverse[3 * i + 2] * in[2]);
                // Clamping comes before the cast, since converting a double outside the range of
                // int is undefined; a value that is not finite becomes 0. The second clamp keeps
                // the table index within 0 to 65535.
                const int v = std::isfinite(o) ? int(std::clamp(o, -1.0, 65536.0)) : 0;
                px[i] = gamma[size_t(std::clamp(v, 0, 65535))];
            }
        }
    }
    holder.rethrowIfFailed();
    decoded_ = true;
    return true;
}

// The first call pays for developing the whole image; later ones only copy. Nothing guards that
// first call against a second thread, so callers must not share a reader without their own lock.
bool ImageReaderCR2::readScanline(uint64_t row, void* buffer) {
    if (row >= info.height)
        return false;
    if (!decoded_ && !decodeCr2Raw())
        return false;
    const uint64_t W = sensorWidth_;
    // Moves from crop to sensor coordinates: with cropTop_ = 50 and cropLeft_ = 100, row 0 starts
    // at sensor row 50, column 100. The buffer must hold 6 bytes per pixel, three samples of two
    // bytes.
    std::memcpy(buffer, &developed_[((row + cropTop_) * W + cropLeft_) * 3], info.width * 3 * 2);
    return true;
}
