/*
 * Turns a format code into a newly created reader or writer, which the caller owns. The two
 * switches are independent, and a code without a case yields a null pointer rather than an
 * exception. The class headers are needed here because make_unique and the conversion to the base
 * pointer require complete types.
 */
#include "image/formats/builtin_formats.h"

#include "image/formats/image_bmp.h"
#include "image/formats/image_dds.h"
#include "image/formats/image_jp2.h"
#include "image/formats/image_jxl.h"
#include "image/formats/image_pnm.h"
#include "image/formats/image_reader_cr2.h"
#include "image/formats/image_sgi.h"
#include "image/formats/image_tga.h"
#include "image/formats/image_thermal.h"
#include "image/formats/image_webp.h"
#include "image/formats/image_reader_exr.h"
#include "image/formats/image_reader_jpeg.h"
#include "image/formats/image_reader_png.h"
#include "image/formats/image_reader_tiff.h"
#include "image/formats/image_writer_exr.h"
#include "image/formats/image_writer_jpeg.h"
#include "image/formats/image_writer_png.h"
#include "image/formats/image_writer_tiff.h"

// Each call creates a fresh object, so readers share no state through this function. The result is
// deleted through the base class, which therefore needs a virtual destructor. A new readable
// format needs its header above and a case here.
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
    case ImageFormatBMP:
        return std::make_unique<ImageReaderBMP>();
    case ImageFormatPNM:
        return std::make_unique<ImageReaderPNM>();
    case ImageFormatSGI:
        return std::make_unique<ImageReaderSGI>();
    case ImageFormatTGA:
        return std::make_unique<ImageReaderTGA>();
    case ImageFormatDDS:
        return std::make_unique<ImageReaderDDS>();
    case ImageFormatWebP:
        return std::make_unique<ImageReaderWebP>();
    case ImageFormatJXL:
        return std::make_unique<ImageReaderJXL>();
    case ImageFormatJP2:
        return std::make_unique<ImageReaderJP2>();
    case ImageFormatARA:
        return std::make_unique<ImageReaderARA>();
    case ImageFormatSEQ:
        return std::make_unique<ImageReaderSEQ>();
    // Callers must test for null: any code not listed, including an undefined one, ends here.
    default:
        return nullptr;
    }
}

// Covers fewer codes than the reader switch: CR2, SGI, ARA and SEQ can be read but give null here.
// Being able to read a format thus does not imply that an image can be saved in it again.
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
    case ImageFormatBMP:
        return std::make_unique<ImageWriterBMP>();
    case ImageFormatPNM:
        return std::make_unique<ImageWriterPNM>();
    case ImageFormatTGA:
        return std::make_unique<ImageWriterTGA>();
    case ImageFormatDDS:
        return std::make_unique<ImageWriterDDS>();
    case ImageFormatWebP:
        return std::make_unique<ImageWriterWebP>();
    case ImageFormatJXL:
        return std::make_unique<ImageWriterJXL>();
    case ImageFormatJP2:
        return std::make_unique<ImageWriterJP2>();
    default:
        return nullptr;
    }
}
