/*
 * Checks a lock made of two parts: a file naming its holder, and a record lock that the system
 * ties to the living process. Nested locking, leftover files and removal by hand are tested within
 * one process. Conflicts need a second process, because a process never conflicts with its own
 * record locks; forked children therefore hold the lock or query it, and pipes fix the order of
 * steps between parent and child.
 */
#include "image/metadata/lock_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/test_support.h"

using testing_support::TempDir;
using testing_support::pathExists;
using testing_support::readFileBytes;
using testing_support::writeFileBytes;

namespace {

// A second process that takes the lock, adds a marker line behind the holder text, tells the parent, and
// holds the lock until the parent writes to it.
class LockHolder {
public:
    // Returns only once the child has reported that it holds the lock and has written the marker;
    // otherwise it throws. One pipe carries that report, the other the later request to exit.
    explicit LockHolder(const std::string& path) {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0)
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            // With its own write end closed, the child's read ends if the parent goes away,
            // instead of waiting forever.
            close(release[1]);
            // Created after the fork, because record locks belong to one process and are not
            // inherited.
            LockFile lock(path);
            char status = lock.lock(false) ? 'y' : 'n';
            // A descriptor of its own, kept open until exit so that the record lock stays.
            const int extra = open(path.c_str(), O_WRONLY | O_APPEND);
            if (extra < 0 || write(extra, "\nmarker", 7) != 7)
                status = 'n';
            if (write(ready[1], &status, 1) != 1)
                _exit(2);
            char go;
            if (read(release[0], &go, 1) != 1)
                _exit(3);
            // _exit runs no destructors, so the system releases the record lock while the file
            // remains.
            _exit(0);  // ends without unlocking: the file stays behind
        }
        // Once the parent's copy is closed, a child that dies early makes the read below return 0
        // rather than block.
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char status = 0;
        if (read(ready[0], &status, 1) != 1 || status != 'y')
            throw std::runtime_error("holder did not lock");
        close(ready[0]);
    }
    // Can be called again: pid_ is reset to -1, so the destructor does nothing after an explicit
    // call.
    void finish() {
        if (pid_ <= 0)
            return;
        char go = 'x';
        if (write(release_, &go, 1) != 1) {
        }
        close(release_);
        int status = 0;
        // Waiting for the exit guarantees that the record lock is gone when this returns.
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    ~LockHolder() { finish(); }

private:
    pid_t pid_ = -1;
    int release_ = -1;
};

}  // namespace

TEST(LockFile, HoldersWithinOneProcess) {
    TempDir dir;
    LockFile lock(dir.file("lock"));
    EXPECT_TRUE(lock.isUnlocked());
    ASSERT_TRUE(lock.lock(false));
    // Locks nest: the file disappears only with the second unlock, and a third returns false.
    ASSERT_TRUE(lock.lock(false));
    EXPECT_EQ(readFileBytes(dir.file("lock")), LockFile::holderText());
    EXPECT_EQ(lock.owner(), LockFile::holderText());
    // The lock held by this same process does not count here; only another process makes this
    // false.
    EXPECT_TRUE(lock.isUnlocked());
    EXPECT_TRUE(lock.unlock());
    EXPECT_TRUE(pathExists(dir.file("lock")));
    EXPECT_TRUE(lock.unlock());
    EXPECT_FALSE(pathExists(dir.file("lock")));
    EXPECT_FALSE(lock.unlock());
    EXPECT_FALSE(LockFile().lock(true));
    EXPECT_TRUE(LockFile().isUnlocked());
    EXPECT_EQ(LockFile().owner(), "");
}

TEST(LockFile, LeftBehindFileAndOwner) {
    TempDir dir;
    const std::string path = dir.file("lock");
    writeFileBytes(path, "ws1/anna\nsecond line");
    LockFile lock(path);
    EXPECT_EQ(lock.owner(), "ws1/anna");
    EXPECT_TRUE(lock.isUnlocked());
    // An existing file blocks an ordinary lock even if no process holds it; taking it over
    // requires force.
    EXPECT_FALSE(lock.lock(false));
    EXPECT_EQ(readFileBytes(path), "ws1/anna\nsecond line");
    ASSERT_TRUE(lock.lock(true));
    EXPECT_EQ(readFileBytes(path), LockFile::holderText());
    EXPECT_TRUE(lock.unlock());
    EXPECT_EQ(LockFile(dir.file("missing")).owner(), "");
}

TEST(LockFile, UnlockAfterTheFileWasRemovedByHand) {
    TempDir dir;
    LockFile lock(dir.file("lock"));
    ASSERT_TRUE(lock.lock(false));
    ASSERT_EQ(unlink(dir.file("lock").c_str()), 0);
    testing::internal::CaptureStderr();
    // The hold is still given up although the file is gone, so the next unlock returns false.
    EXPECT_TRUE(lock.unlock());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Can't remove lock file\n");
    EXPECT_FALSE(lock.unlock());
}

TEST(LockFile, OwnerQueryKeepsTheRecordLock) {
    TempDir dir;
    const std::string path = dir.file("lock");
    LockFile lock(path);
    ASSERT_TRUE(lock.lock(false));
    EXPECT_EQ(lock.owner(), LockFile::holderText());
    // The record lock must still be held, as another process sees it.
    const pid_t child = fork();
    if (child == 0) {
        const int fd = open(path.c_str(), O_RDWR);
        struct flock query {};
        query.l_type = F_WRLCK;
        query.l_whence = SEEK_SET;
        // The system sets l_type to F_UNLCK when nothing conflicts. Exit code 0 therefore means
        // that the parent's lock was seen.
        _exit(fd >= 0 && fcntl(fd, F_GETLK, &query) == 0 && query.l_type != F_UNLCK ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(lock.unlock());
}

TEST(LockFile, TwoProcessesNeverHoldOneProject) {
    TempDir dir;
    const std::string path = dir.file("lock");
    LockHolder holder(path);
    const std::string held = readFileBytes(path);
    // Both processes produce the same holder text, so only the marker would reveal that the file
    // had been rewritten.
    EXPECT_EQ(held, LockFile::holderText() + "\nmarker");

    LockFile lock(path);
    EXPECT_FALSE(lock.isUnlocked());
    EXPECT_FALSE(lock.lock(false));
    // A forced takeover is refused while the holder lives, and the holder's file is left as it was.
    EXPECT_FALSE(lock.lock(true));
    EXPECT_EQ(readFileBytes(path), held);
    // The marker is on the second line, and owner() returns only the first.
    EXPECT_EQ(lock.owner(), LockFile::holderText());

    // Ends the holder: its record lock vanishes but its file stays, so the lock can now be taken
    // by force.
    holder.finish();
    EXPECT_TRUE(lock.isUnlocked());
    EXPECT_FALSE(lock.lock(false));
    ASSERT_TRUE(lock.lock(true));
    EXPECT_EQ(readFileBytes(path), LockFile::holderText());
    EXPECT_TRUE(lock.unlock());
    EXPECT_FALSE(pathExists(path));
}
