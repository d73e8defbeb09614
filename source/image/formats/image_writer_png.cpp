/*
 * Turns rows of pixels into a PNG stream through libpng. `open` reduces the description to one of
 * four layouts at 8 or 16 bits, prepares the Exif and XMP data and sends the header; the rows then
 * follow in order from the top, and `finish` writes the end of the file. libpng reports an error
 * by a long jump, so `writeHeader`, `writeRow` and `finish` each set their own jump target before
 * they call it. A failure in the header or in a row drops the encoder through `release`.
 */
#include "image/formats/image_writer_png.h"

#include <iostream>
#include <sstream>
#include <vector>

#include "image/formats/exif_block.h"

// An exception must not leave a destructor, so one raised while the file is being finished is
// printed instead. A caller who needs the result calls `finish` itself.
ImageWriterPNG::~ImageWriterPNG() {
    try {
        finish();
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
    }
}

// Gives up the file without writing its end. The constant false lets a failing caller clean up and
// return in one statement; with both pointers null, later rows are refused.
bool ImageWriterPNG::release() {
    if (png_ || pngInfo_)
        png_destroy_write_struct(&png_, pngInfo_ ? &pngInfo_ : nullptr);
    png_ = nullptr;
    pngInfo_ = nullptr;
    stream_.reset();
    return false;
}

bool ImageWriterPNG::open(std::ostream& stream, const ImageInfo& description) {
    finish();
    info = description;
    if (info.width == 0 || info.height == 0) {
        printPngError("Zero image size");
        return false;
    }
    // A PNG header holds no width or height above 2147483647.
    if (info.width > 0x7FFFFFFF || info.height > 0x7FFFFFFF)
        return false;
    // A role counts as present only if its index points at an existing channel: index 3 in a
    // 3-channel image does not.
    auto has = [&](ChannelRole r) { return info.roles[int(r)] >= 0 && uint64_t(info.roles[int(r)]) < info.channels; };
    int colourType;
    ChannelLayout layout;
    if (has(ChannelRole::R) && has(ChannelRole::G) && has(ChannelRole::B)) {
        const bool alpha = has(ChannelRole::A);
        colourType = alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
        layout = ChannelLayout::fromFormat(alpha ? ChannelLayout::RGBA : ChannelLayout::RGB);
    } else {
        const bool alpha = has(ChannelRole::A);
        colourType = alpha ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY;
        layout = ChannelLayout::fromFormat(alpha ? ChannelLayout::GrayAlpha : ChannelLayout::Gray);
    }
    // From here on `info` describes the rows the encoder takes, not the image as first described:
    // a float image with R, G and B roles becomes three uint16 channels.
    info.channels = layout.count;
    info.setRoles(layout);
    const bool eightBit = info.type == DT_INT8 || info.type == DT_UINT8;
    info.type = eightBit ? DT_UINT8 : DT_UINT16;
    info.tileWidth = info.tileHeight = 0;

    std::string exif;
    if (!info.tags.empty()) {
        std::ostringstream block;
        if (!writeTiffMetadata(block, info.tags))
            return false;
        exif = block.str();
        if (!tiffMetadataHasEntries(exif)) exif.clear();
    }
    std::string xmp;
    const auto x = info.tags.find(ImageTag::Xmp);
    if (x != info.tags.end()) {
        xmp = tagBytes(x->second);
        // Text chunks end at a zero byte: trailing zeros are dropped, one inside the packet would cut it.
        while (!xmp.empty() && xmp.back() == '\0')
            xmp.pop_back();
        if (xmp.find('\0') != std::string::npos) {
            printPngError("The XMP packet holds a zero byte and cannot be stored in a text chunk");
            return false;
        }
    }

    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngErrorCallback, nullptr);
    if (png_)
        pngInfo_ = png_create_info_struct(png_);
    if (!png_ || !pngInfo_)
        return release();
    stream_.attach(stream);
    return writeHeader(eightBit ? 8 : 16, colourType, exif, xmp);
}

bool ImageWriterPNG::writeHeader(int bitDepth, int colourType, const std::string& exif, const std::string& xmp) {
    if (setjmp(png_jmpbuf(png_)))
        return release();
    png_set_write_fn(png_, &stream_, PngStream::writeCallback, PngStream::flushCallback);
    png_set_IHDR(png_, pngInfo_, png_uint_32(info.width), png_uint_32(info.height), bitDepth, colourType,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!exif.empty())
        png_set_eXIf_1(png_, pngInfo_, png_uint_32(exif.size()),
                       const_cast<png_bytep>(reinterpret_cast<const png_byte*>(exif.data())));
    png_text text{};
    if (!xmp.empty()) {
        text.compression = PNG_ITXT_COMPRESSION_NONE;
        text.key = const_cast<png_charp>("XML:com.adobe.xmp");
        text.text = const_cast<png_charp>(xmp.c_str());
        text.itxt_length = xmp.size();
        text.lang = nullptr;
        text.lang_key = nullptr;
        png_set_text(png_, pngInfo_, &text, 1);
    }
    png_write_info(png_, pngInfo_);
    // PNG stores 16-bit samples high byte first, so rows held low byte first in memory have to be
    // swapped. The setting concerns the rows only and follows the header.
    if (bitDepth == 16)
        png_set_swap(png_);
    return true;
}

bool ImageWriterPNG::writeRow(const void* buffer) {
    if (setjmp(png_jmpbuf(png_)))
        return release();
    // The tags are applied ahead of the row, so they already hold for the first one. A missing tag
    // leaves libpng's own choice in place.
    const auto level = info.tags.find(ImageTag::PngCompressionLevel);
    if (level != info.tags.end())
        png_set_compression_level(png_, level->second.toInt32());
    const auto strategy = info.tags.find(ImageTag::PngCompressionStrategy);
    if (strategy != info.tags.end())
        png_set_compression_strategy(png_, strategy->second.toInt32());
    const auto filter = info.tags.find(ImageTag::PngFilter);
    if (filter != info.tags.end())
        png_set_filter(png_, 0, filter->second.toInt32());
    png_write_row(png_, static_cast<png_const_bytep>(buffer));
    return true;
}

bool ImageWriterPNG::writeScanline(uint64_t, const void* buffer) {
    if (!png_ || !pngInfo_)
        return false;
    return writeRow(buffer);
}

bool ImageWriterPNG::finish() {
    // Volatile keeps the value defined when libpng jumps back into this function.
    volatile bool ok = true;
    if (png_ && pngInfo_) {
        if (setjmp(png_jmpbuf(png_))) {
            ok = false;
        } else {
            // The eXIf chunk went out with the header; this libpng would write it a second time after the
            // image data, which readers refuse.
            png_free_data(png_, pngInfo_, PNG_FREE_EXIF, -1);
            png_write_end(png_, pngInfo_);
        }
    }
    if (png_ || pngInfo_)
        png_destroy_write_struct(&png_, pngInfo_ ? &pngInfo_ : nullptr);
    png_ = nullptr;
    pngInfo_ = nullptr;
    stream_.reset();
    return ok;
}
