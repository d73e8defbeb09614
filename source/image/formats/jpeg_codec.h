#pragma once

// The glue between libjpeg-turbo and standard streams: an error manager that prints the library's message
// and jumps back to the caller, and source and destination managers over std::istream and std::ostream.
// An exception thrown by a stream inside a library callback is kept in a slot and raises the library's
// read or write error; the format class rethrows it once control is back.

#include <csetjmp>
#include <cstdio>
#include <exception>
#include <iosfwd>

#include <jpeglib.h>
#include <jerror.h>

struct JpegErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

// Installs the manager on a compressor or decompressor (before it is created).
jpeg_error_mgr* initJpegErrorManager(JpegErrorManager& manager);

struct JpegSourceManager {
    static constexpr size_t kBufferSize = 4096;
    jpeg_source_mgr pub;
    std::istream* stream = nullptr;
    std::exception_ptr* error = nullptr;
    bool anyRead = false;
    JOCTET buffer[kBufferSize];
};

struct JpegDestinationManager {
    static constexpr size_t kBufferSize = 4096;
    jpeg_destination_mgr pub;
    std::ostream* stream = nullptr;
    std::exception_ptr* error = nullptr;
    JOCTET buffer[kBufferSize];
};

void attachJpegSource(j_decompress_ptr info, JpegSourceManager& manager, std::istream& stream,
                      std::exception_ptr& error);
void attachJpegDestination(j_compress_ptr info, JpegDestinationManager& manager, std::ostream& stream,
                           std::exception_ptr& error);
