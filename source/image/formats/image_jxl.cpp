/*
 * Reads and writes JPEG XL images row by row on top of a codec that handles a whole picture at
 * once. The reader's open() runs the decoder until it asks for an image buffer, gathering size,
 * channel roles and metadata; the first readScanline() resumes that decoder through decode(). The
 * writer gathers rows in memory, and finish() encodes them and writes the result. In both classes
 * pixels_ holds a block of interleaved channels followed by separateExtraCount_ single-channel
 * planes. Streams are kept by pointer, so they must outlive the reads and the call of finish().
 */
#include "image/formats/image_jxl.h"

#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>

#include <jxl/encode.h>

#include "image/formats/exif_block.h"
#include "image/formats/format_bytes.h"
#include "image/formats/image_tags.h"

using namespace format_bytes;

namespace {

// Compressed input is read in steps of kInputStep bytes. A metadata box starts with a buffer of
// kFirstBoxSize bytes, which open() doubles whenever the decoder fills it.
constexpr size_t kInputStep = 102400;
constexpr size_t kFirstBoxSize = 65536;

// Shared by reader and writer, so both describe samples alike: host byte order and, with align 0,
// rows packed without padding. The offset arithmetic on pixels_ relies on that packing. A type the
// codec cannot take gives false.
bool pixelFormat(DataType type, uint32_t channels, JxlPixelFormat& format) {
    format.num_channels = channels;
    format.endianness = JXL_NATIVE_ENDIAN;
    format.align = 0;
    switch (type) {
    case DT_UINT8: format.data_type = JXL_TYPE_UINT8; return true;
    case DT_UINT16: format.data_type = JXL_TYPE_UINT16; return true;
    case DT_FLOAT16: format.data_type = JXL_TYPE_FLOAT16; return true;
    case DT_FLOAT32: format.data_type = JXL_TYPE_FLOAT; return true;
    default: return false;
    }
}

// Lets encode() leave at any failed step without leaking the encoder.
struct EncoderDeleter {
    void operator()(JxlEncoder* e) const { JxlEncoderDestroy(e); }
};

}  // namespace

// An exception leaving a destructor would end the program, so it is reported here instead.
ImageReaderJXL::~ImageReaderJXL() {
    try {
        close();
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
    }
}

// Can be called repeatedly and before any open(), since the decoder pointer is cleared once it is
// destroyed. open() also calls it first, so a reader can be pointed at another stream.
bool ImageReaderJXL::close() {
    if (decoder_)
        JxlDecoderDestroy(decoder_);
    decoder_ = nullptr;
    in_ = nullptr;
    return true;
}

// Called when the decoder runs dry. The decoder works directly on input_, so the buffer has to be
// released before it is moved or resized. Bytes it has not consumed go to the front and new ones
// are appended: with 400 left over and a full read, the next input is 102800 bytes. False means
// that the stream gave nothing more or that the decoder refused the buffer.
bool ImageReaderJXL::feedInput() {
    const size_t unconsumed = JxlDecoderReleaseInput(decoder_);
    if (unconsumed > input_.size())
        return false;
    std::memmove(input_.data(), input_.data() + input_.size() - unconsumed, unconsumed);
    input_.resize(unconsumed + kInputStep);
    in_->read(reinterpret_cast<char*>(input_.data() + unconsumed), std::streamsize(kInputStep));
    // A short read near the end of the stream is normal; just the bytes received are passed on.
    const size_t got = size_t(in_->gcount());
    if (got == 0) {
        input_.resize(unconsumed);
        return false;
    }
    input_.resize(unconsumed + got);
    return JxlDecoderSetInput(decoder_, input_.data(), input_.size()) == JXL_DEC_SUCCESS;
}

// Completes the metadata box being collected, if there is one, and stores its content in
// info.tags. An empty boxType_ means that no box buffer is set, which makes the call harmless
// after events that have nothing to do with boxes.
void ImageReaderJXL::finishBox() {
    if (boxType_.empty())
        return;
    // The decoder reports how much of the buffer it left unused; cutting that off leaves the true
    // content. A 65536-byte buffer with 65000 bytes unused holds a box of 536 bytes.
    const size_t unused = JxlDecoderReleaseBoxBuffer(decoder_);
    box_.resize(box_.size() - std::min(unused, box_.size()));
    if (boxType_ == "Exif") {
        if (box_.size() > 4) {
            // An Exif box begins with a 4-byte big-endian offset, counted from the end of that
            // field, to the TIFF header. With offset 0 the TIFF data starts at byte 4; an offset
            // reaching past the box leaves the tags unread.
            const uint64_t offset = be32(box_.data());
            if (4 + offset < box_.size())
                parseTiffMetadata(box_.data() + 4 + offset, size_t(box_.size() - 4 - offset), info.tags);
        }
    } else if (boxType_ == "xml ") {
        info.tags[ImageTag::Xmp] = bytesTag(box_.data(), box_.size());
    }
    box_.clear();
    boxType_.clear();
}

bool ImageReaderJXL::open(std::istream& stream, const ImageTagMap&) {
    close();
    info = ImageInfo();
    in_ = &stream;
    available_ = remainingBytes(stream);
    input_.clear();
    box_.clear();
    boxType_.clear();
    decoder_ = JxlDecoderCreate(nullptr);
    // With decompression on, Brotli-compressed boxes arrive as plain content. The subscribed
    // events are the ones at which the loop below can stop; unsubscribed stages pass silently.
    if (!decoder_ || JxlDecoderSetDecompressBoxes(decoder_, JXL_TRUE) != JXL_DEC_SUCCESS ||
        JxlDecoderSubscribeEvents(decoder_, JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE | JXL_DEC_BOX) !=
            JXL_DEC_SUCCESS)
        return false;
    bool basicInfo = false;
    while (true) {
        const JxlDecoderStatus status = JxlDecoderProcessInput(decoder_);
        if (status == JXL_DEC_ERROR)
            return false;
        if (status == JXL_DEC_NEED_MORE_INPUT) {
            if (!feedInput())
                return false;
            continue;
        }
        // This has to be handled before finishBox(), because the box is still being filled. Every
        // buffer handed over runs to the end of box_, so the size minus the unused part is the
        // total written so far. A full 65536-byte buffer grows to 131072, and decoding goes on at
        // offset 65536.
        if (status == JXL_DEC_BOX_NEED_MORE_OUTPUT) {
            const size_t unused = JxlDecoderReleaseBoxBuffer(decoder_);
            const size_t written = box_.size() - std::min(unused, box_.size());
            // A box can be no larger than the file that holds it (brob boxes may expand, but not past that
            // ratio).
            if (!plausibleExpansion(2 * box_.size(), available_))
                return false;
            box_.resize(2 * box_.size());
            if (JxlDecoderSetBoxBuffer(decoder_, box_.data() + written, box_.size() - written) != JXL_DEC_SUCCESS)
                return false;
            // Only the bytes written so far count towards the released remainder next time.
            continue;
        }
        // Any other event means that the previous box has ended, so its content is stored before
        // box_ can be reused for the next one.
        finishBox();
        if (status == JXL_DEC_BASIC_INFO) {
            JxlBasicInfo basic;
            if (JxlDecoderGetBasicInfo(decoder_, &basic) != JXL_DEC_SUCCESS)
                return false;
            info.width = basic.xsize;
            info.height = basic.ysize;
            // A non-zero exponent width marks floating-point samples. Sizes without a matching
            // type, such as 10 or 12-bit integers, end up as DT_UNDEFINED and are refused.
            if (basic.exponent_bits_per_sample != 0)
                info.type = basic.bits_per_sample == 16 ? DT_FLOAT16 : basic.bits_per_sample == 32 ? DT_FLOAT32 : DT_UNDEFINED;
            else
                info.type = basic.bits_per_sample == 8 ? DT_UINT8 : basic.bits_per_sample == 16 ? DT_UINT16 : DT_UNDEFINED;
            if (info.type == DT_UNDEFINED)
                return false;
            const uint32_t colour = basic.num_color_channels;
            if (colour == 1)
                info.roles[int(ChannelRole::I)] = 0;
            else if (colour == 3)
                info.roles[int(ChannelRole::R)] = 0, info.roles[int(ChannelRole::G)] = 1,
                info.roles[int(ChannelRole::B)] = 2;
            bool lastIsAlpha = false;
            for (uint32_t i = 0; i < basic.num_extra_channels; ++i) {
                JxlExtraChannelInfo extra;
                if (JxlDecoderGetExtraChannelInfo(decoder_, i, &extra) != JXL_DEC_SUCCESS)
                    return false;
                if (extra.type == JXL_CHANNEL_ALPHA) {
                    // Extra channels are numbered after the colour channels: the first extra
                    // channel of an RGB image is channel 3.
                    info.roles[int(ChannelRole::A)] = colour + i;
                    lastIsAlpha = i + 1 == basic.num_extra_channels;
                } else if (i + 1 == basic.num_extra_channels) {
                    lastIsAlpha = false;
                }
            }
            info.channels = colour + basic.num_extra_channels;
            for (int64_t& r : info.roles)
                if (r >= int64_t(info.channels))
                    r = -1;
            // The codec can interleave one alpha channel with the colours, so a lone alpha needs
            // no plane of its own. RGB with alpha gives 0 planes and 4 interleaved channels; RGB
            // with depth and alpha gives 2 planes beside 3 interleaved channels.
            separateExtraCount_ = basic.num_extra_channels == 1 && lastIsAlpha ? 0 : basic.num_extra_channels;
            // This is the amount decode() will allocate, so an implausible size is turned down
            // here, before any pixel memory is requested.
            const uint64_t bytes = info.width * info.height * info.channels * DataTypeInfo(info.type).size;
            if (info.width == 0 || info.height == 0 || info.width > (uint64_t(1) << 30) ||
                info.height > (uint64_t(1) << 30) || !plausibleExpansion(bytes, available_)) {
                std::cerr << "libjxl error: the declared image size exceeds what the file can hold" << std::endl;
                return false;
            }
            basicInfo = true;
        } else if (status == JXL_DEC_BOX) {
            JxlBoxType type;
            // Asking for the decompressed type gives the name of the inner box for a
            // Brotli-compressed one, so both forms match the names below.
            if (JxlDecoderGetBoxType(decoder_, type, JXL_TRUE) != JXL_DEC_SUCCESS)
                return false;
            const std::string name(type, 4);
            if (name == "Exif" || name == "xml ") {
                box_.assign(kFirstBoxSize, 0);
                if (JxlDecoderSetBoxBuffer(decoder_, box_.data(), box_.size()) != JXL_DEC_SUCCESS)
                    return false;
                boxType_ = name;
            }
        } else if (status == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
            // The decoder now stands at the first frame, waiting for a buffer. It is left in that
            // state for decode() to continue, and metadata boxes that came earlier are already in
            // info.tags.
            return basicInfo;
        } else {
            return false;
        }
    }
}

// Continues from the point where open() stopped and decodes one full frame into pixels_. All
// output buffers have to be set before the decoder runs on, because it writes the samples straight
// into them.
bool ImageReaderJXL::decode() {
    decodeTried_ = true;
    JxlPixelFormat format;
    const uint64_t interleaved = info.channels - separateExtraCount_;
    if (!decoder_ || !pixelFormat(info.type, uint32_t(interleaved), format))
        return false;
    const uint64_t es = DataTypeInfo(info.type).size;
    const uint64_t planeBytes = info.width * info.height * es;
    pixels_.assign(planeBytes * info.channels, 0);
    if (JxlDecoderSetImageOutBuffer(decoder_, &format, pixels_.data(), planeBytes * interleaved) != JXL_DEC_SUCCESS)
        return false;
    for (size_t i = 0; i < separateExtraCount_; ++i) {
        JxlPixelFormat one;
        pixelFormat(info.type, 1, one);
        // Plane i follows the interleaved block. For 8 pixels of uint8 RGB with two extra
        // channels, the planes start at bytes 24 and 32.
        if (JxlDecoderSetExtraChannelBuffer(decoder_, &one, pixels_.data() + planeBytes * (interleaved + i),
                                            planeBytes, uint32_t(i)) != JXL_DEC_SUCCESS)
            return false;
    }
    while (true) {
        const JxlDecoderStatus status = JxlDecoderProcessInput(decoder_);
        if (status == JXL_DEC_NEED_MORE_INPUT) {
            if (!feedInput())
                return false;
        } else if (status == JXL_DEC_BOX) {
            // Boxes after the codestream are not read.
            continue;
        } else {
            // The first complete frame ends the decoding, so later frames of an animation are not
            // read.
            return status == JXL_DEC_FULL_IMAGE;
        }
    }
}

// The first call decodes the whole image; later ones copy from memory, in any row order. A failed
// decode leaves pixels_ empty, so the following calls fail too without decoding again.
bool ImageReaderJXL::readScanline(uint64_t row, void* buffer) {
    if (row >= info.height)
        return false;
    if (!decodeTried_ && !decode())
        pixels_.clear();
    if (pixels_.empty())
        return false;
    const uint64_t es = DataTypeInfo(info.type).size;
    const uint64_t rowBytes = info.width * info.channels * es;
    if (separateExtraCount_ == 0) {
        std::memcpy(buffer, pixels_.data() + row * rowBytes, rowBytes);
        return true;
    }
    const uint64_t interleaved = info.channels - separateExtraCount_;
    const uint64_t pixels = info.width * info.height;
    for (uint64_t x = 0; x < info.width; ++x) {
        const uint64_t p = row * info.width + x;
        uint8_t* out = static_cast<uint8_t*>(buffer) + x * info.channels * es;
        std::memcpy(out, pixels_.data() + p * interleaved * es, interleaved * es);
        // Puts the extra samples back behind the colours of their pixel. In a 4 x 2 uint8 image
        // with RGB and two extras, pixel 2 of row 1 has p = 6, and its second extra sample lies at
        // 24 + 8 + 6 = 38.
        for (uint64_t e = 0; e < separateExtraCount_; ++e)
            std::memcpy(out + (interleaved + e) * es, pixels_.data() + pixels * interleaved * es + (e * pixels + p) * es,
                        es);
    }
    return true;
}

bool ImageReaderJXL::readTile(uint64_t, uint64_t, void*) { return false; }

// Writes the image if the caller has not called finish(), and keeps exceptions from leaving the
// destructor.
ImageWriterJXL::~ImageWriterJXL() {
    try {
        finish();
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
    }
}

// Finishes a pending image first, then settles the sample type and channel arrangement. The chosen
// type is left in info, and writeScanline() copies bytes without converting, so rows must already
// hold samples of info.type.
bool ImageWriterJXL::open(std::ostream& stream, const ImageInfo& description) {
    finish();
    out_ = &stream;
    info = description;
    pixels_.clear();
    if (info.width == 0 || info.height == 0) {
        std::cerr << "Zero image size" << std::endl;
        // Without a stream, finish() has nothing to do, so the refused image is not encoded later.
        out_ = nullptr;
        return false;
    }
    switch (description.type) {
    case DT_INT8:
    case DT_UINT8: info.type = DT_UINT8; break;
    case DT_INT16:
    case DT_UINT16: info.type = DT_UINT16; break;
    case DT_FLOAT16: info.type = DT_FLOAT16; break;
    default: info.type = DT_FLOAT32; break;
    }
    info.tileWidth = info.tileHeight = 0;
    const ChannelLayout layout = info.layout();
    // The codec knows just grey or RGB as colour, so three colour channels are used only when R, G
    // and B come first and in that order. Three channels stored as B, G, R are written as one grey
    // channel and two extra ones.
    const bool rgb = info.channels >= 3 && info.roles[int(ChannelRole::R)] == 0 &&
                     info.roles[int(ChannelRole::G)] == 1 && info.roles[int(ChannelRole::B)] == 2;
    const uint64_t alpha = layout.has(ChannelRole::A) ? uint64_t(info.roles[int(ChannelRole::A)]) : UINT64_MAX;
    if (info.channels == 0) {
        separateExtraCount_ = 0;
    } else if (info.channels <= 2 || rgb) {
        const uint64_t colour = rgb ? 3 : 1;
        const uint64_t extra = info.channels - colour;
        separateExtraCount_ = extra == 1 && alpha == info.channels - 1 ? 0 : extra;
    } else {
        separateExtraCount_ = info.channels - 1;
    }
    return true;
}

// Copies the row into the arrangement that encode() hands to the codec, the inverse of the
// gathering in the reader's readScanline(). Rows may come in any order, and those not supplied
// stay zero.
bool ImageWriterJXL::writeScanline(uint64_t row, const void* buffer) {
    if (!out_ || row >= info.height)
        return false;
    const uint64_t es = DataTypeInfo(info.type).size;
    const uint64_t pixels = info.width * info.height;
    if (pixels_.empty())
        pixels_.assign(pixels * info.channels * es, 0);
    const uint64_t rowBytes = info.width * info.channels * es;
    if (separateExtraCount_ == 0) {
        std::memcpy(pixels_.data() + row * rowBytes, buffer, rowBytes);
        return true;
    }
    const uint64_t interleaved = info.channels - separateExtraCount_;
    for (uint64_t x = 0; x < info.width; ++x) {
        const uint64_t p = row * info.width + x;
        const uint8_t* in = static_cast<const uint8_t*>(buffer) + x * info.channels * es;
        std::memcpy(pixels_.data() + p * interleaved * es, in, interleaved * es);
        for (uint64_t e = 0; e < separateExtraCount_; ++e)
            std::memcpy(pixels_.data() + pixels * interleaved * es + (e * pixels + p) * es,
                        in + (interleaved + e) * es, es);
    }
    return true;
}

// Builds the complete file in memory. The steps depend on their order: the codec wants the basic
// info before colour encoding and extra channels, and all of these before the frame.
bool ImageWriterJXL::encode(std::vector<uint8_t>& output) {
    std::unique_ptr<JxlEncoder, EncoderDeleter> encoder(JxlEncoderCreate(nullptr));
    // Exif and XMP boxes can exist only in the container format, not in a bare codestream.
    if (!encoder || JxlEncoderUseContainer(encoder.get(), JXL_TRUE) != JXL_ENC_SUCCESS)
        return false;
    JxlEncoder* enc = encoder.get();
    const uint64_t es = DataTypeInfo(info.type).size;
    const uint64_t interleaved = info.channels - separateExtraCount_;
    JxlBasicInfo basic;
    JxlEncoderInitBasicInfo(&basic);
    basic.xsize = uint32_t(info.width);
    basic.ysize = uint32_t(info.height);
    basic.orientation = JXL_ORIENT_IDENTITY;
    switch (info.type) {
    case DT_UINT8: basic.bits_per_sample = 8, basic.exponent_bits_per_sample = 0; break;
    case DT_UINT16: basic.bits_per_sample = 16, basic.exponent_bits_per_sample = 0; break;
    case DT_FLOAT16: basic.bits_per_sample = 16, basic.exponent_bits_per_sample = 5; break;
    case DT_FLOAT32: basic.bits_per_sample = 32, basic.exponent_bits_per_sample = 8; break;
    default: return false;
    }
    // One or two interleaved channels mean grey, without or with alpha; three or four mean RGB. An
    // interleaved alpha still counts as an extra channel, so RGB with alpha has 3 colour channels
    // and 1 extra.
    basic.num_color_channels = interleaved < 3 ? 1 : 3;
    basic.num_extra_channels = uint32_t(info.channels - basic.num_color_channels);
    const ChannelLayout layout = info.layout();
    const int64_t alpha = layout.has(ChannelRole::A) ? info.roles[int(ChannelRole::A)] : -1;
    basic.alpha_bits = alpha >= 0 ? basic.bits_per_sample : 0;
    basic.alpha_exponent_bits = alpha >= 0 ? basic.exponent_bits_per_sample : 0;
    // Lossless coding keeps the samples as given, which needs the original colour profile.
    basic.uses_original_profile = JXL_TRUE;
    if (JxlEncoderSetBasicInfo(enc, &basic) != JXL_ENC_SUCCESS)
        return false;
    JxlColorEncoding colour;
    const bool isFloat = info.type == DT_FLOAT16 || info.type == DT_FLOAT32;
    const JXL_BOOL grey = basic.num_color_channels == 1 ? JXL_TRUE : JXL_FALSE;
    // This labels the samples and does not convert them: floats are declared linear, integers
    // sRGB.
    if (isFloat)
        JxlColorEncodingSetToLinearSRGB(&colour, grey);
    else
        JxlColorEncodingSetToSRGB(&colour, grey);
    if (JxlEncoderSetColorEncoding(enc, &colour) != JXL_ENC_SUCCESS)
        return false;
    for (uint32_t i = 0; i < basic.num_extra_channels; ++i) {
        JxlExtraChannelInfo extra;
        // Extra channel i is image channel num_color_channels + i. With RGB, depth and alpha, the
        // alpha role is 4 and matches at i = 1.
        const bool isAlpha = int64_t(basic.num_color_channels + i) == alpha;
        JxlEncoderInitExtraChannelInfo(isAlpha ? JXL_CHANNEL_ALPHA : JXL_CHANNEL_OPTIONAL, &extra);
        extra.bits_per_sample = basic.bits_per_sample;
        extra.exponent_bits_per_sample = basic.exponent_bits_per_sample;
        if (JxlEncoderSetExtraChannelInfo(enc, i, &extra) != JXL_ENC_SUCCESS)
            return false;
    }
    if (!info.tags.empty()) {
        if (JxlEncoderUseBoxes(enc) != JXL_ENC_SUCCESS)
            return false;
        std::ostringstream block;
        if (!writeTiffMetadata(block, info.tags))
            return false;
        // The four zero bytes are the offset field that finishBox() reads back: the TIFF data
        // follows at once.
        const std::string exif = std::string(4, '\0') + block.str();
        if (JxlEncoderAddBox(enc, "Exif", reinterpret_cast<const uint8_t*>(exif.data()), exif.size(), JXL_FALSE) !=
            JXL_ENC_SUCCESS)
            return false;
        const auto x = info.tags.find(ImageTag::Xmp);
        if (x != info.tags.end()) {
            const std::string xmp = tagBytes(x->second);
            if (!xmp.empty() && JxlEncoderAddBox(enc, "xml ", reinterpret_cast<const uint8_t*>(xmp.data()),
                                                 xmp.size(), JXL_FALSE) != JXL_ENC_SUCCESS)
                return false;
        }
        JxlEncoderCloseBoxes(enc);
    }
    // The settings belong to the encoder and are freed with it.
    JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(enc, nullptr);
    JxlPixelFormat format;
    if (!settings || JxlEncoderSetFrameLossless(settings, JXL_TRUE) != JXL_ENC_SUCCESS ||
        !pixelFormat(info.type, uint32_t(interleaved), format))
        return false;
    const uint64_t planeBytes = info.width * info.height * es;
    if (pixels_.empty())
        pixels_.assign(planeBytes * info.channels, 0);
    if (JxlEncoderAddImageFrame(settings, &format, pixels_.data(), planeBytes * interleaved) != JXL_ENC_SUCCESS)
        return false;
    for (size_t j = 0; j < separateExtraCount_; ++j) {
        JxlPixelFormat one;
        pixelFormat(info.type, 1, one);
        if (JxlEncoderSetExtraChannelBuffer(settings, &one, pixels_.data() + planeBytes * (interleaved + j),
                                            planeBytes, uint32_t(j)) != JXL_ENC_SUCCESS)
            return false;
    }
    // Tells the encoder that no frame or box will follow; without it the output could not be
    // brought to its end.
    JxlEncoderCloseInput(enc);
    output.assign(64, 0);
    uint8_t* next = output.data();
    size_t left = output.size();
    JxlEncoderStatus status = JxlEncoderProcessOutput(enc, &next, &left);
    while (status == JXL_ENC_NEED_MORE_OUTPUT) {
        const size_t done = size_t(next - output.data());
        // Resizing can move the buffer, so the write position is kept as a distance and the
        // pointer rebuilt from it. The size goes 64, 128, 256 and so on until the encoder stops
        // asking for more.
        output.resize(output.size() * 2);
        next = output.data() + done;
        left = output.size() - done;
        status = JxlEncoderProcessOutput(enc, &next, &left);
    }
    output.resize(size_t(next - output.data()));
    return status == JXL_ENC_SUCCESS;
}

// The stream is first touched here, after the whole image has been encoded, so a failed encoding
// writes nothing. After a success out_ is null and further calls do nothing.
bool ImageWriterJXL::finish() {
    if (!out_)
        return true;
    std::vector<uint8_t> output;
    if (!encode(output)) {
        std::cerr << "libjxl error: the image cannot be encoded" << std::endl;
        return false;
    }
    out_->write(reinterpret_cast<const char*>(output.data()), std::streamsize(output.size()));
    out_ = nullptr;
    pixels_.clear();
    return true;
}
