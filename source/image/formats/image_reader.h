#pragma once

// The base of every image file reader. A format class opens a stream, describes the current frame in its
// ImageInfo and delivers raw pixels by row or by tile in the file's own layout; the base turns that into
// region reads converted to the caller's element type and channel roles.

#include <cstdint>
#include <istream>
#include <memory>

#include "image/any_image.h"
#include "image/formats/image_info.h"
#include "image/image_format.h"

class ImageReader {
public:
    ImageReader() = default;
    ImageReader(const ImageReader&) = delete;
    ImageReader& operator=(const ImageReader&) = delete;
    virtual ~ImageReader();

    // Keeps the stream (owned by the caller, positioned at the start of the file), reads the headers,
    // makes frame 0 current and fills `info`, its tags with the file's metadata. False when the data is not
    // of this format or is unusable. A reader serves one file: open is called once per object.
    virtual bool open(std::istream& stream, const ImageTagMap& options) = 0;
    // Releases the stream and the codec state.
    virtual bool close() = 0;
    // The frame that `info` describes; the base knows frame 0 only.
    virtual uint64_t currentFrame() const;
    // Makes a frame current and refills `info` for it; false when there is no such frame.
    virtual bool selectFrame(uint64_t frame);
    // Fills `destination`, already created with its final size, type, channels and roles, with the region
    // of the current frame whose top-left pixel is (x, y). The caller guarantees that the region lies
    // inside the frame. False when the file data cannot be read.
    virtual bool read(uint64_t x, uint64_t y, any_image& destination, const ProgressFunction& progress);
    // One whole row of the current frame in the file's layout. The base has no rows to give.
    virtual bool readScanline(uint64_t row, void* buffer);
    // The tile whose top-left pixel is (x, y): always tileWidth x tileHeight x channels samples. Untiled
    // formats return false.
    virtual bool readTile(uint64_t x, uint64_t y, void* buffer) = 0;
    // The whole current frame in the file's layout, row r at buffer + r x rowBytes.
    virtual bool readAll(void* buffer, uint64_t rowBytes, const ProgressFunction& progress);

    // Replaces the roles of `info` by the layout's when its count equals the channel count, so that the
    // caller can say which of the file's channels is gray or alpha.
    void setRoles(const ChannelLayout& layout);

    ImageInfo info;
};

// A function that makes a new reader of one format.
using ImageReaderFactory = std::function<std::unique_ptr<ImageReader>()>;

// A new reader for a format code, or null when no reader class serves the code.
std::unique_ptr<ImageReader> createImageReader(ImageFormat format);
// Installs a reader class for a format code in place of the built-in one (or of an earlier installed one);
// an empty factory removes the installed class, so that the built-in class serves the code again.
void registerImageReader(ImageFormat format, ImageReaderFactory factory);
