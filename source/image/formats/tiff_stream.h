#pragma once

// libtiff bound to standard streams: every offset the library reads or writes is relative to the stream
// position at the time of attaching, so a TIFF may start anywhere in a stream. An exception that a stream
// throws inside a client procedure is kept and rethrown by the owner once the library call has returned.
//
// The process-wide library handlers (the error printer, silenced warnings, the GeoTIFF, GDAL and RPC tag
// definitions) are installed once by ensureTiffHandlers, which every open of a TIFF calls first.

#include <cstdarg>
#include <exception>
#include <iosfwd>
#include <istream>
#include <ostream>
#include <string>

#include <tiffio.h>

class TiffStream {
public:
    TiffStream() = default;
    TiffStream(const TiffStream&) = delete;
    TiffStream& operator=(const TiffStream&) = delete;

    void attachInput(std::istream& stream);
    void attachOutput(std::ostream& stream);
    void attachInOut(std::iostream& stream);

    // TIFFClientOpen on the attached stream: mode "w" with an output stream, "r" otherwise, then "m" and the
    // extra mode letters. Null when the library refuses (after rethrowing a stored stream exception).
    TIFF* open(const std::string& extraMode);
    // Rethrows the stored stream exception, if any (it stays stored).
    void rethrowError() const;

    std::streampos base = 0;
    std::istream* input = nullptr;
    std::ostream* output = nullptr;
    std::exception_ptr error;
};

void ensureTiffHandlers();
void installTiffHandlers();
void extendTiffTags(TIFF* tiff);
void printTiffError(const char* module, const char* format, va_list arguments);
