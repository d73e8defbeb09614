#include "image/formats/builtin_formats.h"

#include "image/formats/image_reader_jpeg.h"
#include "image/formats/image_reader_tiff.h"
#include "image/formats/image_writer_jpeg.h"
#include "image/formats/image_writer_tiff.h"

std::unique_ptr<ImageReader> createBuiltinImageReader(ImageFormat format) {
    switch (format) {
    case ImageFormatJPEG:
        return std::make_unique<ImageReaderJPEG>();
    case ImageFormatTIFF:
        return std::make_unique<ImageReaderTIFF>();
    default:
        return nullptr;
    }
}

std::unique_ptr<ImageWriter> createBuiltinImageWriter(ImageFormat format) {
    switch (format) {
    case ImageFormatJPEG:
        return std::make_unique<ImageWriterJPEG>();
    case ImageFormatTIFF:
        return std::make_unique<ImageWriterTIFF>();
    default:
        return nullptr;
    }
}
