/*
 * Decodes lossless JPEG data held in memory, one row at a time. `create` walks the marker segments
 * up to the start of the scan, collecting frame size, Huffman tables, predictor and restart
 * interval, and leaves the cursor on the entropy-coded data. `decodeRow` then adds each decoded
 * difference to a prediction from neighbouring samples. Since the bit reader and the previous row
 * carry over, rows must be asked for in order from 0.
 */
#include "image/formats/lossless_jpeg_decoder.h"

#include <climits>
#include <cstring>

namespace {

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// A look-up table over L-bit prefixes: entry 0 is L, entry 1 + v holds (length << 8) | symbol.
bool buildTable(const uint8_t* body, size_t size, size_t& used, std::vector<uint16_t>& table) {
    if (size < 16)
        return false;
    const uint8_t* counts = body;
    size_t symbols = 0;
    int longest = 0;
    for (int i = 0; i < 16; ++i) {
        symbols += counts[i];
        if (counts[i])
            longest = i + 1;
    }
    if (16 + symbols > size)
        return false;
    used = 16 + symbols;
    table.assign((size_t(1) << longest) + 1, 0);
    table[0] = uint16_t(longest);
    size_t position = 1;
    const size_t limit = (size_t(1) << longest) + 1;
    const uint8_t* symbol = body + 16;
    for (int length = 1; length <= longest; ++length) {
        for (int k = 0; k < counts[length - 1]; ++k, ++symbol) {
            const size_t span = size_t(1) << (longest - length);
            // The limit keeps counts that describe more codes than the prefixes can hold from
            // writing past the table.
            for (size_t j = 0; j < span && position < limit; ++j)
                table[position++] = uint16_t(length << 8 | *symbol);
        }
    }
    return true;
}

}  // namespace

// The data is not copied, so it must outlive the decoder. With `headerOnly` the tables and row
// buffers are left empty; such a decoder serves for the header's values, not for `decodeRow`.
std::unique_ptr<LosslessJpegDecoder> LosslessJpegDecoder::create(const uint8_t* data, size_t size, bool headerOnly) {
    if (!data || size < 2 || data[1] != 0xD8)
        return nullptr;
    std::unique_ptr<LosslessJpegDecoder> decoder(new LosslessJpegDecoder());
    decoder->restartInterval_ = INT_MAX;
    decoder->begin_ = data;
    decoder->end_ = data + size;
    decoder->cursor_ = data + 2;
    if (!decoder->parseHeader(headerOnly))
        return nullptr;
    return decoder;
}

bool LosslessJpegDecoder::parseHeader(bool headerOnly) {
    bool frame = false;
    while (true) {
        if (end_ - cursor_ < 4)
            return false;
        const uint16_t marker = be16(cursor_);
        const uint16_t length = be16(cursor_ + 2);
        if (marker <= 0xFF00 || length < 2)
            return false;
        // A segment must lie wholly inside the data.
        if (size_t(end_ - cursor_) < size_t(2) + length)
            return false;
        const uint8_t* body = cursor_ + 4;
        const size_t bodySize = size_t(length) - 2;
        // The stored length includes its own two bytes but not the marker. Moving on before the
        // segment is handled leaves the cursor at the entropy data when the scan header ends the
        // loop.
        cursor_ += 2 + length;

        switch (marker) {
        case 0xFFC3:
        case 0xFFC0: {
            if (bodySize < 6)
                return false;
            if (marker == 0xFFC3) {
                if (bodySize < 8)
                    return false;
                const int sampling = body[7];
                // The first component's sampling factors give the number of extra samples per
                // pixel group: 0x11 gives 0, 0x21 gives 1 and 0x22 gives 3. They are added to the
                // component count, so three components with 0x22 become six.
                sraw_ = (((sampling >> 4) * (sampling & 15)) - 1) & 3;
            }
            bits_ = body[0];
            height_ = be16(body + 1);
            width_ = be16(body + 3);
            components_ = body[5] + sraw_;
            frame = true;
            break;
        }
        case 0xFFC4: {
            if (headerOnly)
                break;
            size_t at = 0;
            // One segment may hold several tables, each led by its number. A number above 3 ends
            // the segment without an error.
            while (at < bodySize) {
                const int id = body[at];
                if (id > 3)
                    break;
                size_t used = 0;
                if (!buildTable(body + at + 1, bodySize - at - 1, used, ownTables_[id]))
                    return false;
                tables_[id] = &ownTables_[id];
                at += 1 + used;
            }
            break;
        }
        case 0xFFDD:
            if (bodySize < 2)
                return false;
            restartInterval_ = be16(body);
            // Zero means no restarts. With INT_MAX, a prime larger than any row number or width
            // here, only row 0 passes the test in `decodeRow`.
            if (restartInterval_ == 0)
                restartInterval_ = INT_MAX;
            break;
        case 0xFFDA: {
            if (bodySize < 1)
                return false;
            const int ns = body[0];
            if (bodySize < size_t(4 + 2 * ns))
                return false;
            predictor_ = body[1 + 2 * ns];
            // The low four bits are the point transform, by which samples were shifted down before
            // coding: 14 bits with a shift of 2 leave 12, which also sets the starting prediction.
            bits_ -= body[3 + 2 * ns] & 15;
            // Only what the decoder's fixed state can hold is accepted.
            if (!frame || components_ < 1 || components_ > kMaxComponents || width_ < 1 || height_ < 1 || bits_ < 1 ||
                bits_ > 16)
                return false;
            if (headerOnly)
                return true;
            if (!tables_[0])
                return false;
            // Every sample's difference takes a Huffman code of at least one bit: a frame that the entropy data
            // could not hold even so would be decoded from an exhausted bit reader, for as long as the header
            // alone says (hours, for a few bytes declaring 65535 x 65535 samples).
            if (uint64_t(width_) * uint64_t(height_) * uint64_t(components_) > 8 * uint64_t(end_ - cursor_))
                return false;
            // A component without its own table shares the one before it.
            for (int i = 1; i < kMaxComponents; ++i)
                if (!tables_[i])
                    tables_[i] = tables_[i - 1];
            // The order matters: table 1 is copied to the later components before table 0
            // overwrites it. For `sraw_` 1, components 0 and 1 use table 0, and components 2
            // onwards use table 1.
            if (sraw_ != 0) {
                for (int i = 2; i < kMaxComponents; ++i)
                    tables_[i] = tables_[1];
                for (int i = 1; i <= sraw_; ++i)
                    tables_[i] = tables_[0];
            }
            rows_.assign(size_t(2) * size_t(width_) * size_t(components_), 0);
            return true;
        }
        default:
            break;
        }
    }
}

// Returns the next bits without using them up. In the data FF 00 stands for a plain FF byte; any
// other FF is taken as a marker, where the cursor stays. From there, or from the end of the data,
// zero bits are supplied, so reading never runs past the buffer.
uint32_t LosslessJpegDecoder::peekBits(int count) {
    while (bitCount_ < count) {
        uint32_t byte = 0;
        if (!markerReached_ && cursor_ < end_) {
            byte = *cursor_;
            if (byte == 0xFF) {
                if (cursor_ + 1 < end_ && cursor_[1] == 0x00) {
                    cursor_ += 2;
                } else {
                    markerReached_ = true;
                    byte = 0;
                }
            } else {
                ++cursor_;
            }
        }
        bitBuffer_ = (bitBuffer_ << 8) | byte;
        bitCount_ += 8;
    }
    return (bitBuffer_ >> (bitCount_ - count)) & ((count == 32) ? 0xFFFFFFFFu : ((1u << count) - 1));
}

// Must follow a `peekBits` of at least as many bits, or the count would become negative.
void LosslessJpegDecoder::consumeBits(int count) { bitCount_ -= count; }

// A code gives the number of bits in the difference, and those bits follow it. A leading 0 bit
// marks a negative value: for 3 bits, 101 is 5, while 010 is 2 - 7 = -5. Size 16 has no further
// bits.
int32_t LosslessJpegDecoder::decodeDifference(const std::vector<uint16_t>* table) {
    if (!table || table->empty() || (*table)[0] == 0)
        return 0;
    const int longest = (*table)[0];
    const uint16_t entry = (*table)[1 + peekBits(longest)];
    const int length = entry >> 8;
    const int symbol = entry & 0xFF;
    // An unfilled entry (a prefix no code has) consumes one bit, so corrupt data still moves on.
    consumeBits(length > 0 ? length : 1);
    if (symbol == 16)
        return -32768;
    if (symbol == 0 || symbol > 16)
        return 0;
    const int32_t v = int32_t(peekBits(symbol));
    consumeBits(symbol);
    if ((v & (1 << (symbol - 1))) == 0)
        return v - ((1 << symbol) - 1);
    return v;
}

// Sets the predictions to mid-range, such as 2048 for 12 bits. Except at row 0, it then steps back
// two bytes and searches forward for the marker, landing just behind it. The leftover bits are
// discarded because the data after a marker starts on a whole byte.
void LosslessJpegDecoder::restart(int row) {
    for (int32_t& p : prediction_)
        p = 1 << (bits_ - 1);
    if (row != 0) {
        if (cursor_ - begin_ >= 2)
            cursor_ -= 2;
        while (cursor_ < end_) {
            const uint8_t a = *cursor_++;
            if (a == 0xFF && cursor_ < end_ && *cursor_ >= 0xD0 && *cursor_ <= 0xDF) {
                ++cursor_;
                break;
            }
        }
    }
    bitBuffer_ = 0;
    bitCount_ = 0;
    markerReached_ = false;
}

// The result points into a buffer of two rows used in turn, so it stays valid until the row after
// next is decoded. For width 100 and a restart interval of 400, `restart` runs at rows 0, 4, 8 and
// so on.
const uint16_t* LosslessJpegDecoder::decodeRow(int row) {
    const int64_t position = int64_t(row) * int64_t(width_);
    if (position % restartInterval_ == 0)
        restart(row);
    const size_t rowSize = size_t(width_) * size_t(components_);
    uint16_t* current = rows_.data() + (row & 1) * rowSize;
    const uint16_t* previous = rows_.data() + ((row + 1) & 1) * rowSize;
    int32_t last = 0;
    for (int x = 0; x < width_; ++x) {
        for (int c = 0; c < components_; ++c) {
            const int32_t d = decodeDifference(tables_[c]);
            const size_t at = size_t(x) * size_t(components_) + size_t(c);
            int32_t p;
            // With `sraw_` set, components 0 to `sraw_` form one chain: each is predicted from the
            // sample before it, even across pixels. Other components use the same component of the
            // pixel to the left.
            if (sraw_ != 0 && c <= sraw_ && (x != 0 || c != 0)) {
                p = last;
            } else if (x != 0) {
                p = current[at - size_t(components_)];
            } else {
                // The first column is predicted from the first column of the row above, which
                // `prediction_` tracks by adding up the differences.
                p = prediction_[c];
                prediction_[c] += d;
            }
            // The selected predictor needs a left and an upper neighbour, so the first row and
            // column keep the prediction above. With left 100, above 104 and upper left 102,
            // predictor 4 gives 102, 5 gives 101, 6 gives 103 and 7 gives 102.
            if (row != 0 && x != 0) {
                const int32_t ra = p;
                const int32_t rb = previous[at];
                const int32_t rc = previous[at - size_t(components_)];
                switch (predictor_) {
                case 1: p = ra; break;
                case 2: p = rb; break;
                case 3: p = rc; break;
                case 4: p = ra + rb - rc; break;
                case 5: p = ra + ((rb - rc) >> 1); break;
                case 6: p = rb + ((ra - rc) >> 1); break;
                case 7: p = (ra + rb) >> 1; break;
                default: p = 0; break;
                }
            }
            // The sum wraps at 16 bits: 65535 + 2 becomes 1.
            const uint16_t sample = uint16_t(p + d);
            current[at] = sample;
            if (c <= sraw_)
                last = sample;
        }
    }
    return current;
}
