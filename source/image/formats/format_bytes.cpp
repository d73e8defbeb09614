/*
 * Stream helpers for binary readers: measuring what is left, reading and seeking with a plain
 * success flag, and reporting a refusal.
 */
#include "image/formats/format_bytes.h"

#include <iostream>

namespace format_bytes {

uint64_t remainingBytes(std::istream& stream) {
    if (!stream.good())
        return 0;
    const std::streampos here = stream.tellg();
    if (here == std::streampos(-1))
        return 0;
    stream.seekg(0, std::ios::end);
    const std::streampos end = stream.tellg();
    // Clears any failure from seeking to the end, since seekg does nothing on a failed stream and
    // the position would not be restored.
    stream.clear();
    stream.seekg(here);
    if (end == std::streampos(-1) || end < here)
        return 0;
    return uint64_t(end - here);
}

bool readExact(std::istream& stream, void* out, uint64_t size) {
    if (size == 0)
        return true;
    stream.read(static_cast<char*>(out), std::streamsize(size));
    return uint64_t(stream.gcount()) == size;
}

bool seekTo(std::istream& stream, uint64_t position) {
    // An earlier short read leaves failbit set, which would make the seek fail too.
    stream.clear();
    stream.seekg(std::streamoff(position));
    return !stream.fail();
}

bool formatError(const char* format, const std::string& message) {
    std::cerr << format << " error: " << message << std::endl;
    return false;
}

}  // namespace format_bytes
