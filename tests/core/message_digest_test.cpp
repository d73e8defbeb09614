/*
 * Checks MD5, SHA-1, SHA-256, HMAC-SHA-256 and hexadecimal output against published values, the
 * coreutils programs and Python's hmac module. Digests are raw bytes, so toHex is applied before
 * comparing with text. Many inputs are sized around the 64-byte block, where buffering and padding
 * change course, and digestInPieces repeats each digest with the data split over several update
 * calls.
 */
#include "core/message_digest.h"

#include "support/test_support.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using testing_support::runCommand;

namespace {

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
    return bytes;
}

// The hexadecimal digest that a coreutils tool prints for a file.
std::string toolDigest(const std::string& tool, const std::string& path) {
    // The tools print the digest, blanks and the file name; cutting at the first space keeps the
    // digest.
    testing_support::CommandResult result = runCommand(tool + " '" + path + "'");
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return result.output.substr(0, result.output.find(' '));
}

// The last piece may be shorter, hence std::min; empty data makes no update call at all.
template <class Context>
std::string digestInPieces(const std::string& data, std::size_t piece) {
    Context context;
    for (std::size_t at = 0; at < data.size(); at += piece)
        context.update(data.data() + at, std::min(piece, data.size() - at));
    return context.digest();
}

TEST(MessageDigest, StandardVectors) {
    EXPECT_EQ(toHex(Md5().digest()), "d41d8cd98f00b204e9800998ecf8427e");
    Md5 abc;
    abc.update("abc", 3);
    EXPECT_EQ(toHex(abc.digest()), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(toHex(sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(toHex(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(toHex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(toHex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // This message is 56 bytes long: with the 0x80 byte and the 8-byte length it needs 65 bytes,
    // so the padding spills into a second block.
    EXPECT_EQ(toHex(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(MessageDigest, EqualCoreutilsOnFilesAndPieces) {
    testing_support::TempDir dir;
    ASSERT_TRUE(testing_support::haveTool("md5sum"));
    ASSERT_TRUE(testing_support::haveTool("sha1sum"));
    ASSERT_TRUE(testing_support::haveTool("sha256sum"));
    // Padding adds at least 9 bytes, so 55 is the longest message that fits one block and 119 the
    // longest for two (119 + 9 = 128). 56, 57 and 120 fall just beyond, and 63, 64 and 65 surround
    // the block itself.
    const std::size_t sizes[] = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 1 << 20};
    for (std::size_t size : sizes) {
        const std::string data = randomBytes(size, static_cast<unsigned>(size) + 7);
        const std::string path = dir.file("data" + std::to_string(size));
        testing_support::writeFileBytes(path, data);
        const std::string md5 = toolDigest("md5sum", path);
        const std::string sha1Text = toolDigest("sha1sum", path);
        const std::string sha256Text = toolDigest("sha256sum", path);
        EXPECT_EQ(toHex(sha1(data)), sha1Text) << size;
        EXPECT_EQ(toHex(sha256(data)), sha256Text) << size;
        // Pieces of 63 and 65 bytes drift against the block borders, 64 stays aligned, and 4096
        // holds several blocks.
        for (std::size_t piece : {1, 63, 64, 65, 4096}) {
            EXPECT_EQ(toHex(digestInPieces<Md5>(data, piece)), md5) << size << "/" << piece;
            EXPECT_EQ(toHex(digestInPieces<Sha1>(data, piece)), sha1Text) << size << "/" << piece;
            EXPECT_EQ(toHex(digestInPieces<Sha256>(data, piece)), sha256Text) << size << "/" << piece;
        }
    }
}

TEST(MessageDigest, DigestLeavesTheContextUsable) {
    Sha256 context;
    context.update("ab");
    const std::string first = context.digest();
    // digest must leave the running state as it was: padding left in it would spoil this second
    // result and the update that follows.
    EXPECT_EQ(context.digest(), first);
    context.update("c");
    EXPECT_EQ(context.digest(), sha256("abc"));
    context.reset();
    EXPECT_EQ(context.digest(), sha256(""));

    Md5 md5;
    md5.update("ab", 2);
    (void)md5.digest();
    md5.update("c", 1);
    // An empty update with a null pointer must change nothing.
    md5.update(nullptr, 0);
    EXPECT_EQ(toHex(md5.digest()), "900150983cd24fb0d6963f7d28e17f72");

    Sha1 sha;
    sha.update("a");
    (void)sha.digest();
    sha.update(std::string("bc"));
    EXPECT_EQ(sha.digest(), sha1("abc"));
}

TEST(MessageDigest, HmacSha256) {
    // RFC 4231 test cases 1, 2 and 6 (a 131-byte key, hashed first).
    EXPECT_EQ(toHex(hmacSha256(std::string(20, '\x0b'), "Hi There")),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(toHex(hmacSha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(toHex(hmacSha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");

    // Keys at the block size boundary, checked against Python's hmac module.
    for (int keySize : {64, 65}) {
        std::string key(static_cast<std::size_t>(keySize), 'k');
        testing_support::CommandResult python = runCommand(
            std::string(testing_support::systemPython()) +
            " -c \"import hmac,hashlib;print(hmac.new(b'k'*" + std::to_string(keySize) +
            ",b'message',hashlib.sha256).hexdigest())\"");
        ASSERT_EQ(python.exit_code, 0) << python.output;
        EXPECT_EQ(toHex(hmacSha256(key, "message")) + "\n", python.output) << keySize;
    }
}

TEST(MessageDigest, HexText) {
    // The explicit length is needed because the leading zero byte would otherwise end the literal.
    // Each byte gives two digits, so 0x0f becomes 0f.
    EXPECT_EQ(toHex(std::string("\x00\x0f\xff", 3)), "000fff");
    EXPECT_EQ(toHex(""), "");
}

}  // namespace
