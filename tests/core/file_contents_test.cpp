/*
 * Checks the search for a free file name, copying with progress, and MD5 digests, on real files in
 * a temporary folder. The copy tests cover success, an empty source and several ways to fail,
 * after which no partial target may remain. Digests are compared with those of the md5sum tool,
 * which must be installed.
 */
#include "core/file_contents.h"

#include "core/exceptions.h"

#include "file_size_limit.h"
#include "support/test_support.h"

#include <sys/stat.h>

#include <stdexcept>

#include <gtest/gtest.h>

using testing_support::haveTool;
using testing_support::readFileBytes;
using testing_support::runCommand;
using testing_support::TempDir;
using testing_support::writeFileBytes;

namespace {

// lstat does not follow links, so even a link with a missing target counts as existing.
bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

struct Percent : ProgressCallback {
    void progress(double p) const override { values.push_back(p); }
    mutable std::vector<double> values;
};

TEST(FileContents, UniqueNamesSkipReadableFiles) {
    TempDir dir;
    const std::string o = dir.path();
    EXPECT_EQ(filesystem::uniqueFileName(o, "a.tif"), o + "/a.tif");
    writeFileBytes(o + "/a.tif", "1");
    EXPECT_EQ(filesystem::uniqueFileName(o, "a.tif"), o + "/a-2.tif");
    writeFileBytes(o + "/a-2.tif", "2");
    EXPECT_EQ(filesystem::uniqueFileName(o, "a.tif"), o + "/a-3.tif");
    writeFileBytes(o + "/readme", "");
    EXPECT_EQ(filesystem::uniqueFileName(o, "readme"), o + "/readme-2");
    writeFileBytes(o + "/scan.tar.gz", "");
    // The number goes before the last dot, so only .gz counts as the extension.
    EXPECT_EQ(filesystem::uniqueFileName(o, "scan.tar.gz"), o + "/scan.tar-2.gz");
    EXPECT_FALSE(exists(o + "/a-3.tif"));  // the name is not created

    EXPECT_TRUE(filesystem::isReadable(o + "/a.tif"));
    EXPECT_FALSE(filesystem::isReadable(o + "/missing.tif"));
    EXPECT_FALSE(filesystem::isReadable(""));
}

TEST(FileContents, CopiesInPiecesWithProgress) {
    TempDir dir;
    std::string content(23 * 1024 * 1024, '\0');
    // The marks stand 4093 bytes apart, a step that does not divide the piece size, so swapped
    // pieces would change the content.
    for (std::size_t i = 0; i < content.size(); i += 4093) content[i] = static_cast<char>(i / 4093);
    writeFileBytes(dir.file("big.bin"), content);

    Percent percent;
    ASSERT_TRUE(filesystem::copyFile(dir.file("big.bin"), dir.file("copy of big.bin"), percent));
    EXPECT_TRUE(readFileBytes(dir.file("copy of big.bin")) == content);
    // The 23 MiB file goes over in pieces of 10, 10 and 3 MiB, with one report after each. The
    // first report is 10/23, about 43.5 percent.
    ASSERT_EQ(percent.values.size(), 3u);
    EXPECT_NEAR(percent.values[0], 10485760.0 * 100 / content.size(), 1e-9);
    EXPECT_DOUBLE_EQ(percent.values[2], 100);

    writeFileBytes(dir.file("empty"), "");
    // With nothing to copy there is no progress report, so a caller cannot count on seeing 100.
    Percent none;
    EXPECT_TRUE(filesystem::copyFile(dir.file("empty"), dir.file("empty copy"), none));
    EXPECT_TRUE(none.values.empty());
    EXPECT_TRUE(exists(dir.file("empty copy")));
    EXPECT_EQ(readFileBytes(dir.file("empty copy")), "");
}

TEST(FileContents, FailedCopiesLeaveNoTarget) {
    TempDir dir;
    writeFileBytes(dir.file("source"), std::string(200000, 's'));

    EXPECT_FALSE(filesystem::copyFile(dir.file("missing"), dir.file("target")));
    EXPECT_FALSE(exists(dir.file("target")));
    EXPECT_FALSE(filesystem::copyFile(dir.file("source"), dir.file("no/folder/target")));

    // Onto itself, under any spelling: refused, and the file keeps its content.
    EXPECT_FALSE(filesystem::copyFile(dir.file("source"), dir.path() + "/./source"));
    EXPECT_EQ(readFileBytes(dir.file("source")), std::string(200000, 's'));

    {
        // At most 50000 of the 200000 bytes can be written, so the copy fails part way and must
        // not leave its partial target. The block lifts the limit before the later checks.
        FileSizeLimit limit(50000);
        EXPECT_FALSE(filesystem::copyFile(dir.file("source"), dir.file("target")));
    }
    EXPECT_FALSE(exists(dir.file("target")));

    AbortableProgress cancel;
    cancel.abort(true);
    // Cancelling is reported by the aborted exception, not by a false result like the failures
    // above.
    EXPECT_THROW(filesystem::copyFile(dir.file("source"), dir.file("target"), cancel), aborted);
    EXPECT_FALSE(exists(dir.file("target")));
}

TEST(FileContents, Md5MatchesMd5sum) {
    ASSERT_TRUE(haveTool("md5sum"));
    TempDir dir;
    writeFileBytes(dir.file("empty"), "");
    EXPECT_EQ(filesystem::md5OfFile(dir.file("empty")), "d41d8cd98f00b204e9800998ecf8427e");

    std::string content;
    // The length, 12305 bytes, is a multiple of neither 4096 nor the 64-byte MD5 block, so the end
    // of the data is a partial block.
    for (int i = 0; i < 4096 * 3 + 17; ++i) content.push_back(static_cast<char>(i * 31 + 7));
    writeFileBytes(dir.file("data ü.bin"), content);
    // Reading from standard input keeps the file name out of the output of md5sum, whose first 32
    // characters are the digest.
    const auto sum = runCommand("md5sum < '" + dir.file("data ü.bin") + "'");
    ASSERT_EQ(sum.exit_code, 0);
    EXPECT_EQ(filesystem::md5OfFile(dir.file("data ü.bin")), sum.output.substr(0, 32));

    try {
        filesystem::md5OfFile(dir.file("missing"));
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "No such file '" + dir.file("missing") + "' for md5 hash calculation");
    }
    // A file that opens but cannot be read is an error, not the digest of nothing.
    EXPECT_THROW(filesystem::md5OfFile(dir.path()), file_io_error);
}

}  // namespace
