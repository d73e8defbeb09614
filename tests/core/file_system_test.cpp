/*
 * Runs the file system functions on real files and folders inside temporary folders. Ordinary
 * outcomes are checked by return value, failures by the exact text thrown or printed, including
 * Linux error numbers. Removal gets the closest attention: a tree may go, but link targets and
 * folders outside the named parent must stay. Later tests build on this with guards and lists that
 * clean up when a scope ends, and the last one has many threads create the same folders.
 */
#include "core/file_system.h"

#include "core/exceptions.h"
#include "core/path_names.h"
#include "support/test_support.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <ctime>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

using namespace filesystem;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::TempDir;
using testing_support::pathExists;
using testing_support::readFileBytes;
using testing_support::writeFileBytes;

namespace {

// The mask keeps the permission bits along with set-user-ID, set-group-ID and sticky, and drops
// the file type, so a result can be compared with 0600 directly.
int modeOf(const std::string& path) {
    struct stat status;
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
}

// The text of the file_io_error a call throws, or "" when it throws none.
template <class Call>
std::string fileErrorOf(Call call) {
    // Only file_io_error is turned into text; an exception of an unrelated type passes through and
    // fails the test.
    try {
        call();
    } catch (const file_io_error& e) {
        return e.what();
    }
    return "";
}

// Like fileErrorOf, but for the std::runtime_error by which removeFolder and removeFolderBeside
// refuse a folder.
template <class Call>
std::string runtimeErrorOf(Call call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// A small tree: root/work/{a, sub/{b, deep/c}}.
void makeTree(const std::string& root) {
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on without
    // the tree.
    ASSERT_TRUE(createDirectories(root + "/work/sub/deep"));
    writeFileBytes(root + "/work/a", "a");
    writeFileBytes(root + "/work/sub/b", "b");
    writeFileBytes(root + "/work/sub/deep/c", "c");
}

TEST(FileSystem, RemoveFile) {
    TempDir dir;
    writeFileBytes(dir.file("f"), "x");
    EXPECT_TRUE(removeFile(dir.file("f")));
    EXPECT_FALSE(pathExists(dir.file("f")));

    testing::internal::CaptureStderr();
    // A missing file gives false without a message, so a caller can tell it from a real failure
    // only by the silence on standard error.
    EXPECT_FALSE(removeFile(dir.file("f")));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    ASSERT_TRUE(createDirectory(dir.file("empty")));
    // An empty folder is removed like a file. The full one below is refused with the system text,
    // and its content stays.
    EXPECT_TRUE(removeFile(dir.file("empty")));

    ASSERT_TRUE(createDirectory(dir.file("full")));
    writeFileBytes(dir.file("full/x"), "x");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(removeFile(dir.file("full")));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: Can't remove file: Directory not empty (39): " + dir.file("full") + "\n");
    EXPECT_TRUE(pathExists(dir.file("full/x")));
}

TEST(FileSystem, RemoveAllTakesTheTreeButNotLinkTargets) {
    TempDir dir;
    makeTree(dir.path());
    ASSERT_TRUE(createDirectory(dir.file("keep")));
    writeFileBytes(dir.file("keep/precious"), "p");
    // The link sits deep in the tree and points to a folder beside it. The walk has to delete the
    // link itself; following it would take keep/precious too.
    ASSERT_EQ(::symlink(dir.file("keep").c_str(), dir.file("work/sub/link").c_str()), 0);

    EXPECT_TRUE(filesystem::removeAll(dir.file("work")));
    EXPECT_FALSE(pathExists(dir.file("work")));
    EXPECT_EQ(readFileBytes(dir.file("keep/precious")), "p");

    testing::internal::CaptureStderr();
    // A second removal finds nothing and returns false, again without a message.
    EXPECT_FALSE(filesystem::removeAll(dir.file("work")));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // An entry that cannot be removed (even by root) stops the walk with its path and the system text.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(filesystem::removeAll("/proc/version"));
    EXPECT_THAT(testing::internal::GetCapturedStderr(), StartsWith("/proc/version: "));
    EXPECT_TRUE(pathExists("/proc/version"));

    if (::geteuid() != 0) {
        // A folder that cannot be read cannot be emptied: the walk stops there and names it.
        makeTree(dir.path());
        // Without permissions on sub, its entries b and deep can be neither listed nor deleted.
        ASSERT_EQ(::chmod(dir.file("work/sub").c_str(), 0), 0);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(filesystem::removeAll(dir.file("work")));
        // The text is the one for removing the folder itself, which still has entries, and not a
        // permission error.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), dir.file("work/sub") + ": Directory not empty\n");
        ::chmod(dir.file("work/sub").c_str(), 0700);
        // With the permissions restored, the same call takes the whole tree, so the failed attempt
        // did no lasting harm.
        EXPECT_TRUE(filesystem::removeAll(dir.file("work")));
    }
}

TEST(FileSystem, RemoveFolderOnlyDirectlyInsideItsParent) {
    TempDir dir;
    // The root is resolved first, so that a link somewhere in the path of the temporary folder
    // cannot cause a mismatch by itself.
    const std::string root = canonicalPath(dir.path());
    makeTree(root);
    ASSERT_TRUE(createDirectories(root + "/outside/victim"));
    writeFileBytes(root + "/outside/victim/data", "d");
    // Seen as text, work/escape lies directly inside work, but it resolves to outside/victim.
    ASSERT_EQ(::symlink((root + "/outside/victim").c_str(), (root + "/work/escape").c_str()), 0);
    ASSERT_TRUE(createDirectory(root + "/workx"));

    const std::string mismatch = "Can't remove folder: parent folder mismatch";
    struct Refused {
        std::string path, parent;
    } refused[] = {
        {root + "/work/sub/deep", root + "/work"},  // a grandchild
        {root + "/work/..", root + "/work"},        // resolves to the parent's parent
        {root + "/work/sub/..", root + "/work"},    // resolves to the parent itself
        {root + "/work/.", root},
        {root + "/work/escape", root + "/work"},    // a link to a folder elsewhere
        {root + "/workx", root + "/work"},          // a textual prefix only
        {root + "/work", root + "/work"},
    };
    // The refusal has to come before anything is deleted, which the checks after the loop confirm
    // by reading the files back.
    for (const Refused& r : refused) {
        EXPECT_EQ(runtimeErrorOf([&] { removeFolder(r.path, r.parent); }), mismatch) << r.path;
    }
    EXPECT_EQ(readFileBytes(root + "/outside/victim/data"), "d");
    EXPECT_EQ(readFileBytes(root + "/work/sub/deep/c"), "c");
    EXPECT_TRUE(pathExists(root + "/workx"));

    // An empty parent is an error, since there is nothing to compare with, while an empty path
    // below just gives false.
    EXPECT_EQ(runtimeErrorOf([&] { removeFolder(root + "/work", ""); }),
              "Can't remove folder: empty parent folder path");
    EXPECT_FALSE(removeFolder("", root));
    EXPECT_TRUE(pathExists(root + "/work"));

    EXPECT_TRUE(removeFolder(root + "/work/sub", root + "/work"));
    EXPECT_FALSE(pathExists(root + "/work/sub"));
    // The parent is taken from the path of the reference file, here root. The file itself does not
    // exist, so only its path matters.
    EXPECT_TRUE(removeFolderBeside(root + "/work", root + "/reference.txt"));
    EXPECT_FALSE(pathExists(root + "/work"));
    EXPECT_EQ(readFileBytes(root + "/outside/victim/data"), "d");
    // The reference lies in root/x, but the parent of victim is root/outside, so the folder is
    // refused.
    EXPECT_EQ(runtimeErrorOf([&] { removeFolderBeside(root + "/outside/victim", root + "/x/reference.txt"); }),
              mismatch);
    EXPECT_FALSE(removeFolderBeside("", root + "/reference.txt"));
}

TEST(FileSystem, CreateFoldersAndFiles) {
    TempDir dir;
    EXPECT_TRUE(createDirectory(dir.file("d")));
    // createDirectory returns true only when it made the folder itself, while createDirectories is
    // content to find it there. A missing parent makes createDirectory throw.
    EXPECT_FALSE(createDirectory(dir.file("d")));
    EXPECT_TRUE(createDirectories(dir.file("d")));
    EXPECT_EQ(fileErrorOf([&] { createDirectory(dir.file("missing/d")); }),
              "Can't create directory: No such file or directory (2): " + dir.file("missing/d"));

    {
        // Changes the current folder for one scope. previous is initialised before the constructor
        // body runs, so it still holds the old folder, which the destructor restores. The setting
        // belongs to the whole process, so without this later tests would run in a deleted folder.
        struct CurrentFolder {
            std::string previous = currentPath();
            explicit CurrentFolder(const std::string& to) { EXPECT_EQ(::chdir(to.c_str()), 0); }
            ~CurrentFolder() { (void)::chdir(previous.c_str()); }
        } inside(dir.path());
        // A relative path is built up from the current folder; the check after the block uses the
        // full path to show where it landed.
        EXPECT_TRUE(createDirectories("a/b/c"));
    }
    EXPECT_TRUE(isDirectory(dir.file("a/b/c")));
    // A trailing slash adds no further level.
    EXPECT_TRUE(createDirectories(dir.file("t/u/")));
    EXPECT_TRUE(isDirectory(dir.file("t/u")));

    writeFileBytes(dir.file("plain"), "keep");
    // A plain file in the way gives false from both calls, and neither touches its content.
    EXPECT_FALSE(createDirectories(dir.file("plain")));
    EXPECT_FALSE(isDirectory(dir.file("plain")));
    EXPECT_FALSE(createFile(dir.file("plain")));
    EXPECT_EQ(readFileBytes(dir.file("plain")), "keep");
    EXPECT_TRUE(createFile(dir.file("new")));
    EXPECT_EQ(readFileBytes(dir.file("new")), "");
    EXPECT_EQ(fileErrorOf([&] { createFile(dir.file("missing/f")); }),
              "Can't create file: No such file or directory (2): " + dir.file("missing/f"));

    EXPECT_TRUE(isWritable(dir.path()));
    EXPECT_FALSE(isWritable(dir.file("missing")));
}

TEST(FileSystem, TemporaryNames) {
    TempDir dir;
    // An empty prefix is replaced by file. Six characters are added to it, so the name has 4 + 6 =
    // 10.
    const std::string file = tempFileName(dir.path(), "");
    EXPECT_THAT(fileName(file), StartsWith("file"));
    EXPECT_EQ(fileName(file).size(), 10u);
    EXPECT_EQ(parentPath(file), dir.path());
    EXPECT_EQ(modeOf(file), 0600);
    // The same prefix gives different names, because each call leaves its file behind and so takes
    // the name.
    EXPECT_NE(tempFileName(dir.path(), "p"), tempFileName(dir.path(), "p"));
    EXPECT_EQ(fileErrorOf([&] { tempFileName(dir.file("missing"), "p"); }),
              "Can't get temp file name: No such file or directory (2): " + dir.file("missing"));

    const std::string folder = createTempFolder(dir.path(), "work");
    EXPECT_THAT(fileName(folder), StartsWith("work."));
    // The prefix work, a dot and six characters make 4 + 1 + 6 = 11.
    EXPECT_EQ(fileName(folder).size(), 11u);
    EXPECT_EQ(modeOf(folder), 0700);
    // The message names the template as the C library left it.
    const std::string failed = fileErrorOf([&] { createTempFolder(dir.file("missing"), "w"); });
    EXPECT_THAT(failed, StartsWith("Can't create temporary folder: No such file or directory (2): " +
                                   dir.file("missing") + "/w."));
    // The message ends with the path, so fileName cuts it after the last slash and leaves w, a dot
    // and six characters, 8 in all.
    EXPECT_EQ(fileName(failed).size(), 8u);
    EXPECT_EQ(tempRoot(), "/tmp");
}

TEST(FileSystem, RenameAndReplace) {
    TempDir dir;
    writeFileBytes(dir.file("target"), "old");
    writeFileBytes(dir.file("source"), "new");
    // The target comes first and the source second, the reverse of rename below. The source is
    // moved, not copied, so it is gone afterwards.
    replace(dir.file("target"), dir.file("source"));
    EXPECT_EQ(readFileBytes(dir.file("target")), "new");
    EXPECT_FALSE(pathExists(dir.file("source")));
    // The source is what is missing here, yet the message names the target.
    EXPECT_EQ(fileErrorOf([&] { replace(dir.file("target"), dir.file("source")); }),
              "Can't replace file or directory: No such file or directory (2): " + dir.file("target"));

    filesystem::rename(dir.file("target"), dir.file("moved"));
    EXPECT_EQ(readFileBytes(dir.file("moved")), "new");
    // As with replace, the path in the message is the destination, not the missing file.
    EXPECT_EQ(fileErrorOf([&] { filesystem::rename(dir.file("target"), dir.file("to")); }),
              "Can't rename file or directory: No such file or directory (2): " + dir.file("to"));
}

TEST(FileSystem, TouchAndInfo) {
    TempDir dir;
    testing::internal::CaptureStderr();
    // touch does not create a missing file and does not throw; it prints a warning and returns.
    touch(dir.file("missing"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: Can't touch file: No such file or directory (2): " + dir.file("missing") + "\n");
    EXPECT_FALSE(pathExists(dir.file("missing")));

    writeFileBytes(dir.file("f"), "12345");
    // Both times are set far in the past, so the later touch makes a clear difference and the
    // values read back are known exactly.
    struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimes(dir.file("f").c_str(), old), 0);
    FileInfo info;
    ASSERT_TRUE(fileInfo(dir.file("f"), info));
    EXPECT_EQ(info.size, 5);
    EXPECT_EQ(info.modified, 1000000000);
    EXPECT_EQ(info.accessed, 1000000000);
    touch(dir.file("f"));
    ASSERT_TRUE(fileInfo(dir.file("f"), info));
    // The minute of slack allows for a slow run and for clocks that differ slightly, and is still
    // far from the old time.
    EXPECT_GE(info.modified, static_cast<std::int64_t>(std::time(nullptr)) - 60);
    EXPECT_GE(info.changed, info.modified - 1);

    FileInfo untouched;
    untouched.size = 77;
    // On failure the caller's FileInfo is left alone, so the 77 set beforehand survives.
    EXPECT_FALSE(fileInfo(dir.file("missing"), untouched));
    EXPECT_EQ(untouched.size, 77);
}

TEST(FileSystem, ListFolder) {
    TempDir dir;
    const std::string root = canonicalPath(dir.path());
    writeFileBytes(root + "/f1", "");
    writeFileBytes(root + "/f2", "");
    ASSERT_TRUE(createDirectory(root + "/sub"));
    ASSERT_TRUE(createDirectory(root + "/elsewhere"));
    ASSERT_EQ(::symlink((root + "/elsewhere").c_str(), (root + "/link").c_str()), 0);

    // The order in which a folder yields its entries is not fixed, so the results are sorted
    // before they are compared.
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    // The link is listed as a file although it points to a folder, so code that descends through
    // listFolders does not leave the tree by it.
    EXPECT_EQ(sorted(listFiles(root)), (std::vector<std::string>{root + "/f1", root + "/f2", root + "/link"}));
    EXPECT_EQ(sorted(listFolders(root)), (std::vector<std::string>{root + "/elsewhere", root + "/sub"}));
    // The five are f1, f2 and link from the files, and elsewhere and sub from the folders.
    EXPECT_EQ(listFolder(root, true, true).size(), 5u);
    EXPECT_TRUE(listFolder(root, false, false).empty());
    EXPECT_TRUE(isEmptyFolder(root + "/sub"));
    EXPECT_FALSE(isEmptyFolder(root));

    // A folder that cannot be read throws; an empty list would look the same as an empty folder.
    EXPECT_EQ(fileErrorOf([&] { listFolder(root + "/missing", true, true); }),
              "Can't read folder: No such file or directory (2): " + root + "/missing");
    EXPECT_EQ(fileErrorOf([&] { listFiles(root + "/f1"); }), "Can't read folder: Not a directory (20): " + root + "/f1");
    if (::geteuid() != 0) {
        // Permissions do not hold back the superuser, so this case only means something for other users.
        ASSERT_EQ(::chmod((root + "/sub").c_str(), 0), 0);
        EXPECT_EQ(fileErrorOf([&] { listFiles(root + "/sub"); }),
                  "Can't read folder: Permission denied (13): " + root + "/sub");
        ::chmod((root + "/sub").c_str(), 0700);
    }
}

TEST(FileSystem, UniqueAndWorkFolders) {
    TempDir dir;
    ASSERT_TRUE(createDirectory(dir.file("d")));
    ASSERT_TRUE(createDirectory(dir.file("d.1")));
    // Numbers are tried in turn: d and d.1 are taken, so d.2 is made. A free name, like e below,
    // is used without a number.
    EXPECT_EQ(createUniqueFolder(dir.file("d")), dir.file("d.2"));
    EXPECT_TRUE(isDirectory(dir.file("d.2")));
    EXPECT_EQ(createUniqueFolder(dir.file("e")), dir.file("e"));

    ASSERT_TRUE(createDirectory(dir.file("frame")));
    // The work folder is placed beside the given folder, not inside it. The first one still exists
    // at the second call, which therefore gets .1.
    EXPECT_EQ(createWorkFolder("texture.tmp", dir.file("frame")), dir.file("texture.tmp"));
    EXPECT_EQ(createWorkFolder("texture.tmp", dir.file("frame")), dir.file("texture.tmp.1"));

    testing::internal::CaptureStdout();
    // With no folder to stand beside, it goes under the temporary root with an added suffix, and
    // its path is printed so that the user can find it.
    const std::string temporary = createWorkFolder("colorizing.tmp", "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Directory for temporary files:\n" + temporary + "\n");
    EXPECT_THAT(temporary, StartsWith("/tmp/colorizing.tmp."));
    {
        // The empty parent goes with a folder under the temporary root. The guard removes it with
        // its content, although removeFolder itself refuses an empty parent.
        WorkFolderGuard guard(temporary, "");
        writeFileBytes(temporary + "/partial", "x");
    }
    EXPECT_FALSE(pathExists(temporary));

    {
        // The parent given here is the one that holds the work folder, so the check passes and the
        // destructor removes the folder.
        WorkFolderGuard guard(dir.file("texture.tmp"), dir.path());
        writeFileBytes(dir.file("texture.tmp/x"), "x");
    }
    EXPECT_FALSE(pathExists(dir.file("texture.tmp")));

    // A guard whose folder is not where it should be prints the refusal and leaves the folder alone.
    testing::internal::CaptureStderr();
    {
        // The folder lies beside frame, not in it. The destructor prints the error instead of
        // letting it out, since an exception leaving a destructor would end the program.
        WorkFolderGuard guard(dir.file("texture.tmp.1"), dir.file("frame"));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Can't remove folder: parent folder mismatch\n");
    EXPECT_TRUE(pathExists(dir.file("texture.tmp.1")));
}

TEST(FileSystem, RemovalListCleansUpAfterAFailedWrite) {
    TempDir dir;
    writeFileBytes(dir.file("target"), "old");
    {
        // The finished temporary copy is moved over its target; the list's removal is then a no-op.
        RemovalList list;
        // The path is listed before the file is written, so a failure at any point in between is
        // covered. The empty path added next has no effect.
        list.addFile(dir.file("target.tmp"));
        list.addFile("");
        writeFileBytes(dir.file("target.tmp"), "new");
        replace(dir.file("target"), dir.file("target.tmp"));
    }
    EXPECT_EQ(readFileBytes(dir.file("target")), "new");
    {
        // A write that fails half way leaves nothing behind and the target untouched.
        RemovalList list;
        // The folders and the file are listed from the outside in, before they exist. Cleaning up
        // must cope with that order, since stage cannot be removed by itself while it still holds
        // inner.
        list.addFolder(dir.file("stage"));
        list.addFolder(dir.file("stage/inner"));
        list.addFile(dir.file("stage/inner/target.tmp"));
        ASSERT_TRUE(createDirectories(dir.file("stage/inner")));
        writeFileBytes(dir.file("stage/inner/target.tmp"), "half");
    }
    EXPECT_FALSE(pathExists(dir.file("stage")));
    EXPECT_EQ(readFileBytes(dir.file("target")), "new");

    RemovalList list;
    list.addFile(dir.file("target"));
    // clear forgets the entries without removing them. removeAll then has nothing to do, which
    // counts as success, and target stays.
    list.clear();
    EXPECT_TRUE(list.removeAll());
    EXPECT_TRUE(pathExists(dir.file("target")));
    list.addFile(dir.file("never-made"));
    // An entry that was never created makes the result false, so false does not have to mean that
    // something was left behind.
    EXPECT_FALSE(list.removeAll());
}

TEST(FileSystem, ExecutablePath) {
    const std::string path = executablePath();
    // The expected name is that of the test program, so renaming its build target breaks this
    // check.
    EXPECT_EQ(fileName(path), "test_core");
    // On Linux /proc/self/exe is a link to the running program, which gives an independent answer
    // to compare with.
    EXPECT_EQ(path, canonicalPath("/proc/self/exe"));
}

}  // namespace

// Workers that start at once all make the same output folder: every one of them must find it made, also the
// one that loses the race for a parent.
TEST(FileSystem, FoldersMadeAtTheSameTimeByManyThreads) {
    // A race shows up only by chance, so it is tried 20 times, each round with a new folder in
    // which none of the levels exists yet.
    for (int round = 0; round < 20; ++round) {
        TempDir dir;
        const std::string deep = dir.file("proj/markers/a/b");
        // Atomic because the threads count at the same time; the assertion itself is made
        // afterwards in the main thread.
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 12; ++t)
            threads.emplace_back([&] {
                // Four levels are missing at the start, so a thread may find a level absent and
                // then lose the race to create it. That must still end in true.
                if (!filesystem::createDirectories(deep)) ++failures;
            });
        // The threads use deep and failures by reference, so all must finish before the count is
        // read and before the round's variables are destroyed.
        for (auto& thread : threads) thread.join();
        ASSERT_EQ(failures.load(), 0) << "round " << round;
        ASSERT_TRUE(filesystem::isDirectory(deep));
    }
}
