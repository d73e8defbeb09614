#include "geom/morton_code.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string text(const MortonCode& code) {
    std::ostringstream out;
    out << code;
    return out.str();
}

// Places the three bits of one level as the layout prescribes: level k starts at bit 96 - 3k from the top.
void setLevel(MortonCode& code, int k, unsigned x, unsigned y, unsigned z) {
    const unsigned bits[3] = {x, y, z};
    for (int i = 0; i < 3; ++i) {
        const int position = 98 - 3 * k - i;  // value 2^position in the 96-bit number
        if (bits[i]) code.code[2 - position / 32] |= 1u << (position % 32);
    }
}

}  // namespace

TEST(MortonCode, TextOfRootAndOfTheExample) {
    EXPECT_EQ(text(MortonCode{}), "MortonCode {lvl=0 root x=0 y=0 z=0 from [0; 1)}");
    MortonCode code;
    code.lvl = 2;
    code.code[0] = 0xAC000000u;  // 101 011 at the top of the first word
    EXPECT_EQ(text(code), "MortonCode {lvl=2 x=2 y=1 z=3 from [0; 4)\txyz=101.011}");
}

TEST(MortonCode, LevelsThatStraddleTwoWords) {
    // Level 11 has two bits at the bottom of word 0 and one at the top of word 1; level 22 one bit at the bottom
    // of word 1 and two at the top of word 2.
    MortonCode code;
    code.lvl = 22;
    code.code[0] = 0x3u;          // level 11: x = 1, y = 1
    code.code[1] = 0x00000001u;   // level 22: x = 1
    code.code[2] = 0x40000000u;   // level 22: z = 1 (y = 0)
    const std::string expected = "MortonCode {lvl=22 x=" + std::to_string((1u << 11) | 1u) +
                                 " y=" + std::to_string(1u << 11) + " z=1 from [0; 4194304)\txyz=" +
                                 "000.000.000.000.000.000.000.000.000.000.110.000.000.000.000.000.000.000.000.000.000.101}";
    EXPECT_EQ(text(code), expected);

    MortonCode level11;
    level11.lvl = 11;
    setLevel(level11, 11, 1, 1, 1);
    EXPECT_EQ(level11.code[0], 0x3u);
    EXPECT_EQ(level11.code[1], 0x80000000u);
    EXPECT_EQ(text(level11), "MortonCode {lvl=11 x=1 y=1 z=1 from [0; 2048)\txyz=000.000.000.000.000.000.000.000.000.000.111}");
}

TEST(MortonCode, DeepestLevelReachesTheFullRange) {
    MortonCode code;
    code.lvl = 32;
    std::string digits;
    for (int k = 1; k <= 32; ++k) {
        setLevel(code, k, 1, k % 2, 0);
        digits += (k > 1 ? "." : "") + std::string("1") + (k % 2 ? "1" : "0") + "0";
    }
    EXPECT_EQ(code.code[2] & 7u, 4u);  // level 32 is the lowest three bits: x = 1, y = 0, z = 0
    EXPECT_EQ(text(code), "MortonCode {lvl=32 x=4294967295 y=2863311530 z=0 from [0; 4294967296)\txyz=" + digits + "}");

    code.lvl = 40;
    EXPECT_EQ(text(code), "MortonCode {lvl=40 invalid}");
}
