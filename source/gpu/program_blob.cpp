/*
 * Turns a stored GPU program into its bytes: gzip data are inflated chunk by chunk, and other data
 * are copied unchanged.
 */
#include "gpu/program_blob.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>
#include <vector>

#include "gpu/gpu_errors.h"

namespace gpu {

namespace {

constexpr size_t kChunk = 500000;
// zlib counts its input in 32-bit units; longer blobs are fed in pieces.
constexpr uint64_t kInputPiece = std::numeric_limits<uInt>::max();

// Ties zlib's state to a scope, so it is freed when unpacking throws. Copying is disabled because
// two destructors would end the same state.
class InflateStream {
public:
    InflateStream() {
        // Window bits 31: the gzip wrapper only.
        const int status = inflateInit2(&stream, 31);
        if (status == Z_MEM_ERROR) throw std::bad_alloc();
        if (status != Z_OK) throw gpu_exception("Can't unpack GPU program: " + std::string(zError(status)));
    }
    ~InflateStream() { inflateEnd(&stream); }
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;

    z_stream stream{};
};

}  // namespace

// Null data or fewer than two bytes give an empty string, as the two-byte gzip signature could not
// be read.
std::string unpackProgram(const void* data, uint64_t size) {
    if (!data || size < 2) return {};
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (bytes[0] != 0x1F || bytes[1] != 0x8B) return std::string(reinterpret_cast<const char*>(bytes), size);

    std::string result;
    std::vector<uint8_t> chunk(kChunk, 0);
    InflateStream inflater;
    z_stream& z = inflater.stream;
    uint64_t consumed = 0;
    z.next_out = chunk.data();
    z.avail_out = uInt(kChunk);
    for (;;) {
        if (z.avail_in == 0 && consumed < size) {
            // With a 32-bit uInt, 5,000,000,000 bytes go in as 4,294,967,295 and then 705,032,705.
            const uint64_t piece = std::min(size - consumed, kInputPiece);
            z.next_in = const_cast<Bytef*>(bytes + consumed);
            z.avail_in = uInt(piece);
            consumed += piece;
        }
        const int status = inflate(&z, Z_NO_FLUSH);
        // Tested before the full-chunk case, so the last chunk is appended once, after the loop.
        if (status == Z_STREAM_END) break;
        if (z.avail_out == 0) {
            result.append(reinterpret_cast<const char*>(chunk.data()), kChunk);
            z.next_out = chunk.data();
            z.avail_out = uInt(kChunk);
            continue;
        }
        if (status == Z_OK) continue;
        // Output space remains here, so no progress with all input consumed means a truncated
        // stream.
        if (status == Z_BUF_ERROR && z.avail_in == 0 && consumed == size)
            throw gpu_exception("Can't unpack GPU program: the compressed data end before the stream does");
        if (status == Z_MEM_ERROR) throw std::bad_alloc();
        throw gpu_exception("Can't unpack GPU program: " + std::string(z.msg ? z.msg : zError(status)));
    }
    // For 1,200,000 unpacked bytes, two full chunks were appended above and 200,000 bytes remain.
    result.append(reinterpret_cast<const char*>(chunk.data()), kChunk - z.avail_out);
    return result;
}

}  // namespace gpu
