/*
 * Hands a std::istream to the OpenEXR library and delivers its pixels interleaved in one common
 * sample type. open() builds either the scanline or the tiled file object, takes size and tags
 * from its header, and lets analyseChannels() settle the sample type and the place of each channel
 * within a pixel. The read methods turn those places into a frame buffer, so the library writes
 * straight into the caller's memory. header_ points into the open file object and dies with it.
 * close() sets level_ to -1, which selectFrame() and readTile() refuse.
 */
#include "image/formats/image_reader_exr.h"

#include <stdexcept>

#include <algorithm>
#include <cctype>
#include <exception>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfStringAttribute.h>
#include <OpenEXR/ImfTestFile.h>
#include <OpenEXR/ImfThreading.h>

#include "image/formats/exif_block.h"
#include "image/formats/exr_blob_attribute.h"

namespace {

// The sizes are compared first because this form of std::equal takes the length from a alone and
// would run past the end of a shorter b.
bool sameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

bool endsWithText(const std::string& text, const std::string& suffix) {
    // The size test comes first, as the subtraction would wrap around for a text shorter than the
    // suffix.
    return text.size() >= suffix.size() && sameText(text.substr(text.size() - suffix.size()), suffix);
}

// A name fits when it is one of the words or ends in a dot and the word, in upper or lower case.
// With the word "R", both "r" and "diffuse.R" fit, but "BR" does not, because the dot is missing.
bool nameMatches(const std::string& name, std::initializer_list<const char*> words) {
    for (const char* word : words)
        if (sameText(name, word) || endsWithText(name, std::string(".") + word))
            return true;
    return false;
}

}  // namespace

bool ImageReaderEXR::Stream::read(char c[], int n) {
    in->read(c, n);
    // OpenEXR ignores the result and expects a short read to throw; otherwise it goes on parsing whatever
    // its buffer held before, for ever on a damaged file.
    if (in->gcount() != n || !*in) throw std::runtime_error("Unexpected end of OpenEXR data");
    return true;
}

uint64_t ImageReaderEXR::Stream::tellg() { return uint64_t(std::streamoff(in->tellg())); }

void ImageReaderEXR::Stream::seekg(uint64_t position) { in->seekg(std::streamoff(position)); }

// A failed read leaves flags on the stream that make later seeks fail too, so they have to be
// wiped before the stream is used again.
void ImageReaderEXR::Stream::clear() { in->clear(); }

// The blob type has to be known before a header is read: OpenEXR keeps attributes of unknown types
// as opaque data, and the typed lookup of "exif" in open() would then find nothing.
ImageReaderEXR::ImageReaderEXR() { registerBlobAttribute(); }

ImageReaderEXR::~ImageReaderEXR() {
    // An exception that leaves a destructor ends the program, so it is printed here instead.
    try {
        close();
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
    }
}

bool ImageReaderEXR::close() {
    scanlineFile_.reset();
    tiledFile_.reset();
    header_ = nullptr;
    level_ = -1;
    return true;
}

bool ImageReaderEXR::open(std::istream& stream, const ImageTagMap&) {
    // Just the address is kept, so the stream must stay alive until close().
    stream_.in = &stream;
    bool tiled = false;
    try {
        // A stream too short to hold the file's first bytes ends in a quiet false, like any other
        // format, and info keeps its old content.
        if (!Imf::isOpenExrFile(stream_, tiled))
            return false;
    } catch (const std::exception&) {
        return false;
    }
    info = ImageInfo();
    try {
        if (tiled) {
            tiledFile_ = std::make_unique<Imf::TiledInputFile>(stream_, Imf::globalThreadCount());
            header_ = &tiledFile_->header();
        } else {
            scanlineFile_ = std::make_unique<Imf::InputFile>(stream_, Imf::globalThreadCount());
            header_ = &scanlineFile_->header();
        }
    } catch (const std::exception& e) {
        printExrError(e.what());
        close();
        return false;
    }
    const Imath::Box2i window = header_->dataWindow();
    dataWindowMinX_ = window.min.x;
    dataWindowMinY_ = window.min.y;
    // Both corners of the data window belong to the image, hence the 1: columns 0 to 1919 make
    // 1920. The window need not start at 0, so its corner is kept for the read methods, which work
    // in file coordinates.
    fullWidth_ = window.max.x - window.min.x + 1;
    fullHeight_ = window.max.y - window.min.y + 1;
    // A negative extent becomes 0 here instead of a huge unsigned number.
    info.width = uint64_t(std::max(0, fullWidth_));
    info.height = uint64_t(std::max(0, fullHeight_));
    if (tiled) {
        info.tileWidth = tiledFile_->tileXSize();
        info.tileHeight = tiledFile_->tileYSize();
    }
    analyseChannels();
    if (tiled) {
        levelMode_ = tiledFile_->levelMode();
        roundingMode_ = tiledFile_->levelRoundingMode();
        // numLevels() throws for ripmaps, which count their levels separately in x and y, so the
        // mode has to be tested before it is called.
        if (levelMode_ == Imf::MIPMAP_LEVELS)
            levelCount_ = uint64_t(tiledFile_->numLevels());
        else if (levelMode_ == Imf::RIPMAP_LEVELS)
            levelCount_ = uint64_t(std::max(tiledFile_->numXLevels(), tiledFile_->numYLevels()));
        else
            levelCount_ = 1;
    } else {
        levelMode_ = Imf::ONE_LEVEL;
        levelCount_ = 1;
    }
    if (const auto* exif = header_->findTypedAttribute<ExrBlobAttribute>("exif"))
        parseExifBlock(exif->value().data(), exif->value().size(), info.tags);
    if (const auto* xmp = header_->findTypedAttribute<Imf::StringAttribute>("xmp"))
        info.tags[ImageTag::Xmp] = bytesTag(xmp->value());
    level_ = 0;
    return true;
}

void ImageReaderEXR::analyseChannels() {
    channelNames_.clear();
    DataType type = DT_UNDEFINED;
    // One type has to serve all channels. A float channel makes it float32, and so does a mix of
    // half and uint, as neither of these can hold the other's values; half alone stays float16 and
    // uint alone stays uint32.
    for (auto it = header_->channels().begin(); it != header_->channels().end(); ++it) {
        channelNames_.push_back(it.name());
        const Imf::PixelType t = it.channel().type;
        if (t == Imf::FLOAT)
            type = DT_FLOAT32;
        else if (t == Imf::HALF)
            type = type == DT_UNDEFINED ? DT_FLOAT16 : type == DT_UINT32 ? DT_FLOAT32 : type;
        else if (t == Imf::UINT)
            type = type == DT_UNDEFINED ? DT_UINT32 : type == DT_FLOAT16 ? DT_FLOAT32 : type;
    }
    if (type == DT_UNDEFINED)
        type = DT_FLOAT32;
    info.type = type;
    pixelType_ = type == DT_FLOAT16 ? Imf::HALF : type == DT_UINT32 ? Imf::UINT : Imf::FLOAT;

    // The first channel whose name fits a role takes it; positions go to the roles first, then to the rest.
    const std::initializer_list<const char*> words[6] = {
        {"R", "Red"}, {"G", "Green"}, {"B", "Blue"}, {"A", "Alpha"}, {"Z", "Depth"}, {"Y"}};
    int found[6] = {-1, -1, -1, -1, -1, -1};
    for (size_t i = 0; i < channelNames_.size(); ++i)
        for (int r = 0; r < 6; ++r)
            if (found[r] < 0 && nameMatches(channelNames_[i], words[r])) {
                found[r] = int(i);
                // Leaving the loop over the roles keeps one channel from taking two of them.
                break;
            }
    // channelOrder_ maps the file's channel index to the place within an output pixel. Channels
    // listed as A, B, G, R get 3, 2, 1, 0, so the pixel reads R, G, B, A; a channel without a role
    // would follow at 4.
    channelOrder_.assign(channelNames_.size(), -1);
    int next = 0;
    int position[6] = {-1, -1, -1, -1, -1, -1};
    for (int r = 0; r < 6; ++r)
        if (found[r] >= 0) {
            position[r] = next;
            channelOrder_[size_t(found[r])] = next++;
        }
    for (int& order : channelOrder_)
        if (order < 0)
            order = next++;
    info.channels = channelNames_.size();
    info.roles[int(ChannelRole::R)] = position[0];
    info.roles[int(ChannelRole::G)] = position[1];
    info.roles[int(ChannelRole::B)] = position[2];
    info.roles[int(ChannelRole::A)] = position[3];
    info.roles[int(ChannelRole::Z)] = position[4];
    info.roles[int(ChannelRole::I)] = position[5];
    info.roles[int(ChannelRole::N)] = -1;
    for (int64_t& r : info.roles)
        if (r >= int64_t(info.channels))
            r = -1;
    std::vector<std::string> ordered(channelNames_.size());
    for (size_t i = 0; i < channelNames_.size(); ++i)
        ordered[size_t(channelOrder_[i])] = channelNames_[i];
    info.tags[ImageTag::ChannelNames] = Variant(ordered);
}

uint64_t ImageReaderEXR::currentFrame() const { return level_ < 0 ? ~uint64_t(0) : uint64_t(level_); }

bool ImageReaderEXR::selectFrame(uint64_t frame) {
    if (level_ < 0 || frame >= levelCount_)
        return false;
    level_ = int64_t(frame);
    if (frame == 0 && levelMode_ == Imf::ONE_LEVEL)
        return true;
    uint64_t w = uint64_t(fullWidth_), h = uint64_t(fullHeight_);
    if (levelMode_ == Imf::MIPMAP_LEVELS) {
        const bool up = roundingMode_ == Imf::ROUND_UP;
        // Each level halves the one before and stops at 1. A width of 5 goes to 2 and 1 when
        // rounding down, but to 3, 2 and 1 when rounding up.
        for (uint64_t i = 0; i < frame; ++i) {
            if (w > 1)
                w = up ? (w + 1) / 2 : w / 2;
            if (h > 1)
                h = up ? (h + 1) / 2 : h / 2;
        }
    }
    info.width = w;
    info.height = h;
    return true;
}

Imf::FrameBuffer ImageReaderEXR::frameBuffer(int64_t x, int64_t y, char* buffer, size_t rowStride) const {
    const size_t element = DataTypeInfo(info.type).size;
    const size_t xStride = info.channels * element;
    Imf::FrameBuffer frame;
    // Signed, because a data window may begin at negative coordinates.
    const int64_t fx = dataWindowMinX_ + x, fy = dataWindowMinY_ + y;
    for (size_t c = 0; c < channelNames_.size(); ++c) {
        // Addresses relative to pixel (0, 0) of the file's coordinates, as the library expects them.
        char* base = buffer + size_t(channelOrder_[c]) * element - fx * int64_t(xStride) - fy * int64_t(rowStride);
        // The library converts to pixelType_ while it copies. The 1, 1 asks for unsubsampled
        // channels; OpenEXR throws if the file's sampling differs, and the read methods turn that
        // into false.
        frame.insert(channelNames_[c], Imf::Slice(pixelType_, base, xStride, rowStride, 1, 1, 0.0));
    }
    return frame;
}

bool ImageReaderEXR::readScanline(uint64_t row, void* buffer) {
    if (!scanlineFile_ || row >= info.height)
        return false;
    try {
        const size_t rowStride = info.width * info.channels * DataTypeInfo(info.type).size;
        // The base address depends on the row, so the frame buffer is set again for each call;
        // passing the row as y makes it land at the start of the buffer.
        scanlineFile_->setFrameBuffer(frameBuffer(0, int64_t(row), static_cast<char*>(buffer), rowStride));
        scanlineFile_->readPixels(dataWindowMinY_ + int(row));
        return true;
    } catch (const std::exception& e) {
        printExrError(e.what());
        return false;
    }
}

bool ImageReaderEXR::readTile(uint64_t x, uint64_t y, void* buffer) {
    if (!tiledFile_ || level_ < 0)
        return false;
    try {
        // The stride is that of a full tile even at the right border, where the library fills in
        // just the pixels inside the image.
        const size_t rowStride = info.channels * info.tileWidth * DataTypeInfo(info.type).size;
        tiledFile_->setFrameBuffer(frameBuffer(int64_t(x), int64_t(y), static_cast<char*>(buffer), rowStride));
        // x and y are pixel positions of the tile's corner, while the library counts tiles: with
        // tiles 64 wide, x = 128 is tile 2.
        tiledFile_->readTile(int(x / info.tileWidth), int(y / info.tileHeight), int(level_), int(level_));
        return true;
    } catch (const std::exception& e) {
        printExrError(e.what());
        return false;
    }
}

bool ImageReaderEXR::readAll(void* buffer, uint64_t rowBytes, const ProgressFunction&) {
    if (!scanlineFile_)
        return false;
    // Without rows the range below would end before it begins.
    if (info.height == 0)
        return true;
    try {
        // rowBytes comes from the caller, so rows may have padding between them. One call for the
        // whole range lets the library decode blocks of lines in parallel.
        scanlineFile_->setFrameBuffer(frameBuffer(0, 0, static_cast<char*>(buffer), rowBytes));
        scanlineFile_->readPixels(dataWindowMinY_, dataWindowMinY_ + int(info.height) - 1);
        return true;
    } catch (const std::exception& e) {
        printExrError(e.what());
        return false;
    }
}
