#pragma once

// Keypoint correspondences of image pairs: one range of point matches per pair, and the binary match files in
// which network work items hand them to each other (little-endian, no magic: the pair count P and the match
// count M as 64-bit integers, P records of six 64-bit fields, M records of two 32-bit indices).

#include <cstdint>
#include <iosfwd>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct PointMatch {
    int32_t point1;  // keypoint index in the pair's first image
    int32_t point2;  // keypoint index in the second image
};

struct PairEntry {
    int64_t image1;
    int64_t image2;
    uint64_t pointCount1;  // keypoints of the first image's set when the pair was matched
    uint64_t pointCount2;
    uint64_t offset;  // first PointMatch of the pair
    uint64_t count;
};

class KeypointMatches {
public:
    std::vector<PointMatch> matches;
    std::vector<PairEntry> pairs;

    void write(std::ostream& out) const;
    // Replaces the content; false when the stream ends early or fails, or when the header's counts ask for
    // more records than the stream holds (nothing is then sized from them).
    bool read(std::istream& in);
    // Throws assertion_error at the first entry whose range leaves `matches` ("25249348", line 111), or whose
    // match has an index not below its image's point count ("25245264" line 114, "25245265" line 115); indices
    // compare as unsigned, so negative ones fail.
    void validate() const;
    // Keeps per entry the matches with both indices not negative; drops entries left with no match or with
    // fewer than minMatches.
    void filter(uint64_t minMatches);
    void append(const KeypointMatches& other);
    // The entries of the list whose image pair (in either order) is in the set.
    static KeypointMatches select(const KeypointMatches& list, const std::set<std::pair<int32_t, int32_t>>& imagePairs);

    // Validates, writes to a temporary name beside the path and renames it into place. "Can't create file: " /
    // "Can't save matches: " with the path.
    void save(const std::string& path) const;
    // "Can't load matches: " with the path for a missing, short or inconsistent file; then validates.
    void load(const std::string& path);
};
