#pragma once

// The front door of image input and output: reading files, streams and encoded blobs into images (whole or
// by region, one frame of a multi-frame file, in a requested element type and channel layout), reading
// headers only, and writing images to streams, files and blobs. The format work is done by the format
// readers and writers; this layer picks them, drives them and fits their header to the request.
//
// Reading never throws for unrecognised or unreadable input: it returns false, the default header or the
// default (empty) image.

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "core/shared_buffer.h"
#include "image/any_image.h"
#include "image/formats/image_info.h"
#include "image/formats/image_reader.h"
#include "image/image_format.h"

// The pixels x0 <= x < x1, y0 <= y < y1. A region with x0 > x1 or y0 > y1 means the whole image, as the
// default region does.
struct ImageRegion {
    uint64_t x0 = UINT64_MAX;
    uint64_t y0 = UINT64_MAX;
    uint64_t x1 = 0;
    uint64_t y1 = 0;

    bool whole() const { return x0 > x1 || y0 > y1; }
};

// The header of one frame. ImageFormatNone recognises the format by signature; a bzip2-wrapped stream is
// unpacked and recognised again inside.
bool readImageInfo(std::istream& stream, ImageFormat format, uint64_t frame, ImageInfo& info);
// Frame 0 of the encoded image in the buffer; the default header when it cannot be read.
ImageInfo readImageInfo(const shared_buffer& buffer);
// Width and height of frame 0; left alone when the header cannot be read.
bool imageSize(std::istream& stream, ImageFormat format, uint64_t& width, uint64_t& height);
// The headers of all frames; true when there is at least one. A stream that does not open leaves the
// list as it was.
bool readImageInfos(std::istream& stream, ImageFormat format, std::vector<ImageInfo>& infos);

// A requested layout of count 0 means the channels as stored; a requested type DT_UNDEFINED the file's type.
// A region outside the image throws std::runtime_error "Out of bounds image region"; when neither the
// request nor the file gives an element type, creating the result throws "Invalid data type".
any_image readImage(ImageReader* reader, const ImageRegion& region, const ChannelLayout& layout, DataType type,
                    const ProgressFunction& progress = {});
any_image readImage(ImageReader* reader, const ChannelLayout& layout, DataType type,
                    const ProgressFunction& progress = {});

// `metadata` goes to the reader as its options and receives the frame's metadata; `info` receives the
// frame's header.
any_image readImage(std::istream& stream, ImageFormat format, const ImageRegion& region, const ChannelLayout& layout,
                    DataType type, uint64_t frame, ImageTagMap& metadata, ImageInfo& info,
                    const ProgressFunction& progress = {});
any_image readImage(std::istream& stream, ImageFormat format, const ImageRegion& region, const ChannelLayout& layout,
                    DataType type, uint64_t frame, ImageTagMap& metadata, const ProgressFunction& progress = {});
any_image readImage(std::istream& stream, ImageFormat format, const ChannelLayout& layout, DataType type,
                    uint64_t frame, ImageTagMap& metadata, ImageInfo& info, const ProgressFunction& progress = {});
any_image readImage(std::istream& stream, ImageFormat format, const ChannelLayout& layout, DataType type,
                    uint64_t frame, ImageTagMap& metadata, const ProgressFunction& progress = {});
// The whole image of a file, its format recognised by signature (the extension is not consulted). A file
// that cannot be opened throws file_io_error.
any_image readImage(const std::string& path, const ChannelLayout& layout, DataType type, uint64_t frame,
                    ImageTagMap& metadata, const ProgressFunction& progress = {});

// Frame 0 of an encoded image held in memory, read without copying the bytes.
any_image decompressImage(const shared_buffer& buffer, const ChannelLayout& layout, DataType type,
                          ImageTagMap& metadata);
any_image decompressImage(const shared_buffer& buffer, const ImageRegion& region, const ChannelLayout& layout,
                          DataType type, ImageTagMap& metadata);

// True when the whole image was written and the stream has neither its fail nor its bad bit set. False for
// an empty image or a format without writer.
bool writeImageToStream(std::ostream& stream, ImageFormat format, const any_image& image,
                        const ImageTagMap& metadata);
// Saves in the format of the path's extension. The file is written under a temporary name beside it and
// renamed when complete, so a failed save leaves an earlier file of that name as it was. Throws empty_image
// "Empty image" and file_io_error "Can't save image: " + path, besides the file's own open, write and
// close errors.
void saveImage(const std::string& path, const any_image& image, const ImageTagMap& metadata = {});
// Encodes into memory (ImageFormatNone means TIFF). An empty image gives the empty buffer; a failure throws
// std::runtime_error "Can't compress image".
void compressImage(shared_buffer& out, const any_image& image, ImageFormat format, const ImageTagMap& metadata = {});
shared_buffer compressImage(const any_image& image, ImageFormat format, const ImageTagMap& metadata = {});
