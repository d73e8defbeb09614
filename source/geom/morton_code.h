#pragma once

#include <cstdint>
#include <iosfwd>

// One cell of the regular octree subdivision of the unit cube. Level k (1 <= k <= lvl) holds three bits of
// the 96-bit code starting at bit 96 - 3k counted from the most significant bit: x, then y, then z. Bits below
// the level are zero.
struct MortonCode {
    uint32_t code[3] = {0, 0, 0};  // code[0] is the most significant word
    uint8_t lvl = 0;               // 0 ... 32, 0 being the root cell
};

// "MortonCode {lvl=2 x=2 y=1 z=3 from [0; 4)\txyz=101.011}"; the root prints as
// "MortonCode {lvl=0 root x=0 y=0 z=0 from [0; 1)}".
std::ostream& operator<<(std::ostream& out, const MortonCode& code);
