#pragma once

// The libpng I/O binding of the PNG reader and writer: the stream in use and an exception a stream threw
// inside a libpng callback, kept until the format class is back outside libpng.

#include <exception>
#include <iosfwd>
#include <istream>
#include <ostream>

#include <png.h>

class PngStream {
public:
    void attach(std::istream& stream);
    void attach(std::ostream& stream);
    void attach(std::iostream& stream);
    // Detaches; rethrows (and forgets) an exception that a callback kept.
    void reset();

    std::istream* in() const { return in_; }
    std::ostream* out() const { return out_; }
    std::streampos start() const { return start_; }
    bool attached() const { return in_ || out_; }

    static void readCallback(png_structp png, png_bytep data, png_size_t length);
    static void writeCallback(png_structp png, png_bytep data, png_size_t length);
    static void flushCallback(png_structp png);

private:
    std::streampos start_ = 0;
    std::istream* in_ = nullptr;
    std::ostream* out_ = nullptr;
    std::exception_ptr error_;
};

// "libpng error: " and the message on the standard error stream.
void printPngError(const char* message);
// The error function given to libpng: prints the message and jumps back to the operation's jump point.
void pngErrorCallback(png_structp png, png_const_charp message);
