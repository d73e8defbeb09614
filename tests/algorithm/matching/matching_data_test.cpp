// The pair store, the matching data file, the descriptor stamp, and the match list operations of a run:
// combining both directions, remapping, tracks, pair selection and the neighbourhood filter.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <fstream>
#include <sstream>

#include "algorithm/features/keypoints.h"
#include "algorithm/matching/match_filter.h"
#include "algorithm/matching/matching_settings.h"
#include "algorithm/matching/matching_types.h"
#include "algorithm/matching/pair_preselection.h"
#include "algorithm/matching/photo_matching.h"
#include "algorithm/matching/point_indices.h"
#include "core/exceptions.h"
#include "core/progress_callback.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/tie_points.h"
#include "document/keypoint_block.h"
#include "support/test_support.h"

using testing_support::TempDir;

namespace {

// Exercises the data that passes between the steps of a matching run: candidate pairs in a sorted
// store, settings saved to a file, and match lists that are combined, remapped, joined into
// points, reduced to selected pairs and filtered. This helper builds the lists by hand: the
// matches of all pairs lie in one array, and a pair entry holds its offset and length there, plus
// one keypoint count used for both images. Most steps also print a summary, so stdout is captured
// around them and often checked.
std::shared_ptr<KeypointMatches> matchList(const std::vector<std::tuple<int, int, std::vector<PointMatch>>>& pairs,
                                           uint64_t count = 100) {
    auto m = std::make_shared<KeypointMatches>();
    for (const auto& [a, b, list] : pairs) {
        m->pairs.push_back(PairEntry{a, b, count, count, m->matches.size(), list.size()});
        m->matches.insert(m->matches.end(), list.begin(), list.end());
    }
    return m;
}

// Returns the text of the exception, or an empty string when nothing is thrown, so a missing error
// fails the comparison with the expected text.
std::string message(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

// The store has two phases: pairs are pushed in any order, then build sorts them and folds
// duplicates, here five pushes into three items. Lookups on a filled but unbuilt store throw, and
// so does changing a built one.
TEST(SortedVector, FillBuildFindEraseAndStates) {
    SortedVector v;
    EXPECT_EQ(v.liveCount(), 0u);
    EXPECT_EQ(message([&] { v.find({1, 2}); }), "SortedVector is not built");
    for (const ItemPair p : {ItemPair{2, 5}, ItemPair{1, 3}, ItemPair{2, 5}, ItemPair{1, 3}, ItemPair{4, 4}}) v.push(p);
    EXPECT_EQ(message([&] { v.liveCount(); }), "SortedVector is not built");
    v.build();
    EXPECT_EQ(v.items, (std::vector<ItemPair>{{1, 3}, {2, 5}, {4, 4}}));
    EXPECT_EQ(v.find({4, 4}), 2u);
    EXPECT_EQ(message([&] { v.build(); }), "Built SortedVector can't be modified");
    EXPECT_EQ(message([&] { v.push({0, 1}); }), "Built SortedVector can't be modified");
    EXPECT_TRUE(v.built);
    // Erasing an absent pair, or the same pair twice, must not lower the count again: three items
    // less one leaves 2.
    v.erase({9, 9});
    v.erase({2, 5});
    v.erase({2, 5});
    EXPECT_EQ(v.liveCount(), 2u);
    // Iteration has to step over erased pairs, wherever they lie.
    std::vector<ItemPair> seen(v.begin(), v.end());
    EXPECT_EQ(seen, (std::vector<ItemPair>{{1, 3}, {4, 4}}));
    v.erase({1, 3});
    v.erase({4, 4});
    // With the first and last pairs erased as well, begin must already equal end.
    EXPECT_EQ(v.begin(), v.end());
    // The size of items is the "not found" result, so a caller has to compare against it before
    // using the index.
    EXPECT_EQ(v.find({1, 3}), v.items.size());
}

TEST(PairPreselection, AllPairsAndUserPairs) {
    MatchingSettings settings;
    // Pairs in the store are positions in this list, not keys: key 7 is position 1.
    const std::vector<MatchItem> items{{6, 3}, {6, 7}, {22, 1}, {22, 2}};
    SortedVector store;
    allPairs(settings, items, store);
    EXPECT_EQ(store.items, (std::vector<ItemPair>{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}));
    settings.setMatchLaserScans(true);
    // The same store is filled again although it was built, so the function has to start it
    // afresh. With laser scan matching on, (0,1), whose items both have 6 as first field, drops
    // out, while (2,3), both with 22, stays.
    allPairs(settings, items, store);
    EXPECT_EQ(store.items, (std::vector<ItemPair>{{0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}));
    // User pairs are given by key. (7,3) and (3,7) both become (0,1), lower position first, and
    // the pair with the unknown key 99 is dropped without an error.
    userPairs(items, {{7, 3}, {3, 7}, {3, 99}}, store);
    EXPECT_EQ(store.items, (std::vector<ItemPair>{{0, 1}}));
}

TEST(MatchingSettings, DataFileRoundTripAndPythonReader) {
    TempDir dir;
    MatchingSettings s;
    s.colorLayout = ChannelLayout::fromFormat(ChannelLayout::RGBN);
    s.colorLayout.overrides[int(ChannelRole::I)] = 2;
    // The empty name and the one with a space show that names are stored by length, not by a
    // separator.
    s.bandNames = {"Red", "Green", "", "NIR band"};
    s.colorDataType = DT_UINT16;
    s.maxImageArea = 48e6;
    s.laserScansResolution = 0.0125;
    const std::string path = dir.file("matching.dat");
    testing::internal::CaptureStdout();
    s.save(path);
    MatchingSettings back;
    back.load(path);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("saved matching data in "), std::string::npos);
    EXPECT_NE(out.find("loaded matching data in "), std::string::npos);
    EXPECT_EQ(back.colorLayout, s.colorLayout);
    EXPECT_EQ(back.bandNames, s.bandNames);
    EXPECT_EQ(back.colorDataType, s.colorDataType);
    EXPECT_EQ(back.maxImageArea, s.maxImageArea);
    EXPECT_EQ(back.laserScansResolution, s.laserScansResolution);

    // An independent reader of the layout.
    const std::string script =
        "import struct,sys\n"
        "b=open(sys.argv[1],'rb').read()\n"
        "v=struct.unpack_from('<15i',b,0);o=60\n"
        "n,=struct.unpack_from('<Q',b,o);o+=8\n"
        "names=[]\n"
        "for i in range(n):\n"
        "  l,=struct.unpack_from('<Q',b,o);o+=8;names.append(b[o:o+l].decode());o+=l\n"
        "t,=struct.unpack_from('<i',b,o);o+=4\n"
        "a,r=struct.unpack_from('<2d',b,o);o+=16\n"
        "assert o==len(b),(o,len(b))\n"
        "print(v[0],v[1:8],v[13],names,t,a,r)\n";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before the interpreter starts.
    std::ofstream(dir.file("read.py")) << script;
    const auto result = testing_support::runCommand("/usr/bin/python3 " + dir.file("read.py") + " " + path);
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("4 (0, 1, 2, -1, 3, -1, -1) 2 ['Red', 'Green', '', 'NIR band'] 4 48000000.0 0.0125"),
              std::string::npos)
        << result.output;

    // Bad files: truncated, and one claiming 2^60 names. Each fails with the path and changes nothing.
    const std::string bytes = testing_support::readFileBytes(path);
    // The 15 leading 32-bit integers take 60 bytes and the name count the next 8. Only the count
    // is replaced; the rest follows unchanged from byte 68.
    std::string huge = bytes.substr(0, 60);
    const uint64_t n = uint64_t(1) << 60;
    huge.append(reinterpret_cast<const char*>(&n), 8);
    huge.append(bytes.substr(68));
    // The first cut ends inside the last double, the second inside the leading integers.
    for (const std::string& bad : {bytes.substr(0, bytes.size() - 3), bytes.substr(0, 40), huge}) {
        testing_support::writeFileBytes(path, bad);
        // The preset name reveals a load that overwrites the settings before the whole file has
        // been read.
        MatchingSettings kept;
        kept.bandNames = {"x"};
        EXPECT_EQ(message([&] { kept.load(path); }), "Can't load matching data: " + path);
        EXPECT_EQ(kept.bandNames, std::vector<std::string>{"x"});
    }
    // The directory does not exist, so the file cannot be opened, and save has to report that by
    // throwing.
    EXPECT_THROW(s.save(dir.file("missing/matching.dat")), file_io_error);
}

TEST(MatchingSettings, DerivedFlagsStampAndVersions) {
    MatchingSettings s;
    // The two calls differ only in the second argument; when it is true, both derived flags are
    // off.
    s.setMaskOptions(true, true, true);
    EXPECT_FALSE(s.maskKeypoints);
    EXPECT_FALSE(s.genericPreselectionReduce);
    s.setMaskOptions(true, false, true);
    EXPECT_TRUE(s.maskKeypoints);
    EXPECT_TRUE(s.genericPreselectionReduce);

    // Parts that the text does not give are stored as -1, and formatting leaves them out, so "1.2"
    // survives the round trip.
    EXPECT_EQ(parseDescriptorVersion("1.2").parts, (std::array<int32_t, 4>{1, 2, -1, -1}));
    EXPECT_EQ(parseDescriptorVersion("").parts, (std::array<int32_t, 4>{-1, -1, -1, -1}));
    EXPECT_EQ(formatDescriptorVersion(parseDescriptorVersion("1.2")), "1.2");
    // The fourth part is not printed.
    EXPECT_EQ(formatDescriptorVersion(parseDescriptorVersion("3.4.5.6")), "3.4.5");

    // Tie points without a stamp read as binary 1.0.0, while newly created binary ones are stamped
    // 1.1.0, so the two can be told apart.
    TiePoints bare;
    EXPECT_EQ(descriptorType(bare), "binary");
    EXPECT_EQ(descriptorVersion(bare).parts, (std::array<int32_t, 4>{1, 0, 0, -1}));
    s.binaryFeatures = true;
    const auto binary = s.createTiePoints();
    EXPECT_EQ(descriptorType(*binary), "binary");
    EXPECT_EQ(formatDescriptorVersion(descriptorVersion(*binary)), "1.1.0");
    s.binaryFeatures = false;
    const auto vector = s.createTiePoints();
    EXPECT_EQ(descriptorType(*vector), "vector");
    // Without keypoint blocks nothing can clash; with one, the other format is refused.
    s.binaryFeatures = true;
    EXPECT_FALSE(s.incompatibleKeypoints(vector));
    vector->addKeypointBlock(std::make_shared<KeypointBlock>());
    EXPECT_TRUE(s.incompatibleKeypoints(vector));
    s.binaryFeatures = false;
    EXPECT_FALSE(s.incompatibleKeypoints(vector));
}

TEST(MatchLists, CombineBothDirectionsRemapAndErrors) {
    // (0,1) from (0,1) and (1,0); the duplicate folds into one match. (1,2) has 2 matches: below the minimum.
    const auto a = matchList({{0, 1, {{1, 2}, {3, 4}}}, {1, 2, {{5, 6}, {7, 8}}}});
    const auto b = matchList({{1, 0, {{2, 1}, {9, 9}}}});
    KeypointMatches out;
    testing::internal::CaptureStdout();
    // Image pair (1,0) is turned round: its match (2,1) becomes (1,2), already present, and (9,9)
    // is new. That gives 3 matches, just enough for the minimum of 3.
    combineMatches({a, b}, out, 3);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("matches combined in "), std::string::npos);
    ASSERT_EQ(out.pairs.size(), 1u);
    EXPECT_EQ(out.pairs[0].image1, 0);
    EXPECT_EQ(out.pairs[0].count, 3u);
    // The combined matches are ordered by first keypoint: 1, 3, 9.
    EXPECT_EQ(out.matches[0].point1, 1);
    EXPECT_EQ(out.matches[2].point1, 9);

    std::vector<std::vector<uint64_t>> tables(3);
    // Index i maps to 10i in image 0 and to 10i + 1 in image 1, so match (1,2) becomes (10,21).
    // The table of image 2 stays empty.
    for (uint64_t i = 0; i < 10; ++i) tables[0].push_back(10 * i), tables[1].push_back(10 * i + 1);
    // The last argument gives the new keypoint count by image, which replaces the count of 100 in
    // the pair.
    remapMatches(out, tables, {{0, 500}, {1, 600}});
    EXPECT_EQ(out.matches[0].point1, 10);
    EXPECT_EQ(out.matches[0].point2, 21);
    EXPECT_EQ(out.pairs[0].pointCount2, 600u);

    // Image 2 has an empty table, so even index 0 is out of range, and the message names the two
    // images.
    KeypointMatches named = *matchList({{1, 2, {{0, 0}}}});
    EXPECT_EQ(message([&] { remapMatches(named, tables, {{1, 5}, {2, 5}}); }), "Can't remap matches: img0: 1, img1: 2");
    // An index beyond its table is refused before the pair changes.
    KeypointMatches past = *matchList({{0, 1, {{99, 0}}}});
    EXPECT_EQ(message([&] { remapMatches(past, tables, {{0, 5}, {1, 5}}); }), "Can't remap matches: img0: 0, img1: 1");
    EXPECT_EQ(past.matches[0].point1, 99);

    // Image 0 has 5 keypoints in one list and 6 in the other; lists that disagree on a photo
    // cannot be combined.
    const auto conflicting = matchList({{0, 1, {{0, 0}}}}, 5);
    const auto other = matchList({{0, 2, {{0, 0}}}}, 6);
    EXPECT_THROW(combineMatches({conflicting, other}, out, 0), assertion_error);

    std::vector<std::vector<int32_t>> neighbours(3);
    // A pair of an image with itself adds no neighbour. Image 3 lies beyond the three slots and is
    // refused.
    buildPairNeighbours({{0, 0}, {0, 2}}, neighbours);
    EXPECT_EQ(neighbours[0], std::vector<int32_t>{2});
    EXPECT_THROW(buildPairNeighbours({{0, 3}}, neighbours), assertion_error);
}

TEST(PointIndices, ComponentsNumberedByFirstAppearance) {
    // p0k0-p1k1, p1k1-p2k2, later p0k0-p2k5 in another list: one point of four observations. p0k4-p1k4,
    // p1k6-p2k7 and p0k4-p2k7 chain two keypoints of photo 1 into the second point. A dropped match adds
    // nothing.
    const auto first = matchList({{0, 1, {{0, 1}, {4, 4}, {-1, -3}}}, {1, 2, {{1, 2}, {6, 7}}}}, 10);
    const auto second = matchList({{0, 2, {{0, 5}, {4, 7}}}}, 10);
    PhotoTrackMap map;
    testing::internal::CaptureStdout();
    // A null list in the middle is skipped, and numbering runs on across the lists.
    const uint64_t n = assignPointIndices({first, nullptr, second}, map);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("setting point indices..."), std::string::npos);
    EXPECT_NE(out.find(" 2 done in "), std::string::npos) << out;
    EXPECT_EQ(n, 2u);
    // Entries are (point, keypoint), sorted by point and then by keypoint.
    EXPECT_EQ(map[0].points, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {1, 4}}));
    EXPECT_EQ(map[1].points, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}, {1, 4}, {1, 6}}));
    EXPECT_EQ(map[2].points, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 2}, {0, 5}, {1, 7}}));
    EXPECT_EQ(map[2].keypointCount, 10u);

    testing::internal::CaptureStdout();
    // No lists means no points, and the map left from the previous run has to be emptied.
    EXPECT_EQ(assignPointIndices({}, map), 0u);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(map.empty());
    // Keypoint 12 needs at least 13 keypoints but the pair declares 5, the two numbers at the end
    // of the message.
    const auto tooSmall = matchList({{0, 1, {{12, 0}}}}, 5);
    testing::internal::CaptureStdout();
    EXPECT_EQ(message([&] { assignPointIndices({tooSmall}, map); }), "Assertion \"93525863 13 5\" failed at line 548");
    testing::internal::GetCapturedStdout();
}

TEST(PairSelection, PlainListAndSkeleton) {
    // Builds a list of valid matches followed by dropped ones, which are marked by negative
    // indices.
    const auto pad = [](int valid, int dropped) {
        std::vector<PointMatch> list;
        for (int k = 0; k < valid; ++k) list.push_back({k, k});
        for (int k = 0; k < dropped; ++k) list.push_back({-1 - k, -1});
        return list;
    };
    std::vector<ItemPair> pairs;
    testing::internal::CaptureStdout();
    // Only valid matches count towards the minimum of 10: (0,1) has 12 entries but 9 valid ones
    // and is left out. (2,1) and (1,2) are the same pair and are listed once.
    selectPreselectedPairs({matchList({{0, 1, pad(9, 3)}, {2, 1, pad(12, 0)}}), matchList({{1, 2, pad(11, 0)}})}, pairs,
                           10, false);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("1 pairs selected in"), std::string::npos);
    EXPECT_EQ(pairs, (std::vector<ItemPair>{{1, 2}}));

    // Three photos on one scene: (0,1) 50, (1,2) 40 and (0,2) 30 matches of the same points. The first
    // forest takes (0,1) and (1,2); the matches of (0,2) are then all explained and it stays out.
    const auto shared = [](int n) {
        std::vector<PointMatch> list;
        for (int k = 0; k < n; ++k) list.push_back({k, k});
        return list;
    };
    testing::internal::CaptureStdout();
    selectPreselectedPairs({matchList({{0, 1, shared(50)}, {1, 2, shared(40)}, {0, 2, shared(30)}})}, pairs, 10, true);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("2 skeletal pairs selected in"), std::string::npos);
    EXPECT_EQ(pairs, (std::vector<ItemPair>{{0, 1}, {1, 2}}));
    // With (0,2) matching other keypoints, every one of its matches is new and pass 2 adds it.
    std::vector<PointMatch> apart;
    // Keypoints 60 to 89 do not overlap the 0 to 49 used by the other pairs.
    for (int k = 0; k < 30; ++k) apart.push_back({60 + k, 60 + k});
    testing::internal::CaptureStdout();
    selectPreselectedPairs({matchList({{0, 1, shared(50)}, {1, 2, shared(40)}, {0, 2, apart}})}, pairs, 10, true);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(pairs, (std::vector<ItemPair>{{0, 1}, {0, 2}, {1, 2}}));
}

TEST(MatchFilter, NeighbourhoodRuleAndPairChecks) {
    // Two photos of 40 points on a jittered grid; the second is the first shifted, except that five matches
    // point to random places. Those lose their neighbours and are rejected; a pair of 7 matches loses all.
    auto a = std::make_shared<Keypoints>(), b = std::make_shared<Keypoints>();
    a->width = b->width = 400;
    a->height = b->height = 300;
    std::vector<PointMatch> list;
    for (int k = 0; k < 40; ++k) {
        KeypointRecord p;
        // Columns are 45 apart and rows 50, with a jitter of at most 4 and 3, so points keep clear
        // neighbours and stay inside the 400 by 300 image even after the shift.
        p.x = float(20 + (k % 8) * 45 + (k * 7) % 5);
        p.y = float(20 + (k / 8) * 50 + (k * 3) % 4);
        a->points.push_back(p);
        KeypointRecord q = p;
        q.x += 12;
        q.y -= 5;
        // True for k = 3, 11, 19, 27 and 35, the five wrong matches; the remainders below keep
        // them inside the image.
        if (k % 8 == 3) {
            q.x = float((k * 97) % 380);
            q.y = float((k * 61) % 280);
        }
        b->points.push_back(q);
        list.push_back({k, k});
    }
    a->classSizes = {40};
    b->classSizes = {40};
    // The second pair repeats the first 7 matches, so only its small size and the lack of support
    // that follows set it apart.
    KeypointMatches m = *matchList({{0, 1, list}, {0, 1, std::vector<PointMatch>(list.begin(), list.begin() + 7)}}, 40);
    const std::vector<MatchItem> items{{6, 0}, {6, 1}};
    ProgressCallback progress;
    testing::internal::CaptureStdout();
    filterMatchesNeighbourhood(items, {a, b}, m, progress);
    const std::string out = testing::internal::GetCapturedStdout();
    // 5 wrong matches and the whole pair of 7 make 12, out of 40 + 7 = 47.
    EXPECT_NE(out.find("filtered 12 out of 47 matches"), std::string::npos) << out;
    // Rejected matches stay in the array with a negative first index, so the offsets held by the
    // pairs remain valid.
    for (int k = 0; k < 40; ++k) EXPECT_EQ(m.matches[uint64_t(k)].point1 < 0, k % 8 == 3) << k;
    for (int k = 40; k < 47; ++k) EXPECT_LT(m.matches[uint64_t(k)].point1, 0);

    MatchingSettings settings;
    const auto chunk = Chunk::createDetached();
    const auto frame = chunk->addFrame();
    // The pair claims 41 keypoints in both photos while the keypoint sets hold 40, and the filter
    // refuses to run on counts that disagree.
    KeypointMatches wrong = *matchList({{0, 1, list}}, 41);
    EXPECT_EQ(message([&] {
                  applyMatchFilter(settings, *frame, items, {a, b}, wrong, progress);
              }),
              "Assertion \"43177322 41 41 40 40\" failed at line 2361");
}
