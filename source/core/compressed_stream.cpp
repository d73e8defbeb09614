#include "core/compressed_stream.h"

#include <cstring>
#include <stdexcept>

StreamDecompressor::~StreamDecompressor() = default;

icompressedstreambuf::icompressedstreambuf(std::streambuf* source, std::unique_ptr<StreamDecompressor> decompressor)
    : source_(source), input_(kBufferSize), output_(kBufferSize), decompressor_(std::move(decompressor)) {
    inputPosition_ = inputEnd_ = input_.data();
    outputStart_ = output_.data() + kPutback;
    setg(outputStart_, outputStart_, outputStart_);
}

icompressedstreambuf::~icompressedstreambuf() = default;

bool icompressedstreambuf::refill() {
    // Keep the tail of the current block for putback, and account for the bytes that leave the area.
    const std::size_t areaSize = static_cast<std::size_t>(egptr() - eback());
    const std::size_t kept = areaSize < kPutback ? areaSize : kPutback;
    std::memmove(outputStart_ - kept, egptr() - kept, kept);
    basePosition_ += static_cast<std::int64_t>(areaSize - kept);
    setg(outputStart_ - kept, outputStart_, outputStart_);

    int idleCalls = 0;
    for (;;) {
        bool sourceDone = false;
        if (inputPosition_ == inputEnd_) {
            const std::streamsize got = source_ ? source_->sgetn(input_.data(), kBufferSize) : 0;
            if (got > 0) {
                inputPosition_ = input_.data();
                inputEnd_ = input_.data() + got;
            } else if (streamEnded_) {
                return false;
            } else {
                // One last call without input lets the decompressor hand out what it still holds.
                sourceDone = true;
            }
        }
        if (streamEnded_) {
            // More data after a complete stream: it is the next stream of a multi-stream file.
            decompressor_->reset();
            streamEnded_ = false;
        }

        std::uint32_t inCount = static_cast<std::uint32_t>(inputEnd_ - inputPosition_);
        const std::uint32_t offered = inCount;
        const std::uint32_t space = static_cast<std::uint32_t>(output_.data() + output_.size() - outputStart_);
        std::uint32_t outCount = space;
        const bool more = decompressor_->decompress(inputPosition_, inCount, outputStart_, outCount);
        const std::uint32_t consumed = offered - inCount;
        const std::uint32_t produced = space - outCount;
        inputPosition_ += consumed;
        if (!more) streamEnded_ = true;
        if (produced > 0) {
            setg(eback(), outputStart_, outputStart_ + produced);
            return true;
        }
        // A decompressor that neither takes input nor gives output would otherwise spin here for ever.
        if (offered > 0 && consumed == 0 && ++idleCalls > 1)
            throw std::runtime_error("Compressed data makes no progress");
        if (!more) continue;
        // A source that stops inside a compressed stream (or holds none at all) is damaged data, not a
        // shorter file.
        if (sourceDone) throw std::runtime_error("Unexpected end of compressed data");
    }
}

icompressedstreambuf::int_type icompressedstreambuf::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (!refill()) return traits_type::eof();
    return traits_type::to_int_type(*gptr());
}

void icompressedstreambuf::rewind() {
    decompressor_->reset();
    if (source_) source_->pubseekoff(0, std::ios_base::beg, std::ios_base::in);
    inputPosition_ = inputEnd_ = input_.data();
    basePosition_ = 0;
    streamEnded_ = false;
    setg(outputStart_, outputStart_, outputStart_);
}

icompressedstreambuf::pos_type icompressedstreambuf::seekpos(pos_type position, std::ios_base::openmode) {
    const std::int64_t target = static_cast<std::int64_t>(static_cast<std::streamoff>(position));
    if (target < basePosition_) {
        rewind();
        if (target < 0) return pos_type(off_type(-1));
    }
    while (target >= basePosition_ + (egptr() - eback())) {
        if (!refill()) return pos_type(off_type(-1));
    }
    setg(eback(), eback() + (target - basePosition_), egptr());
    return position;
}

icompressedstreambuf::pos_type icompressedstreambuf::seekoff(off_type offset, std::ios_base::seekdir direction,
                                                             std::ios_base::openmode mode) {
    if (mode != std::ios_base::in) return pos_type(off_type(-1));
    std::int64_t target;
    if (direction == std::ios_base::beg)
        target = offset;
    else if (direction == std::ios_base::cur)
        target = offset + basePosition_ + (gptr() - eback());
    else
        return pos_type(off_type(-1));
    return seekpos(pos_type(off_type(target)), mode);
}

icompressedstream::icompressedstream(std::streambuf* source, std::unique_ptr<StreamDecompressor> decompressor)
    : std::istream(nullptr), buffer_(std::make_unique<icompressedstreambuf>(source, std::move(decompressor))) {
    rdbuf(buffer_.get());
}

icompressedstream::~icompressedstream() = default;
