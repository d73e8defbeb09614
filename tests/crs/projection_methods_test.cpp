/*
 * Pins the lookups between our method ids 1 to 27, the registry codes and their names, and the way
 * a conversion stores and compares its parameter values. Lookups that find nothing give 0 or an
 * empty result instead of failing, so callers have to test for these.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "crs/crs_records.h"
#include "crs/projection_methods.h"

namespace {

TEST(ProjectionMethods, IdsCodesAndNames) {
    EXPECT_EQ(crsdb::methodCode(14), 9808);
    EXPECT_EQ(crsdb::methodId(9808), 14);
    EXPECT_EQ(crsdb::methodId(9807), 13);
    EXPECT_EQ(crsdb::methodCode(0), 0);
    EXPECT_EQ(crsdb::methodCode(28), 0);
    EXPECT_EQ(crsdb::methodId(9999), 0);
    // Names must be unique among these methods, or the search by name would return another
    // method's code.
    for (int id = 1; id <= 27; ++id) {
        int code = crsdb::methodCode(id);
        EXPECT_EQ(crsdb::methodId(code), id);
        EXPECT_FALSE(crsdb::methodName(code).empty());
        EXPECT_EQ(crsdb::findMethodByName(crsdb::methodName(code)), code);
    }
    EXPECT_EQ(crsdb::findMethodByName("transverse mercator"), 9807);
    EXPECT_EQ(crsdb::findMethodByName("Transverse_Mercator"), 0);
    EXPECT_EQ(crsdb::findParameterByName("FALSE EASTING"), 8806);
    EXPECT_EQ(crsdb::parameterName(8814), "Angle from Rectified to Skew Grid");
    EXPECT_EQ(crsdb::parameterName(1), "");
}

TEST(ProjectionMethods, ParameterSlots) {
    Conversion c;
    // An unknown parameter code still yields a writable reference, but the value reaches no slot
    // and reads back as 0.
    c.parameter(8601) = 5;
    EXPECT_EQ(c.parameterValue(8601), 0.0);
    for (double v : c.parameters) EXPECT_EQ(v, 0.0);
    EXPECT_EQ(&c.parameter(8811), &c.parameter(8801));
    EXPECT_EQ(&c.parameter(1036), &c.parameter(8813));
    std::vector<std::int32_t> krovak;
    crsdb::methodParameters(9819, krovak);
    EXPECT_NE(std::find(krovak.begin(), krovak.end(), 1036), krovak.end());
    c.parameter(1036) = 30.28813972222;
    EXPECT_EQ(c.parameters[8], 30.28813972222);
    std::vector<std::int32_t> none;
    crsdb::methodParameters(1234, none);
    EXPECT_TRUE(none.empty());
}

TEST(ProjectionMethods, MatchingWithinTolerance) {
    Conversion table, read;
    table.method = read.method = 13;
    // The tolerance is relative: 500000 * 1e-9 allows 0.0005, so a difference of 0.0004 matches
    // and 0.001 does not.
    table.parameter(8806) = 500000;
    read.parameter(8806) = 500000.0004;
    EXPECT_TRUE(read.matches(table, 1e-9));
    EXPECT_FALSE(read.matches(table, 0));
    read.parameter(8806) = 500000.001;
    EXPECT_FALSE(read.matches(table, 1e-9));
    Conversion unknownA, unknownB;
    unknownA.method = 99;
    unknownB.parameter(8806) = 1;
    // Without a known method on either side, differing parameters do not prevent a match.
    EXPECT_TRUE(unknownA.matches(unknownB, 0));
    EXPECT_TRUE(equalWithin(1, 1, 0));
    EXPECT_FALSE(equalWithin(NAN, NAN, 0.5));
}

}  // namespace
