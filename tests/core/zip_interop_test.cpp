/*
 * Archives go both ways between the zip classes and outside programs: what ZipWriter makes is
 * checked by unzip and Python's zipfile, and what zip and zipfile make is read by ZipReader.
 * Expected contents are produced in memory from fixed seeds, written through the writer or to
 * disk, and compared byte for byte after reading. The tests share no state but the OpenMP thread
 * count, which one of them changes and puts back. The later tests go past the 16-bit and 32-bit
 * limits of the format, and one compares members deflated ahead of time with those the writer
 * compresses itself.
 */
#include "core/exceptions.h"
#include "core/zip_reader.h"
#include "core/zip_writer.h"

#include "zip_fixtures.h"

#include <omp.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace zip_fixtures;
using testing_support::haveTool;
using testing_support::readFileBytes;
using testing_support::runCommand;
using testing_support::TempDir;
using testing_support::writeFileBytes;

namespace {

// One member to write and the content expected back. With compress false the data is stored
// whatever method and level say, so stored.txt below carries Deflate and still comes out as method
// 0.
struct Member {
    std::string name;
    int method;
    int level;
    bool compress;
    std::string data;
};

// Writes the members in the given order, which the tests rely on when they match entries by index
// or compare archives. A failed ASSERT_TRUE returns from this helper alone, before close(); the
// calling test goes on and meets the incomplete archive in its own checks.
void writeArchive(const std::string& path, const std::vector<Member>& members) {
    ZipWriter writer;
    writer.open(path);
    for (const Member& m : members) {
        writer.setCompressionMethod(m.method);
        writer.setCompressionLevel(m.level);
        ASSERT_TRUE(writer.addFile(m.name, m.data, m.compress)) << m.name;
    }
    writer.close();
}

// A large member that needs several deflate batches: a text block repeated with a stamp, so that
// back-references run across chunk and batch borders.
std::string repeatedText(std::size_t blocks) {
    const std::string block = sampleText(1 << 20, 77);
    std::string data;
    // The 16 spare bytes cover the stamp: "#block 135\n", the longest one for 136 blocks, takes 7
    // + 3 + 1 = 11, so the string grows without reallocation.
    data.reserve(blocks * (block.size() + 16));
    for (std::size_t i = 0; i < blocks; ++i) data += "#block " + std::to_string(i) + "\n" + block;
    return data;
}

// Python's zipfile checks every member it can decompress; Zstandard members, which it does not know, are
// taken raw from behind their local header and given to the zstandard module.
const char* kPythonCheck = R"(
import sys, zipfile, zlib, struct, zstandard
archive, expected_dir = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(archive) as zf, open(archive, 'rb') as raw:
    for i, info in enumerate(zf.infolist()):
        expected = open(f'{expected_dir}/{i}', 'rb').read()
        if info.compress_type == 93:
            raw.seek(info.header_offset)
            header = raw.read(30)
            sig, _, _, method, _, _, crc, csize, usize, nlen, xlen = struct.unpack('<IHHHHHIIIHH', header)
            assert sig == 0x04034b50 and method == 93
            raw.seek(info.header_offset + 30 + nlen + xlen)
            data = zstandard.ZstdDecompressor().decompressobj().decompress(raw.read(info.compress_size))
            assert zlib.crc32(data) == info.CRC, info.filename
        else:
            data = zf.read(info)
        assert data == expected, info.filename
        print(info.filename, info.compress_type, info.file_size)
print('ok')
)";

}  // namespace

TEST(ZipInterop, WrittenMembersPassOutsideReaders) {
    ASSERT_TRUE(haveTool("unzip"));
    TempDir dir;
    // The list covers stored data, empty input, small and large deflate members and bzip2. The 136
    // blocks of batches.txt make a little over 136 MiB.
    std::vector<Member> members = {
        {"stored.txt", zip::Deflate, 6, false, sampleText(100000, 1)},
        {"empty.bin", zip::Deflate, 6, true, ""},
        {"small.txt", zip::Deflate, 9, true, sampleText(50000, 2)},
        {"parallel.txt", zip::Deflate, 6, true, sampleText(5 << 20, 3)},
        {"batches.txt", zip::Deflate, 1, true, repeatedText(136)},
        {"Bz/Data.BZ2", zip::Bzip2, 9, true, sampleText(1 << 20, 4)},
        {"empty.bz2", zip::Bzip2, 1, true, ""},
    };
    // The .zst ending matters: the unzip call below leaves these members out by that pattern.
    members.push_back({"frames.zst", zip::Zstandard, 3, true, sampleText(2 << 20, 5)});
    members.push_back({"empty.zst", zip::Zstandard, 19, true, ""});
    writeArchive(dir.file("all.zip"), members);
    // unzip knows every method but Zstandard.
    const auto tested = runCommand("unzip -t " + dir.file("all.zip") + " -x '*.zst'");
    EXPECT_EQ(tested.exit_code, 0) << tested.output;
    EXPECT_NE(tested.output.find("No errors detected"), std::string::npos) << tested.output;
    // The exit code alone would not show that a given member was looked at, so the output must
    // also name the bzip2 member and the large deflate member.
    EXPECT_NE(tested.output.find("testing: Bz/Data.BZ2"), std::string::npos) << tested.output;
    EXPECT_NE(tested.output.find("testing: batches.txt"), std::string::npos) << tested.output;

    std::filesystem::create_directories(dir.file("expected"));
    // Expected contents are filed under the member's index, not its name, so "Bz/Data.BZ2" needs
    // no subdirectory. The script counts through infolist() in directory order, so the directory
    // has to list members in the order they were written.
    for (std::size_t i = 0; i < members.size(); ++i) writeFileBytes(dir.file("expected/" + std::to_string(i)), members[i].data);
    writeFileBytes(dir.file("check.py"), kPythonCheck);
    const auto checked = runCommand(std::string(testing_support::systemPython()) + " " + dir.file("check.py") + " " +
                                    dir.file("all.zip") + " " + dir.file("expected"));
    EXPECT_EQ(checked.exit_code, 0) << checked.output;
    // The script prints name, method number and unpacked size. Method 0 proves that compress false
    // won over Deflate; 12 and 93 prove that bzip2 and Zstandard were really used and not replaced
    // by another method.
    EXPECT_NE(checked.output.find("stored.txt 0 100000"), std::string::npos) << checked.output;
    EXPECT_NE(checked.output.find("Bz/Data.BZ2 12 "), std::string::npos) << checked.output;
    EXPECT_NE(checked.output.find("frames.zst 93 "), std::string::npos) << checked.output;

    ZipReader reader;
    reader.open(dir.file("all.zip"));
    for (const Member& m : members) {
        std::string data;
        reader.readMember(m.name, data);
        EXPECT_TRUE(data == m.data) << m.name;
        // The state is looked at after closeMember(), so that an error raised while closing counts
        // as well as one raised while reading.
        reader.closeMember();
        EXPECT_FALSE(reader.fail()) << m.name;
    }
}

TEST(ZipInterop, ParallelDeflateOutputDoesNotDependOnTheThreadCount) {
    TempDir dir;
    const std::vector<Member> members = {{"a.txt", zip::Deflate, 6, true, sampleText(3 << 20, 8)}};
    // The setting outlives the test, so it is kept here and restored below, before the comparison.
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    writeArchive(dir.file("one.zip"), members);
    // On a machine with one thread the maximum is 1 and both archives would be made the same way;
    // 4 threads are forced there so that the comparison still means something.
    omp_set_num_threads(threads > 1 ? threads : 4);
    writeArchive(dir.file("many.zip"), members);
    omp_set_num_threads(threads);
    // Whole files are compared, headers included. That works because the writer puts a fixed time
    // and date in its headers, not the clock's.
    EXPECT_TRUE(readFileBytes(dir.file("one.zip")) == readFileBytes(dir.file("many.zip")));
}

TEST(ZipInterop, ArchivesOfOtherWritersReadByNameAndByOffset) {
    ASSERT_TRUE(haveTool("zip"));
    TempDir dir;
    const std::string src = dir.file("src");
    std::filesystem::create_directories(src + "/Sub");
    // Mixed case, a subdirectory and an empty file: names must be found as written, and a size of
    // 0 must also work when reading by offset.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a.txt", "alpha\n"}, {"Sub/Big.bin", sampleText(300000, 9)}, {"Sub/empty", ""}};
    for (const auto& [name, data] : files) writeFileBytes(src + "/" + name, data);
    // zip runs inside src so that the names are relative, and puts the archives beside src so that
    // they don't pack themselves. With -r it also adds an entry for the directory Sub/, and -fz
    // forces zip64 records even for these small files.
    ASSERT_EQ(runCommand("cd " + src + " && zip -q -r ../plain.zip . && zip -q -fz -r ../z64.zip .").exit_code, 0);
    const auto made = runPython(dir, R"(
import zipfile, os, sys
src = ')" + src + R"('
names = ['a.txt', 'Sub/Big.bin', 'Sub/empty']
for method, archive in [(zipfile.ZIP_DEFLATED, 'deflated'), (zipfile.ZIP_BZIP2, 'bzip2'), (zipfile.ZIP_STORED, 'stored')]:
    with zipfile.ZipFile(')" + dir.path() + R"(/py-' + archive + '.zip', 'w', method) as zf:
        for n in names:
            zf.write(os.path.join(src, n), n)
)");
    ASSERT_EQ(made.exit_code, 0) << made.output;
    // Written to a pipe, members get data descriptors (flag bit 3).
    ASSERT_EQ(runCommand(std::string(testing_support::systemPython()) +
                         " -c \"import zipfile,sys; zf=zipfile.ZipFile(sys.stdout.buffer,'w',zipfile.ZIP_DEFLATED); "
                         "zf.writestr('a.txt', 'alpha\\n'); zf.close()\" | cat > " + dir.file("py-stream.zip"))
                  .exit_code,
              0);

    for (const char* archive : {"plain.zip", "z64.zip", "py-deflated.zip", "py-bzip2.zip", "py-stored.zip"}) {
        ZipReader reader;
        reader.open(dir.file(archive));
        // The "Sub/" entry made by zip -r must not be listed as a member.
        for (const std::string& dirName : reader.names()) EXPECT_NE(dirName.back(), '/') << archive;
        for (const auto& [name, data] : files) {
            std::string got;
            reader.readMember(name, got);
            EXPECT_TRUE(got == data) << archive << " " << name;
            const std::uint64_t offset = reader.offset(name);
            const std::uint64_t size = reader.size(name);
            // A second reader opens the archive without its directory and has just the offset to
            // go by. The name it reports comes from the local header and keeps its case, unlike
            // the lower-cased names of the directory lookup. The size is handed over from the
            // first reader, since readString() is told how much to read.
            ZipReader byOffset;
            byOffset.open(dir.file(archive), false);
            byOffset.openMemberAt(offset);
            EXPECT_EQ(byOffset.memberName(), name);
            std::string again;
            byOffset.readString(again, size);
            EXPECT_TRUE(again == data) << archive << " " << name;
        }
    }

    ZipReader stream;
    stream.open(dir.file("py-stream.zip"));
    std::string got;
    // Reading by name works here because the central directory holds the sizes that the local
    // header lacks.
    stream.readMember("A.TXT", got);
    EXPECT_EQ(got, "alpha\n");
    ZipReader byOffset;
    byOffset.open(dir.file("py-stream.zip"), false);
    testing::internal::CaptureStderr();
    // The same member, at offset 0 as the first one, is refused without the directory: with flag
    // bit 3 set, sizes and checksum follow the data, so the local header can't tell where the
    // member ends. The reason goes to stderr, while the exception is a file_io_error.
    EXPECT_THROW(byOffset.openMemberAt(0), file_io_error);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Unsupported local file header flags\n");
}

TEST(ZipInterop, EmptyArchiveIsReadBack) {
    TempDir dir;
    {
        ZipWriter writer;
        writer.open(dir.file("empty.zip"));
        writer.close();
    }
    // 22 bytes is the end record by itself: no local header, no directory header, no zip64 record
    // and no comment.
    EXPECT_EQ(readFileBytes(dir.file("empty.zip")).size(), 22u);
    ZipReader reader;
    reader.open(dir.file("empty.zip"));
    EXPECT_TRUE(reader.names().empty());
    EXPECT_FALSE(reader.contains("x"));
    const auto checked = runPython(dir, "import zipfile\nprint(zipfile.ZipFile('" + dir.file("empty.zip") +
                                            "').namelist())\n");
    EXPECT_EQ(checked.output, "[]\n");
}

TEST(ZipInterop, SeventyThousandEntriesUseZip64Records) {
    TempDir dir;
    const std::string path = dir.file("many.zip");
    // More than the 65535 entries a 16-bit count can hold; cut to 16 bits, 70000 would read as
    // 4464.
    constexpr int kCount = 70000;
    {
        ZipWriter writer;
        writer.open(path);
        for (int i = 0; i < kCount; ++i) writer.addFile("f/" + std::to_string(i) + ".txt", std::to_string(i * 7), false);
        writer.close();
    }
    const std::string bytes = readFileBytes(path);
    const std::size_t end = bytes.size() - 22;
    ASSERT_EQ(get32(bytes, end), 0x06054b50u);
    // 0xFFFF sends a reader to the zip64 records. Going back from the end record come the 20-byte
    // locator and before it the 56-byte zip64 end record. These fixed distances hold because the
    // archive has no comment and the zip64 record no extra data.
    EXPECT_EQ(get16(bytes, end + 10), 0xFFFFu);
    EXPECT_EQ(get32(bytes, end - 20), 0x07064b50u);
    EXPECT_EQ(get32(bytes, end - 20 - 56), 0x06064b50u);

    const auto checked = runPython(dir, R"(
import zipfile
with zipfile.ZipFile(')" + path + R"(') as zf:
    infos = zf.infolist()
    print(len(infos), zf.read('f/69999.txt').decode(), zf.read('f/0.txt').decode())
)");
    EXPECT_EQ(checked.output, "70000 489993 0\n") << checked.output;

    ZipReader reader;
    reader.open(path);
    EXPECT_EQ(reader.names().size(), static_cast<std::size_t>(kCount));
    std::string data;
    // 65536 is the first index that wraps to 0 in 16 bits. A truncated one would lead to the text
    // "0" instead of "458752".
    reader.readMember("f/65536.txt", data);
    EXPECT_EQ(data, std::to_string(65536 * 7));
}

TEST(ZipInterop, MemberOverFourGigabytesIsStreamed) {
    TempDir dir;
    const std::string path = dir.file("large.zip");
    // 4294979641 bytes, just past what a 32-bit size field can hold.
    constexpr std::uint64_t kSize = (4ull << 30) + 12345;
    {
        ZipWriter writer;
        writer.open(path);
        writer.setCompressionLevel(1);
        writer.createFile("zeros.bin");
        const std::string block(1 << 20, '\0');
        std::uint64_t left = kSize;
        // 4096 full blocks of 1 MiB, then a last one of 12345 bytes. The total size is not
        // announced to createFile(), so the writer learns of the overflow while data is already
        // flowing.
        while (left > 0) {
            const std::uint64_t n = std::min<std::uint64_t>(left, block.size());
            writer.write(block.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
        // tellp() counts the unpacked bytes of the open member, not the position in the archive,
        // which is far smaller for deflated zeros.
        EXPECT_EQ(static_cast<std::uint64_t>(writer.tellp()), kSize);
        // zeros.bin is still open here, so addFile() has to finish it before starting the next
        // member.
        writer.addFile("after.txt", "after");
        writer.close();
    }
    // Python reads the zip64 values of the directory and of the local header.
    const auto checked = runPython(dir, R"(
import zipfile, struct
with zipfile.ZipFile(')" + path + R"(') as zf, open(')" + path + R"(', 'rb') as raw:
    info = zf.getinfo('zeros.bin')
    raw.seek(info.header_offset)
    header = raw.read(30)
    csize, usize, nlen, xlen = struct.unpack('<IIHH', header[18:30])
    raw.seek(info.header_offset + 30 + nlen)
    xid, xsize, xu, xc = struct.unpack('<HHQQ', raw.read(20))
    print(info.file_size, csize == 0xFFFFFFFF and usize == 0xFFFFFFFF, xid, xu == info.file_size, xc == info.compress_size)
    print(zf.read('after.txt').decode())
)");
    // Both 32-bit sizes of the local header must be 0xFFFFFFFF, and the extra field must begin
    // with record 1, the zip64 one, holding the unpacked size and then the packed size.
    EXPECT_EQ(checked.output, std::to_string(kSize) + " True 1 True True\nafter\n") << checked.output;

    ZipReader reader;
    reader.open(path);
    EXPECT_EQ(reader.size("zeros.bin"), kSize);
    reader.openMember("zeros.bin");
    std::vector<char> block(8 << 20);
    std::uint64_t total = 0;
    bool allZero = true;
    // The last read comes up short and sets the fail state although it delivered 12345 bytes;
    // gcount() keeps the loop going for them. The read after that delivers nothing and ends it.
    while (reader.read(block.data(), static_cast<std::streamsize>(block.size())) || reader.gcount() > 0) {
        const std::size_t got = static_cast<std::size_t>(reader.gcount());
        // One byte in 4096 is looked at, which keeps the check cheap over 4 GiB.
        if (allZero)
            for (std::size_t i = 0; i < got; i += 4096) allZero = allZero && block[i] == 0;
        total += got;
    }
    // bad() is asked and not fail(), since the short read at the end has set the fail state in the
    // normal course. Reading after.txt then shows that the reader recovers from it.
    EXPECT_FALSE(reader.bad());
    EXPECT_EQ(total, kSize);
    EXPECT_TRUE(allZero);
    reader.closeMember();
    EXPECT_FALSE(reader.bad());
    std::string after;
    reader.readMember("after.txt", after);
    EXPECT_EQ(after, "after");
}

TEST(ZipInterop, MembersDeflatedAheadMatchTheWriterAndPassUnzip) {
    ASSERT_TRUE(haveTool("unzip"));
    TempDir dir;
    std::vector<Member> members;
    // Sizes run from 0 to 39 * 997 = 38883 bytes, so the first member is empty; levels 1 and 9
    // alternate.
    for (int i = 0; i < 40; ++i)
        members.push_back({"cam/" + std::to_string(i) + ".ply", zip::Deflate, i % 2 ? 9 : 1, true,
                           sampleText(static_cast<std::size_t>(i) * 997, 20 + i)});
    writeArchive(dir.file("direct.zip"), members);

    // Sized before the loop so that each iteration fills its own element and no thread moves the
    // vector.
    std::vector<ZipPrecompressed> packed(members.size());
#pragma omp parallel for
    for (int i = 0; i < static_cast<int>(members.size()); ++i)
        EXPECT_TRUE(zip::precompress(members[i].data.data(), members[i].data.size(), members[i].level, packed[i]));
    ZipWriter writer;
    writer.open(dir.file("ahead.zip"));
    // Same order as in direct.zip, or the offsets and bytes compared below would differ. Method
    // and level are not given to the writer here; the packing was done with the member's level.
    for (std::size_t i = 0; i < members.size(); ++i) ASSERT_TRUE(writer.addPrecompressed(members[i].name, packed[i]));
    // A large member deflated in one piece mixes with ordinary ones.
    const std::string large = repeatedText(3);
    ZipPrecompressed big;
    ASSERT_TRUE(zip::precompress(large.data(), large.size(), 6, big));
    ASSERT_TRUE(writer.addFile("plain.txt", "between", true));
    ASSERT_TRUE(writer.addPrecompressed("large.txt", big));
    writer.close();

    // Small members come out of the one compressor exactly as the writer makes them itself.
    const std::string direct = readFileBytes(dir.file("direct.zip"));
    const std::string ahead = readFileBytes(dir.file("ahead.zip"));
    ZipReader reader;
    reader.open(dir.file("ahead.zip"));
    for (const Member& m : members) {
        std::string data;
        reader.readMember(m.name, data);
        EXPECT_TRUE(data == m.data) << m.name;
        reader.closeMember();
    }
    std::string data;
    reader.readMember("large.txt", data);
    EXPECT_TRUE(data == large);
    reader.closeMember();
    EXPECT_FALSE(reader.fail());
    // The end record (no comment, no zip64) gives where the central directory of the first archive starts.
    ASSERT_GT(direct.size(), 22u);
    std::size_t directory = 0;
    // The directory offset sits at byte 16 of the 22-byte end record, so 6 bytes before the end,
    // low byte first. The loop starts at the high byte: 10 27 00 00 gives 0, 0, 39 and then 39 *
    // 256 + 16 = 10000.
    for (int b = 3; b >= 0; --b) directory = directory * 256 + static_cast<unsigned char>(direct[direct.size() - 6 + b]);
    ASSERT_LT(directory, direct.size());
    // Everything before the directory is compared, that is local headers and data. The rest must
    // differ, since ahead.zip goes on with two more members.
    EXPECT_EQ(ahead.compare(0, directory, direct, 0, directory), 0);
    const auto tested = runCommand("unzip -t " + dir.file("ahead.zip"));
    EXPECT_EQ(tested.exit_code, 0) << tested.output;
    EXPECT_NE(tested.output.find("testing: large.txt"), std::string::npos) << tested.output;
}
