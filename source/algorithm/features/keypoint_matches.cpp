/*
 * Stores the matches of many image pairs as one flat match list plus entries that each name a
 * block of it by offset and count, and reads, writes, checks and rearranges that structure.
 * Whatever moves matches must rewrite the offsets, as filtering, appending and selecting do. Files
 * hold a 16-byte header with the two counts, then 48-byte pair records, then 8-byte matches.
 * Saving checks the list before writing, loading checks it after reading.
 */
#include "algorithm/features/keypoint_matches.h"

#include <cstring>
#include <istream>
#include <limits>
#include <ostream>

#include "core/exceptions.h"
#include "core/file_system.h"
#include "core/utf8_fstream.h"

namespace {

void putU64(std::ostream& out, uint64_t v) {
    unsigned char b[8];
    // Writes the lowest byte first by shifting, so the file does not depend on the byte order of
    // the machine.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    out.write(reinterpret_cast<const char*>(b), 8);
}

void putU32(std::ostream& out, uint32_t v) {
    unsigned char b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    out.write(reinterpret_cast<const char*>(b), 4);
}

uint64_t getU64(const unsigned char* b) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
    return v;
}

uint32_t getU32(const unsigned char* b) {
    // Each byte is widened to unsigned before the shift; as a plain int, a top byte of 128 or more
    // would run into the sign bit.
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// Bytes left in a seekable stream, or the largest value when it cannot tell.
uint64_t bytesLeft(std::istream& in) {
    const std::streampos here = in.tellg();
    if (here < 0) return std::numeric_limits<uint64_t>::max();
    in.seekg(0, std::ios::end);
    const std::streampos end = in.tellg();
    // Clears flags left by the trip to the end, since a stream in a failed state would refuse to
    // seek back.
    in.clear();
    in.seekg(here);
    if (end < 0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(end - here);
}

// Reads `count` records of `size` bytes in pieces, so that a header that lies about its counts runs out of data
// before it runs out of memory.
template <class Record, class Decode>
bool readRecords(std::istream& in, uint64_t count, uint64_t size, std::vector<Record>& out, Decode&& decode) {
    out.clear();
    // Counted in records, not bytes: a piece of 48-byte pair records takes 3 MiB.
    constexpr uint64_t kPiece = 1 << 16;
    std::vector<unsigned char> bytes;
    for (uint64_t done = 0; done < count;) {
        const uint64_t n = std::min(kPiece, count - done);
        bytes.resize(n * size);
        // A short read fails the whole call, but records of earlier pieces remain in the output;
        // load() empties the lists in that case.
        if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) return false;
        for (uint64_t i = 0; i < n; ++i) out.push_back(decode(bytes.data() + i * size));
        done += n;
    }
    return true;
}

}  // namespace

void KeypointMatches::write(std::ostream& out) const {
    putU64(out, pairs.size());
    putU64(out, matches.size());
    for (const PairEntry& p : pairs) {
        putU64(out, static_cast<uint64_t>(p.image1));
        putU64(out, static_cast<uint64_t>(p.image2));
        putU64(out, p.pointCount1);
        putU64(out, p.pointCount2);
        putU64(out, p.offset);
        putU64(out, p.count);
    }
    for (const PointMatch& m : matches) {
        putU32(out, static_cast<uint32_t>(m.point1));
        putU32(out, static_cast<uint32_t>(m.point2));
    }
}

bool KeypointMatches::read(std::istream& in) {
    pairs.clear();
    matches.clear();
    unsigned char header[16];
    if (!in.read(reinterpret_cast<char*>(header), 16)) return false;
    const uint64_t P = getU64(header), M = getU64(header + 8);
    const uint64_t left = bytesLeft(in);
    // Divides instead of multiplying the counts, which could overflow. With 200 bytes left and M =
    // 4, the matches take 32 bytes and the remaining 168 allow at most 3 pairs. If the stream
    // cannot tell its length, practically any count passes and the piecewise reading sets the
    // limit.
    if (M > left / 8 || P > (left - M * 8) / 48) return false;
    if (!readRecords(in, P, 48, pairs, [](const unsigned char* b) {
            return PairEntry{static_cast<int64_t>(getU64(b)),      static_cast<int64_t>(getU64(b + 8)), getU64(b + 16),
                             getU64(b + 24), getU64(b + 32), getU64(b + 40)};
        }))
        return false;
    if (!readRecords(in, M, 8, matches, [](const unsigned char* b) {
            return PointMatch{static_cast<int32_t>(getU32(b)), static_cast<int32_t>(getU32(b + 4))};
        }))
        return false;
    return !in.bad();
}

void KeypointMatches::validate() const {
    const uint64_t n = matches.size();
    for (const PairEntry& p : pairs) {
        // Comparing with n - offset avoids the sum offset + count, which could wrap around. An
        // entry without matches must still have an offset below n.
        if (p.offset >= n || p.count > n - p.offset) throwAssertionError("25249348", 111, p.offset, p.count, n);
        for (uint64_t i = p.offset; i < p.offset + p.count; ++i) {
            // Sign extension turns a negative index into a huge unsigned one (-1 becomes 2^64 -
            // 1), so the single upper bound below rejects it too.
            const uint64_t a = static_cast<uint64_t>(static_cast<int64_t>(matches[i].point1));
            const uint64_t b = static_cast<uint64_t>(static_cast<int64_t>(matches[i].point2));
            if (a >= p.pointCount1) throwAssertionError("25245264", 114, a, p.pointCount1);
            if (b >= p.pointCount2) throwAssertionError("25245265", 115, b, p.pointCount2);
        }
    }
}

void KeypointMatches::filter(uint64_t minMatches) {
    std::vector<PointMatch> kept;
    std::vector<PairEntry> entries;
    for (const PairEntry& p : pairs) {
        if (p.count == 0) continue;
        const uint64_t before = kept.size();
        const uint64_t end = std::min<uint64_t>(matches.size(), p.offset + p.count);
        for (uint64_t i = std::min<uint64_t>(p.offset, end); i < end; ++i)
            if (matches[i].point1 >= 0 && matches[i].point2 >= 0) kept.push_back(matches[i]);
        const uint64_t count = kept.size() - before;
        // The minimum applies to what is left after negative indices are removed: of 5 matches
        // with 3 invalid ones 2 remain, and with minMatches 3 they are taken back out of the new
        // list. A pair left with none goes even when the minimum is 0.
        if (count == 0 || count < minMatches) {
            kept.resize(before);
            continue;
        }
        PairEntry e = p;
        e.offset = before;
        e.count = count;
        entries.push_back(e);
    }
    matches.swap(kept);
    pairs.swap(entries);
}

void KeypointMatches::append(const KeypointMatches& other) {
    // Taken before the insertion, because the appended block begins at the old end: with 10
    // matches present, an offset of 4 becomes 14.
    const uint64_t shift = matches.size();
    matches.insert(matches.end(), other.matches.begin(), other.matches.end());
    for (PairEntry e : other.pairs) {
        e.offset += shift;
        pairs.push_back(e);
    }
}

KeypointMatches KeypointMatches::select(const KeypointMatches& list,
                                        const std::set<std::pair<int32_t, int32_t>>& imagePairs) {
    KeypointMatches out;
    for (const PairEntry& p : list.pairs) {
        const int32_t a = static_cast<int32_t>(p.image1), b = static_cast<int32_t>(p.image2);
        // The wanted pair may be given in either order; the entry itself keeps its own order of
        // images and points.
        if (!imagePairs.count({a, b}) && !imagePairs.count({b, a})) continue;
        PairEntry e = p;
        e.offset = out.matches.size();
        const uint64_t end = std::min<uint64_t>(list.matches.size(), p.offset + p.count);
        const uint64_t begin = std::min<uint64_t>(p.offset, end);
        out.matches.insert(out.matches.end(), list.matches.begin() + static_cast<std::ptrdiff_t>(begin),
                           list.matches.begin() + static_cast<std::ptrdiff_t>(end));
        e.count = end - begin;
        out.pairs.push_back(e);
    }
    return out;
}

void KeypointMatches::save(const std::string& path) const {
    // An inconsistent list is refused before any file is touched.
    validate();
    const std::string temporary = path + ".tmp";
    {
        // The data goes to a temporary file first, so a failed write leaves an existing file at
        // the path as it was. The enclosing block ends the stream's life before the file is moved
        // into place.
        utf8::ofstream out(temporary, std::ios::out | std::ios::binary | std::ios::trunc, utf8::kWriteBufferSize);
        if (!out.is_open()) throw file_io_error("Can't create file: " + path);
        try {
            write(out);
            // Closing explicitly flushes the buffer now, so that an error in the last bytes still
            // shows in the stream check below.
            out.close();
        } catch (const file_io_error&) {
            throw file_io_error("Can't save matches: " + path);
        }
        if (!out) throw file_io_error("Can't save matches: " + path);
    }
    try {
        filesystem::replace(path, temporary);
    } catch (const std::exception&) {
        filesystem::removeFile(temporary);
        throw file_io_error("Can't save matches: " + path);
    }
}

void KeypointMatches::load(const std::string& path) {
    bool ok = false;
    try {
        utf8::ifstream in(path, std::ios::in | std::ios::binary);
        ok = in.is_open() && read(in);
    } catch (const std::exception&) {
        // Exceptions, a file that will not open and short data all end in the same error, with
        // both lists emptied.
        ok = false;
    }
    if (!ok) {
        matches.clear();
        pairs.clear();
        throw file_io_error("Can't load matches: " + path);
    }
    // Outside the try block, so inconsistent contents are reported by validate() itself and not as
    // a loading error.
    validate();
}
