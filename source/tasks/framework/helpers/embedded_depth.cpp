/*
 * Covers the steps needed to get metric depths out of a photo file, as separate helpers that share
 * no state. The JPEG splitter walks the buffer marker by marker through one position that its
 * callees advance, recording where each stream starts and how long it is. The node search finds
 * metadata by namespace and name, and the depth conversion picks a routine by the sample type and
 * fills a float image from the near and far limits.
 */
#include "tasks/framework/helpers/embedded_depth.h"

#include <limits>
#include <stdexcept>
#include <typeinfo>

#include "core/doc_node.h"
#include "image/any_image.h"

namespace {

template <class T>
void fillDepths(const DepthMetadata& meta, const any_image& source, any_image& target) {
    const double scale = meta.units == DepthMetadata::Millimetres ? 0.001 : 1.0;
    const double n = meta.near * scale, f = meta.far * scale;
    const double top = DataTypeInfo(data_type_of_v<T>).max;
    for (std::uint64_t y = 0; y < source.height; ++y) {
        const T* in = static_cast<const T*>(source.rowAddress(y));
        float* out = static_cast<float*>(target.rowAddress(y));
        for (std::uint64_t x = 0; x < source.width; ++x) {
            const double v = double(in[x * source.channels]);
            // Sample 0 maps to near and the type's maximum to far in both range formats; they
            // differ in between. With near 1, far 5 and an 8-bit sample of 51, q is 0.2: linear
            // gives 0.2 * 4 + 1 = 1.8, inverse gives 5 / (5 - 0.8), about 1.19.
            const double q = v / top;
            double depth = v;
            if (meta.format == DepthMetadata::RangeLinear)
                depth = q * (f - n) + n;
            else if (meta.format == DepthMetadata::RangeInverse)
                depth = f * n / (f - q * (f - n));
            out[x] = float(depth);
        }
    }
}

// One stream from the position: its entry, and whether it ended with an end-of-image marker.
bool splitOneStream(const std::uint8_t* buffer, std::size_t length, std::size_t& position, JpegStreamList& streams) {
    const std::size_t start = position;
    std::uint8_t marker = 0;
    if (!readJpegMarker(buffer, length, position, marker)) return false;
    // The entry is added with length 0 before the stream is known to be whole; only reaching the
    // end marker fills in the length. Bytes that hold no readable marker add no entry.
    streams.emplace_back(std::int64_t(start), 0);
    if (marker != 0xD8) return false;
    do {
        if (!readJpegMarker(buffer, length, position, marker)) return false;
    } while (marker != 0xDA);
    // Compressed data after the scan header has no segment lengths, so it is searched byte by
    // byte. JPEG stuffs a zero after an FF data byte, which keeps FF D9 from appearing inside that
    // data.
    for (std::size_t i = position; i + 1 < length; ++i) {
        if (buffer[i] != 0xFF || buffer[i + 1] != 0xD9) continue;
        position = i;
        if (!readJpegMarker(buffer, length, position, marker) || marker != 0xD9) return false;
        // The position is already past the end marker, so the length includes its two bytes: a
        // stream starting at 0 with the marker at 98 has length 100.
        streams.back().second = std::int64_t(position - start);
        return true;
    }
    return false;
}

}  // namespace

void DepthMetadata::toFloatImage(const any_image& source, any_image& target) const {
    if (target.typed && target.type != DT_FLOAT32) throw std::bad_cast();
    // A target that already has the right type, size and single channel keeps its buffer; any
    // other is replaced. The division tests the pixel count for overflow without computing the
    // product.
    if (!(target.type == DT_FLOAT32 && target.channels == 1 && target.width == source.width &&
          target.height == source.height)) {
        if (source.height != 0 && source.width > std::numeric_limits<std::uint64_t>::max() / source.height)
            throw std::bad_alloc();
        any_image fresh(source.width, source.height, 1, DT_FLOAT32);
        target = fresh;
    }
    target.setLayout(ChannelLayout::fromFormat(ChannelLayout::Gray));
    if (source.empty()) return;
    switch (source.type) {
#define CORVANTIS_DEPTH_CASE(T) \
    case data_type_of_v<T>:     \
        fillDepths<T>(*this, source, target); \
        break;
        CORVANTIS_FOR_EACH_ELEMENT_TYPE(CORVANTIS_DEPTH_CASE)
#undef CORVANTIS_DEPTH_CASE
    default:
        throwUnsupportedDataType(source.type);
    }
}

bool DepthMetadata::unsupportedUnits(std::string& text) const {
    if (!unsupportedUnitsFlag) return false;
    text = unitsText;
    return true;
}

bool readJpegMarker(const std::uint8_t* buffer, std::size_t length, std::size_t& position, std::uint8_t& marker) {
    // The first test must come before the subtraction, which would wrap around for a position past
    // the end.
    if (position > length || length - position < 2 || buffer[position] != 0xFF) return false;
    marker = buffer[position + 1];
    position += 2;
    // The start and end markers stand alone, with no length field behind them.
    if (marker == 0xD8 || marker == 0xD9) return true;
    if (length - position < 2) return false;
    // The length is big-endian: bytes 00 10 mean 16. For a marker at offset 2 the position is 4
    // here and 20 after the segment.
    const std::size_t segment = (std::size_t(buffer[position]) << 8) | buffer[position + 1];
    // A segment length counts its own two bytes; one shorter, or longer than what is left, is corrupt.
    if (segment < 2 || segment > length - position) return false;
    position += segment;
    return true;
}

bool splitJpegStreams(const std::uint8_t* buffer, std::size_t length, std::size_t& position, JpegStreamList& streams) {
    // Streams follow one another: a loop, so thousands of tiny streams cannot exhaust the stack.
    const bool first = splitOneStream(buffer, length, position, streams);
    // A later failure ends the loop but leaves the returned value alone, so trailing bytes that
    // are no JPEG do not spoil a complete first stream.
    bool complete = first;
    while (complete && position < length) complete = splitOneStream(buffer, length, position, streams);
    return first;
}

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        // Only ASCII letters are folded, independent of the locale; other bytes must match
        // exactly.
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

const DocNode* findNode(const DocNode* root, const std::string& namespaceUri, const std::string& name) {
    if (!root) return nullptr;
    // Depth-first with an explicit stack: deep XMP trees from files must not exhaust the call stack.
    std::vector<const DocNode*> pending{root};
    while (!pending.empty()) {
        const DocNode* node = pending.back();
        pending.pop_back();
        if (node->namespaceUri() == namespaceUri && node->name() == name) return node;
        const std::vector<DocNode*> children = node->children();
        // Pushing the children in reverse puts the first one on top of the stack, so nodes are
        // visited in document order and the earliest match is returned.
        for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back(*it);
    }
    return nullptr;
}
