/*
 * Implements libtiff's client procedures on top of TiffStream and installs the library's
 * process-wide handlers. TiffStream::open passes the object itself as the client handle, so the
 * library reaches the streams through the procedures here. Exceptions must not cross libtiff's C
 * frames: a procedure that touches a stream catches them, keeps the first in the error member and
 * returns 0 or -1, and rethrowError raises it later. One of the attach calls must precede open,
 * since it sets the streams and the base and thereby the mode.
 */
#include "image/formats/tiff_stream.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <new>
#include <vector>

namespace {

TiffStream* streamOf(thandle_t handle) { return static_cast<TiffStream*>(handle); }

// Must be called inside a catch block, where std::current_exception has something to return. The
// first exception stays; later ones do not replace it.
void keep(TiffStream* s) {
    if (!s->error)
        s->error = std::current_exception();
}

// The absolute stream position that a seek asks for. Only SEEK_SET counts from the base. toff_t is
// unsigned, so the signed cast is what lets the other two move backwards: an offset of 2^64 - 8
// becomes -8.
std::streamoff targetOf(std::streamoff current, std::streamoff end, std::streampos base, toff_t offset, int whence) {
    const std::streamoff o = static_cast<std::streamoff>(static_cast<int64_t>(offset));
    if (whence == SEEK_SET)
        return static_cast<std::streamoff>(base) + o;
    if (whence == SEEK_CUR)
        return current + o;
    return end + o;
}

std::ios_base::seekdir directionOf(int whence) {
    return whence == SEEK_SET ? std::ios_base::beg : whence == SEEK_CUR ? std::ios_base::cur : std::ios_base::end;
}

tmsize_t readProc(thandle_t handle, void* buffer, tmsize_t size) {
    TiffStream* s = streamOf(handle);
    try {
        if (!s->input)
            return 0;
        s->input->read(static_cast<char*>(buffer), size);
        // gcount is also right after a short read: with 10 bytes left and 16 asked for, it gives
        // 10.
        return static_cast<tmsize_t>(s->input->gcount());
    } catch (...) {
        keep(s);
        return 0;
    }
}

tmsize_t writeProc(thandle_t handle, void* buffer, tmsize_t size) {
    TiffStream* s = streamOf(handle);
    try {
        if (!s->output)
            return 0;
        // ostream::write does not tell how much it stored, so the count is taken from the movement
        // of the put position. tellp gives -1 on a failed stream, which is reported as 0 bytes
        // written.
        const std::streampos before = s->output->tellp();
        s->output->write(static_cast<const char*>(buffer), size);
        const std::streampos after = s->output->tellp();
        if (before < 0 || after < 0)
            return 0;
        return static_cast<tmsize_t>(after - before);
    } catch (...) {
        keep(s);
        return 0;
    }
}

// Returns the new position relative to the base, or -1. An output stream takes precedence; an
// attached input is then moved to the same place, as the two may keep separate positions while the
// library knows only one.
toff_t seekProc(thandle_t handle, toff_t offset, int whence) {
    TiffStream* s = streamOf(handle);
    try {
        if (s->output) {
            std::ostream& out = *s->output;
            if (!out)
                return static_cast<toff_t>(-1);
            const std::streamoff here = out.tellp();
            if (whence == SEEK_SET)
                out.seekp(s->base + static_cast<std::streamoff>(offset));
            else
                out.seekp(static_cast<std::streamoff>(static_cast<int64_t>(offset)), directionOf(whence));
            if (!out) {
                // The stream refused a position beyond its end: extend it with zeros up to there.
                out.clear();
                out.seekp(0, std::ios_base::end);
                const std::streamoff end = out.tellp();
                const std::streamoff target = targetOf(here, end, s->base, offset, whence);
                // Only a target beyond both the base and the end is a gap to fill. For any other
                // refused seek the failbit that was cleared above is set again, so that the check
                // below reports it.
                if (target > static_cast<std::streamoff>(s->base) && target > end) {
                    static const std::vector<char> zeros(65536, '\0');
                    // With a base of 0, an end at 100 and a target of 150, 50 zero bytes are
                    // written; longer gaps go out in pieces of up to 65536 bytes.
                    std::streamoff missing = target - end;
                    while (missing > 0 && out) {
                        const std::streamoff n = std::min<std::streamoff>(missing, std::streamoff(zeros.size()));
                        out.write(zeros.data(), n);
                        missing -= n;
                    }
                    out.seekp(target);
                } else {
                    out.setstate(std::ios_base::failbit);
                }
                if (!out)
                    return static_cast<toff_t>(-1);
            }
            const std::streampos put = out.tellp();
            if (s->input && s->input->tellg() != put)
                s->input->seekg(put);
            return static_cast<toff_t>(static_cast<std::streamoff>(put - s->base));
        }
        if (s->input) {
            std::istream& in = *s->input;
            in.clear(in.rdstate() & ~std::ios_base::eofbit);
            if (whence == SEEK_SET)
                in.seekg(s->base + static_cast<std::streamoff>(offset));
            else
                in.seekg(static_cast<std::streamoff>(static_cast<int64_t>(offset)), directionOf(whence));
            const std::streampos get = in.tellg();
            if (!in || get < 0)
                return static_cast<toff_t>(-1);
            return static_cast<toff_t>(static_cast<std::streamoff>(get - s->base));
        }
        return static_cast<toff_t>(-1);
    } catch (...) {
        keep(s);
        return static_cast<toff_t>(-1);
    }
}

// The streams belong to whoever attached them, so closing the TIFF leaves them open.
int closeProc(thandle_t) { return 0; }

// Measures by seeking to the end and back, so the library's position is kept. With both streams
// attached, the input's size is the one returned.
toff_t sizeProc(thandle_t handle) {
    TiffStream* s = streamOf(handle);
    try {
        toff_t size = 0;
        if (s->output) {
            const std::streampos here = s->output->tellp();
            s->output->seekp(0, std::ios_base::end);
            size = static_cast<toff_t>(static_cast<std::streamoff>(s->output->tellp()));
            s->output->seekp(here);
        }
        if (s->input) {
            const std::streampos here = s->input->tellg();
            s->input->seekg(0, std::ios_base::end);
            size = static_cast<toff_t>(static_cast<std::streamoff>(s->input->tellg()));
            s->input->seekg(here);
        }
        return size;
    } catch (...) {
        keep(s);
        return 0;
    }
}

// Zero tells the library that nothing can be mapped, so it keeps to readProc.
int mapProc(thandle_t, void**, toff_t*) { return 0; }
void unmapProc(thandle_t, void*, toff_t) {}

// Tags the library does not define itself; values of variable length, changeable while writing.
TIFFFieldInfo kExtraTags[] = {
    {33550, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char*>("GeoPixelScale")},
    {33920, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char*>("Intergraph TransformationMatrix")},
    {34264, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char*>("GeoTransformationMatrix")},
    {33922, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char*>("GeoTiePoints")},
    {34735, -1, -1, TIFF_SHORT, FIELD_CUSTOM, 1, 1, const_cast<char*>("GeoKeyDirectory")},
    {34736, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char*>("GeoDoubleParams")},
    {34737, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char*>("GeoASCIIParams")},
    {42112, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char*>("GDAL_METADATA")},
    {42113, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char*>("GDAL_NODATA")},
    {50844, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char*>("RPCCoefficient")},
};

}  // namespace

void TiffStream::attachInput(std::istream& stream) {
    base = stream.tellg();
    // tellg gives -1 for a stream that has failed or cannot seek; offsets then count from 0.
    if (base < 0)
        base = 0;
    input = &stream;
    output = nullptr;
}

void TiffStream::attachOutput(std::ostream& stream) {
    base = stream.tellp();
    if (base < 0)
        base = 0;
    output = &stream;
    input = nullptr;
}

// The put position serves as base for both directions. As output is set, open treats the pair as
// writing.
void TiffStream::attachInOut(std::iostream& stream) {
    base = stream.tellp();
    if (base < 0)
        base = 0;
    output = &stream;
    input = &stream;
}

TIFF* TiffStream::open(const std::string& extraMode) {
    const bool writing = output != nullptr;
    // The letter "m" turns off the library's memory mapping, which a stream cannot offer.
    const std::string mode = std::string(writing ? "w" : "r") + "m" + extraMode;
    // libtiff sizes some arrays by the header alone (the strip tables it estimates when a file lacks them,
    // for a height of billions of rows): no single allocation may exceed what the file could plausibly need.
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options)
        throw std::bad_alloc();
    // The cap for reading is 256 MiB plus twice the file size, of which at most 1 TiB counts: a
    // file of 100 MiB allows 456 MiB in one allocation. Writing sets no cap.
    if (!writing) {
        const uint64_t fileBytes = uint64_t(sizeProc(this));
        const uint64_t limit = (uint64_t(256) << 20) + std::min<uint64_t>(fileBytes, uint64_t(1) << 40) * 2;
        TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(std::min<uint64_t>(limit, uint64_t(INT64_MAX))));
    }
    TIFF* tiff = TIFFClientOpenExt(writing ? "output" : "input", mode.c_str(), this, readProc, writeProc, seekProc,
                                   closeProc, sizeProc, mapProc, unmapProc, options);
    TIFFOpenOptionsFree(options);
    if (!tiff)
        rethrowError();
    return tiff;
}

void TiffStream::rethrowError() const {
    if (error)
        std::rethrow_exception(error);
}

// Messages are cut to 255 characters; the module name is not printed.
void printTiffError(const char*, const char* format, va_list arguments) {
    char message[256];
    std::vsnprintf(message, sizeof message, format, arguments);
    std::cerr << "libtiff error: " << message << std::endl;
}

// The library calls this whenever it sets up a directory, so the extra tags are known before
// entries are read or set.
void extendTiffTags(TIFF* tiff) {
    TIFFMergeFieldInfo(tiff, kExtraTags, sizeof kExtraTags / sizeof kExtraTags[0]);
}

void installTiffHandlers() {
    // The previous extender, which this call returns, is dropped and not chained to.
    TIFFSetTagExtender(extendTiffTags);
    TIFFSetErrorHandler(printTiffError);
    TIFFSetWarningHandler(nullptr);
}

// The handlers are global to the process. The first thread installs them, and threads that arrive
// meanwhile wait until that is done.
void ensureTiffHandlers() {
    static std::once_flag once;
    std::call_once(once, installTiffHandlers);
}
