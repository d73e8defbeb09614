/*
 * Reads and writes JPEG 2000 images through OpenJPEG, with Jp2Stream feeding the library's
 * callbacks from C++ streams. The reader walks the JP2 boxes itself, hands the bare codestream to
 * the decoder, and then serves either consecutive rows from one full decode or single tiles. The
 * writer takes tiles only, and finish must close the codestream. When georeferencing tags are
 * present, the writer produces the JP2 boxes itself, embedding a small TIFF that carries the tags;
 * otherwise the library writes them. Codec, image and stream adapter are released together by
 * close or finish.
 */
#include "image/formats/image_jp2.h"

#include <openjpeg.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "image/formats/format_bytes.h"
#include "image/formats/image_tags.h"
#include "image/formats/tiff_stream.h"
#include "image/formats/tiff_tags.h"

using namespace format_bytes;

namespace {

// A null message prints as empty text, and trailing newlines are dropped because endl adds one.
void printOpenJpegError(const char* message, void*) {
    std::string text = message ? message : "";
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    std::cerr << "openjpeg error: " << text << std::endl;
}

// Rounds up, so 1000 pixels in tiles of 256 give 4 tiles. The divisor must not be zero.
uint64_t ceilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Picks the smallest type that holds the bits, so 12 unsigned bits become DT_UINT16. A precision
// of 0 or above 32 falls back to DT_UINT8.
DataType typeOfPrecision(uint32_t precision, bool isSigned) {
    if (precision == 0 || precision > 32)
        return DT_UINT8;
    if (precision <= 8)
        return isSigned ? DT_INT8 : DT_UINT8;
    if (precision <= 16)
        return isSigned ? DT_INT16 : DT_UINT16;
    return isSigned ? DT_INT32 : DT_UINT32;
}

const uint8_t kGeoJp2Uuid[16] = {0xB1, 0x4B, 0xF8, 0xBD, 0x08, 0x3D, 0x4B, 0x43,
                                 0xA5, 0xAE, 0x8C, 0xD7, 0xD5, 0xA6, 0xCE, 0x03};

// The length field counts its own 8 header bytes, so a 7-byte body gives a box length of 15. The
// type must supply four characters.
std::string box(const char* type, const std::string& body) {
    std::string out;
    putBe32(out, uint32_t(8 + body.size()));
    return out + std::string(type, 4) + body;
}

}  // namespace

// ----------------------------------------------------------------------------------------------------------
// Stream adapter

// Seeks the library asks for are relative to where the stream stood when it was attached; an exception of
// the stream inside a callback is kept (the first one) and rethrown once control is back in the format class.
class Jp2Stream {
public:
    Jp2Stream() = default;
    // The library keeps a raw pointer to this object as callback data and the destructor frees the
    // handle, so a copy would lead to a double free.
    Jp2Stream(const Jp2Stream&) = delete;
    Jp2Stream& operator=(const Jp2Stream&) = delete;
    ~Jp2Stream();

    bool attachInput(std::istream& stream);
    bool attachOutput(std::ostream& stream);
    void reset();
    // True while a C++ stream is attached; the writer's finish uses it to tell whether there is
    // anything to end.
    bool valid() const { return in_ || out_; }
    opj_stream_t* handle() const { return stream_; }
    void rethrowError() const;

private:
    static OPJ_SIZE_T readCallback(void* buffer, OPJ_SIZE_T bytes, void* self);
    static OPJ_SIZE_T writeCallback(void* buffer, OPJ_SIZE_T bytes, void* self);
    static OPJ_OFF_T skipCallback(OPJ_OFF_T bytes, void* self);
    static OPJ_BOOL seekCallback(OPJ_OFF_T position, void* self);
    bool seekOutput(int64_t target);
    void keep(std::exception_ptr error);

    opj_stream_t* stream_ = nullptr;
    int64_t base_ = 0;
    std::istream* in_ = nullptr;
    std::ostream* out_ = nullptr;
    std::exception_ptr error_;
};

Jp2Stream::~Jp2Stream() { reset(); }

// Destroys only the library's handle. The C++ stream belongs to the caller and is merely
// forgotten.
void Jp2Stream::reset() {
    if (stream_)
        opj_stream_destroy(stream_);
    stream_ = nullptr;
    base_ = 0;
    in_ = nullptr;
    out_ = nullptr;
}

void Jp2Stream::keep(std::exception_ptr error) {
    if (!error_)
        error_ = error;
}

void Jp2Stream::rethrowError() const {
    if (error_)
        std::rethrow_exception(error_);
}

// Needs a stream that can report its position, because seeks from the library are translated
// through base_.
bool Jp2Stream::attachInput(std::istream& stream) {
    reset();
    const std::streampos here = stream.tellg();
    if (here == std::streampos(-1))
        return false;
    base_ = int64_t(here);
    const uint64_t length = remainingBytes(stream);
    stream_ = opj_stream_default_create(OPJ_TRUE);
    if (!stream_)
        return false;
    in_ = &stream;
    // The null argument is the function that would free the user data; this object manages its own
    // lifetime, so the library must not free it.
    opj_stream_set_user_data(stream_, this, nullptr);
    opj_stream_set_user_data_length(stream_, length);
    opj_stream_set_read_function(stream_, readCallback);
    opj_stream_set_skip_function(stream_, skipCallback);
    opj_stream_set_seek_function(stream_, seekCallback);
    return true;
}

bool Jp2Stream::attachOutput(std::ostream& stream) {
    reset();
    const std::streampos here = stream.tellp();
    // An output that cannot report its position is treated as starting at 0 rather than refused.
    base_ = here == std::streampos(-1) ? 0 : int64_t(here);
    stream_ = opj_stream_default_create(OPJ_FALSE);
    if (!stream_)
        return false;
    out_ = &stream;
    opj_stream_set_user_data(stream_, this, nullptr);
    opj_stream_set_write_function(stream_, writeCallback);
    opj_stream_set_skip_function(stream_, skipCallback);
    opj_stream_set_seek_function(stream_, seekCallback);
    return true;
}

// A short read returns the bytes obtained, and -1 tells the library that the stream has ended.
// Exceptions are caught here because they must not unwind through the C library's frames.
OPJ_SIZE_T Jp2Stream::readCallback(void* buffer, OPJ_SIZE_T bytes, void* data) {
    auto* self = static_cast<Jp2Stream*>(data);
    if (!self->in_)
        return OPJ_SIZE_T(-1);
    try {
        self->in_->read(static_cast<char*>(buffer), std::streamsize(bytes));
        const std::streamsize got = self->in_->gcount();
        // Reading up to the end sets the eof and fail bits, which would make the next skip fail,
        // so they are cleared after the count is taken.
        self->in_->clear();
        return got > 0 ? OPJ_SIZE_T(got) : OPJ_SIZE_T(-1);
    } catch (...) {
        self->keep(std::current_exception());
        return OPJ_SIZE_T(-1);
    }
}

// Reports all the bytes or none: a stream that is not good after the write counts as having taken
// nothing, which the library treats as an error.
OPJ_SIZE_T Jp2Stream::writeCallback(void* buffer, OPJ_SIZE_T bytes, void* data) {
    auto* self = static_cast<Jp2Stream*>(data);
    if (!self->out_)
        return 0;
    try {
        self->out_->write(static_cast<const char*>(buffer), std::streamsize(bytes));
        return self->out_->good() ? bytes : 0;
    } catch (...) {
        self->keep(std::current_exception());
        return 0;
    }
}

bool Jp2Stream::seekOutput(int64_t target) {
    out_->seekp(std::streamoff(target));
    if (!out_->fail())
        return true;
    // Past the end: the gap is filled with zeros.
    out_->clear();
    if (target < 0)
        return false;
    out_->seekp(0, std::ios::end);
    const std::streampos end = out_->tellp();
    // If the target lies inside the data already written, the seek failed for some other reason
    // than a gap, so the fail state is put back. With the end at 100 and a target of 120, 20 zeros
    // are written and the position ends at 120.
    if (end == std::streampos(-1) || int64_t(end) > target) {
        out_->setstate(std::ios::failbit);
        return false;
    }
    const std::string zeros(size_t(target - int64_t(end)), '\0');
    out_->write(zeros.data(), std::streamsize(zeros.size()));
    return out_->good();
}

// Returns the distance skipped, or -1 on failure. For output the relative distance becomes an
// absolute target, so that it shares the zero filling of seekOutput.
OPJ_OFF_T Jp2Stream::skipCallback(OPJ_OFF_T bytes, void* data) {
    auto* self = static_cast<Jp2Stream*>(data);
    try {
        if (self->in_) {
            self->in_->seekg(std::streamoff(bytes), std::ios::cur);
            return self->in_->fail() ? -1 : bytes;
        }
        if (self->out_) {
            const std::streampos here = self->out_->tellp();
            if (here == std::streampos(-1) || !self->seekOutput(int64_t(here) + bytes))
                return -1;
            return bytes;
        }
    } catch (...) {
        self->keep(std::current_exception());
    }
    return -1;
}

OPJ_BOOL Jp2Stream::seekCallback(OPJ_OFF_T position, void* data) {
    auto* self = static_cast<Jp2Stream*>(data);
    try {
        if (self->in_) {
            // A fail bit left by an earlier operation would make seekg do nothing, so the state is
            // cleared first.
            self->in_->clear();
            self->in_->seekg(std::streamoff(self->base_ + position));
            return self->in_->good() ? OPJ_TRUE : OPJ_FALSE;
        }
        if (self->out_)
            return self->seekOutput(self->base_ + position) ? OPJ_TRUE : OPJ_FALSE;
    } catch (...) {
        self->keep(std::current_exception());
    }
    return OPJ_FALSE;
}

// ----------------------------------------------------------------------------------------------------------
// Reader

ImageReaderJP2::ImageReaderJP2() : stream_(std::make_unique<Jp2Stream>()) {}

ImageReaderJP2::~ImageReaderJP2() {
    try {
        close();
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
    }
}

// The order matters: ending the decompression needs both codec and stream handle, so the stream is
// reset last. The null pointers make repeated calls harmless, which open and the destructor rely
// on.
bool ImageReaderJP2::close() {
    if (codec_) {
        if (stream_->handle() && decoded_)
            opj_end_decompress(codec_, stream_->handle());
        opj_destroy_codec(codec_);
    }
    codec_ = nullptr;
    if (image_)
        opj_image_destroy(image_);
    image_ = nullptr;
    stream_->reset();
    decoded_ = false;
    return true;
}

bool ImageReaderJP2::open(std::istream& stream, const ImageTagMap& options) {
    close();
    info = ImageInfo();
    // Stands for sRGB, and is what a bare codestream or an unrecognised colour space keeps. Values
    // 2 and 3 mark grey and YCC, which get no R, G and B roles below.
    int colourCode = 1;
    // A codestream starts with a marker whose first byte is 0xFF, whereas a JP2 file starts with
    // the length of its small signature box, whose first byte is 0.
    if (stream.peek() != 0xFF) {
        // Walk the boxes up to the codestream; every length must fit the file.
        uint64_t left = remainingBytes(stream);
        std::vector<uint64_t> ends;  // ends of the boxes entered, as counts of bytes left
        while (true) {
            uint8_t head[16];
            if (!readExact(stream, head, 8))
                return false;
            uint64_t length = be32(head);
            uint64_t headerSize = 8;
            // A length of 1 means that the real length follows as 64 bits, which makes the box
            // header 16 bytes long.
            if (length == 1) {
                if (!readExact(stream, head + 8, 8))
                    return false;
                length = uint64_t(be32(head + 8)) << 32 | be32(head + 12);
                headerSize = 16;
            }
            const std::string type(reinterpret_cast<char*>(head + 4), 4);
            // Tested before the length check because the last box may give its length as 0,
            // meaning up to the end of the file. The stream now stands on the first byte of the
            // codestream.
            if (type == "jp2c")
                break;
            if (length < headerSize || length > left) {
                std::cerr << "openjpeg error: a JP2 box length runs past the file" << std::endl;
                return false;
            }
            // Takes off the whole box, then gives the body back if the box is entered. With 200
            // bytes left, a jp2h box of 45 leaves 155, plus its 37-byte body makes 192, which is
            // what follows its header.
            left -= length;
            const uint64_t body = length - headerSize;
            if (type == "jp2h") {
                left += body;  // entered: its children are walked next
                continue;
            }
            if (type == "colr") {
                uint8_t colr[7];
                // The colour space number sits in bytes 3 to 6, after three single-byte fields, so
                // it is used only if the body has all seven bytes. The rest of the body is
                // skipped.
                const uint64_t take = std::min<uint64_t>(body, 7);
                if (!readExact(stream, colr, take))
                    return false;
                if (body > 6) {
                    const uint32_t enumCS = be32(colr + 3);
                    colourCode = enumCS == 16 ? 1 : enumCS == 17 ? 2 : enumCS == 18 ? 3 : colourCode;
                }
                stream.seekg(std::streamoff(body - take), std::ios::cur);
            } else {
                stream.seekg(std::streamoff(body), std::ios::cur);
            }
            if (stream.fail())
                return false;
        }
    }
    options_ = options;
    // Counts the compressed bytes from the codestream on; the declared tile and image sizes are
    // weighed against it before decoding.
    available_ = remainingBytes(stream);
    if (!stream_->attachInput(stream))
        return false;
    // The codestream decoder fits both kinds of input, as the walk above has already passed the
    // JP2 boxes.
    codec_ = opj_create_decompress(OPJ_CODEC_J2K);
    if (!codec_)
        return false;
    opj_set_error_handler(codec_, printOpenJpegError, nullptr);
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    if (!opj_setup_decoder(codec_, &parameters) || !opj_read_header(stream_->handle(), codec_, &image_) || !image_ ||
        image_->numcomps == 0)
        return false;
    uint32_t precision = 0;
    bool isSigned = false;
    // Samples are delivered interleaved in a single type, so components must agree in size. The
    // highest precision and any signed component decide that type: 8-bit colour with a 12-bit
    // extra channel is read as 16-bit.
    for (uint32_t c = 0; c < image_->numcomps; ++c) {
        const opj_image_comp_t& comp = image_->comps[c];
        if (comp.w != image_->comps[0].w || comp.h != image_->comps[0].h)
            return false;
        precision = std::max(precision, comp.prec);
        isSigned = isSigned || comp.sgnd;
    }
    info.type = typeOfPrecision(precision, isSigned);
    info.channels = image_->numcomps;
    if (info.channels > 2 && colourCode == 1) {
        info.roles[int(ChannelRole::R)] = 0;
        info.roles[int(ChannelRole::G)] = 1;
        info.roles[int(ChannelRole::B)] = 2;
    }
    // If several components are flagged as alpha, the first one gets the role.
    for (uint32_t c = 0; c < image_->numcomps; ++c)
        if (image_->comps[c].alpha) {
            info.roles[int(ChannelRole::A)] = c;
            break;
        }
    opj_codestream_info_v2_t* cstr = opj_get_cstr_info(codec_);
    if (!cstr)
        return false;
    // Copied out first, because the structure that holds these values is freed just below.
    const uint64_t tileWidth = cstr->tdx, tileHeight = cstr->tdy;
    const uint32_t resolutions = cstr->m_default_tile_info.tccp_info ? cstr->m_default_tile_info.tccp_info[0].numresolutions : 0;
    opj_destroy_cstr_info(&cstr);
    uint32_t r = 0;
    const auto option = options.find(ImageTag::ScaleDenominator);
    const int32_t d = option == options.end() ? 0 : option->second.toInt32();
    if (resolutions != 0 && d >= 2) {
        // Finds the smallest power of two not below the requested denominator, stopping at the
        // number of resolutions. A denominator of 5 gives r = 3, a reduction by 8.
        while ((int64_t(1) << r) < d && r < resolutions)
            ++r;
        if (!opj_set_decoded_resolution_factor(codec_, r))
            return false;
    }
    const uint64_t scale = uint64_t(1) << r;
    // Reduced sizes round up, so a width of 1001 at scale 4 becomes 251. The tile size is scaled
    // alike, to keep the tile grid in step with the image.
    info.width = ceilDiv(image_->comps[0].w, scale);
    info.height = ceilDiv(image_->comps[0].h, scale);
    info.tileWidth = ceilDiv(tileWidth, scale);
    info.tileHeight = ceilDiv(tileHeight, scale);
    if (info.width == 0 || info.height == 0 || info.tileWidth == 0 || info.tileHeight == 0)
        return false;
    // The base allocates one tile of the file's layout for every region read.
    const uint64_t elementSize = DataTypeInfo(info.type).size;
    // A declared tile may be larger than the image, so each side is clipped first. The factor 4 is
    // the size of the 32-bit integers in which the library holds decoded samples.
    if (!plausibleExpansion(std::min(info.tileWidth, info.width) * std::min(info.tileHeight, info.height) *
                                info.channels * 4, available_)) {
        std::cerr << "openjpeg error: the declared tile size exceeds what the file can hold" << std::endl;
        return false;
    }
    (void)elementSize;
    for (int64_t& role : info.roles)
        if (role >= int64_t(info.channels))
            role = -1;
    nextScanline_ = 0;
    return true;
}

// Turns the library's separate component planes into interleaved pixels. Pitch is the buffer's row
// length in pixels, not bytes: with pitch 256 and 3 channels, row 1, column 2, channel 1 lands at
// (256 + 2) * 3 + 1 = 775.
bool ImageReaderJP2::copySamples(uint64_t rows, uint64_t columns, uint64_t pitch, void* buffer, uint64_t sourceRow) {
    const uint64_t channels = info.channels;
    for (uint64_t c = 0; c < channels; ++c) {
        const opj_image_comp_t& comp = image_->comps[c];
        if (!comp.data)
            return false;
        const uint64_t w = comp.w;
        // Rows and columns are limited to what the component really holds; the rest of the buffer
        // is left untouched.
        const uint64_t cols = std::min<uint64_t>(columns, w);
        const uint64_t have = std::min<uint64_t>(rows, comp.h > sourceRow ? comp.h - sourceRow : 0);
        for (uint64_t i = 0; i < have; ++i) {
            const OPJ_INT32* in = comp.data + (sourceRow + i) * w;
            for (uint64_t k = 0; k < cols; ++k) {
                const uint64_t at = (i * pitch + k) * channels + c;
                switch (info.type) {
                case DT_INT8: static_cast<int8_t*>(buffer)[at] = int8_t(in[k]); break;
                case DT_UINT8: static_cast<uint8_t*>(buffer)[at] = uint8_t(in[k]); break;
                case DT_INT16: static_cast<int16_t*>(buffer)[at] = int16_t(in[k]); break;
                case DT_UINT16: static_cast<uint16_t*>(buffer)[at] = uint16_t(in[k]); break;
                default: return false;
                }
            }
        }
    }
    return true;
}

// Rows must be asked for in order, starting at 0. Row 0 decodes the whole image, and the later
// ones are copied out of the result.
bool ImageReaderJP2::readScanline(uint64_t row, void* buffer) {
    if (!image_ || !codec_ || row >= info.height || row != nextScanline_ || image_->numcomps == 0)
        return false;
    if (row == 0) {
        // The check in open covered a single tile, but this path holds the full image in memory,
        // so the total size is tested as well.
        if (!plausibleExpansion(info.width * info.height * info.channels * 4, available_)) {
            std::cerr << "openjpeg error: the declared image size exceeds what the file can hold" << std::endl;
            return false;
        }
        // Set before the call, so that close also ends a decompression that failed halfway.
        decoded_ = true;
        if (!opj_decode(codec_, stream_->handle(), image_))
            return false;
    }
    if (!copySamples(1, info.width, info.width, buffer, row))
        return false;
    ++nextScanline_;
    return true;
}

bool ImageReaderJP2::readTile(uint64_t x, uint64_t y, void* buffer) {
    if (!image_ || !codec_ || x >= info.width || y >= info.height)
        return false;
    // Tiles are numbered row by row. With a width of 1000 and tiles of 256 there are 4 in a row,
    // so x = 512, y = 256 is tile 4 * 1 + 2 = 6.
    const uint64_t index = ceilDiv(info.width, info.tileWidth) * (y / info.tileHeight) + x / info.tileWidth;
    decoded_ = true;
    if (!opj_get_decoded_tile(codec_, stream_->handle(), image_, OPJ_UINT32(index))) {
        // An exception thrown by the stream inside a callback surfaces here, in place of a plain
        // false.
        stream_->rethrowError();
        return false;
    }
    // Tiles at the right and bottom edges are clipped to the image, while the buffer keeps the
    // full tile width as its pitch. The image now holds just this tile, hence source row 0.
    const uint64_t rows = std::min(info.tileHeight, info.height - y);
    const uint64_t cols = std::min(info.tileWidth, info.width - x);
    return copySamples(rows, cols, info.tileWidth, buffer, 0);
}

// ----------------------------------------------------------------------------------------------------------
// Writer

std::string buildGeoJp2Tiff(const ImageTagMap& tags) {
    // Without any of these three tags the result is empty, which makes startCompression leave the
    // boxes to the library.
    if (!tags.count(ImageTag::GeoKeyDirectory) && !tags.count(ImageTag::ModelTiepoint) &&
        !tags.count(ImageTag::ModelPixelScale))
        return {};
    ensureTiffHandlers();
    std::stringstream memory(std::ios::in | std::ios::out | std::ios::binary);
    TiffStream binding;
    binding.attachInOut(memory);
    TIFF* tiff = binding.open("");
    if (!tiff)
        throw std::runtime_error("TIFFClientOpen");
    // The TIFF needs some image to be a valid file, so a single pixel serves as the carrier for
    // the tags.
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 1);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 1);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, 1);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 1);
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 1.0);
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION, 1.0);
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, 1);
    if (!writeTiffMetadata(tiff, tags, 1)) {
        TIFFClose(tiff);
        throw std::runtime_error("Can't set TIFF fields");
    }
    uint8_t zero = 0;
    TIFFWriteScanline(tiff, &zero, 0, 0);
    if (!writeExifAndGpsDirectories(tiff, tags, 0)) {
        // The handle is closed on each failure path before throwing. An exception kept from the
        // stream goes first, as it names the real cause better than the generic message.
        TIFFClose(tiff);
        binding.rethrowError();
        throw std::runtime_error("TIFFWriteDirectory");
    }
    if (!TIFFFlush(tiff)) {
        TIFFClose(tiff);
        binding.rethrowError();
        throw std::runtime_error("TIFFFlush");
    }
    // Closing may still write to the memory stream, so the errors are checked and the bytes taken
    // only afterwards.
    TIFFClose(tiff);
    binding.rethrowError();
    return memory.str();
}

ImageWriterJP2::ImageWriterJP2() : stream_(std::make_unique<Jp2Stream>()) {}

ImageWriterJP2::~ImageWriterJP2() {
    try {
        finish();
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
    }
}

void ImageWriterJP2::release() {
    if (codec_)
        opj_destroy_codec(codec_);
    codec_ = nullptr;
    if (image_)
        opj_image_destroy(image_);
    image_ = nullptr;
}

bool ImageWriterJP2::open(std::ostream& stream, const ImageInfo& description) {
    // Completes an image still in progress, since codec, image and stream adapter are reused for
    // the new one.
    finish();
    info = description;
    if (info.width == 0 || info.height == 0) {
        std::cerr << "Zero image size" << std::endl;
        return false;
    }
    if (info.width > 0xFFFFFFFFull || info.height > 0xFFFFFFFFull || info.channels == 0 || info.channels > 16384)
        return false;
    // Samples are stored with 8 or 16 bits. Wider signed integers become DT_INT16 and the
    // remaining types DT_UINT16; info.type then tells which element type writeTile expects.
    uint32_t precision = 16;
    bool isSigned = false;
    switch (description.type) {
    case DT_INT8: precision = 8, isSigned = true, info.type = DT_INT8; break;
    case DT_UINT8: precision = 8, info.type = DT_UINT8; break;
    case DT_INT16:
    case DT_INT32:
    case DT_INT64: isSigned = true, info.type = DT_INT16; break;
    default: info.type = DT_UINT16; break;
    }
    const ChannelLayout given = description.layout();
    const auto role = [&](ChannelRole r) { return given.has(r) ? given.role(r) : -1; };
    // The colour space is named only when the channels are in exactly this order, and a fourth one
    // must be alpha. Three channels stored as B, G, R are thus written as unspecified.
    const bool rgbOrder = role(ChannelRole::R) == 0 && role(ChannelRole::G) == 1 && role(ChannelRole::B) == 2;
    OPJ_COLOR_SPACE colourSpace = OPJ_CLRSPC_UNSPECIFIED;
    if (rgbOrder && info.channels == 3)
        colourSpace = OPJ_CLRSPC_SRGB;
    else if (rgbOrder && info.channels == 4)
        colourSpace = role(ChannelRole::A) == 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_UNSPECIFIED;
    else if (info.channels == 1)
        colourSpace = OPJ_CLRSPC_GRAY;
    else if (info.channels == 2)
        colourSpace = role(ChannelRole::A) == 1 ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_UNSPECIFIED;

    const auto tagValue = [&](int32_t code, uint32_t fallback) {
        const auto t = info.tags.find(code);
        return t == info.tags.end() ? fallback : uint32_t(t->second.toInt32());
    };
    // The tile size comes from the tags, or is 1024 if they are absent. A tag of 0 falls back to
    // the tile size of the description.
    uint64_t tw = tagValue(ImageTag::TileWidth, 1024), th = tagValue(ImageTag::TileHeight, 1024);
    if (tw == 0 || th == 0) {
        tw = info.tileWidth, th = info.tileHeight;
        // No tile size at all: one tile covers the image.
        if (tw == 0 || th == 0)
            tw = info.width, th = info.height;
    } else {
        // The format numbers tiles with 16 bits. For 100000 by 100000 pixels, tiles of 256 would
        // give 391 * 391 = 152881, so they double to 512, giving 196 * 196 = 38416.
        while (ceilDiv(info.width, tw) * ceilDiv(info.height, th) > 65535)
            tw *= 2, th *= 2;
    }
    info.tileWidth = tw;
    info.tileHeight = th;
    std::vector<opj_image_cmptparm_t> components(info.channels);
    for (opj_image_cmptparm_t& c : components) {
        std::memset(&c, 0, sizeof c);
        // A step of 1 both ways means no subsampling, so each component has the full image size.
        c.dx = c.dy = 1;
        c.w = OPJ_UINT32(info.width);
        c.h = OPJ_UINT32(info.height);
        c.prec = precision;
        c.sgnd = isSigned;
    }
    image_ = opj_image_tile_create(OPJ_UINT32(info.channels), components.data(), colourSpace);
    if (!image_)
        return false;
    if (given.has(ChannelRole::A))
        image_->comps[role(ChannelRole::A)].alpha = 1;
    image_->x0 = image_->y0 = 0;
    image_->x1 = OPJ_UINT32(info.width);
    image_->y1 = OPJ_UINT32(info.height);
    // After a failure the adapter is detached too, so that finish sees no valid stream and does
    // not try to end a compression that never started.
    if (!startCompression(stream, int(colourSpace))) {
        release();
        stream_->reset();
        return false;
    }
    return true;
}

bool ImageWriterJP2::startCompression(std::ostream& stream, int colourSpace) {
    opj_cparameters_t parameters;
    opj_set_default_encoder_parameters(&parameters);
    parameters.tile_size_on = OPJ_TRUE;
    parameters.cp_tx0 = parameters.cp_ty0 = 0;
    parameters.cp_tdx = int(info.tileWidth);
    parameters.cp_tdy = int(info.tileHeight);
    parameters.cp_disto_alloc = 1;
    parameters.tcp_numlayers = 1;
    // A rate of 0 sets no size limit; it is replaced below for qualities other than 0 and 100.
    parameters.tcp_rates[0] = 0;
    // The transform that decorrelates colours works on three components, and is switched on only
    // when the image has exactly three.
    parameters.tcp_mct = info.channels == 3 ? 1 : 0;
    const uint64_t longest = std::max(info.width, info.height);
    int resolutions = 1;
    // Each doubling from 16 that fits the longest side adds a level, up to 7: a side of 100 passes
    // 16, 32 and 64 and gives 4.
    for (uint64_t limit = 16; limit <= longest && resolutions < 7; limit *= 2)
        ++resolutions;
    // The library needs every tile to hold the coarsest level.
    while (resolutions > 1 && (uint64_t(1) << (resolutions - 1)) > std::min(info.tileWidth, info.tileHeight))
        --resolutions;
    // Tiles of 32 bring 7 levels down to 6, since 2^5 = 32 still fits while 2^6 does not.
    parameters.numresolution = resolutions;
    const auto q = info.tags.find(ImageTag::Quality);
    const int32_t quality = q == info.tags.end() ? 90 : q->second.toInt32();
    // Quality 100 asks for the reversible wavelet, which is lossless; every other quality is lossy.
    parameters.irreversible = quality == 100 ? 0 : 1;
    if (quality != 0 && quality != 100) {
        const double raw = double(info.width) * double(info.height) * double(DataTypeInfo(info.type).size) *
                           double(info.channels);
        // The rate is a compression ratio that grows as quality falls. For 1000 by 1000 pixels of
        // 3 bytes at quality 90, x is 25 and the target is 480000 + 550 + 284 bytes, a ratio of
        // about 6.2.
        const double x = 115.0 - quality;
        parameters.tcp_rates[0] = float(raw / (100.0 * raw / (x * x) + 550.0 + 142.0 * double(info.channels - 1)));
    }

    const std::string blob = buildGeoJp2Tiff(info.tags);
    if (!blob.empty()) {
        // The signature and file type boxes must open a JP2 file in this order, and the jp2h box
        // has to come before the codestream.
        std::string header = box("jP  ", std::string("\x0D\x0A\x87\x0A", 4));
        header += box("ftyp", std::string("jp2 ") + std::string(4, '\0') + "jp2 ");
        std::string ihdr;
        putBe32(ihdr, uint32_t(info.height));
        putBe32(ihdr, uint32_t(info.width));
        putBe16(ihdr, uint32_t(info.channels));
        // Holds the bit depth less one, with the sign flag in the top bit: 7 for unsigned 8-bit
        // samples, 143 for signed 16-bit ones.
        ihdr += char((image_->comps[0].prec - 1) | (image_->comps[0].sgnd << 7));
        ihdr += std::string("\x07\0\0", 3);
        std::string colr("\x01\0\0", 3);
        const uint32_t enumCS = colourSpace == OPJ_CLRSPC_SRGB ? 16 : colourSpace == OPJ_CLRSPC_GRAY ? 17
                                : colourSpace == OPJ_CLRSPC_SYCC ? 18 : 0;
        putBe32(colr, enumCS);
        std::string children = box("ihdr", ihdr) + box("colr", colr);
        // The number of colour channels that the colour space implies; 0 when it is unspecified,
        // in which case no channel definitions are written.
        const int64_t k = enumCS == 16 || enumCS == 18 ? 3 : enumCS == 17 ? 1 : 0;
        const ChannelLayout layout = info.layout();
        const int64_t alpha = layout.has(ChannelRole::A) ? layout.role(ChannelRole::A) : -1;
        // Alpha is described only if it follows the colour channels. For RGBA, channels 0 to 2 are
        // tied to colours 1 to 3, and channel 3 is opacity for the whole image; further channels
        // are marked unspecified with 65535.
        if (k > 0 && alpha >= k && alpha < int64_t(info.channels)) {
            std::string cdef;
            putBe16(cdef, uint32_t(info.channels));
            for (int64_t i = 0; i < int64_t(info.channels); ++i) {
                putBe16(cdef, uint32_t(i));
                if (i < k)
                    putBe16(cdef, 0), putBe16(cdef, uint32_t(i + 1));
                else if (i == alpha)
                    putBe16(cdef, 1), putBe16(cdef, 0);
                else
                    putBe16(cdef, 65535), putBe16(cdef, 65535);
            }
            children += box("cdef", cdef);
        }
        header += box("jp2h", children);
        header += box("uuid", std::string(reinterpret_cast<const char*>(kGeoJp2Uuid), 16) + blob);
        // The length of 0 lets this last box run to the end of the file, as the size of the
        // codestream is not known yet.
        header += std::string("\0\0\0\0jp2c", 8);
        stream.write(header.data(), std::streamsize(header.size()));
        if (!stream)
            return false;
    }
    // With our own boxes the library writes the bare codestream, whose positions count from its own start.
    if (!stream_->attachOutput(stream))
        return false;
    // The JP2 codec adds its own boxes; the J2K codec emits only the codestream, which continues
    // the jp2c box begun above.
    codec_ = opj_create_compress(blob.empty() ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
    if (!codec_)
        return false;
    opj_set_error_handler(codec_, printOpenJpegError, nullptr);
    return opj_setup_encoder(codec_, &parameters, image_) && opj_start_compress(codec_, image_, stream_->handle());
}

bool ImageWriterJP2::writeScanline(uint64_t, const void*) {
    // Every image is written as tiles (one tile over the image when no tile size is given).
    return false;
}

// Splits interleaved pixels into one plane per channel, the layout the library takes. Input rows
// are a full tile width apart, but the planes are packed to the clipped size: in an image 1000
// wide, the tile at x = 768 has 232 columns.
bool ImageWriterJP2::writeTile(uint64_t x, uint64_t y, const void* buffer) {
    if (!codec_ || !image_ || x >= info.width || y >= info.height)
        return false;
    const uint64_t cols = std::min(info.tileWidth, info.width - x);
    const uint64_t rows = std::min(info.tileHeight, info.height - y);
    const uint64_t es = DataTypeInfo(info.type).size;
    const uint64_t channels = info.channels;
    const uint64_t bytes = channels * es * cols * rows;
    // The buffer only grows and is reused between tiles, so the exact byte count goes to the
    // library, not the buffer's size.
    if (tileBuffer_.size() < bytes)
        tileBuffer_.resize(bytes);
    for (uint64_t c = 0; c < channels; ++c)
        for (uint64_t i = 0; i < rows; ++i) {
            const uint8_t* in = static_cast<const uint8_t*>(buffer) + (i * info.tileWidth * channels + c) * es;
            uint8_t* out = tileBuffer_.data() + (c * cols * rows + i * cols) * es;
            for (uint64_t k = 0; k < cols; ++k)
                std::memcpy(out + k * es, in + k * channels * es, es);
        }
    // The library accepts tiles in index order only, so callers must go left to right, then top to
    // bottom.
    const uint64_t index = ceilDiv(info.width, info.tileWidth) * (y / info.tileHeight) + x / info.tileWidth;
    if (!opj_write_tile(codec_, OPJ_UINT32(index), tileBuffer_.data(), OPJ_UINT32(bytes), stream_->handle())) {
        stream_->rethrowError();
        return false;
    }
    return true;
}

// Ends the codestream while codec, image and stream are all still present, and only then frees
// them. With no stream attached it returns true, so the calls from open and the destructor cost
// nothing.
bool ImageWriterJP2::finish() {
    if (!stream_->valid())
        return true;
    bool ok = true;
    if (image_ && codec_)
        ok = opj_end_compress(codec_, stream_->handle());
    release();
    stream_->reset();
    return ok;
}
