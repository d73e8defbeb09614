/*
 * Looks up units by code and table row, then recognises or sets units that start from a name, a
 * factor or a kind. An unknown code gives factor 0 and row -1, and the calls that write into an
 * existing unit leave it as it was when they fail.
 */
#include <gtest/gtest.h>

#include "crs/unit.h"

namespace {

TEST(Units, BuiltInUnitsByCode) {
    Unit metre = Unit::fromCode(9001);
    EXPECT_EQ(metre.name, "metre");
    EXPECT_EQ(metre.kind, UnitLinear);
    EXPECT_EQ(metre.factor, 1.0);
    EXPECT_EQ(metre.row, 17);
    EXPECT_EQ(metre.authority, "EPSG::9001");
    EXPECT_EQ(Unit::fromCode(9003).factor, 0.30480060960121924);
    // Pi with fifteen significant digits, not the full double value.
    EXPECT_EQ(Unit::fromCode(9102).factor, 0.017453292519943278);
    EXPECT_EQ(Unit::fromCode(1029).kind, UnitTime);
    EXPECT_EQ(Unit::fromCode(1029).factor, 31556925.445);
    EXPECT_EQ(Unit::fromCode(9203).kind, UnitScale);
    for (int code : {4326, 0, -1}) {
        Unit u = Unit::fromCode(code);
        EXPECT_EQ(u.factor, 0.0);
        EXPECT_EQ(u.row, -1);
    }
    Unit kept("kept", 2.0);
    EXPECT_FALSE(crsdb::unitByCode(0, kept));
    EXPECT_EQ(kept.name, "kept");
    EXPECT_EQ(crsdb::unit(95).factor, 0.0);
    EXPECT_EQ(crsdb::unit(80).name, "degree");
    EXPECT_EQ(crsdb::unit(80).code, 9122);
}

TEST(Units, DeprecatedMarksAndAbbreviations) {
    for (int row = 0; row < crsdb::unitRowCount; ++row) {
        int code = crsdb::unitRows[row].code;
        bool deprecated = code == 9106 || (code >= 9204 && code <= 9211);
        EXPECT_EQ(crsdb::unit(static_cast<std::uint64_t>(row)).deprecated, deprecated) << code;
    }
    EXPECT_EQ(Unit::fromCode(9030).abbreviation(), "mi");
    EXPECT_EQ(Unit::fromCode(9014).abbreviation(), "");
    EXPECT_EQ(Unit::fromCode(9122).abbreviation(), "deg");
    EXPECT_EQ(Unit::fromCode(9301).abbreviation(), "ch");
    Unit nano("nanometre", 1e-9);
    EXPECT_EQ(nano.abbreviation(), "");
    EXPECT_EQ(nano.kind, UnitNone);
    EXPECT_EQ(nano.code, 0);
    EXPECT_EQ(nano.row, -1);
    EXPECT_EQ(nano.authority, "");
}

TEST(Units, IdentifyAndSet) {
    Unit meter("Meter", 1.0);
    meter.identify();
    EXPECT_EQ(meter.code, 9001);
    EXPECT_EQ(meter.name, "metre");
    // The name alone is not enough: 0.3048 is not the factor of a metre, so no code is given.
    Unit foot("meter", 0.3048);
    foot.identify();
    EXPECT_EQ(foot.code, 0);
    // The factor differs from the stored 0.017453292519943278 in the last digits, so the
    // comparison allows a small difference. Of the two degree units, 9102 and 9122, identify picks
    // 9102.
    Unit degree("DEGREE", 0.0174532925199433);
    degree.identify();
    EXPECT_EQ(degree.code, 9102);

    Unit u;
    // A code takes the unit from the table; with code 0 the factor makes an unnamed unit, and with
    // neither the call fails.
    EXPECT_TRUE(u.set(UnitLinear, 9002, 0));
    EXPECT_EQ(u.name, "foot");
    EXPECT_TRUE(u.set(UnitLinear, 0, 0.5));
    EXPECT_EQ(u.name, "");
    EXPECT_EQ(u.kind, UnitLinear);
    EXPECT_EQ(u.factor, 0.5);
    EXPECT_FALSE(u.set(UnitLinear, 0, 0.0));
    EXPECT_EQ(u.factor, 0.5);
}

}  // namespace
