/*
 * Exercises the contracts of ZipReader and ZipWriter: name lookup, reopening, the bytes of the
 * headers, error messages, and archives on streams instead of files. Most tests write a small
 * archive, close it and read it back; closing comes first because the directory is written then.
 * Failures show up on two channels, a reason on stderr and a file_io_error naming the member or
 * archive, so a capture is started before the failing call and fetched after it. Header fields are
 * checked at their raw offsets through layoutOf(), independently of the reader.
 */
#include "core/exceptions.h"
#include "core/zip_reader.h"
#include "core/zip_writer.h"

#include "zip_fixtures.h"

#include <fstream>
#include <sstream>
#include <streambuf>
#include <string>

#include <gtest/gtest.h>

using namespace zip_fixtures;
using testing_support::readFileBytes;
using testing_support::runCommand;
using testing_support::TempDir;
using testing_support::writeFileBytes;

namespace {

std::string thrownBy(const std::function<void()>& body) {
    try {
        body();
    } catch (const file_io_error& e) {
        return e.what();
    }
    return "<none>";
}

// Uses the writer's default method and level. Names go in unchanged, so the caller can pass
// backslashes, directory entries and duplicates.
void writeSimple(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members) {
    ZipWriter writer;
    writer.open(path);
    for (const auto& [name, data] : members) writer.addFile(name, data);
    writer.close();
}

// An output that can tell its position but refuses to move it, like a pipe.
class ForwardOnlySink : public std::stringbuf {
protected:
    // A zero move from the current position is how tellp() asks where it is, so that is let
    // through. Other moves give -1, which makes seekp() fail on the stream.
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode mode) override {
        if (off == 0 && dir == std::ios_base::cur) return std::stringbuf::seekoff(off, dir, mode);
        return pos_type(off_type(-1));
    }
    pos_type seekpos(pos_type, std::ios_base::openmode) override { return pos_type(off_type(-1)); }
};

}  // namespace

TEST(ZipReaderWriter, NamesAreFoundCaseInsensitively) {
    TempDir dir;
    const std::string path = dir.file("names.zip");
    // Five entries that must shrink to three names: the directory entry is dropped and the two
    // spellings of dup.txt fall together.
    writeSimple(path, {{"Dir\\Sub\\File.TXT", "backslash"}, {"Folder/", ""}, {"Folder/In.txt", "in"}, {"dup.txt", "first"},
                       {"DUP.txt", "second"}});
    ZipReader reader;
    reader.open(path);
    // Listed names are lower-cased, use forward slashes and come sorted, whatever the order in the
    // archive.
    EXPECT_EQ(reader.names(), (std::vector<std::string>{"dir/sub/file.txt", "dup.txt", "folder/in.txt"}));
    EXPECT_TRUE(reader.contains("DIR/SUB/FILE.txt"));
    // Case is ignored in the name asked for, but backslashes in it are not turned into slashes;
    // that happens just to the names from the archive.
    EXPECT_FALSE(reader.contains("dir\\sub\\file.txt"));
    EXPECT_FALSE(reader.contains("folder/"));
    EXPECT_EQ(thrownBy([&] { reader.openMember("Folder/"); }), "Can't find file: Folder/ in " + path);
    std::string data;
    reader.readMember("dup.txt", data);
    EXPECT_EQ(data, "second");  // the later entry wins
    // "backslash", "in" and "second"; the replaced entry "first" doesn't count.
    EXPECT_EQ(reader.totalSize(), 9u + 2u + 6u);
    EXPECT_EQ(reader.size("folder/in.txt"), 2u);
}

TEST(ZipReaderWriter, ReopeningAndOpeningWithoutDirectory) {
    TempDir dir;
    const std::string first = dir.file("first.zip");
    const std::string second = dir.file("second.zip");
    const std::string text = sampleText(200000, 31);
    writeSimple(first, {{"a.txt", text}, {"b.txt", "bee"}});
    writeSimple(second, {{"c.txt", "sea"}});

    ZipReader reader;
    reader.open(first);
    reader.openMember("a.txt");
    std::string head(1000, '\0');
    reader.read(head.data(), 1000);
    reader.open(first);  // the same path: archive and member stay
    std::string rest;
    // Continues at byte 1000. Had the second open() started afresh, no member would be open here,
    // or the text would begin again.
    reader.readString(rest, text.size() - 1000);
    EXPECT_TRUE(head + rest == text);
    // The member is used up, so asking for more throws instead of returning a short string.
    EXPECT_EQ(thrownBy([&] { std::string more; reader.readString(more, 10); }), "Can't unpack file: a.txt in " + first);

    reader.open(second);
    EXPECT_EQ(reader.names(), std::vector<std::string>{"c.txt"});

    // The indexing reader is gone when the offset is used: an offset is a plain position in the
    // file and stays valid for other readers of it.
    const std::uint64_t offset = [&] {
        ZipReader indexed;
        indexed.open(first);
        return indexed.offset("b.txt");
    }();
    ZipReader byOffset;
    byOffset.open(first, false);
    EXPECT_TRUE(byOffset.names().empty());
    EXPECT_EQ(thrownBy([&] { byOffset.openMember("b.txt"); }), "Can't find file: b.txt in " + first);
    byOffset.openMemberAt(offset);
    EXPECT_EQ(byOffset.memberName(), "b.txt");
    std::string bee;
    byOffset.readString(bee, 3);
    EXPECT_EQ(bee, "bee");
    // Asking for the directory on a path already open doesn't load it, so a.txt, which is in the
    // archive, stays unknown.
    byOffset.open(first, true);  // still the same path: stays without its directory
    EXPECT_FALSE(byOffset.contains("a.txt"));
    testing::internal::CaptureStderr();
    // One byte further the signature check starts at its second byte and fails. Without a name,
    // the message gives the position after an @.
    EXPECT_EQ(thrownBy([&] { byOffset.openMemberAt(offset + 1); }), "Can't open file: @" + std::to_string(offset + 1) +
                                                                        " in " + first);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Bad local file header signature\n");

    // rfind with position 0 tests for a prefix; what follows it is left open.
    EXPECT_EQ(thrownBy([&] { ZipReader().open(dir.file("none.zip")); }).rfind("Can't open file: ", 0), 0u);
}

TEST(ZipReaderWriter, WriterLayoutAndStoredMembers) {
    TempDir dir;
    const std::string path = dir.file("layout.zip");
    const std::string text = sampleText(40000, 32);
    ZipWriter writer;
    testing::internal::CaptureStderr();
    EXPECT_EQ(thrownBy([&] { writer.createFile("x"); }), "Can't create file: x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Archive is not open for writing\n");
    // The failed createFile() leaves the stream in its error state, which has to be cleared before
    // the writer is used again.
    writer.clear();
    writer.open(path);
    writer.setCompressionMethod(zip::Bzip2);
    writer.addFile("stored.txt", text, false);  // compress false: stored, whatever the method
    writer.setCompressionMethod(zip::Deflate);
    writer.setCompressionLevel(9);
    writer.createFile("nine.txt") << text;
    EXPECT_EQ(static_cast<std::uint64_t>(writer.tellp()), text.size());
    writer.setCompressionLevel(1);
    writer.addFile("one.txt", text);
    writer.setCompressionLevel(2);
    writer.addFile("empty.txt", "");
    writer.setCompressionLevel(0);
    writer.addFile("level0.txt", text);  // level 0 stores too
    // stat() answers once the archive is closed; until then even a finished member is not found.
    // The same call succeeds below, again without regard to case.
    EXPECT_EQ(thrownBy([&] { std::uint64_t s, o; writer.stat("stored.txt", s, o); }),
              "Can't find file: stored.txt in " + path);
    writer.close();

    std::uint64_t size = 0, offset = 0;
    writer.stat("STORED.txt", size, offset);
    EXPECT_EQ(size, text.size());

    const std::string bytes = readFileBytes(path);
    const Layout L = layoutOf(bytes);
    ASSERT_EQ(L.central.size(), 5u);
    EXPECT_EQ(offset, L.local[0]);
    // In the order written: stored, level 9, level 1, level 2 on empty data, level 0. Deflate
    // members note their level in flag bits 1 and 2: 2 for level 9, 6 for level 1, 4 for level 2.
    const unsigned expectedMethod[] = {0, 8, 8, 8, 0};
    const unsigned expectedFlags[] = {0, 2, 6, 4, 0};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(get16(bytes, L.central[i] + 10), expectedMethod[i]) << i;
        EXPECT_EQ(get16(bytes, L.central[i] + 8), expectedFlags[i]) << i;
        EXPECT_EQ(get16(bytes, L.central[i] + 30), 0u) << i;  // no extra field in the directory
        // The 20 bytes are what a zip64 record with both sizes takes (2 + 2 + 8 + 8), and the
        // record lies right behind the name, at 30 plus the name's length.
        EXPECT_EQ(get16(bytes, L.local[i] + 28), 20u) << i;   // the padding record in the local header
        EXPECT_EQ(get16(bytes, L.local[i] + 30 + get16(bytes, L.local[i] + 26)), 0xA11Eu) << i;
        EXPECT_EQ(get16(bytes, L.central[i] + 12), 0u);
        // Time 0 and date 0x21, which is month 1 and day 1 of 1980, are constants, so equal input
        // gives equal archives.
        EXPECT_EQ(get16(bytes, L.central[i] + 14), 0x21u);
    }
    // Three header bits and a 7-bit end code make 10 bits, rounded up to 2 bytes.
    EXPECT_EQ(L.compressed[3], 2u);  // an empty deflate member is one empty final block

    // A stored member is read in place from a plain stream.
    std::ifstream in(path, std::ios::binary);
    // Success leaves the stream at the first data byte, so the read below needs no seek.
    ASSERT_TRUE(locateStoredData(in, offset, text.size()));
    std::string direct(text.size(), '\0');
    in.read(direct.data(), static_cast<std::streamsize>(direct.size()));
    EXPECT_TRUE(direct == text);
    testing::internal::CaptureStderr();
    // First the right member with a size one too large, then nine.txt, whose unpacked size is
    // right but which is deflated. Each call thus fails for one reason, and the messages come in
    // that order.
    EXPECT_FALSE(locateStoredData(in, offset, text.size() + 1));
    EXPECT_FALSE(locateStoredData(in, L.local[1], text.size()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: Uncompressed size mismatch\nError: Unsupported compression method\n");
}

TEST(ZipReaderWriter, ArchivesInsideOtherStreams) {
    TempDir dir;
    const std::string text = sampleText(300000, 33);
    std::ostringstream out;
    out << "prefix bytes of another format";
    {
        ZipWriter writer;
        // The writer takes the stream's current position, 30 bytes in, as the start of the
        // archive.
        writer.open(out);
        writer.addFile("inner.txt", text);
        writer.addFile("second.txt", "2");
        writer.close();
        std::uint64_t size, offset;
        writer.stat("inner.txt", size, offset);
        EXPECT_EQ(offset, 30u);  // offsets in the stream, the archive's base included
    }
    std::istringstream in(out.str());
    ZipReader reader;
    // The reader gets the whole stream, prefix included, and has to find the archive's start by
    // itself.
    reader.open(in);
    std::string got;
    reader.readMember("inner.txt", got);
    EXPECT_TRUE(got == text);
    EXPECT_EQ(reader.offset("second.txt") > 30u, true);

    // The same bytes as a file are read by Python, which also finds the archive behind the prefix.
    writeFileBytes(dir.file("prefixed.zip"), out.str());
    const auto checked = runPython(dir, "import zipfile\nzf = zipfile.ZipFile('" + dir.file("prefixed.zip") +
                                            "')\nassert zf.testzip() is None\nprint(zf.read('second.txt').decode())\n");
    EXPECT_EQ(checked.output, "2\n");
    ZipReader fromFile;
    fromFile.open(dir.file("prefixed.zip"));
    fromFile.readMember("second.txt", got);
    EXPECT_EQ(got, "2");
}

TEST(ZipReaderWriter, MembersKeptInMemoryNeedNoSeek) {
    const std::string big = sampleText(12 << 20, 34);  // larger than the write buffer
    {
        ForwardOnlySink sink;
        std::ostream out(&sink);
        ZipWriter writer;
        // Held in memory until complete, a member has its sizes and checksum known before its
        // header goes out, so nothing has to be rewritten and the sink's refusal to seek does no
        // harm.
        writer.setKeepMembersInMemory(true);
        writer.open(out);
        writer.addFile("big.txt", big);
        writer.addFile("big-stored.txt", big, false);
        writer.close();
        std::istringstream in(sink.str());
        ZipReader reader;
        reader.open(in);
        std::string got;
        reader.readMember("big-stored.txt", got);
        EXPECT_TRUE(got == big);
    }
    // The same sink without that setting: the stored member outgrows the buffer, its header is
    // already out when the final values are known, and going back fails.
    ForwardOnlySink sink;
    std::ostream out(&sink);
    testing::internal::CaptureStderr();
    {
        ZipWriter writer;
        writer.open(out);
        EXPECT_FALSE(writer.addFile("big.txt", big, false));  // its header cannot be rewritten in place
        // The failure sticks: close() reports it too, although addFile() has already returned
        // false.
        EXPECT_EQ(thrownBy([&] { writer.close(); }), "Can't close archive");
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Error: Can't update local file header"), std::string::npos);
}

TEST(ZipReaderWriter, ArchiveCommentAtTheLimitIsFound) {
    TempDir dir;
    const std::string path = dir.file("comment.zip");
    // 65513 comment bytes and the 22 of the end record make 65535, so the record starts that far
    // before the end of the file and the backward search has to reach it.
    const auto made = runPython(dir, "import zipfile\nwith zipfile.ZipFile('" + path +
                                         "', 'w') as zf:\n    zf.writestr('a.txt', 'a')\n    zf.comment = b'c' * 65513\n");
    ASSERT_EQ(made.exit_code, 0) << made.output;
    ZipArchive archive;
    ASSERT_TRUE(archive.openRead(path, true));
    EXPECT_EQ(archive.comment(), std::string(65513, 'c'));
    EXPECT_EQ(archive.entryCount(), 1u);
}
