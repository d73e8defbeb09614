#pragma once

// The format and size of an image file from its first bytes and header, without decoding pixels.

#include <cstdint>
#include <string>

#include "image/image_format.h"

// By signature, not by name; ImageFormatNone when not recognised. A path that cannot be opened throws
// file_io_error.
ImageFormat imageFileFormat(const std::string& path);
// True when the header was read; width and height are left alone otherwise.
bool imageFileSize(const std::string& path, uint64_t& width, uint64_t& height);
