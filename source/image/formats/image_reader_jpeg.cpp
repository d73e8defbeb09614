/*
 * Decodes JPEG streams through libjpeg as a series of frames: the main image, further pictures of
 * a multi-picture file, and last a 16-bit frame computed from FLIR thermal data. selectFrame()
 * finds where a frame starts, reads its header into info and collects tags, further frames and
 * thermal data from the saved markers; pixels are decoded when rows are asked for. Rows are cheap
 * in rising order, while a step back reopens the frame. Library errors jump to the setjmp of the
 * method that made the call, which then drops the decoder and resets current_.
 */
#include "image/formats/image_reader_jpeg.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <map>

#include "image/formats/exif_block.h"
#include "image/formats/jpeg_codec.h"

namespace {

// The identifiers that the XMP specification prescribes for the standard and the extension packets.
const char kXmpId[] = "http://ns.adobe.com/xap/1.0/";                 // 29 bytes with its zero
const char kExtendedXmpId[] = "http://ns.adobe.com/xmp/extension/";   // 35 bytes with its zero
constexpr size_t kXmpIdSize = sizeof kXmpId;
constexpr size_t kExtendedXmpIdSize = sizeof kExtendedXmpId;
// Identifier, 32-byte GUID, full length and chunk offset precede the chunk data.
constexpr size_t kExtendedXmpHeader = kExtendedXmpIdSize + 32 + 4 + 4;

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
float leFloat(const uint8_t* p) {
    const uint32_t bits = le32(p);
    float v;
    // Copying the bits avoids reading a float through a pointer of another type, which the
    // language leaves undefined.
    std::memcpy(&v, &bits, 4);
    return v;
}
uint32_t swap32(uint32_t v) { return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24); }

bool startsWith(const jpeg_saved_marker_ptr m, const void* id, size_t size) {
    // The length is tested first so that a short marker is not compared beyond its end.
    return m->data_length >= size && std::memcmp(m->data, id, size) == 0;
}

}  // namespace

// libjpeg works with pointers to the error and source managers, so the three are kept together on
// the heap and must not be moved while the decoder exists. started records that
// jpeg_start_decompress() has run.
struct ImageReaderJPEG::Decoder {
    jpeg_decompress_struct cinfo;
    JpegErrorManager error;
    JpegSourceManager source;
    bool created = false;
    bool started = false;
};

ImageReaderJPEG::ImageReaderJPEG() = default;

ImageReaderJPEG::~ImageReaderJPEG() {
    try {
        close();
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
    }
}

bool ImageReaderJPEG::open(std::istream& stream, const ImageTagMap& options) {
    stream_ = &stream;
    // The image may begin in the middle of a stream, so its position is remembered for frame 0 and
    // for the marker walk in findFrameStart(). A stream that cannot tell its position gives -1,
    // which becomes 0.
    start_ = stream.tellg();
    if (start_ < 0)
        start_ = 0;
    options_ = options;
    // Without this, selectFrame(0) could take the frame of an earlier stream for the current one
    // and return at once.
    current_ = -1;
    return selectFrame(0);
}

bool ImageReaderJPEG::close() {
    endDecoding();
    stream_ = nullptr;
    current_ = -1;
    frames_.clear();
    return true;
}

uint64_t ImageReaderJPEG::currentFrame() const {
    return current_ < 0 ? ~uint64_t(0) : static_cast<uint64_t>(current_);
}

// frames_ is filled from multi-picture data alone, so a plain JPEG has it empty and still counts
// as 1. The thermal frame is not included; its index is this count.
uint64_t ImageReaderJPEG::frameCount() const { return std::max<uint64_t>(1, frames_.size()); }

bool ImageReaderJPEG::readTile(uint64_t, uint64_t, void*) { return false; }

// Common exit after a library error. An exception held in streamError_ is thrown again here,
// outside the library's own calls and after its memory is released; any other error gives false.
bool ImageReaderJPEG::failAfterLibraryError() {
    if (decoder_) {
        jpeg_destroy_decompress(&decoder_->cinfo);
        decoder_.reset();
    }
    current_ = -1;
    rowsConsumed_ = 0;
    if (streamError_) {
        std::exception_ptr error = streamError_;
        // Cleared before the throw, or the next library error would raise the same exception
        // again.
        streamError_ = nullptr;
        std::rethrow_exception(error);
    }
    return false;
}

void ImageReaderJPEG::endDecoding() {
    if (!decoder_)
        return;
    Decoder* d = decoder_.get();
    // Finishing or aborting can itself report an error, which jumps back to this point.
    if (setjmp(d->error.jump)) {
        jpeg_destroy_decompress(&d->cinfo);
        decoder_.reset();
        current_ = -1;
        // After such an error no JPEG frame can be selected until the next open().
        stream_ = nullptr;
        return;
    }
    if (d->started && rowsConsumed_ > 0) {
        // libjpeg treats finishing before the last row as an error, so an image read in part is
        // aborted instead.
        if (d->cinfo.output_scanline < d->cinfo.output_height)
            jpeg_abort_decompress(&d->cinfo);
        else
            jpeg_finish_decompress(&d->cinfo);
    }
    jpeg_destroy_decompress(&d->cinfo);
    decoder_.reset();
    current_ = -1;
    rowsConsumed_ = 0;
}

// Walks the segments of the first image up to its MPF segment and adds the picture's offset. For
// frames other than 0 the caller must have checked that the index lies within frames_.
bool ImageReaderJPEG::findFrameStart(uint64_t frame, std::streamoff& start) {
    if (frame == 0) {
        start = start_;
        return true;
    }
    // The multi-picture offsets count from the TIFF header of the first image's MPF segment.
    std::istream& in = *stream_;
    in.clear();
    in.seekg(start_);
    if (!in)
        return false;
    while (true) {
        const std::streamoff markerAt = static_cast<std::streamoff>(in.tellg());
        uint8_t marker[2];
        if (!in.read(reinterpret_cast<char*>(marker), 2) || marker[0] != 0xFF)
            return false;
        // The start-of-image marker has no length field, so the next marker follows directly.
        if (marker[1] == 0xD8)
            continue;
        // At the end of the image or the start of the scan the header segments are over, and no
        // MPF segment was found.
        if (marker[1] == 0xD9 || marker[1] == 0xDA)
            return false;
        uint8_t lengthBytes[2];
        if (!in.read(reinterpret_cast<char*>(lengthBytes), 2))
            return false;
        const uint16_t length = uint16_t(lengthBytes[0] << 8 | lengthBytes[1]);
        // The length counts its own two bytes; anything smaller would make the skip below go
        // backwards.
        if (length < 2)
            return false;
        if (marker[1] == 0xE2 && length >= 6) {
            char id[4];
            if (!in.read(id, 4))
                return false;
            if (std::memcmp(id, "MPF\0", 4) == 0) {
                // Marker, length and identifier take 2 + 2 + 4 bytes before the TIFF header. With
                // the marker at 100 and an offset of 5000, the picture starts at 5108.
                start = markerAt + 8 + frames_[frame].offset;
                return true;
            }
            // Of the counted bytes, the two of the length and the four of the identifier have been
            // read already.
            in.seekg(length - 6, std::ios_base::cur);
        } else {
            in.seekg(length - 2, std::ios_base::cur);
        }
        if (!in)
            return false;
    }
}

bool ImageReaderJPEG::startDecoder(std::streamoff start) {
    const int grey = options_.count(ImageTag::Grayscale) ? options_.at(ImageTag::Grayscale).toInt32() : 0;
    const int scale = options_.count(ImageTag::ScaleDenominator) ? options_.at(ImageTag::ScaleDenominator).toInt32() : 0;
    // Earlier decoding may have run into the end of the stream, and a seek fails while the error
    // flags are set.
    stream_->clear();
    stream_->seekg(start);
    if (!*stream_)
        return false;
    rowsConsumed_ = 0;
    decoder_ = std::make_unique<Decoder>();
    Decoder* d = decoder_.get();
    // The error manager and the jump target below have to be in place before the first library
    // call, since creating the decoder can already fail.
    d->cinfo.err = initJpegErrorManager(d->error);
    if (setjmp(d->error.jump))
        return failAfterLibraryError();
    jpeg_create_decompress(&d->cinfo);
    d->created = true;
    attachJpegSource(&d->cinfo, d->source, *stream_, streamError_);
    // Markers are kept only if this is requested before the header is read. APP1 carries Exif, XMP
    // and FLIR data, APP2 the MPF segment; 0xFFFF keeps them whole, as a segment's length has 16
    // bits.
    jpeg_save_markers(&d->cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&d->cinfo, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&d->cinfo, FALSE);
    if (grey)
        d->cinfo.out_color_space = JCS_GRAYSCALE;
    // Other values leave the image at full size. At one eighth, 4000 x 3000 becomes 500 x 375, and
    // quality settings are lowered for speed.
    if (scale == 8) {
        d->cinfo.scale_num = 1;
        d->cinfo.scale_denom = 8;
        d->cinfo.dct_method = JDCT_IFAST;
        d->cinfo.do_fancy_upsampling = FALSE;
        d->cinfo.do_block_smoothing = FALSE;
    }
    // Fills in the output size and component count without starting to decode, so selectFrame()
    // can report them.
    jpeg_calc_output_dimensions(&d->cinfo);
    return true;
}

bool ImageReaderJPEG::selectFrame(uint64_t frame) {
    // The thermal frame follows the JPEG images.
    if (!thermal_.empty() && frame == frameCount()) {
        endDecoding();
        info = ImageInfo();
        info.width = thermal_.width;
        info.height = thermal_.height;
        info.channels = 1;
        info.type = DT_UINT16;
        info.roles[int(ChannelRole::I)] = 0;
        info.tags = thermalTags_;
        current_ = static_cast<int64_t>(frame);
        rowsConsumed_ = 0;
        return true;
    }
    if (frame != 0 && frame >= frames_.size())
        return false;
    // The frame keeps its decoding position when it is selected again.
    if (current_ >= 0 && static_cast<uint64_t>(current_) == frame)
        return true;
    endDecoding();
    // Tested after endDecoding(), which drops the stream if the library fails there.
    if (!stream_ || stream_->bad())
        return false;
    stream_->clear();
    std::streamoff start = 0;
    if (!findFrameStart(frame, start))
        return false;
    if (!startDecoder(start))
        return false;

    jpeg_decompress_struct& c = decoder_->cinfo;
    info = ImageInfo();
    info.width = c.output_width;
    info.height = c.output_height;
    info.channels = static_cast<uint64_t>(c.output_components);
    info.type = DT_UINT8;
    // Images with another number of components, such as CMYK, get no roles here.
    if (info.channels == 1) {
        info.roles[int(ChannelRole::I)] = 0;
    } else if (info.channels == 3) {
        info.roles[int(ChannelRole::R)] = 0;
        info.roles[int(ChannelRole::G)] = 1;
        info.roles[int(ChannelRole::B)] = 2;
    }
    // Has to follow the reset of info, because the markers write their tags into it.
    readSavedMarkers();
    current_ = static_cast<int64_t>(frame);
    return true;
}

void ImageReaderJPEG::readSavedMarkers() {
    jpeg_decompress_struct& c = decoder_->cinfo;
    // data points into the library's saved markers, which last as long as the decoder; the chunks
    // are used up before this method returns.
    struct Chunk {
        uint32_t offset;
        const uint8_t* data;
        size_t size;
    };
    std::vector<Chunk> chunks;
    const uint8_t* guid = nullptr;
    uint32_t fullLength = 0;
    std::vector<uint8_t> flir;

    for (jpeg_saved_marker_ptr m = c.marker_list; m; m = m->next) {
        const uint8_t* data = m->data;
        const size_t size = m->data_length;
        if (m->marker == JPEG_APP0 + 1) {
            if (startsWith(m, "Exif\0\0", 6)) {
                parseExifBlock(data, size, info.tags);
            } else if (startsWith(m, kXmpId, kXmpIdSize)) {
                info.tags[ImageTag::Xmp] = bytesTag(data + kXmpIdSize, size - kXmpIdSize);
            } else if (startsWith(m, kExtendedXmpId, kExtendedXmpIdSize) && size >= kExtendedXmpHeader) {
                // Chunks of one packet share the GUID and the full length; each says where it goes.
                const uint8_t* id = data + kExtendedXmpIdSize;
                const uint32_t length = be32(id + 32);
                if (!guid) {
                    guid = id;
                    fullLength = length;
                }
                if (std::memcmp(id, guid, 32) == 0 && length == fullLength)
                    chunks.push_back({be32(id + 36), data + kExtendedXmpHeader, size - kExtendedXmpHeader});
            } else if (size >= 8 && std::memcmp(data, "FLIR", 4) == 0) {
                // Thermal data may be spread over several segments; the parts behind their 8-byte
                // heads are joined in file order and parsed as one block at the end.
                flir.insert(flir.end(), data + 8, data + size);
            }
        } else if (m->marker == JPEG_APP0 + 2 && startsWith(m, "MPF\0", 4)) {
            parseMpf(data, size, info.tags);
            const auto count = info.tags.find(ImageTag::MPNumberOfImages);
            const auto entries = info.tags.find(ImageTag::MPEntry);
            // Only an empty list is filled, so an MPF segment in a later picture does not replace
            // the frames found in the first one.
            if (count != info.tags.end() && count->second.toUInt32() != 0 && frames_.empty() &&
                entries != info.tags.end()) {
                const std::string raw = tagBytes(entries->second);
                const uint32_t n = count->second.toUInt32();
                if (raw.size() == size_t(n) * 16 && size >= 8) {
                    // The TIFF header right after the identifier names the byte order, "MM" for
                    // big-endian.
                    const bool bigEndian = data[4] == 'M' && data[5] == 'M';
                    for (uint32_t i = 0; i < n; ++i) {
                        uint32_t words[4];
                        std::memcpy(words, raw.data() + 16 * size_t(i), 16);
                        if (bigEndian)
                            for (uint32_t& w : words)
                                w = swap32(w);
                        // A 1 in this byte marks a large thumbnail, as in type 0x010001. Those are
                        // left out, so frame numbers can differ from the picture numbers in the
                        // MPF index.
                        if (((words[0] >> 16) & 0xFF) != 1)
                            frames_.push_back({words[0], words[1], words[2], words[3]});
                    }
                }
            }
        }
    }

    // The extension packet holds exactly its declared length. One that declares more than the chunks carry
    // is incomplete and left out, so a crafted length never sizes a buffer.
    if (!chunks.empty() && fullLength > 0) {
        size_t carried = 0;
        for (const Chunk& chunk : chunks)
            carried += chunk.size;
        if (fullLength <= carried) {
            std::string packet(fullLength, '\0');
            // Chunks may come in any order, since each is copied to its own offset. Whatever
            // passes the end is cut: with a full length of 100, a chunk of 30 bytes at offset 80
            // gives 20.
            for (const Chunk& chunk : chunks) {
                if (chunk.offset >= fullLength)
                    continue;
                const size_t n = std::min<size_t>(chunk.size, fullLength - chunk.offset);
                std::memcpy(packet.data() + chunk.offset, chunk.data, n);
            }
            info.tags[ImageTag::ExtendedXmp] = bytesTag(packet);
        }
    }
    // Comes last because it copies info.tags for the thermal frame, and they must be complete by
    // then.
    parseFlir(flir);
}

// Reads a header of at least 64 bytes and a directory of 32-byte entries, of which type 1 gives
// the raw thermal image and type 32 the calibration. Both are stored for readScanline(), which
// turns raw values into temperatures.
void ImageReaderJPEG::parseFlir(const std::vector<uint8_t>& data) {
    if (data.size() < 64)
        return;
    const uint8_t* p = data.data();
    // A big-endian number read as little-endian comes out huge: 100 turns into 0x64000000. Such a
    // value switches swapping on for the header and the directory; record contents are read as
    // little-endian either way.
    const bool swap = le32(p + 20) >= 65537;
    auto number = [&](uint32_t v) { return swap ? swap32(v) : v; };
    const uint64_t directory = number(le32(p + 24));
    const uint64_t count = number(le32(p + 28));
    // The first test keeps the subtraction from wrapping, and the second makes sure that the whole
    // directory lies inside the data.
    if (directory >= data.size() || count > (data.size() - directory) / 32)
        return;
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* e = p + directory + 32 * i;
        const uint16_t type = swap ? uint16_t(e[0] << 8 | e[1]) : le16(e);
        const uint64_t offset = number(le32(e + 12));
        const uint64_t length = number(le32(e + 16));
        // A record that does not fit is passed over and the remaining entries are still tried.
        if (offset > data.size() || length > data.size() - offset)
            continue;
        const uint8_t* r = p + offset;
        if (type == 1 && length >= 32) {
            // The record stores the last column and row, so 639 and 479 mean 640 x 480. The
            // samples then need 32 + 2 * 640 * 480 = 614432 bytes.
            const uint64_t width = uint64_t(le16(r + 12)) + 1;
            const uint64_t height = uint64_t(le16(r + 16)) + 1;
            if (length >= 32 + 2 * width * height) {
                typed_image<uint16_t> raw(width, height, 1);
                for (uint64_t y = 0; y < height; ++y)
                    for (uint64_t x = 0; x < width; ++x)
                        raw.at(x, y, 0) = le16(r + 32 + 2 * (y * width + x));
                thermal_ = raw;
            }
        } else if (type == 32 && length >= 784) {
            // The last field read starts at byte 780 and takes 4, hence the minimum length of 784.
            calibration_.emissivity = leFloat(r + 32);
            calibration_.r1 = leFloat(r + 88);
            calibration_.b = leFloat(r + 92);
            calibration_.f = leFloat(r + 96);
            calibration_.o = static_cast<int32_t>(le32(r + 776));
            calibration_.r2 = leFloat(r + 780);
        }
    }
    thermalTags_ = info.tags;
}

// Expects a row not below output_scanline, which readScanline() ensures; for an earlier one the
// loop would not run and the buffer would stay as it was.
bool ImageReaderJPEG::decodeRow(uint64_t row, void* buffer) {
    Decoder* d = decoder_.get();
    if (setjmp(d->error.jump))
        return failAfterLibraryError();
    if (!d->started) {
        // Put off until the first row, so that opening a file just for its size and tags decodes
        // no pixels.
        jpeg_start_decompress(&d->cinfo);
        d->started = true;
    }
    if (row > d->cinfo.output_scanline)
        jpeg_skip_scanlines(&d->cinfo, static_cast<JDIMENSION>(row - d->cinfo.output_scanline));
    JSAMPROW rows[1] = {static_cast<JSAMPROW>(buffer)};
    while (d->cinfo.output_scanline <= row) {
        // No row delivered means the source ran dry without raising an error, and the decoder is
        // given up.
        if (jpeg_read_scanlines(&d->cinfo, rows, 1) != 1)
            return failAfterLibraryError();
    }
    // This is the next row the decoder can deliver. After row 4 it is 5, so row 5 goes on from
    // here while row 4 needs a restart.
    rowsConsumed_ = d->cinfo.output_scanline;
    return true;
}

bool ImageReaderJPEG::readScanline(uint64_t row, void* buffer) {
    if (!thermal_.empty() && current_ >= 0 && static_cast<uint64_t>(current_) == frameCount()) {
        if (row >= thermal_.height)
            return false;
        uint16_t* out = static_cast<uint16_t*>(buffer);
        const ThermalCalibration& k = calibration_;
        for (uint64_t x = 0; x < thermal_.width; ++x) {
            // Planck's law solved for temperature, with the camera's constants. The sample is
            // widened before the offset is added, as the offset may be negative.
            const float argument = k.r1 / (k.r2 * float(int64_t(thermal_.at(x, row, 0)) + k.o)) + k.f;
            const double kelvin = double(k.b) / std::log(double(argument));
            // Samples are hundredths of a kelvin, with one half added for rounding, so 298.15 K is
            // stored as 29815. The logarithm can yield NaN, which fails the comparison with 0
            // below and so becomes 0.
            const float scaled = 100.0f * static_cast<float>(kelvin) + 0.5f;
            // Values no temperature can have are kept inside the sample range.
            out[x] = !(scaled > 0) ? 0 : scaled >= 65535.0f ? 65535 : static_cast<uint16_t>(scaled);
        }
        return true;
    }
    if (!stream_ || current_ < 0 || row >= info.height)
        return false;
    if (!decoder_ || row < rowsConsumed_) {
        // A step backwards starts the frame again.
        const uint64_t frame = current_ < 0 ? 0 : static_cast<uint64_t>(current_);
        endDecoding();
        if (!selectFrame(frame))
            return false;
    }
    return decodeRow(row, buffer);
}
