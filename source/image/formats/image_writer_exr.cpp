/*
 * Writes OpenEXR files by describing the caller's memory to the library as frame buffer slices, so
 * pixels are not copied here. Opening builds the complete header from the description and tags,
 * then creates either a tiled or a scanline file object, and the write methods work with whichever
 * exists. Stream adapts the caller's std::ostream to the library's output interface. Destroying
 * the file objects in finish() completes the file, so the stream must stay alive until then.
 */
#include "image/formats/image_writer_exr.h"

#include <exception>
#include <iostream>
#include <sstream>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfCompression.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfStringAttribute.h>
#include <OpenEXR/ImfThreading.h>
#include <OpenEXR/ImfTileDescription.h>

#include "image/formats/exif_block.h"
#include "image/formats/exr_blob_attribute.h"

void ImageWriterEXR::Stream::write(const char c[], int n) { out->write(c, n); }

// The library asks for positions and seeks back to fill in its offset table, so the output stream
// must be seekable.
uint64_t ImageWriterEXR::Stream::tellp() { return uint64_t(std::streamoff(out->tellp())); }

void ImageWriterEXR::Stream::seekp(uint64_t position) { out->seekp(std::streamoff(position)); }

ImageWriterEXR::ImageWriterEXR() { registerBlobAttribute(); }

// finish() runs here as well, for a writer abandoned without it; exceptions are caught because
// they must not leave a destructor.
ImageWriterEXR::~ImageWriterEXR() {
    try {
        finish();
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
    }
}

bool ImageWriterEXR::open(std::ostream& stream, const ImageInfo& description) {
    info = description;
    stream_.out = &stream;
    if (info.width == 0 || info.height == 0) {
        std::cerr << "Zero image size" << std::endl;
        return false;
    }
    // The data window uses int coordinates, with the last pixel at width - 1 and height - 1.
    if (info.width > 0x7FFFFFFF || info.height > 0x7FFFFFFF || info.channels == 0)
        return false;
    // An image of 8-bit integers, for instance, ends up as FLOAT. Changing info.type makes the
    // base class convert the pixels to match.
    if (info.type == DT_FLOAT16) {
        pixelType_ = Imf::HALF;
    } else if (info.type == DT_UINT32) {
        pixelType_ = Imf::UINT;
    } else {
        pixelType_ = Imf::FLOAT;
        info.type = DT_FLOAT32;
    }
    const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(int(info.width) - 1, int(info.height) - 1));
    header_ = std::make_unique<Imf::Header>(window, window, 1.0f, Imath::V2f(0, 0), 1.0f, Imf::INCREASING_Y,
                                            Imf::ZIP_COMPRESSION);
    channelNames_.clear();
    static const std::pair<ChannelRole, const char*> kNames[] = {{ChannelRole::R, "R"}, {ChannelRole::G, "G"},
                                                                {ChannelRole::B, "B"}, {ChannelRole::A, "A"},
                                                                {ChannelRole::Z, "Z"}, {ChannelRole::I, "Y"}};
    // channelNames_ keeps the order of channels in the caller's pixels, while the library's
    // channel list is sorted by name. A channel without a listed role gets a numbered name such as
    // "unknown 4".
    for (uint64_t i = 0; i < info.channels; ++i) {
        std::string name = "unknown " + std::to_string(i);
        for (const auto& [role, text] : kNames)
            if (info.roles[int(role)] == int64_t(i))
                name = text;
        channelNames_.push_back(name);
        header_->channels().insert(name, Imf::Channel(pixelType_, 1, 1, false));
    }
    level_ = 0;

    const auto compression = info.tags.find(ImageTag::Compression);
    if (compression != info.tags.end()) {
        const std::string name = compression->second.toString();
        // "zip" and unrecognised names both keep this default.
        Imf::Compression c = Imf::ZIP_COMPRESSION;
        if (name == "none")
            c = Imf::NO_COMPRESSION;
        else if (name == "rle")
            c = Imf::RLE_COMPRESSION;
        else if (name == "zips")
            c = Imf::ZIPS_COMPRESSION;
        else if (name == "piz")
            c = Imf::PIZ_COMPRESSION;
        else if (name == "pxr24")
            c = Imf::PXR24_COMPRESSION;
        header_->compression() = c;
    }
    if (!info.tags.empty()) {
        std::ostringstream block;
        if (!writeExifBlock(block, info.tags))
            return false;
        const std::string bytes = block.str();
        header_->insert("exif", ExrBlobAttribute(ExrBlob(bytes.begin(), bytes.end())));
    }
    const auto xmp = info.tags.find(ImageTag::Xmp);
    if (xmp != info.tags.end()) {
        const std::string packet = tagBytes(xmp->second);
        if (!packet.empty())
            header_->insert("xmp", Imf::StringAttribute(packet));
    }
    const auto tw = info.tags.find(ImageTag::TileWidth);
    const auto th = info.tags.find(ImageTag::TileHeight);
    // The tile size comes from the tags alone and both must be non-zero; any tile size in the
    // description is replaced. The resulting info.tileWidth and info.tileHeight tell the base
    // class whether to send tiles or rows.
    const uint16_t tileWidth = tw != info.tags.end() ? uint16_t(tw->second.value<int16_t>()) : 0;
    const uint16_t tileHeight = th != info.tags.end() ? uint16_t(th->second.value<int16_t>()) : 0;
    if (tileWidth != 0 && tileHeight != 0) {
        header_->setTileDescription(Imf::TileDescription(tileWidth, tileHeight, Imf::ONE_LEVEL, Imf::ROUND_DOWN));
        info.tileWidth = tileWidth;
        info.tileHeight = tileHeight;
    } else {
        info.tileWidth = info.tileHeight = 0;
    }
    try {
        // The constructors write the header to the stream, so all attributes must be in place
        // before this point.
        if (header_->hasTileDescription())
            tiledFile_ = std::make_unique<Imf::TiledOutputFile>(stream_, *header_, Imf::globalThreadCount());
        else
            scanlineFile_ = std::make_unique<Imf::OutputFile>(stream_, *header_, Imf::globalThreadCount());
    } catch (const std::exception& e) {
        printExrError(e.what());
        tiledFile_.reset();
        scanlineFile_.reset();
        return false;
    }
    return true;
}

// The library finds a sample at base + x * xStride + y * rowStride, using coordinates of the whole
// image. Subtracting the offset of (x, y) makes that pixel land at the start of the buffer. For
// three float channels and width 100, xStride is 12 and rowStride 1200; at row 5 the second
// channel's base is buffer + 4 - 6000, so its first sample is read at buffer + 4.
Imf::FrameBuffer ImageWriterEXR::frameBuffer(int64_t x, int64_t y, const char* buffer, size_t rowStride) const {
    const size_t element = DataTypeInfo(info.type).size;
    const size_t xStride = info.channels * element;
    Imf::FrameBuffer frame;
    for (size_t c = 0; c < channelNames_.size(); ++c) {
        char* base = const_cast<char*>(buffer) + c * element - x * int64_t(xStride) - y * int64_t(rowStride);
        frame.insert(channelNames_[c], Imf::Slice(pixelType_, base, xStride, rowStride, 1, 1, 0.0));
    }
    return frame;
}

bool ImageWriterEXR::writeScanline(uint64_t row, const void* buffer) {
    if (!scanlineFile_)
        return false;
    try {
        const size_t rowStride = info.width * info.channels * DataTypeInfo(info.type).size;
        scanlineFile_->setFrameBuffer(frameBuffer(0, int64_t(row), static_cast<const char*>(buffer), rowStride));
        // Writes the library's own next scan line, whatever row says, so rows must arrive in order
        // from 0 for the slices to match.
        scanlineFile_->writePixels(1);
        return true;
    } catch (const std::exception& e) {
        printExrError(e.what());
        return false;
    }
}

bool ImageWriterEXR::writeTile(uint64_t x, uint64_t y, const void* buffer) {
    if (!tiledFile_)
        return false;
    try {
        // The stride is that of a full tile even at the right edge, where the library reads just
        // the columns inside the image.
        const size_t rowStride = info.channels * info.tileWidth * DataTypeInfo(info.type).size;
        tiledFile_->setFrameBuffer(frameBuffer(int64_t(x), int64_t(y), static_cast<const char*>(buffer), rowStride));
        // Pixel positions become tile indices: x = 128 with tile width 64 is tile 2.
        tiledFile_->writeTile(int(x / info.tileWidth), int(y / info.tileHeight), level_, level_);
        return true;
    } catch (const std::exception& e) {
        printExrError(e.what());
        return false;
    }
}

// Hands over the whole image in one call, so the library can compress blocks in parallel; progress
// is not reported. The tile ranges are inclusive, hence the - 1.
bool ImageWriterEXR::writeAll(const void* buffer, uint64_t rowBytes, const ProgressFunction&) {
    try {
        if (tiledFile_) {
            tiledFile_->setFrameBuffer(frameBuffer(0, 0, static_cast<const char*>(buffer), rowBytes));
            tiledFile_->writeTiles(0, tiledFile_->numXTiles(level_) - 1, 0, tiledFile_->numYTiles(level_) - 1, level_,
                                   level_);
            return true;
        }
        if (scanlineFile_) {
            scanlineFile_->setFrameBuffer(frameBuffer(0, 0, static_cast<const char*>(buffer), rowBytes));
            scanlineFile_->writePixels(int(info.height));
            return true;
        }
        return false;
    } catch (const std::exception& e) {
        printExrError(e.what());
        return false;
    }
}

bool ImageWriterEXR::finish() {
    try {
        // The destructors of the file objects write the offset tables, which is why they run while
        // the stream is still attached. A second call finds null pointers and does nothing more.
        tiledFile_.reset();
        scanlineFile_.reset();
    } catch (const std::exception& e) {
        printExrError(e.what());
    }
    header_.reset();
    level_ = -1;
    return true;
}
