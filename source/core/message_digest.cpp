/*
 * Computes MD5, SHA-1 and SHA-256 digests, an HMAC over SHA-256, and hex text. Each digest class
 * keeps a chaining state, a byte count and a 64-byte buffer; update passes its bytes to feed,
 * which has processBlock called for each full block. digest pads and finishes a copy, so the
 * object can take more data afterwards. MD5 reads and writes its words little-endian, the two SHA
 * classes big-endian.
 */
#include "core/message_digest.h"

#include <cstring>

namespace {

// n must lie between 1 and 31 here and in rotr, since shifting a 32-bit value by 32 is undefined.
// The callers below keep to that.
inline std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Assembling the word from single bytes makes the result independent of the host's byte order and
// of the alignment of p. The bytes 01 02 03 04 give 0x04030201.
inline std::uint32_t loadLittle(const unsigned char* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

inline std::uint32_t loadBig(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

inline void storeLittle(std::uint32_t v, char* p) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Shifts by 24, 16, 8 and 0, so 0x01020304 is written as 01 02 03 04.
inline void storeBig(std::uint32_t v, char* p) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}

// The shared block buffering of the three digests: whole blocks go straight to the compression function,
// the rest waits in the buffer.
template <class Context>
void feed(Context& context, unsigned char* buffer, std::uint64_t& length, const void* data, std::size_t count) {
    // Also keeps an empty input, whose pointer may be null, away from memcpy.
    if (count == 0) return;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    // The fill level is not stored but derived from the length, so it must be read before the
    // length grows. After 70 bytes the buffer holds 6; 100 more bytes first add 58 to complete the
    // block, and the other 42 stay buffered.
    std::size_t filled = static_cast<std::size_t>(length % 64);
    length += count;
    if (filled > 0) {
        std::size_t take = 64 - filled;
        if (take > count) take = count;
        std::memcpy(buffer + filled, bytes, take);
        bytes += take;
        count -= take;
        filled += take;
        if (filled < 64) return;
        context.processBlockFromBuffer();
    }
    while (count >= 64) {
        context.processBlockFromData(bytes);
        bytes += 64;
        count -= 64;
    }
    // The buffer is empty at this point, so the rest goes to its start.
    if (count > 0) std::memcpy(buffer, bytes, count);
}

// Appends 0x80, zeros up to 56 bytes into a block and the bit length in the last eight bytes.
template <class Context>
void pad(Context& context, std::uint64_t length, bool bigEndianLength) {
    // 72 bytes cover the longest tail: 64 bytes of padding when 56 are filled, plus 8 for the
    // length.
    unsigned char tail[72] = {0x80};
    std::size_t filled = static_cast<std::size_t>(length % 64);
    // With 55 bytes filled, one padding byte is enough. With 56 the length no longer fits into the
    // block, so the padding runs on into another one. Either way the message ends on a block
    // boundary and the last block gets processed.
    std::size_t padding = filled < 56 ? 56 - filled : 120 - filled;
    // Taken from the length before the tail is fed in, so the padding itself is not counted.
    std::uint64_t bits = length * 8;
    for (int i = 0; i < 8; ++i) {
        int shift = bigEndianLength ? 56 - 8 * i : 8 * i;
        tail[padding + i] = static_cast<unsigned char>((bits >> shift) & 0xFF);
    }
    context.update(tail, padding + 8);
}

// One addend for each step of Md5::processBlock, picked by the step number, so the order matters.
const std::uint32_t md5Constants[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Left rotation for each step; each row of 16 belongs to one of the four branches in processBlock.
const int md5Shifts[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                           5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                           4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                           6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

const std::uint32_t sha256Constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

}  // namespace

// ---- MD5

Md5::Md5() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, length_(0), buffer_{} {}

// Mixes one 64-byte block into the state. The result is added to the previous state, so blocks
// must arrive in message order.
void Md5::processBlock(const unsigned char* block) {
    std::uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = loadLittle(block + 4 * i);
    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    // Four groups of 16 steps, each with its own mixing function f and its own order g of reading
    // the message words. Step 17, for example, reads word (5 * 17 + 1) % 16 = 6.
    for (int i = 0; i < 64; ++i) {
        std::uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // Needs the old a, so it comes before the registers move on. b changes last, after c has
        // taken its old value.
        f = f + a + md5Constants[i] + m[g];
        a = d;
        d = c;
        c = b;
        b = b + rotl(f, md5Shifts[i]);
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}

void Md5::update(const void* data, std::size_t count) {
    // feed knows its target only by these two handler names; the local struct connects them to the
    // private processBlock and buffer.
    struct Sink {
        Md5& self;
        void processBlockFromBuffer() { self.processBlock(self.buffer_); }
        void processBlockFromData(const unsigned char* block) { self.processBlock(block); }
    } sink{*this};
    feed(sink, buffer_, length_, data, count);
}

std::string Md5::digest() const {
    Md5 copy(*this);
    pad(copy, length_, false);
    std::string result(16, '\0');
    // The digest is 16 raw bytes, the low byte of each state word first.
    for (int i = 0; i < 4; ++i) storeLittle(copy.state_[i], &result[4 * i]);
    return result;
}

// ---- SHA-1

Sha1::Sha1() : state_{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0}, length_(0), buffer_{} {}

void Sha1::processBlock(const unsigned char* block) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = loadBig(block + 4 * i);
    // Each further word mixes four earlier ones, so the array must be filled upwards: w[16] takes
    // words 13, 8, 2 and 0.
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
    for (int i = 0; i < 80; ++i) {
        std::uint32_t f, k;
        if (i < 20) {
            // Takes the bit of c where b is 1 and the bit of d where b is 0.
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            // Majority: a bit is set where at least two of b, c and d have it.
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        // Uses all five registers as they were before this step, so it is computed before they
        // shift.
        std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
}

void Sha1::update(const void* data, std::size_t count) {
    struct Sink {
        Sha1& self;
        void processBlockFromBuffer() { self.processBlock(self.buffer_); }
        void processBlockFromData(const unsigned char* block) { self.processBlock(block); }
    } sink{*this};
    feed(sink, buffer_, length_, data, count);
}

std::string Sha1::digest() const {
    Sha1 copy(*this);
    pad(copy, length_, true);
    std::string result(20, '\0');
    for (int i = 0; i < 5; ++i) storeBig(copy.state_[i], &result[4 * i]);
    return result;
}

// ---- SHA-256

Sha256::Sha256() { reset(); }

// Brings the object to the state of a new one; the constructor relies on it as well. A length of
// zero is what makes feed see the buffer as empty, and clearing the buffer also removes old
// message bytes.
void Sha256::reset() {
    static const std::uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::memcpy(state_, initial, sizeof state_);
    length_ = 0;
    std::memset(buffer_, 0, sizeof buffer_);
}

void Sha256::processBlock(const unsigned char* block) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = loadBig(block + 4 * i);
    // Each further word comes from four earlier ones: w[16] uses words 0, 1, 9 and 14. The last
    // term of s0 and s1 is a plain shift, not a rotation.
    for (int i = 16; i < 64; ++i) {
        std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
    for (int i = 0; i < 64; ++i) {
        std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        // Selects the bit of f where e is 1 and of g where e is 0.
        std::uint32_t choose = (e & f) ^ (~e & g);
        std::uint32_t t1 = h + s1 + choose + sha256Constants[i] + w[i];
        std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        std::uint32_t t2 = s0 + majority;
        // The registers move from h upwards, so that each is read before it is overwritten; e must
        // take d + t1 before d takes c.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    state_[5] += f;
    state_[6] += g;
    state_[7] += h;
}

void Sha256::update(const void* data, std::size_t count) {
    struct Sink {
        Sha256& self;
        void processBlockFromBuffer() { self.processBlock(self.buffer_); }
        void processBlockFromData(const unsigned char* block) { self.processBlock(block); }
    } sink{*this};
    feed(sink, buffer_, length_, data, count);
}

std::string Sha256::digest() const {
    Sha256 copy(*this);
    pad(copy, length_, true);
    std::string result(32, '\0');
    for (int i = 0; i < 8; ++i) storeBig(copy.state_[i], &result[4 * i]);
    return result;
}

// ---- single-shot helpers

std::string sha1(const std::string& data) {
    // Returns 20 raw bytes that may include zeros; toHex makes them readable.
    Sha1 context;
    context.update(data);
    return context.digest();
}

std::string sha256(const std::string& data) {
    Sha256 context;
    context.update(data);
    return context.digest();
}

std::string hmacSha256(const std::string& key, const std::string& message) {
    // A key longer than the 64-byte block is replaced by its 32-byte digest. For a shorter one the
    // pad bytes past its end stay as they are, which equals filling the key up with zeros.
    const std::string blockKey = key.size() > 64 ? sha256(key) : key;
    std::string inner(64, '\x36');
    std::string outer(64, '\x5c');
    for (std::size_t i = 0; i < blockKey.size(); ++i) {
        inner[i] = static_cast<char>(inner[i] ^ blockKey[i]);
        outer[i] = static_cast<char>(outer[i] ^ blockKey[i]);
    }
    Sha256 innerHash;
    // The padded key fills exactly one block and must go in before the message. The outer hash
    // then takes the raw inner digest, not its hex form.
    innerHash.update(inner);
    innerHash.update(message);
    Sha256 outerHash;
    outerHash.update(outer);
    outerHash.update(innerHash.digest());
    return outerHash.digest();
}

std::string toHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (char c : bytes) {
        // Without the cast a byte from 0x80 up could be negative and index outside the digits.
        // 0xA7 gives "a7".
        unsigned char byte = static_cast<unsigned char>(c);
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}
