#pragma once

// The image file formats the system knows: codes, file extensions, MIME types, display names, and
// recognition by the leading bytes of a file.

#include <cstdint>
#include <istream>
#include <string>

#include "core/shared_buffer.h"

// The codes are stored and exposed to scripts: they never change.
enum ImageFormat : int32_t {
    ImageFormatNone = 0,
    ImageFormatJPEG = 1,
    ImageFormatTIFF = 2,
    ImageFormatPNG = 3,
    ImageFormatBMP = 4,
    ImageFormatEXR = 5,
    ImageFormatPNM = 6,
    ImageFormatSGI = 7,
    ImageFormatCR2 = 8,
    ImageFormatBZ2 = 9,
    ImageFormatSEQ = 10,
    ImageFormatBIL = 11,
    ImageFormatASCII = 12,
    ImageFormatXYZ = 13,
    ImageFormatARA = 14,
    ImageFormatTGA = 15,
    ImageFormatDDS = 16,
    ImageFormatJP2 = 17,
    ImageFormatWebP = 18,
    ImageFormatTerrain = 19,
    ImageFormatJXL = 20,
    ImageFormatKTX = 21,
};

// The format of a file name's extension (case-insensitive; the file is not opened); ImageFormatNone when
// the name has no known extension.
ImageFormat imageFormatFromExtension(const std::string& path);
// The extension written for a format, dot included; empty for codes without one.
std::string imageFormatExtension(ImageFormat format);
std::string imageFormatMimeType(ImageFormat format);
std::string imageFormatName(ImageFormat format);

// Recognises a format from the first 16 bytes, which it consumes; ImageFormatNone when fewer can be read,
// no signature matches or the stream is already bad. Callers that go on reading restore the position.
ImageFormat detectImageFormat(std::istream& stream);
ImageFormat detectImageFormat(const shared_buffer& buffer);
