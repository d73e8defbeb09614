/*
 * Reads and writes WebP by holding a whole image in memory, since the simple libwebp calls work on
 * whole pictures while callers pass rows. Opening a reader looks only at the header; the first row
 * requested decodes the file, and later rows are copied from the decoded pixels. The writer works
 * the other way round: rows collect in a buffer and the last one triggers encoding to the stream.
 * Both keep the caller's stream by pointer, so it must outlive the reading or writing.
 */
#include "image/formats/image_webp.h"

#include <cstring>
#include <iostream>

#include <webp/decode.h>
#include <webp/encode.h>

#include "image/formats/format_bytes.h"
#include "image/formats/image_tags.h"

using namespace format_bytes;

namespace {

bool webpError(const std::string& message) { return formatError("libwebp", message); }

// libwebp calls this with successive pieces of the encoded file; custom_ptr carries the output
// stream set in encode().
int writeChunk(const uint8_t* data, size_t size, const WebPPicture* picture) {
    auto* out = static_cast<std::ostream*>(picture->custom_ptr);
    out->write(reinterpret_cast<const char*>(data), std::streamsize(size));
    return 1;
}

}  // namespace

ImageReaderWebP::~ImageReaderWebP() {
    try {
        release();
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
    }
}

// The pixels were allocated by libwebp, so WebPFree must release them. Clearing the pointer makes
// repeated calls harmless, which close() and the destructor rely on.
void ImageReaderWebP::release() {
    if (pixels_)
        WebPFree(pixels_);
    pixels_ = nullptr;
}

bool ImageReaderWebP::open(std::istream& stream, const ImageTagMap& options) {
    close();
    info = ImageInfo();
    attempted_ = false;
    stream_ = &stream;
    options_ = options;
    available_ = remainingBytes(stream);
    const std::streampos start = stream.tellg();
    uint8_t head[64];
    stream.read(reinterpret_cast<char*>(head), 64);
    const size_t got = size_t(stream.gcount());
    // A file shorter than 64 bytes leaves the stream in a failed state, which would make the seek
    // fail. The position must return to the start because decoding later reads from there.
    stream.clear();
    stream.seekg(start);
    int width = 0, height = 0;
    if (got == 0 || !WebPGetInfo(head, got, &width, &height) || width <= 0 || height <= 0) {
        stream_ = nullptr;
        return false;
    }
    // Checked before any pixel memory is needed: 1000 x 500 pixels, for instance, count as
    // 2,000,000 decoded bytes against the bytes left in the stream.
    if (!plausibleExpansion(uint64_t(width) * uint64_t(height) * 4, available_)) {
        stream_ = nullptr;
        return webpError("the declared image size exceeds what the file can hold");
    }
    info.width = uint64_t(width);
    info.height = uint64_t(height);
    info.type = DT_UINT8;
    info.channels = 4;
    info.setRoles(ChannelLayout::fromFormat(ChannelLayout::RGBA));
    rowBytes_ = 4 * info.width;
    return true;
}

bool ImageReaderWebP::close() {
    release();
    stream_ = nullptr;
    return true;
}

bool ImageReaderWebP::readScanline(uint64_t row, void* buffer) {
    if (!stream_)
        return false;
    if (!pixels_ && !attempted_) {
        // Set before decoding, so a failed decode is not repeated for each row; the stream has
        // been consumed by then.
        attempted_ = true;
        std::vector<uint8_t> data(available_);
        stream_->read(reinterpret_cast<char*>(data.data()), std::streamsize(data.size()));
        data.resize(size_t(stream_->gcount()));
        int width = 0, height = 0;
        pixels_ = WebPDecodeRGBA(data.data(), data.size(), &width, &height);
        // Rows are copied using the size from the header, so a decoded picture of another size
        // would be read out of bounds.
        if (pixels_ && (uint64_t(width) != info.width || uint64_t(height) != info.height))
            release();
        if (!pixels_)
            webpError("the image data cannot be decoded");
    }
    if (!pixels_ || row >= info.height)
        return false;
    std::memcpy(buffer, pixels_ + row * rowBytes_, rowBytes_);
    return true;
}

bool ImageReaderWebP::readTile(uint64_t, uint64_t, void*) { return false; }

bool ImageWriterWebP::open(std::ostream& stream, const ImageInfo& description) {
    if (description.width == 0 || description.height == 0) {
        std::cerr << "Zero image size" << std::endl;
        return false;
    }
    info = description;
    if (info.width > WEBP_MAX_DIMENSION || info.height > WEBP_MAX_DIMENSION)
        return webpError("the image is larger than WebP allows");
    stream_ = &stream;
    // The alpha role alone decides the layout: a row 100 pixels wide takes 400 bytes with it and
    // 300 without.
    const bool alpha = description.layout().has(ChannelRole::A);
    info.channels = alpha ? 4 : 3;
    info.setRoles(ChannelLayout::fromFormat(alpha ? ChannelLayout::RGBA : ChannelLayout::RGB));
    info.type = DT_UINT8;
    info.tileWidth = info.tileHeight = 0;
    rowBytes_ = info.channels * info.width;
    rowsReceived_ = 0;
    pixels_.assign(rowBytes_ * info.height, 0);
    return true;
}

bool ImageWriterWebP::writeScanline(uint64_t row, const void* buffer) {
    if (!stream_ || row != rowsReceived_ || row >= info.height)
        return false;
    std::memcpy(pixels_.data() + row * rowBytes_, buffer, rowBytes_);
    ++rowsReceived_;
    // With a height of 3, rows 0 and 1 return true once stored, and row 2 returns the result of
    // encode().
    return rowsReceived_ < info.height || encode();
}

bool ImageWriterWebP::encode() {
    float quality = 90;
    const auto q = info.tags.find(ImageTag::Quality);
    if (q != info.tags.end())
        quality = float(q->second.toDouble());
    WebPConfig config;
    WebPPicture picture;
    if (!WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, quality) || !WebPPictureInit(&picture))
        return webpError("the encoder cannot be set up");
    picture.width = int(info.width);
    picture.height = int(info.height);
    picture.writer = writeChunk;
    picture.custom_ptr = stream_;
    const int stride = int(rowBytes_);
    const bool imported = info.channels == 4 ? WebPPictureImportRGBA(&picture, pixels_.data(), stride)
                                             : WebPPictureImportRGB(&picture, pixels_.data(), stride);
    const bool ok = imported && WebPEncode(&config, &picture);
    // Needed after failure too, because the import may already have allocated picture memory.
    WebPPictureFree(&picture);
    if (!ok)
        return webpError("the image cannot be encoded");
    return true;
}

// Encoding already happened with the last row, so this just drops the stream and the buffer.
bool ImageWriterWebP::finish() {
    stream_ = nullptr;
    pixels_.clear();
    return true;
}
