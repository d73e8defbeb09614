/*
 * Feeds unpackProgram with gzip blobs made by the system's gzip and compares the result with what
 * Python unpacks from the same file. Whole blobs must come back complete, even with bytes behind
 * them; cut or damaged ones must throw, and within a time limit. Blobs without the gzip mark must
 * pass through unchanged, apart from one-byte and null input, which give an empty string.
 */
#include "gpu/program_blob.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "gpu/gpu_errors.h"
#include "support/test_support.h"

namespace {

using testing_support::readFileBytes;
using testing_support::runCommand;
using testing_support::TempDir;
using testing_support::writeFileBytes;

// Text-like bytes: runs and words from a small alphabet, so that deflate has both matches and literals.
std::string payload(size_t size, unsigned seed) {
    // The generator's sequence is fixed by the C++ standard, so a size and a seed name one
    // payload. Kind 0 gives letters, kind 1 arbitrary bytes and kind 2 a run of spaces.
    std::mt19937 random(seed);
    std::string bytes;
    bytes.reserve(size);
    while (bytes.size() < size) {
        const int kind = int(random() % 3);
        const size_t length = 1 + random() % 40;
        // The second condition cuts the last run short, so the payload has exactly the requested
        // size.
        for (size_t i = 0; i < length && bytes.size() < size; ++i)
            bytes.push_back(kind == 0 ? 'a' + char(random() % 26) : kind == 1 ? char(random()) : ' ');
    }
    return bytes;
}

// The blob as `gzip -n` writes it, and the bytes Python's gzip.decompress takes out of it.
struct GzipFixture {
    std::string compressed;
    std::string reference;
};

// Python serves as a second decoder, so the expected bytes do not come from the code under test.
// The files stay in the caller's folder, and a repeated name overwrites them.
GzipFixture gzipWithTools(const TempDir& dir, const std::string& bytes, const std::string& name) {
    const std::string raw = dir.file(name);
    writeFileBytes(raw, bytes);
    const auto zipped = runCommand("gzip -n -k -f '" + raw + "'");
    // EXPECT, because the ASSERT macros return without a value and cannot stand in a function that
    // returns one.
    EXPECT_EQ(zipped.exit_code, 0) << zipped.output;
    const auto decoded = runCommand(std::string(testing_support::systemPython()) +
                                    " -c \"import gzip,sys; open(sys.argv[2],'wb').write(gzip.decompress("
                                    "open(sys.argv[1],'rb').read()))\" '" +
                                    raw + ".gz' '" + raw + ".py'");
    EXPECT_EQ(decoded.exit_code, 0) << decoded.output;
    return {readFileBytes(raw + ".gz"), readFileBytes(raw + ".py")};
}

TEST(ProgramBlobTest, GzipBlobsUnpackWholeAcrossTheChunkSize) {
    ASSERT_TRUE(testing_support::haveTool("gzip"));
    TempDir dir;
    // The two sizes are one byte apart, so a last piece that exactly fills a buffer cannot hide a
    // fault with the next byte. The size is also the seed, which gives the two payloads different
    // contents.
    for (size_t size : {size_t(500000), size_t(500001)}) {
        const GzipFixture blob = gzipWithTools(dir, payload(size, unsigned(size)), "program" + std::to_string(size));
        // Makes sure that the tools themselves kept the payload whole before unpackProgram is
        // measured against them.
        ASSERT_EQ(blob.reference.size(), size);
        EXPECT_EQ(gpu::unpackProgram(blob.compressed.data(), blob.compressed.size()), blob.reference) << size;
        // Only the first member counts; what follows the gzip stream is ignored.
        const std::string trailing = blob.compressed + "trailing bytes";
        EXPECT_EQ(gpu::unpackProgram(trailing.data(), trailing.size()), blob.reference) << size;
    }
}

// A blob cut anywhere, or damaged in the middle, is an error, never a shorter program; no cut hangs.
TEST(ProgramBlobTest, DamagedBlobsThrowPromptly) {
    TempDir dir;
    const GzipFixture blob = gzipWithTools(dir, payload(500000, 7), "program");
    const auto start = std::chrono::steady_clock::now();
    int cuts = 0;
    for (size_t cut = 997; cut < blob.compressed.size(); cut += 997, ++cuts)
        EXPECT_THROW(gpu::unpackProgram(blob.compressed.data(), cut), gpu::gpu_exception) << "cut at " << cut;
    // More than 100 cuts at steps of 997 need a blob of over 100697 bytes. A payload that
    // compressed too well would leave the loop with little to try, and this reports it.
    EXPECT_GT(cuts, 100);
    // With one byte missing the deflate data is complete and only gzip's trailer of checksum and
    // length is short. That has to count as damage too.
    EXPECT_THROW(gpu::unpackProgram(blob.compressed.data(), blob.compressed.size() - 1), gpu::gpu_exception);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 20.0);

    std::string damaged = blob.compressed;
    // Flipping 16 bytes leaves the length as it was, so the damage can be noticed only from the
    // compressed data or the checksum.
    for (size_t i = damaged.size() / 2; i < damaged.size() / 2 + 16; ++i) damaged[i] = char(~damaged[i]);
    EXPECT_THROW(gpu::unpackProgram(damaged.data(), damaged.size()), gpu::gpu_exception);
}

TEST(ProgramBlobTest, PlainBlobsPassUnchanged) {
    // Gzip starts with 1F 8B; the second byte here is one higher, so looking at the first byte
    // alone would misjudge this blob.
    const std::string plain = std::string("\x1F\x8C", 2) + "not compressed";
    EXPECT_EQ(gpu::unpackProgram(plain.data(), plain.size()), plain);
    // The explicit length keeps the zero bytes: built from the literal alone, the string would end
    // after the four bytes of the SPIR-V magic number.
    const std::string spirv("\x03\x02\x23\x07\x00\x00\x01\x00", 8);
    EXPECT_EQ(gpu::unpackProgram(spirv.data(), spirv.size()), spirv);
    // One byte is too short to hold the two-byte mark and gives an empty result, not the byte
    // itself. A null pointer does the same whatever length comes with it.
    EXPECT_EQ(gpu::unpackProgram("\x1F", 1), "");
    EXPECT_EQ(gpu::unpackProgram(nullptr, 100), "");
}

}  // namespace
