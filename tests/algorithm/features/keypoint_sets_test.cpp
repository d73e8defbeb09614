// Keypoint containers and their conversions: class-wise storage, selection, merging and the octave mapping.

#include <gtest/gtest.h>

#include <cmath>

#include "algorithm/features/feature_points.h"
#include "algorithm/features/keypoints.h"

namespace {

// Builds small sets in the two keypoint containers, FeaturePoints and Keypoints, and checks
// appending, grouping by class, selection and the conversions between them against exact results.
// The x coordinate serves as the identity of a point, so the order after an operation can be read
// straight from the x values. FeaturePoints carries a class id in each point, while Keypoints
// stores its points class by class and keeps only the class sizes. Side arrays such as values,
// colours and descriptors have to move together with their points.
KeyPoint point(float x, int32_t cls, float response = 1, int32_t octave = 0) {
    return KeyPoint{x, 0.5f, 0, 1.0f, -1, response, octave, 1, cls};
}

// A set of n points whose x is their index and whose class ids are given.
Keypoints keypoints(const std::vector<uint32_t>& classSizes, uint64_t dim = 2) {
    Keypoints k;
    k.width = 100;
    k.height = 100;
    k.dimension = dim;
    k.distanceType = Keypoints::kHamming;
    k.classSizes = classSizes;
    uint64_t n = 0;
    for (uint32_t s : classSizes) n += s;
    for (uint64_t i = 0; i < n; ++i) {
        KeypointRecord r;
        r.x = float(i);
        k.points.push_back(r);
        // Byte j of row i is i * 10 + j, so a descriptor names its point: row 2 starts with 20.
        for (uint64_t j = 0; j < dim; ++j) k.descriptors.push_back(uint8_t(i * 10 + j));
    }
    return k;
}

std::vector<float> xs(const Keypoints& k) {
    std::vector<float> v;
    for (const auto& p : k.points) v.push_back(p.x);
    return v;
}

TEST(FeaturePoints, AppendAdoptsOrRefusesDimensions) {
    FeaturePoints a, b, c;
    const float row[2] = {1, 2};
    // Sets the row length while the set is still empty, so the push below brings a row of two
    // floats. The empty set a takes over this dimension on append.
    b.resize(0, 2);
    b.push_back(point(1, 0), row);
    a.append(b);
    EXPECT_EQ(a.dimension(), 2u);
    EXPECT_EQ(a.size(), 1u);
    c.resize(1, 3);
    // The inner catch checks the message and throws again, because EXPECT_THROW itself sees only
    // the type.
    EXPECT_THROW(
        {
            try {
                a.append(c);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Incompatible dimensions");
                throw;
            }
        },
        std::runtime_error);
    FeaturePoints empty;  // dimension 0 against a set with descriptors: refused as well
    EXPECT_THROW(a.append(empty), std::runtime_error);
}

TEST(FeaturePoints, GroupsStablySelectsAndGrows) {
    FeaturePoints set;
    // The classes alternate 1, 0, 1, 0. Grouping puts class 0 first and keeps the old order within
    // a class, hence 1, 3, 0, 2, and values must follow the same permutation.
    for (int i = 0; i < 4; ++i) set.push_back(point(float(i), i % 2 == 0 ? 1 : 0), nullptr);
    set.values = {10, 11, 12, 13};
    set.groupByClass();
    const float expected[4] = {1, 3, 0, 2};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(set.points()[i].x, expected[i]);
    EXPECT_EQ(set.values, (std::vector<double>{11, 13, 10, 12}));

    FeaturePoints none;
    set.width = 7;
    const std::vector<uint8_t> zeros(4, 0);
    // Even a selection that keeps nothing copies the header fields, here the width.
    EXPECT_TRUE(set.select(zeros.data(), none).empty());
    EXPECT_EQ(none.size(), 0u);
    EXPECT_EQ(none.width, 7u);

    FeaturePoints grown;
    grown.push_back(point(0, 0), nullptr);
    EXPECT_EQ(grown.capacity(), 512u);
    // 1100 points go past 1024, where the growth step changes: 1024 plus half of it gives 1536.
    for (int i = 1; i < 1100; ++i) grown.push_back(point(float(i), 0), nullptr);
    EXPECT_EQ(grown.size(), 1100u);
    EXPECT_EQ(grown.capacity(), 1024u + 512u);  // half the count once above 1023
}

TEST(Keypoints, AppendMergesClassByClassAndRefusesOtherDimensions) {
    Keypoints a = keypoints({2, 1});
    Keypoints b = keypoints({1});
    for (auto& p : b.points) p.x += 100;
    a.colors.create(3, 1, 1, DT_UINT8);
    for (int i = 0; i < 3; ++i) static_cast<uint8_t*>(a.colors.data)[i] = uint8_t(i);
    b.colors.create(1, 1, 1, DT_UINT8);
    static_cast<uint8_t*>(b.colors.data)[0] = 9;
    a.append(b);
    EXPECT_EQ(a.classSizes, (std::vector<uint32_t>{3, 1}));
    // The point of b belongs to class 0, so it lands after a's points 0 and 1 and before point 2
    // of class 1. Colours and descriptors are inserted at the same place.
    EXPECT_EQ(xs(a), (std::vector<float>{0, 1, 100, 2}));
    EXPECT_EQ(a.descriptors[4], 0u);  // other's first point, byte 0
    const uint8_t* c = static_cast<const uint8_t*>(a.colors.data);
    EXPECT_EQ(std::vector<int>(c, c + 4), (std::vector<int>{0, 1, 9, 2}));

    Keypoints wide = keypoints({1}, 3);
    EXPECT_THROW(a.append(wide), std::runtime_error);
    // The refused append must leave the earlier four points in place.
    EXPECT_EQ(a.points.size(), 4u);
}

TEST(Keypoints, GroupByClassAndSelectKeepTheClassLayout) {
    Keypoints k = keypoints({4});
    // Point 3 is class 0, points 0 and 2 are class 2, and the -1 drops point 1. Class 1 stays as
    // an empty entry, since a class id is the index into classSizes.
    k.groupByClass({2, -1, 2, 0});
    EXPECT_EQ(k.classSizes, (std::vector<uint32_t>{1, 0, 2}));
    EXPECT_EQ(xs(k), (std::vector<float>{3, 0, 2}));
    k.groupByClass({-1, -1, -1});
    EXPECT_TRUE(k.points.empty());
    EXPECT_EQ(k.width, 0u);  // cleared with its header

    Keypoints s = keypoints({2, 2});
    s.colors.create(4, 1, 3, DT_UINT8);
    s.colors.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGB));
    Keypoints out;
    const uint8_t mask[4] = {0, 0, 1, 1};
    EXPECT_EQ(s.select(mask, out), (std::vector<uint64_t>{2, 3}));
    // Class 0 loses both points but keeps its entry, so the kept points are still class 1.
    EXPECT_EQ(out.classSizes, (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(out.colors.width, 2u);
    EXPECT_EQ(out.colors.role(ChannelRole::B), 2);
    EXPECT_EQ(out.classOf(1), 1);
    EXPECT_THROW(out.classOf(2), std::runtime_error);
}

TEST(KeypointConversions, MapOctavesQuantiseAndGroup) {
    FeaturePoints f;
    f.width = 64;
    f.height = 48;
    // With this base, octave o scales by d = 2^(o - 1), and positions map as (x - 0.5) * d + 0.5.
    // For octave 2 that is 10 * 2 + 0.5 = 20.5.
    f.baseScale = 0;
    const float rows[3][3] = {{0.5f, 1.0f, 0.25f}, {0, 0, 0}, {2, 1, 0}};
    f.resize(0, 3);
    f.push_back(KeyPoint{10.5f, 4.5f, 0, 2.0f, 0, 3, 1, 1, 1}, rows[0]);
    f.push_back(KeyPoint{10.5f, 4.5f, 0, 2.0f, 0, 3, 2, 1, 0}, rows[1]);
    f.push_back(KeyPoint{1.5f, 1.5f, 0, 1.0f, 0, 3, 0, 1, 1}, rows[2]);
    f.push_back(KeyPoint{1.5f, 1.5f, 0, 1.0f, 0, 3, 0, 1, -1}, rows[2]);
    Keypoints k;
    Keypoints::fromFeaturePoints(f, k);
    ASSERT_EQ(k.classSizes, (std::vector<uint32_t>{1, 2}));  // class 0 first; the negative class is dropped
    EXPECT_EQ(k.points[0].x, 20.5f);                          // octave 2, base 1/2: d = 2
    EXPECT_EQ(k.points[0].size, 4.0f);
    EXPECT_EQ(k.points[1].x, 10.5f);  // octave 1: d = 1
    EXPECT_EQ(k.points[2].x, 1.0f);   // octave 0: (1.5 - 0.5) / 2 + 0.5
    // Row 1 came from rows[0]: 0.5, 1 and 0.25 become 128, 255 and 64.
    EXPECT_EQ(std::vector<int>(k.descriptors.begin() + 3, k.descriptors.begin() + 6), (std::vector<int>{128, 255, 64}));
    EXPECT_EQ(std::vector<int>(k.descriptors.begin(), k.descriptors.begin() + 3), (std::vector<int>{0, 0, 0}));
    EXPECT_FALSE(k.hasValue);

    FeaturePoints back;
    Keypoints::toFeaturePoints(k, back);
    EXPECT_TRUE(back.values.empty());
    EXPECT_EQ(back.points()[0].class_id, 0);
    EXPECT_EQ(back.points()[2].class_id, 1);
    double norm = 0;
    // The way back gives rows of unit length. Row 1 is measured because row 0 is all zeros and has
    // no direction to normalise.
    for (int j = 0; j < 3; ++j) norm += double(back.descriptor(1)[j]) * back.descriptor(1)[j];
    EXPECT_NEAR(norm, 1.0, 1e-6);
}

}  // namespace
