#pragma once

// The format classes of this library by ImageFormat code. The factories createImageReader and
// createImageWriter fall back on them when no class is installed for a code.

#include <memory>

#include "image/image_format.h"

class ImageReader;
class ImageWriter;

std::unique_ptr<ImageReader> createBuiltinImageReader(ImageFormat format);
std::unique_ptr<ImageWriter> createBuiltinImageWriter(ImageFormat format);
