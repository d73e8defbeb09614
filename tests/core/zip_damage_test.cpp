/*
 * Builds small archives in memory, changes chosen bytes in them and checks that the reader reports
 * each change instead of returning wrong data. The first test damages member contents for four
 * compression methods and reads them both whole and as a stream. The second alters the headers and
 * end records, and matches the first line on stderr as well as the thrown message, which tells how
 * far the reader got. Both rely on a table of offsets taken from the intact archive, so patches
 * overwrite bytes in place or account for what they insert.
 */
#include "core/exceptions.h"
#include "core/zip_reader.h"
#include "core/zip_writer.h"

#include "zip_fixtures.h"

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace zip_fixtures;
using testing_support::readFileBytes;
using testing_support::TempDir;
using testing_support::writeFileBytes;

namespace {

// Gives every member the same data, so any intact one can be compared with a single text. The
// compression method must be set before each addFile, whose last argument is false for stored
// members.
std::string buildArchive(const std::vector<std::pair<std::string, int>>& members, const std::string& data) {
    std::ostringstream out;
    ZipWriter writer;
    writer.open(out);
    for (const auto& [name, method] : members) {
        writer.setCompressionMethod(method);
        writer.addFile(name, data, method != zip::Stored);
    }
    // Has to come before the bytes are taken, because the central directory and end record follow
    // the last member.
    writer.close();
    return out.str();
}

// Reads a member to its end through the stream, the way line readers do.
std::string readToEnd(ZipReader& reader) {
    // The last read usually comes up short and reports failure, so gcount decides whether its
    // bytes are still appended. The loop ends the same way at a normal end and after an error, so
    // the caller has to look at bad().
    std::string out;
    char block[4096];
    while (reader.read(block, sizeof block) || reader.gcount() > 0) out.append(block, static_cast<std::size_t>(reader.gcount()));
    return out;
}

}  // namespace

TEST(ZipDamage, DamagedMembersNeverReadBackAsShorterValidOnes) {
    TempDir dir;
    const std::string data = sampleText(300000, 21);
    const std::vector<std::pair<std::string, int>> members = {
        {"stored.txt", zip::Stored}, {"deflate.txt", zip::Deflate}, {"bzip2.txt", zip::Bzip2}, {"zstd.txt", zip::Zstandard}};
    const std::string original = buildArchive(members, data);
    // Offsets from the intact archive stay valid for the damaged copies, since each damage
    // overwrites bytes without changing the length.
    const Layout layout = layoutOf(original);

    // One kind of damage: a label for messages and a function that changes the archive bytes for
    // the member with the given index.
    struct Damage {
        const char* name;
        std::function<void(std::string&, std::size_t)> apply;
    };
    const std::vector<Damage> damages = {
        {"flipped data",
         [&](std::string& b, std::size_t i) {
             // XOR with a non-zero value changes each byte for certain. In a stored member there
             // is no decompressor to object, so the checksum has to catch it.
             for (std::size_t k = 0; k < 8; ++k) b[layout.data[i] + layout.compressed[i] / 2 + k] ^= 0x5A;
         }},
        // A block type, magic or frame header that the decompressor must reject.
        {"broken stream start", [&](std::string& b, std::size_t i) { b[layout.data[i]] = 0x07; }},
        {"truncated data",
         [&](std::string& b, std::size_t i) {
             // Compressed sizes sit at offset 18 of the local header and 20 of the central one.
             // Both get the same value, so the two headers still agree and the error has to be
             // found while reading the data.
             put32(b, layout.local[i] + 18, layout.compressed[i] / 2);
             put32(b, layout.central[i] + 20, layout.compressed[i] / 2);
         }},
        {"size too large",
         [&](std::string& b, std::size_t i) {
             // Offsets 22 and 24 hold the uncompressed size. The data now ends 1000 bytes before
             // the size that was promised.
             put32(b, layout.local[i] + 22, static_cast<std::uint32_t>(data.size() + 1000));
             put32(b, layout.central[i] + 24, static_cast<std::uint32_t>(data.size() + 1000));
         }},
        {"size too small",
         [&](std::string& b, std::size_t i) {
             // The data now runs 1000 bytes past the stated size, and cutting it off there would
             // return a shorter text that looks valid.
             put32(b, layout.local[i] + 22, static_cast<std::uint32_t>(data.size() - 1000));
             put32(b, layout.central[i] + 24, static_cast<std::uint32_t>(data.size() - 1000));
         }},
        {"wrong crc",
         [&](std::string& b, std::size_t i) {
             // The data stays intact and one bit of the stored checksum changes, so only the final
             // comparison can notice.
             put32(b, layout.local[i] + 14, get32(b, layout.local[i] + 14) ^ 1);
             put32(b, layout.central[i] + 16, get32(b, layout.central[i] + 16) ^ 1);
         }},
    };

    for (const Damage& damage : damages) {
        for (std::size_t i = 0; i < members.size(); ++i) {
            const std::string& name = members[i].first;
            // A fresh copy for each round keeps damages from adding up.
            std::string bytes = original;
            damage.apply(bytes, i);
            const std::string path = dir.file("damaged.zip");
            writeFileBytes(path, bytes);
            testing::internal::CaptureStderr();
            ZipReader reader;
            // Opening has to succeed, since the directory is still well formed. The error belongs
            // to the member.
            reader.open(path);
            std::string got;
            try {
                reader.readMember(name, got);
                ADD_FAILURE() << damage.name << " " << name << " read as " << got.size() << " bytes";
            } catch (const file_io_error& e) {
                EXPECT_EQ(std::string(e.what()), "Can't unpack file: " + name + " in " + path) << damage.name;
            }
            // The same reader goes on after the exception, so a failed readMember must leave it
            // usable.
            reader.openMember(name);
            const std::string streamed = readToEnd(reader);
            // A loop that reads to the end sees damage and a normal end alike; bad() is what tells
            // them apart.
            EXPECT_TRUE(reader.bad()) << damage.name << " " << name << ": " << streamed.size() << " bytes, no error";
            reader.closeMember();
            // Closing the member must not wipe out the failure, for callers who check only
            // afterwards.
            EXPECT_TRUE(reader.fail()) << damage.name << " " << name;
            const std::string errors = testing::internal::GetCapturedStderr();
            EXPECT_EQ(errors.rfind("Error: ", 0), 0u) << damage.name << " " << name;
            // The other members are untouched.
            std::string other;
            // Takes the next member and wraps round after the last: for i = 3, (3 + 1) % 4 is 0.
            reader.readMember(members[(i + 1) % members.size()].first, other);
            // Compared inside EXPECT_TRUE, so a mismatch does not print both long texts.
            EXPECT_TRUE(other == data) << damage.name << " " << name;
        }
    }
}

TEST(ZipDamage, CraftedArchivesAreRefusedWithTheirMessages) {
    TempDir dir;
    const std::string data = sampleText(5000, 22);
    const std::string base = buildArchive({{"a.txt", zip::Stored}, {"d.txt", zip::Deflate}}, data);
    const Layout L = layoutOf(base);

    // Appends zip64 end records in front of the plain end record, with the given entry count.
    auto withZip64 = [&](std::uint64_t count, bool goodLocator, std::uint64_t recordAt) {
        // Keeps everything in front of the end record; the zip64 record and locator go between
        // that part and the end record.
        std::string b = base.substr(0, L.end);
        const std::size_t record = b.size();
        std::string zip64(56, '\0');
        put32(zip64, 0, 0x06064b50);
        // The size field leaves out the signature and itself, 12 bytes together, so the 56-byte
        // record states 44.
        put32(zip64, 4, 44);
        // The 64-bit count is written as two halves, low one first, once for this disk and once
        // for the total. For 1 << 60 the low half is 0 and the high half is 1 << 28.
        put32(zip64, 24, static_cast<std::uint32_t>(count));
        put32(zip64, 28, static_cast<std::uint32_t>(count >> 32));
        put32(zip64, 32, static_cast<std::uint32_t>(count));
        put32(zip64, 36, static_cast<std::uint32_t>(count >> 32));
        put32(zip64, 40, static_cast<std::uint32_t>(L.end - L.directory));
        put32(zip64, 48, static_cast<std::uint32_t>(L.directory));
        std::string locator(20, '\0');
        put32(locator, 0, goodLocator ? 0x07064b50 : 0x12345678);
        // A recordAt of 0 means the record's true position. Any other value points the locator
        // there, and the record itself is replaced by filler below.
        put32(locator, 8, static_cast<std::uint32_t>(recordAt == 0 ? record : recordAt));
        put32(locator, 16, 1);
        b += (recordAt == 0 ? zip64 : std::string(56, 'z')) + locator + base.substr(L.end);
        // The end record is the last 22 bytes. A count of 0xFFFF in its 16-bit fields says that
        // the real number is in the zip64 record.
        put16(b, b.size() - 22 + 8, 0xFFFF);
        put16(b, b.size() - 22 + 10, 0xFFFF);
        return b;
    };
    auto patched = [&](std::function<void(std::string&)> change) {
        std::string b = base;
        change(b);
        return b;
    };
    // Writes one value to the local and central header of a member. Changing just one would bring
    // up a mismatch error instead of the one being tested.
    auto bothHeaders = [&](std::size_t i, std::size_t localField, std::size_t centralField, std::uint32_t value, int width) {
        return patched([=](std::string& b) {
            if (width == 16) {
                put16(b, L.local[i] + localField, value);
                put16(b, L.central[i] + centralField, value);
            } else {
                put32(b, L.local[i] + localField, value);
                put32(b, L.central[i] + centralField, value);
            }
        });
    };

    // How far the reader gets before it throws, which selects the expected message in the switch
    // below.
    enum Stage { Open, Member, Read, Missing };
    struct Case {
        const char* what;
        std::string bytes;
        Stage stage;
        // Expected first line on stderr; the exception's text follows from the stage.
        const char* message;
        // Most rows damage the stored member; the two that need compressed data name d.txt
        // instead.
        const char* member = "a.txt";
    };
    // Each row breaks one rule and leaves the rest intact, so the reader reaches the intended
    // check. For instance, the name length 4 disagrees with the five characters of a.txt, and a
    // compressed size of 0xFFFFFFFF promises a 64-bit value that the extra field does not hold.
    const std::vector<Case> cases = {
        {"not an archive", sampleText(3000, 1), Open, "Error: Can't locate zip directory"},
        {"three bytes", "PK\x05", Open, "Error: Can't locate zip directory"},
        {"end record cut short", base.substr(0, base.size() - 5), Open, "Error: Can't locate zip directory"},
        {"multi-disk", patched([&](std::string& b) { put16(b, L.end + 4, 1); }), Open,
         "Error: Multipart archives not supported"},
        {"entry counts differ", patched([&](std::string& b) { put16(b, L.end + 8, 1); }), Open,
         "Error: Multipart archives not supported"},
        {"directory past the end", patched([&](std::string& b) { put32(b, L.end + 16, 0xFFFFFF00u); }), Open,
         "Error: Bad central directory offset"},
        {"directory size past the end", patched([&](std::string& b) { put32(b, L.end + 12, 0x7FFFFFFFu); }), Open,
         "Error: Bad central directory offset"},
        {"absurd entry count", patched([&](std::string& b) {
             // Both counts change together, as differing ones would be taken for a multi-disk
             // archive. 60000 entries of at least 46 bytes each cannot fit in this small
             // directory.
             put16(b, L.end + 8, 60000);
             put16(b, L.end + 10, 60000);
         }),
         Open, "Error: Bad zip directory size"},
        {"absurd zip64 entry count", withZip64(1ull << 60, true, 0), Open, "Error: Bad zip directory size"},
        {"zip64 without locator", patched([&](std::string& b) {
             // Announces a zip64 record while the bytes in front of the end record hold no
             // locator.
             put16(b, L.end + 8, 0xFFFF);
             put16(b, L.end + 10, 0xFFFF);
         }),
         Open, "Error: Bad zip64 eocd locator signature"},
        {"bad zip64 locator", withZip64(2, false, 0), Open, "Error: Bad zip64 eocd locator signature"},
        {"zip64 record missing", withZip64(2, true, 8), Open, "Error: Bad zip64 eocd record signature"},
        {"bad directory signature", patched([&](std::string& b) { put32(b, L.central[1], 0x02014b51); }), Open,
         "Error: Bad file header signature"},
        {"name past the directory", patched([&](std::string& b) { put16(b, L.central[1] + 28, 0xFFFF); }), Open,
         "Error: Bad zip directory size"},
        {"bad local signature", patched([&](std::string& b) { put32(b, L.local[0], 0x04034b55); }), Member,
         "Error: Bad local file header signature"},
        {"encrypted", bothHeaders(0, 6, 8, 1, 16), Member, "Error: Can't open password protected archive"},
        {"unknown method", bothHeaders(0, 8, 10, 14, 16), Member, "Error: Unsupported compression method"},
        {"method mismatch", patched([&](std::string& b) { put16(b, L.local[0] + 8, 8); }), Member,
         "Error: Compression method mismatch"},
        {"name length mismatch", patched([&](std::string& b) { put16(b, L.local[0] + 26, 4); }), Member,
         "Error: File name size mismatch"},
        {"local header past the end", patched([&](std::string& b) { put32(b, L.central[0] + 42, 0x7FFFFFF0u); }),
         Member, "Error: Can't read local file header"},
        {"compressed size past the end", bothHeaders(1, 18, 20, 0x7FFFFFF0u, 32), Read, "Error: Can't read file data",
         "d.txt"},
        {"absurd uncompressed size", bothHeaders(1, 22, 24, 0xFFFFFFF0u, 32), Read,
         "Error: Unexpected end of compressed data", "d.txt"},
        {"zip64 value missing from the extra field", patched([&](std::string& b) { put32(b, L.central[0] + 20, 0xFFFFFFFFu); }),
         Missing, "Error: Can't parse file header extra field"},
    };

    for (const Case& c : cases) {
        const std::string path = dir.file("crafted.zip");
        writeFileBytes(path, c.bytes);
        testing::internal::CaptureStderr();
        // Stays in place if nothing is thrown, so the switch then fails with a readable value.
        std::string thrown = "<none>";
        try {
            ZipReader reader;
            reader.open(path);
            // Reached only if open accepted the archive, which is a failure for rows of the Open
            // stage.
            if (c.stage == Open) ADD_FAILURE() << c.what << ": opened";
            std::string out;
            reader.readMember(c.member, out);
        } catch (const file_io_error& e) {
            thrown = e.what();
        }
        const std::string errors = testing::internal::GetCapturedStderr();
        // Only the first line is compared. If there is no line break, find gives npos and substr
        // takes the whole text.
        EXPECT_EQ(errors.substr(0, errors.find('\n')), c.message) << c.what << "\n" << errors;
        const std::string in = " in " + path;
        switch (c.stage) {
        case Open: EXPECT_EQ(thrown, "Can't open archive: " + path) << c.what; break;
        case Member: EXPECT_EQ(thrown, std::string("Can't open file: ") + c.member + in) << c.what; break;
        case Read: EXPECT_EQ(thrown, std::string("Can't unpack file: ") + c.member + in) << c.what; break;
        // Here open succeeds although an entry could not be parsed; that entry is simply not found
        // when asked for by name.
        case Missing: EXPECT_EQ(thrown, std::string("Can't find file: ") + c.member + in) << c.what; break;
        }
    }

    // By offset: nothing at the given place.
    const std::string path = dir.file("base.zip");
    writeFileBytes(path, base);
    ZipReader reader;
    reader.open(path, false);
    testing::internal::CaptureStderr();
    // Past the end there is nothing to read, while the second offset lands on a central header,
    // which has enough bytes but another signature.
    EXPECT_THROW(reader.openMemberAt(base.size() + 100), file_io_error);
    EXPECT_THROW(reader.openMemberAt(L.central[0]), file_io_error);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: Can't read local file header\nError: Bad local file header signature\n");
    // After two failed attempts the same reader still opens a member at a valid offset, here the
    // deflated one.
    reader.openMemberAt(L.local[1]);
    std::string out;
    // The length is passed in, so the call asks for exactly the whole member.
    reader.readString(out, data.size());
    EXPECT_TRUE(out == data);
}
