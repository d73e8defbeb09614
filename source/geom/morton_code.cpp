#include "geom/morton_code.h"

#include <ostream>
#include <string>

namespace {

constexpr int kMaxLevel = 32;

// Bit of value 2^position of the 96-bit number, position 0 being the lowest bit of the last word.
unsigned bitAt(const MortonCode& code, int position) {
    const int word = 2 - position / 32;
    return (code.code[word] >> (position % 32)) & 1u;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const MortonCode& code) {
    const int level = code.lvl;
    out << "MortonCode {lvl=" << level << ' ';
    if (level == 0) return out << "root x=0 y=0 z=0 from [0; 1)}";
    // A level beyond the 32 that fit the code can only come from damaged data; decoding it would read past the
    // code, so it is shown as such.
    if (level > kMaxLevel) return out << "invalid}";
    uint64_t x = 0, y = 0, z = 0;
    std::string digits;
    digits.reserve(static_cast<size_t>(level) * 4);
    for (int k = 1; k <= level; ++k) {
        const unsigned bx = bitAt(code, 98 - 3 * k);
        const unsigned by = bitAt(code, 97 - 3 * k);
        const unsigned bz = bitAt(code, 96 - 3 * k);
        x = (x << 1) | bx;
        y = (y << 1) | by;
        z = (z << 1) | bz;
        if (k > 1) digits += '.';
        digits += static_cast<char>('0' + bx);
        digits += static_cast<char>('0' + by);
        digits += static_cast<char>('0' + bz);
    }
    return out << "x=" << x << " y=" << y << " z=" << z << " from [0; " << (uint64_t{1} << level) << ")\txyz="
               << digits << '}';
}
