#include "image/formats/builtin_formats.h"

#include "image/formats/image_reader_jpeg.h"
#include "image/formats/image_writer_jpeg.h"

std::unique_ptr<ImageReader> createBuiltinImageReader(ImageFormat format) {
    switch (format) {
    case ImageFormatJPEG:
        return std::make_unique<ImageReaderJPEG>();
    default:
        return nullptr;
    }
}

std::unique_ptr<ImageWriter> createBuiltinImageWriter(ImageFormat format) {
    switch (format) {
    case ImageFormatJPEG:
        return std::make_unique<ImageWriterJPEG>();
    default:
        return nullptr;
    }
}
