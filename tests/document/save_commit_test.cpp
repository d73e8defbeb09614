#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <random>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "core/file_system.h"
#include "document/save_commit.h"
#include "document_fixture.h"
#include "support/test_support.h"

using testing_support::pathExists;
using testing_support::runCommand;
using testing_support::TempDir;

namespace {

const ProgressCallback silent;

// The old project: the fixture with enough frames that a save takes a while.
void writeOld(const std::string& folder) {
    auto document = Workspace::create();
    document->setPath(folder + "/site.qlx");
    document->setFilesPath(folder + "/site.files/project.zip");
    document_fixture::fill(document);
    auto chunk = document->chunkAt(0);
    for (int i = 0; i < 30; ++i) chunk->addFrame();
    ASSERT_TRUE(document->lock(false));
    document->save(silent);
}

// What the child changes: labels, objects, every frame, a removed frame, a removed and an added chunk.
void change(const std::shared_ptr<Workspace>& document) {
    auto chunk = document->findChunk(0);
    chunk->setLabel("renamed");
    auto marker = chunk->addMarker();
    Marker::Projection projection;
    projection.x = 3;
    projection.valid = true;
    for (const auto& frame : chunk->frames())
        frame->marker(marker->key())->setProjection(ObjectKey{object_type::Camera, 1}, projection);
    chunk->removeFrames({2, 5});
    chunk->addFrame();
    document->removeChunk(1);
    document->addChunk()->addCamera()->setLabel("late");
}

std::string dumpOf(const std::string& folder) {
    auto document = Workspace::create();
    EXPECT_TRUE(document->openProject(folder + "/site.qlx"));
    // Every file the reopened document names must be there.
    for (const std::string& file : document->files()) EXPECT_TRUE(pathExists(file)) << file;
    return document_fixture::dump(document);
}

// Runs the changing save in a child process, killed at the n-th time it reaches the stage, or by the
// parent after a delay (negative: not at all). Returns how long the child ran.
double saveInChild(const std::string& folder, int stage, int occurrence, double killAfterSeconds) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // The child never returns into the test framework.
        try {
            auto document = Workspace::create();
            if (!document->openProject(folder + "/site.qlx") || !document->lock(false)) _exit(3);
            change(document);
            int reached = 0;
            if (stage >= 0)
                SaveCommit::setTestHook([&](SaveCommit::Stage s) {
                    if (static_cast<int>(s) == stage && ++reached == occurrence) raise(SIGKILL);
                });
            document->save(silent);
        } catch (const std::exception& e) {
            fprintf(stderr, "child: %s\n", e.what());
            _exit(2);
        }
        _exit(0);
    }
    if (killAfterSeconds >= 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(killAfterSeconds));
        kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void copyProject(const std::string& from, const std::string& to) {
    filesystem::removeAll(to);
    ASSERT_EQ(runCommand("cp -a '" + from + "' '" + to + "'").exit_code, 0);
}

}  // namespace

TEST(SaveCommit, AKilledSaveLeavesTheOldOrTheNewProject) {
    TempDir dir;
    const std::string pristine = dir.file("pristine");
    const std::string work = dir.file("work");
    filesystem::createDirectories(pristine);
    writeOld(pristine);
    const std::string oldDump = dumpOf(pristine);

    copyProject(pristine, work);
    const double duration = saveInChild(work, -1, 0, -1);
    const std::string newDump = dumpOf(work);
    ASSERT_NE(oldDump, newDump);
    EXPECT_FALSE(pathExists(SaveCommit::journalPath(work + "/site.files")));

    using Stage = SaveCommit::Stage;
    struct Case {
        Stage stage;
        int occurrence;
        bool expectNew;
    };
    const std::vector<Case> cases = {
        {Stage::AfterFirstTemporary, 1, false}, {Stage::BeforeJournal, 1, false},  {Stage::AfterJournal, 1, true},
        {Stage::BetweenRenames, 1, true},       {Stage::BetweenRenames, 20, true}, {Stage::InRemovals, 1, true},
        {Stage::InRemovals, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.stage) * 100 + c.occurrence);
        copyProject(pristine, work);
        saveInChild(work, static_cast<int>(c.stage), c.occurrence, -1);
        EXPECT_EQ(dumpOf(work), c.expectNew ? newDump : oldDump);
        EXPECT_FALSE(pathExists(SaveCommit::journalPath(work + "/site.files")));
    }

    // Left-over temporary files are ignored, and the next save goes through.
    {
        copyProject(pristine, work);
        saveInChild(work, static_cast<int>(Stage::BeforeJournal), 1, -1);
        auto document = Workspace::create();
        ASSERT_TRUE(document->openProject(work + "/site.qlx"));
        // The killed process left its lock file; nobody holds it any more.
        EXPECT_FALSE(document->lock(false));
        ASSERT_TRUE(document->lock(true));
        change(document);
        document->save(silent);
        document.reset();
        EXPECT_EQ(dumpOf(work), newDump);
    }

    std::mt19937 random(7);
    std::uniform_real_distribution<double> delay(0.0, duration * 1.2);
    for (int trial = 0; trial < 12; ++trial) {
        SCOPED_TRACE(trial);
        copyProject(pristine, work);
        saveInChild(work, -1, 0, delay(random));
        const std::string reopened = dumpOf(work);
        EXPECT_TRUE(reopened == oldDump || reopened == newDump) << reopened;
    }
}
