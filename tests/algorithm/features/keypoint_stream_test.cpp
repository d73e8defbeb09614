// The stored keypoint stream: byte-exact round trips, the layout as an independent reader sees it, and streams
// that must read as false without being trusted.

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "algorithm/features/keypoints.h"
#include "support/test_support.h"

namespace {

Keypoints sample(bool z, bool value, bool colours) {
    Keypoints k;
    k.width = 640;
    k.height = 480;
    k.dimension = 63;
    k.distanceType = Keypoints::kHamming;
    k.hasZ = z;
    k.hasValue = value;
    k.classSizes = {2, 0, 3};
    for (int i = 0; i < 5; ++i) {
        KeypointRecord r{float(i) + 0.5f, float(2 * i) + 0.25f, z ? float(i) * 3 : 0.0f, 1.5f + i, 10.0f * i,
                         value ? 0.125 * i : 0.0};
        k.points.push_back(r);
        for (int j = 0; j < 63; ++j) k.descriptors.push_back(uint8_t((i * 63 + j) * 7));
        k.descriptors[k.descriptors.size() - 1] &= 3;
    }
    if (colours) {
        k.colors.create(5, 1, 3, DT_UINT16);
        for (int i = 0; i < 15; ++i) static_cast<uint16_t*>(k.colors.data)[i] = uint16_t(1000 * i);
    }
    return k;
}

std::string bytes(const Keypoints& k) {
    std::ostringstream out;
    k.write(out);
    return out.str();
}

TEST(KeypointStream, RoundTripsByteForByte) {
    for (const auto& [z, v] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
        const Keypoints k = sample(z, v, true);
        const std::string first = bytes(k);
        EXPECT_EQ(first.size(), k.streamSize());
        Keypoints back;
        std::istringstream in(first);
        ASSERT_TRUE(back.read(in));
        EXPECT_EQ(bytes(back), first);
        EXPECT_EQ(back.classSizes, k.classSizes);
        EXPECT_EQ(back.points[4].z, z ? 12.0f : 0.0f);
        EXPECT_EQ(back.points[3].value, v ? 0.375 : 0.0);
        EXPECT_EQ(back.colors.type, DT_UINT16);
    }
    // Without points, flags or colours: the unversioned 40-byte header and the class sizes only.
    Keypoints empty;
    empty.width = 10;
    empty.classSizes = {0, 0};
    const std::string e = bytes(empty);
    EXPECT_EQ(e.size(), 48u);
    EXPECT_EQ(e.substr(0, 4), std::string(4, '\0'));
    Keypoints back;
    std::istringstream in(e);
    ASSERT_TRUE(back.read(in));
    EXPECT_EQ(back.width, 10u);
    EXPECT_EQ(back.classSizes.size(), 2u);
    // A set with points but no colours reads back too (it carries no colour block).
    const Keypoints plain = sample(false, false, false);
    std::istringstream pin(bytes(plain));
    ASSERT_TRUE(back.read(pin));
    EXPECT_TRUE(back.colors.empty());
}

TEST(KeypointStream, LayoutCheckedByPythonStruct) {
    testing_support::TempDir dir;
    const std::string path = dir.file("k.bin");
    testing_support::writeFileBytes(path, bytes(sample(true, true, true)));
    const std::vector<double> r = testing_support::runPython(R"(
import struct
b = open(')" + path + R"(', 'rb').read()
magic, version, fmt, flags, count, dim, classes, dist, w, h, ch, ctype = struct.unpack_from('<4sIIIIIIiIIII', b, 0)
assert magic == b'KPTS' and version == 2 and fmt == 2 and flags == 3
sizes = struct.unpack_from('<%dI' % classes, b, 48)
assert sum(sizes) == count
point = 20 + 8
colours = count * ch * {2: 1, 4: 2}[ctype]
assert len(b) == 48 + 4 * classes + count * point + colours + count * dim, len(b)
x, y, z, size, resp = struct.unpack_from('<5f', b, 48 + 4 * classes + 20)
value = struct.unpack_from('<d', b, 48 + 4 * classes + 20 * count + 8)[0]
desc = b[len(b) - count * dim:]
out += [count, dim, x, z, value, max(desc[k * dim + 62] for k in range(count))]
)",
                                                             {});
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(r[0], 5);
    EXPECT_EQ(r[1], 63);
    EXPECT_EQ(r[2], 1.5);
    EXPECT_EQ(r[3], 3.0);
    EXPECT_EQ(r[4], 0.125);
    EXPECT_LE(r[5], 3);
}

TEST(KeypointStream, DamagedStreamsReadAsFalse) {
    const std::string good = bytes(sample(false, true, true));
    auto readsFalse = [](const std::string& s) {
        Keypoints k = sample(true, false, false);
        std::istringstream in(s);
        const bool ok = k.read(in);
        EXPECT_TRUE(k.points.empty() && k.classSizes.empty());  // nothing half-read is kept
        return !ok;
    };
    auto patch = [&good](size_t at, uint32_t v) {
        std::string s = good;
        std::memcpy(&s[at], &v, 4);
        return s;
    };
    EXPECT_TRUE(readsFalse(good.substr(0, good.size() - 1)));  // cut inside the descriptors
    EXPECT_TRUE(readsFalse(good.substr(0, 30)));               // cut inside the header
    EXPECT_TRUE(readsFalse(patch(4, 3)));                      // version 3
    EXPECT_TRUE(readsFalse(patch(0, 0x12345678)));             // not a keypoint stream
    EXPECT_TRUE(readsFalse(patch(48, 7)));                     // class sizes that do not add up
    EXPECT_TRUE(readsFalse(patch(16, 0xFFFFFFF0u)));           // a count beyond the member's size
    EXPECT_TRUE(readsFalse(patch(20, 0xFFFFFFF0u)));           // a dimension beyond it
    EXPECT_TRUE(readsFalse(patch(44, 99)));                    // no such colour type
    std::istringstream foreign("ABCDEFGH");
    Keypoints k;
    EXPECT_FALSE(k.read(foreign));
    EXPECT_EQ(foreign.tellg(), 4);  // only the first word was consumed
}

}  // namespace
