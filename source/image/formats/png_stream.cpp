/*
 * Connects libpng's read, write and flush hooks to C++ streams. The callbacks find their object
 * through libpng's I/O pointer. A stream exception must not unwind through the library's C frames,
 * so it is parked in error_, png_error leaves by a jump, and the next reset() rethrows it. That
 * jump needs a jump point set beforehand.
 */
#include "image/formats/png_stream.h"

#include <iostream>

void PngStream::attach(std::istream& stream) {
    reset();
    in_ = &stream;
    start_ = stream.tellg();
}

void PngStream::attach(std::ostream& stream) {
    reset();
    out_ = &stream;
    start_ = stream.tellp();
}

void PngStream::attach(std::iostream& stream) {
    reset();
    in_ = &stream;
    out_ = &stream;
    start_ = stream.tellp();
}

// The members are cleared before the rethrow, so the object is detached even when this throws. An
// attach that meets a kept exception therefore throws before it binds the new stream.
void PngStream::reset() {
    start_ = 0;
    in_ = nullptr;
    out_ = nullptr;
    if (error_) {
        std::exception_ptr error = error_;
        error_ = nullptr;
        std::rethrow_exception(error);
    }
}

void PngStream::readCallback(png_structp png, png_bytep data, png_size_t length) {
    PngStream* s = static_cast<PngStream*>(png_get_io_ptr(png));
    bool failed = false;
    try {
        s->in_->read(reinterpret_cast<char*>(data), std::streamsize(length));
        // A short read sets failbit, so truncated data fails here too.
        failed = !*s->in_;
    } catch (...) {
        s->error_ = std::current_exception();
        failed = true;
    }
    // The jump waits until the catch handler has ended; a longjmp out of the handler would skip
    // the release of the caught exception.
    if (failed)
        png_error(png, "read error");
}

void PngStream::writeCallback(png_structp png, png_bytep data, png_size_t length) {
    PngStream* s = static_cast<PngStream*>(png_get_io_ptr(png));
    bool failed = false;
    try {
        s->out_->write(reinterpret_cast<const char*>(data), std::streamsize(length));
        failed = !*s->out_;
    } catch (...) {
        s->error_ = std::current_exception();
        failed = true;
    }
    if (failed)
        png_error(png, "write error");
}

void PngStream::flushCallback(png_structp png) {
    PngStream* s = static_cast<PngStream*>(png_get_io_ptr(png));
    bool failed = false;
    try {
        s->out_->flush();
        failed = !*s->out_;
    } catch (...) {
        s->error_ = std::current_exception();
        failed = true;
    }
    if (failed)
        png_error(png, "flush error");
}

void printPngError(const char* message) {
    std::cerr << "libpng error: " << message << std::endl;
}

void pngErrorCallback(png_structp png, png_const_charp message) {
    printPngError(message);
    png_longjmp(png, 1);
}
