#pragma once

// Depth maps that phones store inside their JPEG photos: the file cut into its JPEG streams, XMP nodes
// looked up by namespace and name, and the decoded depth image turned into metric depths.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class DocNode;
class any_image;

struct DepthMetadata {
    enum Units : std::int32_t { Metres = 0, Millimetres = 1, OtherUnits = 2 };
    enum Format : std::int32_t { RangeLinear = 0, RangeInverse = 1 };

    double near = 0;
    double far = 0;
    std::int32_t units = Metres;
    // Any value but the two above: the samples are depths as they stand.
    std::int32_t format = RangeLinear;
    bool unsupportedUnitsFlag = false;
    std::string unitsText;

    // One float32 depth per source pixel, from the source's first channel. A target typed for another element
    // type throws std::bad_cast; a target that keeps more than one channel "Unexpected channel count".
    void toFloatImage(const any_image& source, any_image& target) const;
    // True, with the units text, when the depths are in units the import cannot use.
    bool unsupportedUnits(std::string& text) const;
};

// (offset, length) of each JPEG stream from the start of the buffer.
using JpegStreamList = std::vector<std::pair<std::int64_t, std::int64_t>>;

// The marker at the position and, for a segment marker, the position moved past its segment. False (the
// position then undefined) when the bytes there are no marker or the segment runs past the end.
bool readJpegMarker(const std::uint8_t* buffer, std::size_t length, std::size_t& position, std::uint8_t& marker);
// Appends one entry per stream from the position on; a stream cut short ends the list with an entry of
// length 0. True when the first stream was complete.
bool splitJpegStreams(const std::uint8_t* buffer, std::size_t length, std::size_t& position, JpegStreamList& streams);

bool equalsIgnoreCase(const std::string& a, const std::string& b);
// Depth-first from the root itself; null when no node has exactly that namespace and name.
const DocNode* findNode(const DocNode* root, const std::string& namespaceUri, const std::string& name);
