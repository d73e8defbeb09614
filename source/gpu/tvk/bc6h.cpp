#include "gpu/tvk/bc6h.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

namespace tvk::bc6h {

namespace {

// Interpolation weights of the 4-bit indices, in 64ths.
constexpr int kWeights[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};
constexpr uint16_t kLargestHalf = 0x7BFF;

// The one-region modes: 5-bit mode code, endpoint precision, delta precision (0: second endpoint stored
// whole, not as a delta).
struct Mode {
    uint32_t code;
    int bits;
    int delta_bits;
};
constexpr Mode kModes[4] = {{0x03, 10, 0}, {0x07, 11, 9}, {0x0B, 12, 8}, {0x0F, 16, 4}};

// Endpoint value of a quantised component, on the 16-bit scale the hardware interpolates on.
int unquantize(int q, int bits) {
    if (bits >= 15) return q;
    if (q == 0) return 0;
    if (q == (1 << bits) - 1) return 0xFFFF;
    return ((q << 16) + 0x8000) >> bits;
}

// The half bits of an interpolated value on that scale.
uint16_t finish(int value) {
    return uint16_t((value * 31) >> 6);
}

int interpolate(int a, int b, int index) {
    return ((64 - kWeights[index]) * a + kWeights[index] * b + 32) >> 6;
}

// The quantised component whose endpoint comes closest to the half value `h`.
int quantize(int h, int bits) {
    const int top = (1 << bits) - 1;
    const int guess = int((int64_t(h) * 64 / 31 * (int64_t(1) << bits)) >> 16);
    int best = 0;
    int best_error = std::numeric_limits<int>::max();
    for (int q = std::max(0, guess - 2); q <= std::min(top, guess + 2); ++q) {
        const int error = std::abs(int(finish(unquantize(q, bits))) - h);
        if (error < best_error) {
            best_error = error;
            best = q;
        }
    }
    return best;
}

// Little-endian bit stream of one block, written from bit 0 up.
class BitWriter {
public:
    explicit BitWriter(uint8_t* out) : out_(out) { std::memset(out_, 0, 16); }
    void put(uint32_t value, int count) {
        for (int i = 0; i < count; ++i) putBit((value >> i) & 1u);
    }
    // Bits `from` up to and including `to` of `value`, the highest first.
    void putReversed(uint32_t value, int from, int to) {
        for (int i = to; i >= from; --i) putBit((value >> i) & 1u);
    }

private:
    void putBit(uint32_t bit) {
        out_[position_ >> 3] |= uint8_t(bit << (position_ & 7));
        ++position_;
    }
    uint8_t* out_;
    int position_ = 0;
};

class BitReader {
public:
    explicit BitReader(const uint8_t* in) : in_(in) {}
    uint32_t get(int count) {
        uint32_t value = 0;
        for (int i = 0; i < count; ++i) value |= getBit() << i;
        return value;
    }
    // Adds bits `from`..`to` of a field, the highest first, into `value`.
    void getReversed(int& value, int from, int to) {
        for (int i = to; i >= from; --i) value |= int(getBit()) << i;
    }

private:
    uint32_t getBit() {
        const uint32_t bit = (in_[position_ >> 3] >> (position_ & 7)) & 1u;
        ++position_;
        return bit;
    }
    const uint8_t* in_;
    int position_ = 0;
};

// Endpoint fields of a mode after the ten low bits of each base component: the low `low` bits of each
// second-endpoint field, then the base component's high bits (10 up), highest first.
int lowDeltaBits(const Mode& mode) {
    return mode.delta_bits == 0 ? 10 : mode.delta_bits;
}

void writeBlock(const Mode& mode, const int e0[3], const int stored1[3], const uint8_t indices[16], uint8_t* out) {
    BitWriter bits(out);
    bits.put(mode.code, 5);
    for (int c = 0; c < 3; ++c) bits.put(uint32_t(e0[c]), 10);
    for (int c = 0; c < 3; ++c) {
        bits.put(uint32_t(stored1[c]), lowDeltaBits(mode));
        if (mode.bits > 10) bits.putReversed(uint32_t(e0[c]), 10, mode.bits - 1);
    }
    bits.put(indices[0], 3);
    for (int i = 1; i < 16; ++i) bits.put(indices[i], 4);
}

struct Candidate {
    double error = std::numeric_limits<double>::infinity();
    uint8_t block[16] = {};
};

// The texels' nearest palette entries for quantised endpoints q0, q1; returns the squared error in linear
// values.
double assignIndices(const Mode& mode, const int q0[3], const int q1[3], const float source[16][3],
                     uint8_t indices[16]) {
    float palette[16][3];
    for (int c = 0; c < 3; ++c) {
        const int ua = unquantize(q0[c], mode.bits), ub = unquantize(q1[c], mode.bits);
        for (int i = 0; i < 16; ++i) palette[i][c] = halfToFloat(finish(interpolate(ua, ub, i)));
    }
    double error = 0.0;
    for (int t = 0; t < 16; ++t) {
        double texel_best = std::numeric_limits<double>::infinity();
        for (int i = 0; i < 16; ++i) {
            double e = 0.0;
            for (int c = 0; c < 3; ++c) {
                const double d = double(palette[i][c]) - double(source[t][c]);
                e += d * d;
            }
            if (e < texel_best) {
                texel_best = e;
                indices[t] = uint8_t(i);
            }
        }
        error += texel_best;
    }
    return error;
}

// Endpoints (half bits) that fit the texels best for the given indices, each texel weighted by the square
// of its value: an error of one half step costs in proportion to the value, and the error is measured in
// linear values. False when the indices do not span a line.
bool refitEndpoints(const int h[16][3], const float source[16][3], const uint8_t indices[16], int lo[3], int hi[3]) {
    for (int c = 0; c < 3; ++c) {
        double aa = 0, ab = 0, bb = 0, ax = 0, bx = 0;
        for (int t = 0; t < 16; ++t) {
            const double w = kWeights[indices[t]] / 64.0;
            const double weight = std::max(double(source[t][c]) * source[t][c], 1e-12);
            aa += weight * (1 - w) * (1 - w);
            ab += weight * (1 - w) * w;
            bb += weight * w * w;
            ax += weight * (1 - w) * h[t][c];
            bx += weight * w * h[t][c];
        }
        const double det = aa * bb - ab * ab;
        if (std::abs(det) < 1e-12 * std::max(aa * bb, 1e-30)) return false;
        lo[c] = std::clamp(int(std::lround((ax * bb - bx * ab) / det)), 0, int(kLargestHalf));
        hi[c] = std::clamp(int(std::lround((bx * aa - ax * ab) / det)), 0, int(kLargestHalf));
    }
    return true;
}

// Encodes the block with one mode from two endpoint colours (half bits), refined twice against the
// indices they give; keeps the result in `best` when it is better. Endpoints too far apart for the mode's
// deltas are passed over.
void tryMode(const Mode& mode, const int h[16][3], const int lo_start[3], const int hi_start[3],
             const float source[16][3], Candidate& best) {
    int lo[3], hi[3];
    std::memcpy(lo, lo_start, sizeof(lo));
    std::memcpy(hi, hi_start, sizeof(hi));
    for (int round = 0; round < 3; ++round) {
        int q0[3], q1[3];
        for (int c = 0; c < 3; ++c) {
            q0[c] = quantize(lo[c], mode.bits);
            q1[c] = quantize(hi[c], mode.bits);
        }
        uint8_t indices[16];
        const double error = assignIndices(mode, q0, q1, source, indices);
        if (error < best.error) {
            // The first texel's index has no top bit: swap the endpoints when it would need one. The
            // weights are symmetric, so the palette stays the same.
            int a[3], b[3];
            uint8_t stored_indices[16];
            const bool swap = indices[0] >= 8;
            for (int c = 0; c < 3; ++c) {
                a[c] = swap ? q1[c] : q0[c];
                b[c] = swap ? q0[c] : q1[c];
            }
            for (int t = 0; t < 16; ++t) stored_indices[t] = swap ? uint8_t(15 - indices[t]) : indices[t];
            int stored1[3];
            bool fits = true;
            for (int c = 0; c < 3; ++c) {
                if (mode.delta_bits == 0) {
                    stored1[c] = b[c];
                    continue;
                }
                const int delta = b[c] - a[c];
                const int limit = 1 << (mode.delta_bits - 1);
                if (delta < -limit || delta >= limit) fits = false;
                stored1[c] = delta & ((1 << mode.delta_bits) - 1);
            }
            if (fits) {
                best.error = error;
                writeBlock(mode, a, stored1, stored_indices, best.block);
            }
        }
        if (!refitEndpoints(h, source, indices, lo, hi)) break;
    }
}

// Half bits of a source value as the unsigned format can hold it.
int representable(uint16_t h) {
    if (h & 0x8000) return 0;                                           // negative, negative zero included
    if ((h & 0x7C00) == 0x7C00) return (h & 0x3FF) ? 0 : kLargestHalf;  // NaN, infinity
    return h;
}

// The two-region modes: 10-bit bases with 5-bit deltas (mode code 00) and 7-bit bases with 6-bit deltas
// (01). Their fields follow the two mode bits as runs of endpoint bits: endpoint (0 = first of region 0,
// 1 = second of region 0, 2 and 3 those of region 1), channel, lowest bit and count, each run lowest bit
// first; the 5-bit partition comes last.
struct FieldRun {
    int endpoint, channel, low, count;
};
constexpr FieldRun kFineRuns[] = {
    {2, 1, 4, 1}, {2, 2, 4, 1}, {3, 2, 4, 1}, {0, 0, 0, 10}, {0, 1, 0, 10}, {0, 2, 0, 10}, {1, 0, 0, 5},
    {3, 1, 4, 1}, {2, 1, 0, 4}, {1, 1, 0, 5}, {3, 2, 0, 1},  {3, 1, 0, 4},  {1, 2, 0, 5},  {3, 2, 1, 1},
    {2, 2, 0, 4}, {2, 0, 0, 5}, {3, 2, 2, 1}, {3, 0, 0, 5},  {3, 2, 3, 1},
};
constexpr FieldRun kWideRuns[] = {
    {2, 1, 5, 1}, {3, 1, 4, 1}, {3, 1, 5, 1}, {0, 0, 0, 7}, {3, 2, 0, 1}, {3, 2, 1, 1}, {2, 2, 4, 1}, {0, 1, 0, 7},
    {2, 2, 5, 1}, {3, 2, 2, 1}, {2, 1, 4, 1}, {0, 2, 0, 7}, {3, 2, 3, 1}, {3, 2, 5, 1}, {3, 2, 4, 1}, {1, 0, 0, 6},
    {2, 1, 0, 4}, {1, 1, 0, 6}, {3, 1, 0, 4}, {1, 2, 0, 6}, {2, 2, 0, 4}, {2, 0, 0, 6}, {3, 0, 0, 6},
};
struct TwoRegionMode {
    uint32_t code;
    int bits;
    int delta_bits;
    const FieldRun* runs;
    size_t run_count;
};
constexpr TwoRegionMode kTwoRegionModes[2] = {{0, 10, 5, kFineRuns, std::size(kFineRuns)},
                                              {1, 7, 6, kWideRuns, std::size(kWideRuns)}};
constexpr int kWeights3[8] = {0, 9, 18, 27, 37, 46, 55, 64};

// Region of each texel (bit t) for the 32 partitions, and the texel whose index in region 1 has no top bit.
constexpr uint16_t kPartitions[32] = {0xCCCC, 0x8888, 0xEEEE, 0xECC8, 0xC880, 0xFEEC, 0xFEC8, 0xEC80,
                                      0xC800, 0xFFEC, 0xFE80, 0xE800, 0xFFE8, 0xFF00, 0xFFF0, 0xF000,
                                      0xF710, 0x008E, 0x7100, 0x08CE, 0x008C, 0x7310, 0x3100, 0x8CCE,
                                      0x088C, 0x3110, 0x6666, 0x366C, 0x17E8, 0x0FF0, 0x718E, 0x399C};
constexpr int kAnchors[32] = {15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15,
                              15, 2,  8,  2,  2,  8,  8,  15, 2,  8,  2,  2,  8,  8,  2,  2};

int interpolate3(int a, int b, int index) {
    return ((64 - kWeights3[index]) * a + kWeights3[index] * b + 32) >> 6;
}

int indexBits(int partition, int texel) {
    return texel == 0 || texel == kAnchors[partition] ? 2 : 3;
}

// Endpoints of a line through the texels of `members` (bit t: texel t): the extremes of their projections
// on their principal axis, in half bits.
void fitLine(const int h[16][3], uint16_t members, int lo[3], int hi[3]) {
    double mean[3] = {0, 0, 0};
    int n = 0;
    for (int t = 0; t < 16; ++t)
        if (members & (1u << t)) {
            for (int c = 0; c < 3; ++c) mean[c] += h[t][c];
            ++n;
        }
    for (double& m : mean) m /= std::max(n, 1);
    double cov[3][3] = {};
    for (int t = 0; t < 16; ++t)
        if (members & (1u << t))
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b) cov[a][b] += (h[t][a] - mean[a]) * (h[t][b] - mean[b]);
    double axis[3] = {1.0, 1.0, 1.0};
    for (int iteration = 0; iteration < 8; ++iteration) {
        double next[3];
        for (int a = 0; a < 3; ++a) next[a] = cov[a][0] * axis[0] + cov[a][1] * axis[1] + cov[a][2] * axis[2];
        const double norm = std::sqrt(next[0] * next[0] + next[1] * next[1] + next[2] * next[2]);
        if (norm < 1e-12) break;
        for (int a = 0; a < 3; ++a) axis[a] = next[a] / norm;
    }
    double lo_t = 0.0, hi_t = 0.0;
    for (int t = 0; t < 16; ++t)
        if (members & (1u << t)) {
            const double p =
                (h[t][0] - mean[0]) * axis[0] + (h[t][1] - mean[1]) * axis[1] + (h[t][2] - mean[2]) * axis[2];
            lo_t = std::min(lo_t, p);
            hi_t = std::max(hi_t, p);
        }
    for (int c = 0; c < 3; ++c) {
        lo[c] = std::clamp(int(std::lround(mean[c] + lo_t * axis[c])), 0, int(kLargestHalf));
        hi[c] = std::clamp(int(std::lround(mean[c] + hi_t * axis[c])), 0, int(kLargestHalf));
    }
}

// The two-region encoding of the block with partition `partition`, kept in `best` when it is better.
void tryTwoRegions(const TwoRegionMode& mode, int partition, const int h[16][3], const float source[16][3],
                   Candidate& best) {
    const uint16_t region1 = kPartitions[partition];
    int q[4][3];  // quantised endpoints: region 0 first and second, region 1 first and second
    for (int r = 0; r < 2; ++r) {
        int lo[3], hi[3];
        fitLine(h, r == 0 ? uint16_t(~region1) : region1, lo, hi);
        for (int c = 0; c < 3; ++c) {
            q[2 * r][c] = quantize(lo[c], mode.bits);
            q[2 * r + 1][c] = quantize(hi[c], mode.bits);
        }
    }
    float palette[2][8][3];
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) {
            const int a = unquantize(q[2 * r][c], mode.bits), b = unquantize(q[2 * r + 1][c], mode.bits);
            for (int i = 0; i < 8; ++i) palette[r][i][c] = halfToFloat(finish(interpolate3(a, b, i)));
        }
    uint8_t indices[16];
    double error = 0.0;
    for (int t = 0; t < 16; ++t) {
        const int r = (region1 >> t) & 1;
        double texel_best = std::numeric_limits<double>::infinity();
        for (int i = 0; i < 8; ++i) {
            double e = 0.0;
            for (int c = 0; c < 3; ++c) {
                const double d = double(palette[r][i][c]) - double(source[t][c]);
                e += d * d;
            }
            if (e < texel_best) {
                texel_best = e;
                indices[t] = uint8_t(i);
            }
        }
        error += texel_best;
        if (error >= best.error) return;
    }
    // The anchor texel of each region has no top index bit: swap that region's endpoints when it needs one.
    const int anchors[2] = {0, kAnchors[partition]};
    for (int r = 0; r < 2; ++r) {
        if (indices[anchors[r]] < 4) continue;
        for (int c = 0; c < 3; ++c) std::swap(q[2 * r][c], q[2 * r + 1][c]);
        for (int t = 0; t < 16; ++t)
            if (((region1 >> t) & 1) == r) indices[t] = uint8_t(7 - indices[t]);
    }
    int fields[4][3];
    const int limit = 1 << (mode.delta_bits - 1);
    for (int c = 0; c < 3; ++c) {
        fields[0][c] = q[0][c];
        for (int e = 1; e < 4; ++e) {
            const int delta = q[e][c] - q[0][c];
            if (delta < -limit || delta >= limit) return;
            fields[e][c] = delta & ((1 << mode.delta_bits) - 1);
        }
    }
    best.error = error;
    BitWriter bits(best.block);
    bits.put(mode.code, 2);
    for (size_t i = 0; i < mode.run_count; ++i) {
        const FieldRun& run = mode.runs[i];
        bits.put(uint32_t(fields[run.endpoint][run.channel]) >> run.low, run.count);
    }
    bits.put(uint32_t(partition), 5);
    for (int t = 0; t < 16; ++t) bits.put(indices[t], indexBits(partition, t));
}

bool decodeTwoRegions(const uint8_t block[16], uint16_t texels[16][3]) {
    BitReader bits(block);
    const uint32_t code = bits.get(2);
    if (code > 1) return false;
    const TwoRegionMode& mode = kTwoRegionModes[code];
    int fields[4][3] = {};
    for (size_t i = 0; i < mode.run_count; ++i) {
        const FieldRun& run = mode.runs[i];
        fields[run.endpoint][run.channel] |= int(bits.get(run.count)) << run.low;
    }
    const int partition = int(bits.get(5));
    int e[4][3];
    for (int c = 0; c < 3; ++c) {
        e[0][c] = fields[0][c];
        for (int k = 1; k < 4; ++k) {
            int delta = fields[k][c];
            if (delta & (1 << (mode.delta_bits - 1))) delta -= 1 << mode.delta_bits;
            e[k][c] = (e[0][c] + delta) & ((1 << mode.bits) - 1);
        }
    }
    for (int t = 0; t < 16; ++t) {
        const int index = int(bits.get(indexBits(partition, t)));
        const int r = (kPartitions[partition] >> t) & 1;
        for (int c = 0; c < 3; ++c)
            texels[t][c] =
                finish(interpolate3(unquantize(e[2 * r][c], mode.bits), unquantize(e[2 * r + 1][c], mode.bits), index));
    }
    return true;
}
}  // namespace

void encodeBlock(const uint16_t texels[16][4], uint8_t block[16]) {
    int h[16][3];
    float source[16][3];
    for (int t = 0; t < 16; ++t)
        for (int c = 0; c < 3; ++c) {
            h[t][c] = representable(texels[t][c]);
            source[t][c] = halfToFloat(uint16_t(h[t][c]));
        }

    // Endpoints on the principal axis of the half bits (the scale the hardware interpolates on), and the
    // per-channel box as a second choice for blocks off any one line.
    int lines[2][2][3];
    fitLine(h, 0xFFFF, lines[0][0], lines[0][1]);
    for (int c = 0; c < 3; ++c) {
        int lo = kLargestHalf, hi = 0;
        for (int t = 0; t < 16; ++t) {
            lo = std::min(lo, h[t][c]);
            hi = std::max(hi, h[t][c]);
        }
        lines[1][0][c] = lo;
        lines[1][1][c] = hi;
    }

    Candidate best;
    for (const auto& line : lines)
        for (const Mode& mode : kModes) tryMode(mode, h, line[0], line[1], source, best);
    for (const TwoRegionMode& mode : kTwoRegionModes)
        for (int partition = 0; partition < 32; ++partition) tryTwoRegions(mode, partition, h, source, best);
    std::memcpy(block, best.block, 16);
}

void encodeSurface(const uint8_t* surface, uint32_t width, uint32_t height, uint32_t stride, uint8_t* blocks) {
    const uint32_t columns = width / 4;
    for (uint32_t by = 0; by < height / 4; ++by)
        for (uint32_t bx = 0; bx < columns; ++bx) {
            uint16_t texels[16][4];
            for (uint32_t y = 0; y < 4; ++y)
                std::memcpy(texels[y * 4], surface + size_t(by * 4 + y) * stride + size_t(bx) * 4 * 8, 4 * 8);
            encodeBlock(texels, blocks + (size_t(by) * columns + bx) * 16);
        }
}

bool decodeBlock(const uint8_t block[16], uint16_t texels[16][3]) {
    if ((block[0] & 0x3) < 2) return decodeTwoRegions(block, texels);
    BitReader bits(block);
    const uint32_t code = bits.get(5);
    const Mode* mode = nullptr;
    for (const Mode& m : kModes)
        if (m.code == code) mode = &m;
    if (mode == nullptr) return false;
    int e0[3] = {}, e1[3] = {};
    for (int c = 0; c < 3; ++c) e0[c] = int(bits.get(10));
    for (int c = 0; c < 3; ++c) {
        e1[c] = int(bits.get(lowDeltaBits(*mode)));
        if (mode->bits > 10) bits.getReversed(e0[c], 10, mode->bits - 1);
    }
    if (mode->delta_bits != 0)
        for (int c = 0; c < 3; ++c) {
            int delta = e1[c];
            if (delta & (1 << (mode->delta_bits - 1))) delta -= 1 << mode->delta_bits;
            e1[c] = (e0[c] + delta) & ((1 << mode->bits) - 1);
        }
    uint8_t indices[16];
    indices[0] = uint8_t(bits.get(3));
    for (int i = 1; i < 16; ++i) indices[i] = uint8_t(bits.get(4));
    for (int c = 0; c < 3; ++c) {
        const int a = unquantize(e0[c], mode->bits), b = unquantize(e1[c], mode->bits);
        for (int t = 0; t < 16; ++t) texels[t][c] = finish(interpolate(a, b, indices[t]));
    }
    return true;
}

}  // namespace tvk::bc6h
