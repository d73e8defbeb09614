#pragma once

// The base of every image file writer. A format class is given the description of the file, accepts rows
// or tiles in its own layout, and the base converts the caller's image into that layout.

#include <cstdint>
#include <memory>
#include <ostream>

#include "image/any_image.h"
#include "image/formats/image_info.h"
#include "image/image_format.h"

class ImageWriter {
public:
    ImageWriter() = default;
    ImageWriter(const ImageWriter&) = delete;
    ImageWriter& operator=(const ImageWriter&) = delete;
    virtual ~ImageWriter();

    // Keeps the stream (owned by the caller), copies the description into `info` and writes what the
    // format writes first. A format may change its copy to what it can store; `write` converts to that.
    // False when the description cannot be written.
    virtual bool open(std::ostream& stream, const ImageInfo& description) = 0;
    // Completes the file; only after it returns true is the file complete.
    virtual bool finish() = 0;
    // Converts the image to the writer's type and roles and passes it on as rows or tiles placed at (x, y).
    virtual bool write(uint64_t x, uint64_t y, const any_image& source, const ProgressFunction& progress);
    // One whole row in the writer's layout.
    virtual bool writeScanline(uint64_t row, const void* buffer) = 0;
    // One full tile whose top-left pixel is (x, y). The base stores no tiles.
    virtual bool writeTile(uint64_t x, uint64_t y, const void* buffer);
    // The whole image in the writer's layout, row r at buffer + r x rowBytes.
    virtual bool writeAll(const void* buffer, uint64_t rowBytes, const ProgressFunction& progress);

    ImageInfo info;
};

using ImageWriterFactory = std::function<std::unique_ptr<ImageWriter>()>;

// A new writer for a format code, or null when no writer class serves the code.
std::unique_ptr<ImageWriter> createImageWriter(ImageFormat format);
// Installs a writer class for a format code in place of the built-in one (or of an earlier installed one);
// an empty factory removes the installed class, so that the built-in class serves the code again.
void registerImageWriter(ImageFormat format, ImageWriterFactory factory);
