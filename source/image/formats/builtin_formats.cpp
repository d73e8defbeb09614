#include "image/formats/builtin_formats.h"

#include "image/formats/image_reader_cr2.h"
#include "image/formats/image_reader_exr.h"
#include "image/formats/image_reader_jpeg.h"
#include "image/formats/image_reader_png.h"
#include "image/formats/image_reader_tiff.h"
#include "image/formats/image_writer_exr.h"
#include "image/formats/image_writer_jpeg.h"
#include "image/formats/image_writer_png.h"
#include "image/formats/image_writer_tiff.h"

std::unique_ptr<ImageReader> createBuiltinImageReader(ImageFormat format) {
    switch (format) {
    case ImageFormatJPEG:
        return std::make_unique<ImageReaderJPEG>();
    case ImageFormatTIFF:
        return std::make_unique<ImageReaderTIFF>();
    case ImageFormatPNG:
        return std::make_unique<ImageReaderPNG>();
    case ImageFormatEXR:
        return std::make_unique<ImageReaderEXR>();
    case ImageFormatCR2:
        return std::make_unique<ImageReaderCR2>();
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
    case ImageFormatPNG:
        return std::make_unique<ImageWriterPNG>();
    case ImageFormatEXR:
        return std::make_unique<ImageWriterEXR>();
    default:
        return nullptr;
    }
}
