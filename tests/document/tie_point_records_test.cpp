/*
 * Pins the behaviour of three building blocks: half-open index ranges, the marking, compacting and
 * lookup of tie point records, and PLY header and value reading. Each test feeds small literal
 * inputs and compares whole results, so order and merging are checked along with membership. The
 * record tests depend on call order, because marking decides what goes and compacting then drops
 * it. The PLY test parses a header first and reuses its property descriptions to walk a separate
 * binary body.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "document/ply_reader.h"
#include "document/range_set.h"
#include "tie_points_fixture.h"

using namespace tie_fixture;

TEST(RangeSet, AddsUnitesSubtractsAndComplements) {
    using Set = RangeSet<unsigned long>;
    // Prints ranges in stored order, so a comparison also catches ranges that are unsorted or left
    // unmerged.
    auto ranges = [](const Set& set) {
        std::string text;
        for (const auto& r : set) text += "[" + std::to_string(r.first) + "," + std::to_string(r.last) + ")";
        return text;
    };
    struct Case {
        std::vector<std::pair<unsigned long, unsigned long>> added;
        const char* expected;
    };
    // Empty and reversed ranges add nothing. Touching ranges join, so [3,5) and [5,8) give [3,8),
    // while a gap keeps them apart. In the last case [1,6) overlaps [0,2) and touches [6,7), which
    // closes all three into [0,7).
    const Case cases[] = {
        {{{5, 5}, {7, 3}}, ""},
        {{{3, 5}, {5, 8}}, "[3,8)"},
        {{{3, 5}, {8, 10}}, "[3,5)[8,10)"},
        {{{0, 2}, {6, 7}, {4, 9}}, "[0,2)[4,9)"},
        {{{0, 2}, {6, 7}, {1, 6}}, "[0,7)"},
    };
    for (const Case& c : cases) {
        Set set;
        for (const auto& [first, last] : c.added) set.add(first, last);
        EXPECT_EQ(ranges(set), c.expected);
    }
    Set whole;
    whole.add(0, 10);
    Set hole;
    hole.add(4, 6);
    // Works on a copy because whole is needed intact for the complement further down.
    Set rest = whole;
    rest.subtract(hole);
    EXPECT_EQ(ranges(rest), "[0,4)[6,10)");
    rest.unite(hole);
    EXPECT_EQ(ranges(rest), "[0,10)");
    // The complement is taken in place within [0,10), so [4,6) turns into the two pieces around it
    // and a full set turns empty.
    hole.complement(10);
    EXPECT_EQ(ranges(hole), "[0,4)[6,10)");
    whole.complement(10);
    EXPECT_TRUE(whole.empty());
    // A mask without a set entry gives a null pointer, not an empty set, so callers must test the
    // result before using it.
    EXPECT_EQ(Set::fromMask({0, 0}), nullptr);
    const auto masked = Set::fromMask({1, 1, 0, 1});
    EXPECT_EQ(ranges(*masked), "[0,2)[3,4)");
    EXPECT_EQ(masked->count(), 3u);
    // The cursor form answers like the plain search, in any order of queries.
    Set::Cursor cursor;
    for (unsigned long i : {0ul, 1ul, 2ul, 3ul, 4ul, 9ul, 1ul, 3ul})
        EXPECT_EQ(masked->contains(i, cursor), masked->contains(i)) << i;
}

TEST(TiePointRecords, MarkingSortsDropsRunsAndKeepsCovariancesWithTheirPoints) {
    auto set = points({point(3, 0, 0, 3), point(1, 0, 0, 1), point(2, 0, 0, 2), point(2, 0, 0, 2), point(9, 0, 0, 9),
                       point(0, 0, 0, kRemovedTrack)});
    // The first covariance element repeats the track number of the record at the same index, which
    // shows after sorting whether each matrix moved with its point.
    for (float v : {3.0f, 1.0f, 2.0f, 2.0f, 9.0f, 0.0f}) {
        matrix3x3<float> c;
        c[0] = v;
        set->covariances.push_back(c);
    }
    std::uint64_t outOfRange = 0, duplicates = 0;
    // With five tracks, 9 is out of range. Both records of track 2 count as duplicates, since
    // neither of a repeated pair is kept, and the already removed record enters neither count.
    set->markInvalidTracks(5, outOfRange, duplicates);
    EXPECT_EQ(outOfRange, 1u);
    EXPECT_EQ(duplicates, 2u);
    set->compact();
    EXPECT_EQ(trackIds(set->records), (std::vector<std::uint32_t>{1, 3}));
    ASSERT_EQ(set->covariances.size(), 2u);
    EXPECT_EQ(set->covariances[0][0], 1.0f);
    EXPECT_EQ(set->covariances[1][0], 3.0f);

    // A covariance list shorter than the records is left as it was.
    auto partial = points({point(0, 0, 0, kRemovedTrack), point(0, 0, 0, 1), point(0, 0, 0, 2)});
    partial->covariances.resize(1);
    partial->compact();
    EXPECT_EQ(partial->covariances.size(), 1u);

    // Equal neighbours fail, the limit itself is excluded, and an empty set passes even with a
    // limit of 0.
    EXPECT_FALSE(points({point(0, 0, 0, 1), point(0, 0, 0, 1)})->isStrictlyAscendingBelow(9));
    EXPECT_FALSE(points({point(0, 0, 0, 1), point(0, 0, 0, 7)})->isStrictlyAscendingBelow(7));
    EXPECT_TRUE(points({})->isStrictlyAscendingBelow(0));

    auto projected = projections({projection(0, 0, 4), projection(0, 0, 2), projection(0, 0, 2), projection(0, 0, 9)});
    // Zeroed again so that the counts below belong to this call alone.
    outOfRange = duplicates = 0;
    projected->markInvalidTracks(5, outOfRange, duplicates);
    projected->compact();
    EXPECT_EQ(trackIds(projected->records), (std::vector<std::uint32_t>{4}));
    EXPECT_EQ(outOfRange, 1u);
    EXPECT_EQ(duplicates, 2u);
}

TEST(TiePointRecords, FindTrackWalksForwardInStrides) {
    // Track number and index are the same here, so the cursor can be compared directly with the
    // track searched for.
    std::vector<TiePoints::Point> records;
    for (std::uint32_t t = 0; t <= 30000; ++t) records.push_back(point(0, 0, 0, t));
    auto set = points(records);
    std::uint64_t cursor = 0;
    EXPECT_TRUE(set->findTrack(25000, cursor));
    EXPECT_EQ(cursor, 25000u);
    EXPECT_TRUE(set->findTrack(25001, cursor));
    EXPECT_EQ(cursor, 25001u);
    // A track past the end leaves the cursor at 30001, the number of records.
    EXPECT_FALSE(set->findTrack(40000, cursor));
    EXPECT_EQ(cursor, 30001u);
}

TEST(PlyReader, ParsesHeadersAndSkipsByTheValueEncoding) {
    struct Case {
        const char* text;
        bool ok;
    };
    // Only the CRLF header passes. The others fail on a blank after the magic word, a missing
    // version, an extra word, an unknown format and a missing end_header.
    const Case headers[] = {
        {"ply\r\nformat ascii 1.0\r\nend_header\r\n", true},
        {"ply \nformat ascii 1.0\nend_header\n", false},
        {"ply\nformat ascii\nend_header\n", false},
        {"ply\nformat binary_little_endian 1.0 extra\nend_header\n", false},
        {"ply\nformat binary_middle_endian 1.0\nend_header\n", false},
        {"ply\nformat ascii 1.0\nelement vertex 3\n", false},
    };
    for (const Case& c : headers) {
        std::istringstream in(c.text);
        PlyReader reader(in);
        EXPECT_EQ(reader.readHeader(), c.ok) << c.text;
    }
    std::istringstream in(
        "ply\nformat binary_big_endian 1.0\ncomment TextureFile  my texture.png \nobj_info ignored\n"
        "element face 12abc\nproperty list ushort int vertex_indices\nproperty Float q\nproperty float32 x\n"
        "element vertex 1\nproperty float x\nend_header\n");
    PlyReader reader(in);
    ASSERT_TRUE(reader.readHeader());
    EXPECT_EQ(reader.format, PlyBinaryBigEndian);
    EXPECT_EQ(reader.textureFiles, (std::vector<std::string>{"my texture.png"}));
    ASSERT_EQ(reader.elements.size(), 2u);
    // Refers into reader.elements, so reader has to stay alive until the body checks are done.
    const PlyElement& face = reader.elements[0];
    // The count is read up to the first character that is not a digit, so 12abc gives 12.
    EXPECT_EQ(face.count, 12);
    EXPECT_TRUE(face.properties[0].isList);
    EXPECT_EQ(face.properties[0].countType, PlyUInt16);
    EXPECT_EQ(face.properties[0].type, PlyInt32);
    EXPECT_EQ(face.properties[0].semantic, PlyNoSemantic);
    // Type names are case sensitive: Float is unknown, yet the property keeps its place in the
    // list.
    EXPECT_EQ(face.properties[1].type, PlyNone);
    EXPECT_EQ(face.properties[2].semantic, PlyX);
    EXPECT_EQ(plyTypeToDataType(plyTypeFromName("float32")), plyTypeToDataType(plyTypeFromName("float")));
    EXPECT_EQ(plyTypeName(DT_INT64), "");
    EXPECT_THROW(plyTypeToDataType(static_cast<PlyType>(10)), std::runtime_error);

    // A big-endian ushort count of 3 means three items; an unknown type reads nothing.
    std::string body("\x00\x03", 2);
    // Three four-byte list items follow the count, then 1.0f in big-endian order.
    body += std::string(12, '\x01') + std::string("\x3f\x80\x00\x00", 4);
    std::istringstream records(body);
    PlyReader bodyReader(records);
    // This reader never parses a header, so its format has to be set by hand.
    bodyReader.format = PlyBinaryBigEndian;
    EXPECT_TRUE(bodyReader.skipProperty(face.properties[0]));
    EXPECT_TRUE(bodyReader.skipProperty(face.properties[1]));
    double value = 0;
    // Yields 1.0 only if the two skips stopped exactly at byte 14; the next read then finds the
    // stream exhausted.
    EXPECT_TRUE(bodyReader.readValue(PlyFloat32, value));
    EXPECT_EQ(value, 1.0);
    EXPECT_FALSE(bodyReader.readValue(PlyUInt8, value));
}
