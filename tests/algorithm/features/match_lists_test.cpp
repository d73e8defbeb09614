// Match lists: edits, the consistency check, and match files read back by an independent reader and read as
// outside input.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>

#include "algorithm/features/keypoint_matches.h"
#include "core/exceptions.h"
#include "support/test_support.h"

namespace {

// Checks the match list, in which each pair entry names two images, their point counts, and an
// offset and count that cut its run out of one shared array of matches. The sample is invalid on
// purpose: it holds negative point indices and an empty entry. Filtering with 0 turns it into a
// valid list, which the file tests do before they write. Saving and loading both run the
// consistency check, whereas writing to a stream does not.
KeypointMatches sample() {
    KeypointMatches m;
    m.matches = {{0, 1}, {2, 3}, {-1, 4}, {5, -6}, {7, 8}};
    m.pairs = {{1, 3, 10, 10, 0, 2}, {0, 2, 10, 10, 2, 2}, {4, 5, 10, 10, 4, 1}, {6, 7, 10, 10, 5, 0}};
    return m;
}

// Returns the text of the failed check, or an empty string when the list passes, so both outcomes
// can be compared as strings.
std::string assertionText(const KeypointMatches& m) {
    try {
        m.validate();
    } catch (const assertion_error& e) {
        return e.what();
    }
    return "";
}

TEST(KeypointMatches, ValidateFilterAppendSelect) {
    KeypointMatches m = sample();
    // Removes the empty entry, whose offset 5 equals the number of matches. The next case shows
    // that such an offset is refused even with a count of 0.
    m.pairs.pop_back();
    // The index -1 is compared as an unsigned 64-bit number, which makes it 2^64 - 1 and so not
    // below the 10 points of the image.
    EXPECT_EQ(assertionText(m), "Assertion \"25245264 18446744073709551615 10\" failed at line 114");
    KeypointMatches range;
    range.matches = {{0, 0}};
    range.pairs = {{0, 1, 1, 1, 1, 0}};
    EXPECT_EQ(assertionText(range), "Assertion \"25249348 1 0 1\" failed at line 111");
    range.pairs[0].offset = 0;
    EXPECT_EQ(assertionText(range), "");
    range.pairs[0].count = 1;
    range.matches[0].point2 = 3;
    EXPECT_EQ(assertionText(range), "Assertion \"25245265 3 1\" failed at line 115");

    KeypointMatches f = sample();
    f.filter(0);
    ASSERT_EQ(f.pairs.size(), 2u);  // the negative indices and the empty entry are gone
    EXPECT_EQ(f.pairs[1].image1, 4);
    // The two matches of the second pair are gone, so this run moves from offset 4 to 2.
    EXPECT_EQ(f.pairs[1].offset, 2u);
    EXPECT_EQ(f.matches.size(), 3u);
    // The limit is inclusive: the pair with two matches stays and the one with a single match
    // goes.
    f.filter(2);
    EXPECT_EQ(f.pairs.size(), 1u);

    KeypointMatches a = sample();
    a.append(sample());
    // Appended offsets are shifted by the five matches already there: 0 becomes 5 and 2 becomes 7.
    EXPECT_EQ(a.pairs[4].offset, 5u);
    EXPECT_EQ(a.pairs[5].offset, 7u);
    EXPECT_EQ(a.pairs[0].offset, 0u);

    // The pair is found although its images are given in reverse, and it keeps its stored order.
    // The unknown pair 9, 9 is passed over.
    const KeypointMatches s = KeypointMatches::select(sample(), {{3, 1}, {9, 9}});
    ASSERT_EQ(s.pairs.size(), 1u);
    EXPECT_EQ(s.pairs[0].image1, 1);
    EXPECT_EQ(s.pairs[0].offset, 0u);
    EXPECT_EQ(s.matches.size(), 2u);
}

TEST(KeypointMatches, FilesRoundTripAndReadBackWithPythonStruct) {
    testing_support::TempDir dir;
    KeypointMatches m = sample();
    m.filter(0);
    const std::string path = dir.file("matches7.dat");
    m.save(path);
    EXPECT_FALSE(testing_support::pathExists(path + ".tmp"));
    KeypointMatches back;
    back.load(path);
    ASSERT_EQ(back.pairs.size(), m.pairs.size());
    EXPECT_EQ(back.matches[2].point2, 8);
    // The layout is two 64-bit counts, then 48 bytes for each pair and 8 for each match.
    const std::vector<double> r = testing_support::runPython(R"(
import struct
b = open(')" + path + R"(', 'rb').read()
P, M = struct.unpack_from('<QQ', b, 0)
assert len(b) == 16 + 48 * P + 8 * M
pairs = [struct.unpack_from('<qqQQQQ', b, 16 + 48 * i) for i in range(P)]
matches = [struct.unpack_from('<ii', b, 16 + 48 * P + 8 * i) for i in range(M)]
out += [P, M, pairs[1][0], pairs[1][4], pairs[1][5], matches[2][0], matches[2][1]]
)",
                                                             {});
    EXPECT_EQ(r, (std::vector<double>{2, 3, 4, 2, 1, 7, 8}));

    KeypointMatches empty;
    empty.save(path);
    EXPECT_EQ(testing_support::readFileBytes(path), std::string(16, '\0'));
    KeypointMatches invalid = sample();
    // The check comes before the file is created, so a refused list leaves nothing on disk.
    EXPECT_THROW(invalid.save(dir.file("never.dat")), assertion_error);
    EXPECT_FALSE(testing_support::pathExists(dir.file("never.dat")));
}

TEST(KeypointMatches, DamagedFilesFailToLoad) {
    testing_support::TempDir dir;
    std::ostringstream out;
    KeypointMatches m = sample();
    m.filter(0);
    m.write(out);
    const std::string good = out.str();
    auto withCounts = [&good](uint64_t P, uint64_t M) {
        std::string s = good;
        std::memcpy(&s[0], &P, 8);
        std::memcpy(&s[8], &M, 8);
        return s;
    };
    // The huge counts are chosen to wrap in 64 bits: 48 * 2^60 and 8 * 2^61 are both 0 modulo
    // 2^64, so a plain size sum would seem to fit the file. The last case claims one match more
    // than the 136 bytes hold.
    const std::string cases[] = {good.substr(0, 15), good.substr(0, good.size() - 3), withCounts(1ull << 60, 3),
                                 withCounts(2, 1ull << 61), withCounts(2, 4)};
    for (const std::string& bytes : cases) {
        const std::string path = dir.file("matches1a.dat");
        testing_support::writeFileBytes(path, bytes);
        KeypointMatches loaded;
        try {
            loaded.load(path);
            ADD_FAILURE() << bytes.size();
        } catch (const file_io_error& e) {
            EXPECT_EQ(std::string(e.what()), "Can't load matches: " + path);
        }
    }
    KeypointMatches missing;
    EXPECT_THROW(missing.load(dir.file("none.dat")), file_io_error);
    // Negative offsets (huge unsigned ones) load but fail the check.
    KeypointMatches negative;
    negative.matches = {{0, 0}};
    // Offset plus count wraps to 0 here, so a test of the sum alone would not notice the bad
    // offset.
    negative.pairs = {{0, 1, 1, 1, uint64_t(-1), 1}};
    std::ostringstream raw;
    negative.write(raw);
    const std::string path = dir.file("matches2.dat");
    testing_support::writeFileBytes(path, raw.str());
    EXPECT_THROW(missing.load(path), assertion_error);
}

}  // namespace
