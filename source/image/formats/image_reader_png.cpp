#include "image/formats/image_reader_png.h"

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "image/formats/exif_block.h"

namespace {

// Bytes from the stream's position to its end; UINT64_MAX when the stream cannot tell (not seekable).
uint64_t bytesRemaining(std::istream* in) {
    if (!in) return 0;
    const std::streampos here = in->tellg();
    if (here < 0) return UINT64_MAX;
    in->seekg(0, std::ios::end);
    const std::streampos end = in->tellg();
    in->clear();
    in->seekg(here);
    return end < here ? 0 : static_cast<uint64_t>(end - here);
}

// Deflate cannot expand its input by more than about 1032 times, so compressed data of `available` bytes
// can never fill more than this many decoded bytes (each row also carries a filter byte). Checking against
// it keeps a tiny file that declares a huge image from deciding how much memory is taken.
bool fitsInFile(std::istream* in, uint64_t rowBytes, uint64_t height) {
    const uint64_t available = bytesRemaining(in);
    if (available == UINT64_MAX) return true;  // nothing to compare with
    const uint64_t most = available * 1032u + 1024u;
    return rowBytes + 1 <= most && height <= most / (rowBytes + 1);
}

// The most libpng may reserve at once (a chunk's data, its text once inflated, a row): what the rest of the
// file can hold at deflate's best ratio, so that a length or width from the file decides nothing beyond
// it. libpng reserves a chunk at its declared length even past its own chunk limit, so the limit is kept
// by its allocator: a larger request fails as out of memory, which libpng reports as an error.
png_alloc_size_t allocationLimit(std::istream* in) {
    const uint64_t available = bytesRemaining(in);
    const uint64_t cap = uint64_t(1) << 30;
    if (available == UINT64_MAX || available > cap / 1032u) return png_alloc_size_t(cap);
    return png_alloc_size_t(available * 1032u + 65536u);
}

png_voidp limitedMalloc(png_structp png, png_alloc_size_t size) {
    const auto* limit = static_cast<const png_alloc_size_t*>(png_get_mem_ptr(png));
    if (limit && size > *limit) return nullptr;
    return std::malloc(size);
}

void plainFree(png_structp, png_voidp block) { std::free(block); }

}  // namespace

ImageReaderPNG::~ImageReaderPNG() {
    try {
        close();
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
    }
}

bool ImageReaderPNG::close() {
    if (png_ || pngInfo_)
        png_destroy_read_struct(&png_, pngInfo_ ? &pngInfo_ : nullptr, nullptr);
    png_ = nullptr;
    pngInfo_ = nullptr;
    nextRow_ = 0;
    pixels_.clear();
    stream_.reset();
    return true;
}

bool ImageReaderPNG::failAfterLibraryError() {
    close();
    return false;
}

bool ImageReaderPNG::open(std::istream& stream, const ImageTagMap&) {
    close();
    stream_.attach(stream);
    png_byte signature[8] = {};
    stream.read(reinterpret_cast<char*>(signature), 8);
    if (!stream) {
        printPngError("Can't read signature");
        return false;
    }
    if (png_sig_cmp(signature, 0, 8) != 0) {
        printPngError("Invalid signature");
        return false;
    }
    memoryLimit_ = allocationLimit(&stream);
    png_ = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, pngErrorCallback, nullptr, &memoryLimit_,
                                    limitedMalloc, plainFree);
    if (png_)
        pngInfo_ = png_create_info_struct(png_);
    if (!png_ || !pngInfo_) {
        close();
        return false;
    }
    png_set_chunk_malloc_max(png_, memoryLimit_);
    return readHeader();
}

bool ImageReaderPNG::readHeader() {
    if (setjmp(png_jmpbuf(png_)))
        return failAfterLibraryError();
    png_set_read_fn(png_, &stream_, PngStream::readCallback);
    png_set_sig_bytes(png_, 8);
    png_read_info(png_, pngInfo_);
    const int colourType = png_get_color_type(png_, pngInfo_);
    const int bitDepth = png_get_bit_depth(png_, pngInfo_);
    if (colourType == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(png_);
    if (colourType == PNG_COLOR_TYPE_GRAY && bitDepth < 8)
        png_set_expand_gray_1_2_4_to_8(png_);
    if (png_get_valid(png_, pngInfo_, PNG_INFO_tRNS))
        png_set_tRNS_to_alpha(png_);
    if (bitDepth > 8)
        png_set_swap(png_);
    png_read_update_info(png_, pngInfo_);

    info = ImageInfo();
    info.width = png_get_image_width(png_, pngInfo_);
    info.height = png_get_image_height(png_, pngInfo_);
    const int updated = png_get_color_type(png_, pngInfo_);
    ChannelLayout layout = ChannelLayout::fromFormat((updated & PNG_COLOR_MASK_COLOR) ? ChannelLayout::RGB
                                                                                     : ChannelLayout::Gray);
    if (updated & PNG_COLOR_MASK_ALPHA)
        layout.addAlpha();
    info.channels = layout.count;
    info.setRoles(layout);
    info.type = png_get_bit_depth(png_, pngInfo_) == 16 ? DT_UINT16 : DT_UINT8;

    png_uint_32 exifSize = 0;
    png_bytep exif = nullptr;
    if (png_get_eXIf_1(png_, pngInfo_, &exifSize, &exif) && exif && exifSize > 0)
        parseTiffMetadata(exif, exifSize, info.tags);
    png_textp texts = nullptr;
    int count = 0;
    png_get_text(png_, pngInfo_, &texts, &count);
    for (int i = 0; i < count && texts; ++i)
        if (texts[i].key && std::strcmp(texts[i].key, "XML:com.adobe.xmp") == 0)
            info.tags[ImageTag::Xmp] = bytesTag(texts[i].text, texts[i].text ? texts[i].itxt_length : 0);
    return true;
}


bool ImageReaderPNG::decodeImage() {
    const size_t rowBytes = info.width * info.channels * DataTypeInfo(info.type).size;
    if (!fitsInFile(stream_.in(), rowBytes, info.height)) {
        printPngError("The declared image size exceeds what the file can hold");
        return false;
    }
    pixels_.resize(rowBytes * info.height);
    rows_.resize(info.height);
    for (uint64_t y = 0; y < info.height; ++y)
        rows_[y] = pixels_.data() + y * rowBytes;
    // Nothing that needs destroying may live in a frame that libpng jumps out of.
    if (setjmp(png_jmpbuf(png_)))
        return failAfterLibraryError();
    png_read_image(png_, rows_.data());
    png_read_end(png_, nullptr);
    return true;
}

bool ImageReaderPNG::rewind() {
    std::istream* in = stream_.in();
    const std::streampos start = stream_.start();
    close();
    if (!in)
        return false;
    in->clear();
    in->seekg(start);
    return in->good() && open(*in, ImageTagMap());
}

bool ImageReaderPNG::streamRow(uint64_t row) {
    if (row + 1 == nextRow_)
        return true;
    if (row < nextRow_ && !rewind())
        return false;
    const size_t rowBytes = info.width * info.channels * DataTypeInfo(info.type).size;
    row_.resize(rowBytes);
    // Rows before the wanted one are decoded into the same buffer and dropped, so memory stays one row.
    if (setjmp(png_jmpbuf(png_)))
        return failAfterLibraryError();
    while (nextRow_ <= row) {
        png_read_row(png_, row_.data(), nullptr);
        ++nextRow_;
    }
    return true;
}

bool ImageReaderPNG::readScanline(uint64_t row, void* buffer) {
    if (row >= info.height)
        return false;
    const size_t rowBytes = info.width * info.channels * DataTypeInfo(info.type).size;
    if (png_ && png_get_interlace_type(png_, pngInfo_) == PNG_INTERLACE_NONE) {
        if (!streamRow(row))
            return false;
        std::memcpy(buffer, row_.data(), rowBytes);
        return true;
    }
    // Interlaced passes spread every row over the whole file: those images are decoded at once.
    if (pixels_.empty()) {
        if (!png_ || !decodeImage()) {
            pixels_.clear();
            return false;
        }
    }
    std::memcpy(buffer, pixels_.data() + row * rowBytes, rowBytes);
    rows_.clear();
    return true;
}

bool ImageReaderPNG::readTile(uint64_t, uint64_t, void*) { return false; }
