/*
 * Decodes big-endian SGI images into interleaved 8-bit rows, top row first. For run-length files,
 * open also loads two tables giving the start and length of the record for each row of each
 * channel, so readScanline can seek straight to the records it needs and rows may be asked for in
 * any order. The file keeps its channels in separate planes, so a row is gathered plane by plane
 * in planar_ and interleaved at the end. The stream is borrowed and has to stay alive while rows
 * are read.
 */
#include "image/formats/image_sgi.h"

#include <algorithm>
#include <cstring>

#include "image/formats/format_bytes.h"

using namespace format_bytes;

namespace {

bool sgiError(const std::string& message) { return formatError("SGI", message); }

}  // namespace

// A stream that is too short or has another signature gives a quiet false, while later problems
// are reported through sgiError. stream_ is set last, so after a failed open readScanline refuses
// every row.
bool ImageReaderSGI::open(std::istream& stream, const ImageTagMap&) {
    close();
    info = ImageInfo();
    const std::streampos start = stream.tellg();
    base_ = start == std::streampos(-1) ? 0 : uint64_t(start);
    const uint64_t fileSize = remainingBytes(stream);
    uint8_t header[512];
    if (fileSize < 512 || !readExact(stream, header, 512) || be16(header) != 474)
        return false;
    rle_ = header[2] == 1;
    if (header[3] != 1)
        return sgiError("only one byte per channel is supported");
    const uint16_t dimension = be16(header + 4);
    const uint64_t xsize = be16(header + 6);
    const uint64_t ysize = dimension < 2 ? 1 : be16(header + 8);
    const uint64_t zsize = dimension < 3 ? 1 : be16(header + 10);
    if (xsize == 0 || ysize == 0 || zsize == 0)
        return sgiError("the image has no pixels");
    info.width = xsize;
    info.height = ysize;
    info.channels = zsize;
    info.type = DT_UINT8;
    if (zsize == 3)
        info.setRoles(ChannelLayout::fromFormat(ChannelLayout::RGB));
    else if (zsize == 1)
        info.setRoles(ChannelLayout::fromFormat(ChannelLayout::Gray));
    // Records are ordered by channel, then by row from the bottom: with 2 rows and 3 channels, the
    // top row of the last channel is record 1 + 2 * 2 = 5.
    const uint64_t records = ysize * zsize;
    starts_.clear();
    lengths_.clear();
    if (rle_) {
        if (!fits(records, 8, fileSize - 512))
            return sgiError("the run-length tables are truncated");
        std::vector<uint8_t> tables(records * 8);
        if (!readExact(stream, tables.data(), tables.size()))
            return sgiError("the run-length tables are truncated");
        starts_.resize(records);
        lengths_.resize(records);
        uint32_t longest = 0;
        for (uint64_t i = 0; i < records; ++i) {
            starts_[i] = be32(tables.data() + 4 * i);
            lengths_[i] = be32(tables.data() + 4 * (records + i));
            // The start is tested first so that the subtraction cannot wrap below zero.
            if (starts_[i] > fileSize || lengths_[i] > fileSize - starts_[i])
                return sgiError("a run-length record lies outside the file");
            longest = std::max(longest, lengths_[i]);
        }
        // Sized once for the longest record, so that readScanline can load any record without
        // growing the buffer.
        scratch_.resize(longest);
    } else if (!fits(records, xsize, fileSize - 512)) {
        return sgiError("the pixel data is shorter than the header declares");
    }
    planar_.assign(xsize * zsize, 0);
    stream_ = &stream;
    return true;
}

bool ImageReaderSGI::close() {
    stream_ = nullptr;
    return true;
}

bool ImageReaderSGI::readScanline(uint64_t row, void* buffer) {
    if (!stream_ || row >= info.height)
        return false;
    const uint64_t xsize = info.width, ysize = info.height, zsize = info.channels;
    const uint64_t y = ysize - 1 - row;
    for (uint64_t c = 0; c < zsize; ++c) {
        uint8_t* out = planar_.data() + c * xsize;
        const uint64_t record = y + c * ysize;
        if (!rle_) {
            if (!seekTo(*stream_, base_ + 512 + record * xsize) || !readExact(*stream_, out, xsize))
                return sgiError("the pixel data is truncated");
            continue;
        }
        const uint32_t length = lengths_[record];
        if (!seekTo(*stream_, base_ + starts_[record]) || !readExact(*stream_, scratch_.data(), length))
            return sgiError("a run-length record is truncated");
        uint64_t in = 0, x = 0;
        while (true) {
            if (in >= length)
                return sgiError("a run-length record ends inside its row");
            // The low seven bits are a count and the top bit picks the kind: 0x83 copies the next
            // 3 bytes, 0x03 repeats the next byte 3 times. A zero count ends the record, and a
            // record without one is refused even when its row is full.
            const uint8_t control = scratch_[in++];
            const uint64_t count = control & 0x7F;
            if (count == 0)
                break;
            if (count > xsize - x)
                return sgiError("a run goes past the end of its row");
            if (control & 0x80) {
                if (count > length - in)
                    return sgiError("a run-length record ends inside its row");
                std::memcpy(out + x, scratch_.data() + in, count);
                in += count;
            } else {
                if (in >= length)
                    return sgiError("a run-length record ends inside its row");
                std::memset(out + x, scratch_[in++], count);
            }
            x += count;
        }
        if (x != xsize)
            return sgiError("a run-length row is shorter than the image");
    }
    uint8_t* dst = static_cast<uint8_t*>(buffer);
    for (uint64_t x = 0; x < xsize; ++x)
        for (uint64_t c = 0; c < zsize; ++c)
            dst[x * zsize + c] = planar_[c * xsize + x];
    return true;
}

bool ImageReaderSGI::readTile(uint64_t, uint64_t, void*) { return false; }
